// Unpacking a ZIP archive into a directory.
#pragma once

#include <wx/string.h>

class wxZipEntry;

namespace KxaCore {

// Called per entry, in archive order, with the context, the entry and the
// path where it would be written (the destination directory, "/", the entry's
// internal name): true writes it, false skips it. After the last entry it is
// called once more with a null entry and an empty path; a false answer then
// makes Unzip return false.
using UnzipCallback = bool (*)(void* context, const wxZipEntry* entry, const wxString& path);

// Before anything is written or handed to the callback, every entry name is
// checked as stored in the archive: an absolute name ("/x", "\x", "C:x"), a
// ".." component (with "/" or "\" as separator), a NUL character or a
// symbolic-link entry (S_IFLNK in the Unix mode of the external attributes)
// makes Unzip log a warning naming the entry, write nothing and return false;
// so does a file entry whose name comes to nothing once read ("." or a name
// that is not UTF-8), which could not be written.
// Directories are created; files are written with 0644, or 0755 when the
// entry has an execute bit; an existing file is replaced atomically (a
// temporary file beside it, then rename). Missing parent directories are
// created 0755. The destination directory must exist. Entry names are read as
// UTF-8. A null callback writes every entry.
// False for an archive that cannot be read or is corrupt or truncated (with a
// warning), or when writing fails; entries written before such a failure stay.
// Corrupt includes an end record whose entry count disagrees with the
// directory, and an entry whose data does not come to the size the directory
// gives (the size the callback saw): reading stops once it runs past it, and
// no partial file is left.
bool Unzip(const wxString& archive, const wxString& directory, UnzipCallback callback,
           void* context);

// The same for an archive already open as fd (read from its start; it stays
// open), named archive in the warnings: what was checked on fd is what is
// unpacked, whatever the name points to by then.
bool Unzip(int fd, const wxString& archive, const wxString& directory, UnzipCallback callback,
           void* context);

}  // namespace KxaCore
