// The ".version" file beside an extension archive.
//
// A text file of lines ending in LF, CR LF or CR. A byte-order mark selects
// UTF-8, UTF-16 or UTF-32 (either byte order); without one the text is UTF-8.
// A partial code unit at the end is ignored. The first line that begins with
// "version:" (first column, lower case) is the version line; what follows its
// colon is parsed as by swscanf with "%d.%d.%d-%d" (blanks before each number
// skipped, anything after the fourth ignored). Other lines are ignored and
// never decoded, so one that is not valid text hides nothing. A UTF-8 version
// line that is not valid UTF-8 is read as Latin-1; a UTF-16 one with a lone
// surrogate is malformed (UTF-32 units are taken as they come).
#pragma once

#include <cstddef>
#include <string>

#include <wx/string.h>

// Only this many bytes of a version file are looked at: a line that is not
// complete within them (neither ended by a line end nor by the file's end)
// does not count, so a huge file without an early version line is a file
// without a version line.
constexpr size_t kVersionFileLimit = 64 * 1024;

struct VersionLine {
  enum Kind {
    None,       // no version line
    Malformed,  // a version line with fewer than four numbers
    Parsed,     // major, minor, patch and build hold its numbers
  };
  Kind kind = None;
  int major = 0, minor = 0, patch = 0, build = 0;
};

// The version line of the file's first bytes. complete tells whether bytes
// are the whole file (otherwise their last, unended line does not count).
VersionLine FindVersionLine(const std::string& bytes, bool complete = true);

// Reads at most kVersionFileLimit bytes of the file and finds its version
// line. False when path is not a regular file (links followed), or cannot be
// opened (the error is logged) or read; line is then None. A FIFO or device
// of that name is never opened for a blocking read.
bool ReadVersionFile(const wxString& path, VersionLine& line);

// The version check of one extension archive (normalised absolute path):
// true when "<archivePath>.version" is a file whose version line names the
// release major.minor.patch (the build number is not compared). Every refusal
// is logged as a wxWidgets warning that says why.
bool ExtensionReleaseMatches(const wxString& archivePath, int major, int minor, int patch);
// The same for the archive of that name (a name, no "/") in the directory
// open as dirFd, whose path archivePath is (for the warnings): its version
// file is opened relative to dirFd.
bool ExtensionReleaseMatchesAt(int dirFd, const std::string& archiveName,
                               const wxString& archivePath, int major, int minor, int patch);
