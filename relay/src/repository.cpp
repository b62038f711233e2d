/*
 * Keeps the list of a repository's products and packages in m_catalog and writes it out as the
 * catalogue and an ini file. Load replaces that list with what the catalogue says, less the
 * entries whose package is gone, and opens the packages folder. Record and RecordProduct change
 * the list in memory only, where the lookups see it at once; it reaches the disk through Save, and
 * loading again before that loses the changes.
 */
#include "repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vurrelay {
namespace {

// Picks the ini section in which Save lists a component; what does not match goes under [ENGINE].
bool IsPattern(const VURRELAY_EntityItem& e) {
  return e.klass == 3 || (e.klass == 22 && e.type == 2213);
}

// Gives the entry the size and digest of listing, or none when it has none.
void Relist(CatalogComponent* held, const CatalogComponent& listing) {
  held->listed = listing.listed;
  held->size = listing.listed ? listing.size : 0;
  held->sha256 = listing.listed ? listing.sha256 : "";
}

}  // namespace

// O_PATH is enough to ask for the type, so the package need not be readable. Any failure to open
// it counts as absent, not just a missing file.
bool Repository::PackagePresent(const std::string& package) const {
  UniqueFd fd(OpenBeneath(m_directory, package, O_PATH));
  struct stat st {};
  return fd.Valid() && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode);
}

// Splits the path to unlink the name inside its opened folder: "packages/a.zip" opens "packages"
// and removes "a.zip" there. A package that is already gone counts as removed.
bool Repository::RemovePackage(const std::string& package) const {
  const size_t slash = package.rfind('/');
  UniqueFd parent;
  int folder = m_directory;
  if (slash != std::string::npos) {
    parent.Reset(OpenBeneath(m_directory, package.substr(0, slash), O_RDONLY | O_DIRECTORY));
    // Without the folder there is no package either, which is success.
    if (!parent.Valid()) return errno == ENOENT;
    folder = parent.Get();
  }
  const std::string name = slash == std::string::npos ? package : package.substr(slash + 1);
  return unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

// A product stays in the catalogue even when none of its components is left.
void Repository::DropMissing(Catalog* catalog) const {
  for (CatalogProduct& product : *catalog) {
    std::vector<CatalogComponent> present;
    for (CatalogComponent& component : product.components)
      if (PackagePresent(component.package)) present.push_back(std::move(component));
    product.components = std::move(present);
  }
}

VURRELAY_Status Repository::Load(bool createPackages) {
  m_catalog.clear();
  m_packages.Reset();
  UniqueFd file(OpenRegularAt(m_directory, kCatalogFile));
  if (file.Valid()) {
    const VURRELAY_Status status = ReadCatalog(file.Get(), &m_catalog);
    if (status <= 0) return status;
  } else if (errno == ELOOP) {
    return VURRELAY_STATUS_NOT_A_REPOSITORY;
  } else if (errno != ENOENT) {
    // A missing catalogue is no error: the repository simply starts empty.
    return VURRELAY_STATUS_IO_ERROR;
  }
  DropMissing(&m_catalog);
  if (createPackages && mkdirat(m_directory, kPackagesDirectory, 0755) != 0 && errno != EEXIST)
    return VURRELAY_STATUS_IO_ERROR;
  m_packages.Reset(
      openat(m_directory, kPackagesDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Without createPackages, a folder that cannot be opened is no failure; m_packages just stays
  // invalid.
  if (!m_packages.Valid() && createPackages)
    return errno == ELOOP || errno == ENOTDIR ? VURRELAY_STATUS_NOT_A_REPOSITORY
                                              : VURRELAY_STATUS_IO_ERROR;
  return VURRELAY_STATUS_SUCCESS;
}

// Looks only under the given product: the same component held by another product gives "" here.
std::string Repository::HeldPackage(const VURRELAY_EntityItem& product,
                                    const VURRELAY_EntityItem& component) const {
  for (const CatalogProduct& entry : m_catalog) {
    if (!SameIdentity(entry.entity, product)) continue;
    for (const CatalogComponent& held : entry.components)
      if (SameIdentity(held.entity, component)) return held.package;
  }
  return "";
}

// Takes the bare file name and compares the whole recorded path. The same component under another
// product is no conflict, since Record lets products share a file.
bool Repository::NameHeldByOther(const std::string& name,
                                 const VURRELAY_EntityItem& component) const {
  const std::string package = std::string(kPackagesDirectory) + "/" + name;
  for (const CatalogProduct& entry : m_catalog)
    for (const CatalogComponent& held : entry.components)
      if (held.package == package && !SameIdentity(held.entity, component)) return true;
  return false;
}

// The result points into m_catalog, so use it before more products are added.
CatalogProduct* Repository::ProductEntry(const VURRELAY_EntityItem& product) {
  for (CatalogProduct& entry : m_catalog)
    if (SameIdentity(entry.entity, product)) {
      // The stored entity is replaced even on a match, so that Save writes the version given last.
      entry.entity = product;
      return &entry;
    }
  m_catalog.push_back(CatalogProduct{product, {}});
  return &m_catalog.back();
}

void Repository::RecordProduct(const VURRELAY_EntityItem& product) { ProductEntry(product); }

void Repository::Record(const VURRELAY_EntityItem& product, const VURRELAY_EntityItem& component,
                        const std::string& name, const CatalogComponent& listing) {
  const std::string package = std::string(kPackagesDirectory) + "/" + name;
  // Other entries that named this file: those of the same component (shared by
  // several products) now hold this version of it; those of other components
  // point at other data and are dropped.
  for (CatalogProduct& entry : m_catalog) {
    std::vector<CatalogComponent> kept;
    for (CatalogComponent& held : entry.components) {
      // If products A and B both list component X in "packages/x.zip" and a new version is
      // recorded for A, B's entry takes that version, size and digest too. Otherwise B would
      // describe data that the file no longer holds.
      if (held.package == package && SameIdentity(held.entity, component)) {
        held.entity = component;
        Relist(&held, listing);
      }
      if (held.package != package || SameIdentity(held.entity, component))
        kept.push_back(std::move(held));
    }
    entry.components = std::move(kept);
  }
  // Called only after the loop, as it may add a product to the catalogue being walked.
  CatalogProduct* entry = ProductEntry(product);
  CatalogComponent recorded;
  recorded.entity = component;
  recorded.package = package;
  Relist(&recorded, listing);
  // The product's earlier entry for this component may name another file. Replacing it keeps one
  // package per component; the old file itself is not removed here.
  for (CatalogComponent& held : entry->components)
    if (SameIdentity(held.entity, component)) {
      held = recorded;
      return;
    }
  entry->components.push_back(recorded);
}

VURRELAY_Status Repository::Save() const {
  // A replaced package may have been shared with another product's entry;
  // only packages still present are described.
  Catalog held = m_catalog;
  // Only the copy is filtered; m_catalog keeps its entries.
  DropMissing(&held);
  // The catalogue is replaced first. If the ini file then fails, the new catalogue stays in place
  // beside the old ini file.
  if (!ReplaceFileAt(m_directory, kCatalogFile, FormatCatalog(held)))
    return VURRELAY_STATUS_IO_ERROR;
  std::string patterns, engines, products;
  for (const CatalogProduct& product : held) {
    // Products are listed even without components, so one added by RecordProduct alone shows up
    // here.
    products += IdentityText(product.entity) + "=" + VersionText(product.entity.version) + "\n";
    for (const CatalogComponent& component : product.components) {
      const std::string line = IdentityText(component.entity) + "=" +
                               VersionText(component.entity.version) + " " + component.package +
                               "\n";
      (IsPattern(component.entity) ? patterns : engines) += line;
    }
  }
  const std::string ini =
      "[PATTERN]\n" + patterns + "\n[ENGINE]\n" + engines + "\n[All_Product]\n" + products + "\n";
  return ReplaceFileAt(m_directory, kServerIni, ini) ? VURRELAY_STATUS_SUCCESS
                                                     : VURRELAY_STATUS_IO_ERROR;
}

// The first match in catalogue order wins, whatever later entries hold. *package is left untouched
// when nothing matches.
bool Repository::FindComponent(const VURRELAY_EntityItem& request, std::string* package) const {
  for (const CatalogProduct& product : m_catalog)
    for (const CatalogComponent& component : product.components)
      if (RequestMatches(request, component.entity)) {
        *package = component.package;
        return true;
      }
  return false;
}

}  // namespace vurrelay
