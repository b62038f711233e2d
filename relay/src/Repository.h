// The repository directory: "catalog.txt" (what it holds, in catalogue
// format, packages as "packages/<name>"), "server.ini" and "packages/".
#pragma once

#include <string>

#include "Catalog.h"
#include "vurrelay.h"

namespace vurrelay {

constexpr const char kPackagesDirectory[] = "packages";
constexpr const char kServerIni[] = "server.ini";

class Repository {
 public:
  explicit Repository(std::string directory) : directory_(std::move(directory)) {}

  // Reads the repository's catalogue (a missing one is an empty repository) and
  // drops the entries whose package file is gone. Creates "packages/" when
  // createPackages is true. Fails with VURRELAY_STATUS_BAD_CATALOG (a damaged
  // catalogue is never overwritten) or VURRELAY_STATUS_IO_ERROR.
  VURRELAY_Status Load(bool createPackages);

  const Catalog& catalog() const { return catalog_; }

  // "<repository>/packages/<name>".
  std::string PackagePath(const std::string& name) const;

  // The package the repository holds for this component of this product
  // (matched by identity, SameIdentity), as a full path; "" when none.
  std::string HeldPackage(const VURRELAY_EntityItem& product,
                          const VURRELAY_EntityItem& component) const;

  // True when "packages/<name>" is recorded for a component other than this
  // one (another identity, SameIdentity).
  bool NameHeldByOther(const std::string& name, const VURRELAY_EntityItem& component) const;

  // Records that "packages/<name>" now holds the component of the product
  // (adding or updating the product entry, replacing the component's earlier
  // entry). Other products' entries of the same component that named the same
  // file get its new version; entries of other components that named it are
  // dropped.
  void Record(const VURRELAY_EntityItem& product, const VURRELAY_EntityItem& component,
              const std::string& name);

  // Records the product entry itself (its version), with no component change.
  void RecordProduct(const VURRELAY_EntityItem& product);

  // Writes "catalog.txt" and "server.ini" (each to a temporary name, then
  // renamed), leaving out component entries whose package file is gone (a
  // package replaced for one product may have been another's). server.ini
  // lists in "[PATTERN]" the pattern components (klass 3, and klass 22 type
  // 2213), in "[ENGINE]" all other components and in "[All_Product]" the
  // products, each as "<identity>=<version>" with the package after a blank
  // for components; every section ends with an empty line.
  VURRELAY_Status Save() const;

  // The first component entry matching the request (RequestMatches), with its
  // package as a full path; false when there is none.
  bool FindComponent(const VURRELAY_EntityItem& request, std::string* package) const;

 private:
  CatalogProduct* ProductEntry(const VURRELAY_EntityItem& product);

  std::string directory_;
  Catalog catalog_;
};

}  // namespace vurrelay
