// Fetching a network source's package into "<repository>/partial/": the
// transfer goes to a part file that a cut or cancelled copy leaves behind and
// the next copy of the same package continues; only a complete, verified part
// is handed on to get its name in "packages/".
#pragma once

#include <cstdint>
#include <string>

#include "context.h"
#include "descriptors.h"
#include "selection.h"
#include "vurrelay.h"

namespace vurrelay {

constexpr const char kPartialDirectory[] = "partial";

// Opens the repository's "partial/", creating it (mode 0700) when missing,
// never through a link. VURRELAY_STATUS_NOT_A_REPOSITORY when it is a link or
// no folder, or (judged on the open folder) belongs to another user or is
// open to group or others; VURRELAY_STATUS_IO_ERROR otherwise.
VURRELAY_Status OpenPartialFolder(int repository, UniqueFd* folder);

// The part's name for a component's package: the component's identity and,
// when listed, the package's SHA-256 (else the component's version and a
// digest of the source's URL, so that unlisted packages of two sources never
// mix) before the package's file name, ending in ".part" (never ".zip"). Two
// components, or two different packages of one, never share a part.
std::string PartName(const VURRELAY_EntityItem& component, const CatalogComponent& entry,
                     const std::string& url);

// Fetches the offer's package into "partial/<partName>" (opened without
// following a link), continuing what the part holds, with "downloadbegin"
// (total: the listed size, else the server's length) and "progress" events
// named eventName. A 416 means the part may be whole already: it is then
// checked like a finished transfer. A finished part is checked against its
// listed size and SHA-256; one that differs is removed
// (VURRELAY_STATUS_PACKAGE_MISMATCH). A failed or cancelled transfer keeps the
// part and returns the fetch's status. On success *part reads the part (at
// any offset), *size is its size and the caller renames or removes it.
VURRELAY_Status FetchPart(VURRELAY_ContextRec* context, int partial, const ComponentOffer& offer,
                          const std::string& partName, const std::wstring& eventName,
                          UniqueFd* part, uint64_t* size);

}  // namespace vurrelay
