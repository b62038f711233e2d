/*
 * Turns a product request into a list of packages to use, and that list into a record for the
 * caller. Select first loads the catalogues, from the sources or else from the repository, then
 * settles one choice per matched catalogue entry, and finally copies the choices into the
 * selection. The choices point into the loaded catalogues, so these stay unchanged until the
 * copying is done. BuildInformation flattens a selection into a single heap block that
 * ReleaseInformation frees.
 */
#include "Selection.h"

#include <fcntl.h>

#include <cstdlib>
#include <new>

#include "Catalog.h"
#include "Files.h"
#include "Repository.h"
#include "SourceFiles.h"
#include "Text.h"

namespace vurrelay {
namespace {

// The folder descriptor is shared so that the components selected from it can keep it open after
// this record is gone.
struct OfferingDirectory {
  std::shared_ptr<const UniqueFd> folder;
  Catalog catalog;
};

VURRELAY_Status LoadSources(const VURRELAY_Source* sources, uint64_t sourceCount,
                            std::vector<OfferingDirectory>* offerings) {
  for (uint64_t i = 0; i < sourceCount; ++i) {
    if (sources[i].url == nullptr) continue;
    std::string path;
    if (!LocationToPath(Narrow(sources[i].url), &path) || path.empty())
      return VURRELAY_STATUS_INVALID_ARGUMENT;
    auto folder = std::make_shared<UniqueFd>();
    VURRELAY_Status status = OpenSourceFolder(path, folder.get());
    // Statuses of zero or below are failures, so one unusable source ends the whole load, even
    // when an earlier source could answer.
    if (status <= 0) return status;
    UniqueFd file;
    status = OpenSourceFile(folder->Get(), kCatalogFile, &file);
    if (status <= 0) return status;
    OfferingDirectory offering{folder, {}};
    status = ReadCatalog(file.Get(), &offering.catalog);
    if (status <= 0) return status;
    offerings->push_back(std::move(offering));
  }
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status LoadRepository(int directory, std::vector<OfferingDirectory>* offerings) {
  Repository repository(directory);
  const VURRELAY_Status status = repository.Load(false);
  if (status <= 0) return status;
  // A duplicate lets the selection own a descriptor apart from the caller's. Both share one open
  // file description, so an flock on it lasts, without an explicit unlock, until both are closed.
  auto folder = std::make_shared<UniqueFd>(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!folder->Valid()) return VURRELAY_STATUS_IO_ERROR;
  offerings->push_back(OfferingDirectory{folder, repository.catalog()});
  return VURRELAY_STATUS_SUCCESS;
}

bool WantedComponent(const VURRELAY_Product& request, const VURRELAY_EntityItem& offered) {
  if (request.componentCount == 0) return true;
  for (uint64_t i = 0; i < request.componentCount; ++i)
    if (request.components[i].klass == offered.klass && request.components[i].type == offered.type)
      return true;
  return false;
}

}  // namespace

VURRELAY_Status Select(int repository, const VURRELAY_Product* products,
                       uint64_t productCount, const VURRELAY_Source* sources,
                       uint64_t sourceCount, Selection* selection) {
  selection->clear();
  if ((products == nullptr && productCount > 0) || (sources == nullptr && sourceCount > 0))
    return VURRELAY_STATUS_INVALID_ARGUMENT;
  for (uint64_t i = 0; i < productCount; ++i)
    if (products[i].components == nullptr && products[i].componentCount > 0)
      return VURRELAY_STATUS_INVALID_ARGUMENT;

  std::vector<OfferingDirectory> offerings;
  const VURRELAY_Status status = sourceCount == 0
                                     ? LoadRepository(repository, &offerings)
                                     : LoadSources(sources, sourceCount, &offerings);
  if (status <= 0) return status;

  // One choice per catalogue entry, in the order of the first request that
  // picked it; a later request for the same entry adds the components it wants.
  struct Choice {
    const OfferingDirectory* directory;
    const CatalogProduct* entry;
    std::vector<bool> wanted;  // per component of the entry
  };
  std::vector<Choice> choices;
  for (uint64_t i = 0; i < productCount; ++i) {
    const VURRELAY_Product& request = products[i];
    const OfferingDirectory* answeringDirectory = nullptr;
    const CatalogProduct* answer = nullptr;
    for (const OfferingDirectory& offering : offerings) {
      for (const CatalogProduct& offered : offering.catalog) {
        if (RequestMatches(request.entity, offered.entity)) {
          answer = &offered;
          break;
        }
      }
      if (answer != nullptr) {
        answeringDirectory = &offering;
        break;
      }
    }
    if (answer == nullptr) continue;
    Choice* choice = nullptr;
    // Entries are compared by address, which identifies one entry of one loaded catalogue, so
    // equal-looking entries elsewhere stay apart.
    for (Choice& earlier : choices)
      if (earlier.entry == answer) choice = &earlier;
    if (choice == nullptr) {
      choices.push_back(
          Choice{answeringDirectory, answer, std::vector<bool>(answer->components.size(), false)});
      // push_back may move the earlier choices, so the pointer is taken afterwards; nothing is
      // added again before it is used.
      choice = &choices.back();
    }
    // Flags are only ever set, so requests add up: if one wants component 2 of three and a later
    // one component 0, wanted becomes true, false, true and the output lists 0 before 2.
    for (size_t c = 0; c < answer->components.size(); ++c)
      if (WantedComponent(request, answer->components[c].entity)) choice->wanted[c] = true;
  }

  for (const Choice& choice : choices) {
    // A product whose request matched none of its components is still reported, with an empty
    // list.
    SelectedProduct product{choice.entry->entity, {}};
    for (size_t c = 0; c < choice.entry->components.size(); ++c) {
      if (!choice.wanted[c]) continue;
      const CatalogComponent& component = choice.entry->components[c];
      product.components.push_back(SelectedComponent{component.entity, choice.directory->folder,
                                                     component.package,
                                                     BaseName(component.package)});
    }
    selection->push_back(std::move(product));
  }
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status BuildInformation(const Selection& selection, VURRELAY_Information** information) {
  *information = nullptr;
  size_t componentTotal = 0;
  for (const SelectedProduct& product : selection) componentTotal += product.components.size();
  // One block: the record, then the products, then all components.
  const size_t size = sizeof(VURRELAY_Information) +
                      selection.size() * sizeof(VURRELAY_Product) +
                      componentTotal * sizeof(VURRELAY_EntityItem);
  // For two products with three and one components the block holds the record, two products and
  // four entities. calloc zeroes it, so a field not set below reads as zero.
  void* block = calloc(1, size);
  if (block == nullptr) return VURRELAY_STATUS_OUT_OF_MEMORY;
  auto* record = static_cast<VURRELAY_Information*>(block);
  auto* productArray = reinterpret_cast<VURRELAY_Product*>(record + 1);
  auto* componentArray = reinterpret_cast<VURRELAY_EntityItem*>(productArray + selection.size());
  record->products = selection.empty() ? nullptr : productArray;
  record->productCount = selection.size();
  for (size_t i = 0; i < selection.size(); ++i) {
    productArray[i].entity = selection[i].entity;
    productArray[i].componentCount = selection[i].components.size();
    // componentArray moves on as components are copied: with three and one components, the first
    // product points at index 0 and the second at index 3.
    productArray[i].components = selection[i].components.empty() ? nullptr : componentArray;
    for (const SelectedComponent& component : selection[i].components)
      *componentArray++ = component.entity;
  }
  *information = record;
  return VURRELAY_STATUS_SUCCESS;
}

// Freeing the record frees its arrays too; null is accepted, since free ignores it.
void ReleaseInformation(VURRELAY_Information* information) { free(information); }

}  // namespace vurrelay
