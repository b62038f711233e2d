/*
 * Decides whether a source's catalogue, and then each package in it, may be used. CheckCatalog
 * tests the signature over the raw bytes, then parses, then checks expiry and serial; the first
 * rule broken ends it through Refuse, which writes the diagnostic and passes the status back. The
 * output catalogue is empty after each refusal.
 */
#include "catalog_check.h"

#include "diagnostics.h"
#include "signature.h"

namespace vurrelay {
namespace {

VURRELAY_Status Refuse(const std::string& url, const std::string& rule, VURRELAY_Status status) {
  Diagnose("source " + RedactUrl(url) + " refused: " + rule);
  return status;
}

// One matching key is enough, and an empty key list gives false.
bool SignedByTrustedKey(const CatalogInput& input, const RelayConfig& config) {
  for (const TrustedKey& key : config.keys)
    if (VerifySignature(key.pem, input.text, input.signature)) return true;
  return false;
}

}  // namespace

VURRELAY_Status CheckCatalog(const CatalogInput& input, int64_t httpsLevel,
                             const RelayConfig& config, bool hasHeld, uint64_t heldSerial,
                             time_t now, Catalog* catalog, CatalogStamp* stamp) {
  catalog->clear();
  *stamp = CatalogStamp();
  // For a network source the option bit alone decides. For a folder, a signature file or a
  // configured key is enough to demand verification.
  const bool required =
      input.network ? (httpsLevel & kRequireSignature) != 0 : input.signed_ || !config.keys.empty();
  if (required) {
    if (!input.signed_)
      return Refuse(input.url, "catalog.txt.sig missing while a signature is required",
                    VURRELAY_STATUS_UNSIGNED_CATALOG);
    if (config.keys.empty())
      return Refuse(input.url, "catalog.txt is signed but no trusted key is configured",
                    VURRELAY_STATUS_UNSIGNED_CATALOG);
    if (!SignedByTrustedKey(input, config))
      return Refuse(input.url, "catalog.txt.sig does not verify by a trusted key",
                    VURRELAY_STATUS_UNSIGNED_CATALOG);
  }
  std::string error;
  if (!ParseCatalog(input.text, catalog, stamp, &error)) {
    // ParseCatalog leaves the products before the bad line in place, so they are removed here.
    catalog->clear();
    return Refuse(input.url, "catalog.txt malformed, " + error, VURRELAY_STATUS_BAD_CATALOG);
  }
  // A catalogue whose expiry equals now is still accepted.
  if (stamp->hasExpires && stamp->expires < static_cast<int64_t>(now)) {
    catalog->clear();
    return Refuse(input.url, "catalogue expired at " + std::to_string(stamp->expires),
                  VURRELAY_STATUS_EXPIRED_CATALOG);
  }
  const uint64_t serial = stamp->hasSerial ? stamp->serial : 0;
  // An equal serial passes, so the same catalogue can be taken again; with 5 held, one without a
  // serial counts as 0 and is refused.
  if (hasHeld && serial < heldSerial) {
    catalog->clear();
    return Refuse(input.url,
                  "serial " + std::to_string(serial) + " older than the serial " +
                      std::to_string(heldSerial) + " already accepted",
                  VURRELAY_STATUS_OLD_CATALOG);
  }
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status CheckListing(const std::string& url, bool network, int64_t httpsLevel,
                             const CatalogComponent& component) {
  if (!network || (httpsLevel & kRequireListing) == 0 || component.listed)
    return VURRELAY_STATUS_SUCCESS;
  return Refuse(url, component.package + " not listed with size and SHA-256",
                VURRELAY_STATUS_PACKAGE_UNLISTED);
}

}  // namespace vurrelay
