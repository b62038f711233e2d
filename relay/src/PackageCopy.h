// Copying one package file into the repository's "packages/" with progress
// events, a bandwidth limit and cancellation.
#pragma once

#include <cstdint>
#include <string>

#include "Context.h"

namespace vurrelay {

// Copies the open regular file `source` into a new temporary file of the
// folder `packages` (never under the final name). Sends "downloadbegin"
// (information: name, total: size), then "progress" after every chunk of at
// most 64 KiB, the last one reporting the end (an empty package gets one
// progress event). bytesPerSecond > 0 limits the copy's average rate. On
// success *temporary names the complete copy in `packages` (the caller renames
// or removes it; the data is not forced to disk, which would halve the copy
// rate) and *size is its size. VURRELAY_STATUS_CANCELLED when a callback
// answered 0, VURRELAY_STATUS_IO_ERROR otherwise; on failure no temporary file
// is left.
VURRELAY_Status CopyPackage(VURRELAY_ContextRec* context, int source, int packages,
                            const std::string& final, const std::wstring& name,
                            int64_t bytesPerSecond, std::string* temporary, uint64_t* size);

}  // namespace vurrelay
