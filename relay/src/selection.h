// Choosing, for a request of products, what the sources (or the repository)
// offer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "config.h"
#include "context.h"
#include "source_reader.h"
#include "vurrelay.h"

namespace vurrelay {

// A source offering a component, with its catalogue entry there (the package
// path relative to the source, its size and SHA-256 when listed).
struct ComponentOffer {
  std::shared_ptr<SourceReader> source;
  CatalogComponent entry;
};

struct SelectedComponent {
  VURRELAY_EntityItem entity;
  // The answering source first, then every later accepted source whose
  // catalogue offers the same component (same identity and version) under a
  // product the request matches: the copy tries them in turn.
  std::vector<ComponentOffer> offers;
};

struct SelectedProduct {
  VURRELAY_EntityItem entity;
  std::vector<SelectedComponent> components;
};

using Selection = std::vector<SelectedProduct>;

// A catalogue serial accepted from a source, for the repository's memory.
struct AcceptedSerial {
  std::string url;
  uint64_t serial;
};

// What a selection works with: the configuration, the httpslevel option and
// the repository's serial memory (source_serials.h), all read once per call,
// and the maxbandwidth option the network sources fetch with.
struct SelectionRules {
  const RelayConfig* config;
  int64_t httpsLevel;
  int serialsDirectory;        // the repository directory, -1 when unreadable
  int64_t bytesPerSecond = 0;  // 0 or less: unlimited
};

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
// A source's catalogue that fails a rule of CheckCatalog (signature, expiry,
// serial) is skipped; when a requested product then finds no source, the call
// fails with the status of the last such refusal. A network source
// (http:// or https://, http_source.h) whose catalogue cannot be fetched (a
// network failure, IsNetworkFailure, or a 404: VURRELAY_STATUS_NOT_FOUND) is
// skipped the same way. *accepted gets the serials of the catalogues used.
VURRELAY_Status Select(int repository, const VURRELAY_Product* products, uint64_t productCount,
                       const VURRELAY_Source* sources, uint64_t sourceCount,
                       const SelectionRules& rules, Selection* selection,
                       std::vector<AcceptedSerial>* accepted);

// The selection as an information record in one allocation (released by
// ReleaseInformation). VURRELAY_STATUS_OUT_OF_MEMORY when there is no room.
VURRELAY_Status BuildInformation(const Selection& selection, VURRELAY_Information** information);
void ReleaseInformation(VURRELAY_Information* information);

}  // namespace vurrelay
