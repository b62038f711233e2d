// Copying the selected components' packages into the repository.
#pragma once

#include "context.h"
#include "selection.h"

namespace vurrelay {

// Copies every component of the selection into "<repository>/packages/" and
// records it in the repository's catalogue and "server.ini" (see
// VURRELAY_Duplicate in vurrelay.h for the events). A package keeps its file
// name unless the repository holds another component under it; then it is
// named "<identity>_<file name>" (identity as IdentityText writes it). A
// package already in place (the source is the repository itself) is not
// copied again but counts as finished. Each component's offers are tried in
// order: a package refused by a rule (size or SHA-256 differ, unlisted from a
// network source, a blacklisted file type, no readable archive while the
// blacklist is on) is removed before it gets its name, with a diagnostic
// line, and the next offer is tried; with none left that refusal ends the
// copy. A network source's package is fetched into "<repository>/partial/"
// (network_copy.h), continuing a part an earlier copy left; a failed fetch
// there (IsNetworkFailure) moves on to the next offer as a refusal does.
// Stops at the first other failure or cancellation; what was finished by
// then stays recorded. A package of any offer that leaves its source or is no
// regular file (source_files.h) gives VURRELAY_STATUS_UNSAFE_SOURCE: found
// before anything is copied, nothing is.
// The caller holds the repository lock; directory is the repository's.
VURRELAY_Status CopySelection(VURRELAY_ContextRec* context, int directory,
                              const Selection& selection);

}  // namespace vurrelay
