// Moving bytes between two open files inside the kernel, without passing them
// through this process.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vurrelay {

// Copies up to size bytes from in's file offset to out's (copy_file_range),
// advancing both. Returns the bytes copied (0 at the end of in), or -1 with
// errno set.
ssize_t CopyRange(int in, int out, size_t size);

// True when error (an errno of CopyRange or CloneFile) says the kernel cannot
// copy between these two files (another file system, say): read and write
// instead.
bool KernelCannotCopy(int error);

// Makes the empty file out share in's whole content (FICLONE), on file
// systems that offer it. False with errno set otherwise.
bool CloneFile(int in, int out);

}  // namespace vurrelay
