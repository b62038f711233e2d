// Choosing, for a request of products, what the sources (or the repository)
// offer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "Descriptors.h"
#include "vurrelay.h"

namespace vurrelay {

struct SelectedComponent {
  VURRELAY_EntityItem entity;
  std::shared_ptr<const UniqueFd> folder;  // its source folder (or the repository)
  std::string packagePath;  // the package file, relative to folder (SourceFiles.h)
  std::string packageName;  // its file name, its name in "packages/" unless taken (Duplicate.h)
};

struct SelectedProduct {
  VURRELAY_EntityItem entity;
  std::vector<SelectedComponent> components;
};

using Selection = std::vector<SelectedProduct>;

// For each requested product, the first source in order whose catalogue has a
// product the request matches (RequestMatches) answers with that catalogue
// entry and its components: all of them when the request has no component
// list, else those whose klass and type equal an entry of the list. A catalogue
// entry chosen by several requests is selected once, with every component one
// of them wants (in catalogue order). A product nobody offers is
// left out. Sources with a null url are skipped; with no sources (count 0) the
// repository's catalogue answers, with only the components whose package file
// is present (a repository without a catalogue offers nothing).
// Failures: VURRELAY_STATUS_INVALID_ARGUMENT (null list with a count, a url that
// is not a directory location), VURRELAY_STATUS_NOT_FOUND (a source directory
// or its catalogue missing), VURRELAY_STATUS_BAD_CATALOG, VURRELAY_STATUS_IO_ERROR.
// VURRELAY_STATUS_UNSAFE_SOURCE (a catalogue reached through a link out of
// its folder, or no regular file). With sourceCount 0 the caller holds the
// repository lock and passes its directory as repository.
VURRELAY_Status Select(int repository, const VURRELAY_Product* products,
                       uint64_t productCount, const VURRELAY_Source* sources,
                       uint64_t sourceCount, Selection* selection);

// The selection as an information record in one allocation (released by
// ReleaseInformation). VURRELAY_STATUS_OUT_OF_MEMORY when there is no room.
VURRELAY_Status BuildInformation(const Selection& selection, VURRELAY_Information** information);
void ReleaseInformation(VURRELAY_Information* information);

}  // namespace vurrelay
