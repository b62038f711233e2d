// The repository directory: "catalog.txt" (what it holds, in catalogue
// format, packages as "packages/<name>", with size and SHA-256 when they are
// known; no serial or expiry of its own), "server.ini" and "packages/".
//
// All work inside the repository goes through descriptors: its directory (held
// by RepositoryLock), "packages/" opened without following a link, and files
// written through a temporary name and a rename, never through a link.
#pragma once

#include <string>

#include "catalog.h"
#include "descriptors.h"
#include "vurrelay.h"

namespace vurrelay {

constexpr const char kPackagesDirectory[] = "packages";
constexpr const char kServerIni[] = "server.ini";

class Repository {
 public:
  // directory: the repository directory (not owned; it outlives this object).
  explicit Repository(int directory) : m_directory(directory) {}

  // Reads the repository's catalogue (a missing one is an empty repository) and
  // drops the entries whose package file is gone. Opens "packages/" when it is
  // there, creating it first when createPackages is true. Fails with
  // VURRELAY_STATUS_BAD_CATALOG (a damaged catalogue is never overwritten),
  // VURRELAY_STATUS_NOT_A_REPOSITORY when "catalog.txt" or (with
  // createPackages) "packages" is a symbolic link or "packages" is no
  // directory, or VURRELAY_STATUS_IO_ERROR.
  VURRELAY_Status Load(bool createPackages);

  const Catalog& catalog() const { return m_catalog; }

  // "packages/", opened by Load (-1 when it is missing or is no directory).
  int Packages() const { return m_packages.Get(); }

  // True when the catalogue path (relative to the repository) reaches a
  // regular file without passing a symbolic link.
  bool PackagePresent(const std::string& package) const;

  // Deletes the file at the catalogue path; true when it is gone.
  bool RemovePackage(const std::string& package) const;

  // The package the repository holds for this component of this product
  // (matched by identity, SameIdentity), as its catalogue path; "" when none.
  std::string HeldPackage(const VURRELAY_EntityItem& product,
                          const VURRELAY_EntityItem& component) const;

  // True when "packages/<name>" is recorded for a component other than this
  // one (another identity, SameIdentity).
  bool NameHeldByOther(const std::string& name, const VURRELAY_EntityItem& component) const;

  // Records that "packages/<name>" now holds the component of the product
  // (adding or updating the product entry, replacing the component's earlier
  // entry). Other products' entries of the same component that named the same
  // file get its new version; entries of other components that named it are
  // dropped. The size and SHA-256 of listing are kept with the entry when it
  // is listed.
  void Record(const VURRELAY_EntityItem& product, const VURRELAY_EntityItem& component,
              const std::string& name, const CatalogComponent& listing);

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
  // catalogue path; false when there is none.
  bool FindComponent(const VURRELAY_EntityItem& request, std::string* package) const;

 private:
  CatalogProduct* ProductEntry(const VURRELAY_EntityItem& product);
  // Drops the component entries whose package file is gone.
  void DropMissing(Catalog* catalog) const;

  int m_directory;
  UniqueFd m_packages;
  Catalog m_catalog;
};

}  // namespace vurrelay
