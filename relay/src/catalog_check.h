// The rules a source's catalogue and packages must pass before they are used,
// for folder and network sources alike. Every refusal writes one diagnostic
// line naming the source (without credentials) and the rule.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "catalog.h"
#include "config.h"
#include "vurrelay.h"

namespace vurrelay {

// The bits of the httpslevel option (all on by default).
constexpr int64_t kHttpsLevelDefault = 15;
constexpr int64_t kRequireSignature = 1;   // network catalogues must be signed
constexpr int64_t kRequireListing = 2;     // network packages need size and SHA-256
constexpr int64_t kVerifyCertificate = 4;  // the server's certificate is verified
constexpr int64_t kVerifyHost = 8;         // the certificate must name the host

struct CatalogInput {
  std::string url;        // the source as the caller gave it
  bool network = false;   // an http:// or https:// source
  std::string text;       // the exact bytes of catalog.txt
  bool signed_ = false;   // a catalog.txt.sig was there
  std::string signature;  // its bytes
};

// Checks and parses a source's catalogue:
// - its signature must verify by a trusted key when the source is a network
//   one and httpsLevel has kRequireSignature, or when a signature file is there
//   or a trusted key is configured (VURRELAY_STATUS_UNSIGNED_CATALOG);
// - it must parse (VURRELAY_STATUS_BAD_CATALOG);
// - an "expires" time before now is refused (VURRELAY_STATUS_EXPIRED_CATALOG);
// - a serial below heldSerial, when hasHeld, is refused
//   (VURRELAY_STATUS_OLD_CATALOG); a catalogue without a serial counts as
//   serial 0.
VURRELAY_Status CheckCatalog(const CatalogInput& input, int64_t httpsLevel,
                             const RelayConfig& config, bool hasHeld, uint64_t heldSerial,
                             time_t now, Catalog* catalog, CatalogStamp* stamp);

// A package a network source offers must be listed with size and SHA-256 when
// httpsLevel has kRequireListing (VURRELAY_STATUS_PACKAGE_UNLISTED).
VURRELAY_Status CheckListing(const std::string& url, bool network, int64_t httpsLevel,
                             const CatalogComponent& component);

}  // namespace vurrelay
