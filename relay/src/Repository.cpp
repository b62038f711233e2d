/*
 * Keeps the repository's catalogue in memory and writes it back with the server.ini derived from
 * it. Load comes first, since lookups and Record work on catalog_ alone, and changes reach the
 * disk only through Save. Entries hold package paths relative to the repository, which lookups
 * turn into full paths. Products and components are matched by SameIdentity, so a new version
 * updates an entry instead of adding a second one.
 */
#include "Repository.h"

#include "Files.h"

namespace vurrelay {
namespace {

bool IsPattern(const VURRELAY_EntityItem& e) {
  return e.klass == 3 || (e.klass == 22 && e.type == 2213);
}

// Drops the component entries whose package file is gone.
void DropMissing(const std::string& directory, Catalog* catalog) {
  // A product stays listed even when all its components are dropped, so its own version is kept.
  for (CatalogProduct& product : *catalog) {
    std::vector<CatalogComponent> present;
    for (CatalogComponent& component : product.components)
      if (FileExists(JoinPath(directory, component.package))) present.push_back(std::move(component));
    product.components = std::move(present);
  }
}

}  // namespace

VURRELAY_Status Repository::Load(bool createPackages) {
  // Lets Load be called again without mixing old entries with new ones.
  catalog_.clear();
  VURRELAY_Status status = ReadCatalog(directory_, &catalog_);
  if (status == VURRELAY_STATUS_NOT_FOUND) status = VURRELAY_STATUS_SUCCESS;
  if (status <= 0) return status;
  // Changes only the copy in memory; the catalogue on disk keeps the dropped entries until Save.
  DropMissing(directory_, &catalog_);
  if (createPackages) {
    status = MakeDirectories(JoinPath(directory_, kPackagesDirectory));
    // Folds the finer results of MakeDirectories, such as a parent that is not a directory, into
    // the one error that callers of Load expect.
    if (status <= 0) return VURRELAY_STATUS_IO_ERROR;
  }
  return VURRELAY_STATUS_SUCCESS;
}

std::string Repository::PackagePath(const std::string& name) const {
  return JoinPath(JoinPath(directory_, kPackagesDirectory), name);
}

// Relies on the check made by Load or on a later Record; whether the file still exists is not
// tested again here.
std::string Repository::HeldPackage(const VURRELAY_EntityItem& product,
                                    const VURRELAY_EntityItem& component) const {
  for (const CatalogProduct& entry : catalog_) {
    if (!SameIdentity(entry.entity, product)) continue;
    for (const CatalogComponent& held : entry.components)
      if (SameIdentity(held.entity, component)) return JoinPath(directory_, held.package);
  }
  return "";
}

// Looks through all products. Useful before Record, which drops the entries of other components
// that name this file.
bool Repository::NameHeldByOther(const std::string& name,
                                 const VURRELAY_EntityItem& component) const {
  const std::string package = std::string(kPackagesDirectory) + "/" + name;
  for (const CatalogProduct& entry : catalog_)
    for (const CatalogComponent& held : entry.components)
      if (held.package == package && !SameIdentity(held.entity, component)) return true;
  return false;
}

// Finds the product's entry or appends one, and stores the given entity either way so that the
// version is current. Use the pointer before catalog_ changes again, as a new entry may move the
// others.
CatalogProduct* Repository::ProductEntry(const VURRELAY_EntityItem& product) {
  for (CatalogProduct& entry : catalog_)
    if (SameIdentity(entry.entity, product)) {
      entry.entity = product;
      return &entry;
    }
  catalog_.push_back(CatalogProduct{product, {}});
  return &catalog_.back();
}

void Repository::RecordProduct(const VURRELAY_EntityItem& product) { ProductEntry(product); }

// If "a.zip" is named by component X under products P and Q and by Y under R, recording a new X
// for P gives Q's entry the new version and drops R's entry for Y.
void Repository::Record(const VURRELAY_EntityItem& product, const VURRELAY_EntityItem& component,
                        const std::string& name) {
  const std::string package = std::string(kPackagesDirectory) + "/" + name;
  // Other entries that named this file: those of the same component (shared by
  // several products) now hold this version of it; those of other components
  // point at other data and are dropped.
  for (CatalogProduct& entry : catalog_) {
    std::vector<CatalogComponent> kept;
    for (CatalogComponent& held : entry.components) {
      // The version is updated first, because the entry is moved into kept right after.
      if (held.package == package && SameIdentity(held.entity, component)) held.entity = component;
      if (held.package != package || SameIdentity(held.entity, component))
        kept.push_back(std::move(held));
    }
    entry.components = std::move(kept);
  }
  // Fetched only after the loop, as a product not yet listed adds an entry to catalog_.
  CatalogProduct* entry = ProductEntry(product);
  for (CatalogComponent& held : entry->components)
    if (SameIdentity(held.entity, component)) {
      // Replaces an earlier entry even if it named another file. That older file itself is not
      // deleted here.
      held = CatalogComponent{component, package};
      return;
    }
  entry->components.push_back(CatalogComponent{component, package});
}

// Works on a filtered copy, so the catalogue in memory keeps its entries.
VURRELAY_Status Repository::Save() const {
  // A replaced package may have been shared with another product's entry;
  // only packages still present are described.
  Catalog held = catalog_;
  DropMissing(directory_, &held);
  VURRELAY_Status status =
      WriteFileAtomically(JoinPath(directory_, kCatalogFile), FormatCatalog(held));
  // The catalogue goes first: if it cannot be written, server.ini stays as it was. If only the
  // second write fails, the new catalogue is already in place.
  if (status <= 0) return status;
  std::string patterns, engines, products;
  for (const CatalogProduct& product : held) {
    products += IdentityText(product.entity) + "=" + VersionText(product.entity.version) + "\n";
    // A component shared by two products gives two lines, one for each entry, as nothing here
    // merges them.
    for (const CatalogComponent& component : product.components) {
      const std::string line = IdentityText(component.entity) + "=" +
                               VersionText(component.entity.version) + " " + component.package +
                               "\n";
      (IsPattern(component.entity) ? patterns : engines) += line;
    }
  }
  const std::string ini = "[PATTERN]\n" + patterns + "\n[ENGINE]\n" + engines +
                          "\n[All_Product]\n" + products + "\n";
  return WriteFileAtomically(JoinPath(directory_, kServerIni), ini);
}

// Takes the first match in catalogue order, not the newest version. *package is left untouched
// when nothing matches.
bool Repository::FindComponent(const VURRELAY_EntityItem& request, std::string* package) const {
  for (const CatalogProduct& product : catalog_)
    for (const CatalogComponent& component : product.components)
      if (RequestMatches(request, component.entity)) {
        *package = JoinPath(directory_, component.package);
        return true;
      }
  return false;
}

}  // namespace vurrelay
