/*
 * Turns a list of requested products into a selection of catalogue entries, each component with
 * the sources it can be copied from. Select loads the catalogues first, from the given sources in
 * order or from the repository when there are none, then matches the requests against them, and
 * last builds the result from the choices. A source refused by a rule is passed over but
 * remembered, since it decides between leaving out an unanswered product and failing.
 * BuildInformation then flattens a selection into one C allocation, which ReleaseInformation
 * frees.
 */
#include "selection.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>

#include <cstdint>
#include <ctime>

#include "catalog.h"
#include "catalog_check.h"
#include "files.h"
#include "http_source.h"
#include "repository.h"
#include "signature.h"
#include "source_files.h"
#include "source_serials.h"
#include "text.h"

namespace vurrelay {
namespace {

// The largest "catalog.txt.sig" read; a valid one has 64 bytes.
constexpr size_t kSignatureLimit = 4096;

// An accepted source with its parsed catalogue. While Select matches, it keeps pointers into a
// vector of these, so the vector must not change after loading.
struct OfferingDirectory {
  std::shared_ptr<SourceReader> source;
  Catalog catalog;
};

// The largest "catalog.txt" fetched from a network source.
constexpr size_t kNetworkCatalogLimit = 16 * 1024 * 1024;
// Between the tries of one fetch: n times this before try n + 1.
constexpr std::chrono::milliseconds kNetworkBackoff{250};

// How a network source is reached: the configuration's timeouts and extra
// CA certificates, the httpslevel bits, maxbandwidth and the source's proxy.
HttpSettings NetworkSettings(const VURRELAY_Source& record, const SelectionRules& rules) {
  HttpSettings settings;
  settings.connectTimeout = rules.config->connectTimeout;
  settings.stallTimeout = rules.config->stallTimeout;
  settings.httpsLevel = rules.httpsLevel;
  settings.extraCertificates = rules.config->caCertificates;
  settings.bytesPerSecond = rules.bytesPerSecond;
  const VURRELAY_Proxy* proxy = record.proxy;
  // A proxy record without a host counts as no proxy: its type, port, user and password are then
  // left unread.
  if (proxy != nullptr && proxy->host != nullptr && proxy->host[0] != L'\0') {
    settings.proxy.type = static_cast<int>(proxy->type);
    settings.proxy.host = Narrow(proxy->host);
    settings.proxy.port = proxy->port;
    settings.proxy.user = Narrow(proxy->user);
    settings.proxy.password = Narrow(proxy->password);
  }
  return settings;
}

// The reader for one source record. VURRELAY_STATUS_INVALID_ARGUMENT for a
// location that is no source, VURRELAY_STATUS_NOT_FOUND for a missing folder.
VURRELAY_Status OpenSource(const VURRELAY_Source& record, const SelectionRules& rules,
                           std::shared_ptr<SourceReader>* source) {
  const std::string url = Narrow(record.url);
  if (IsNetworkUrl(url)) {
    if (!ValidNetworkBase(url)) return VURRELAY_STATUS_INVALID_ARGUMENT;
    HttpRetryPolicy policy;
    // The configured number is held to 1 through 100, so 0 still gives one try and 500 gives 100.
    policy.tries = static_cast<int>(std::max<long>(1, std::min<long>(rules.config->retries, 100)));
    policy.backoff = kNetworkBackoff;
    *source = std::make_shared<HttpSource>(url, NetworkSettings(record, rules), policy);
    return VURRELAY_STATUS_SUCCESS;
  }
  std::string path;
  if (!LocationToPath(url, &path) || path.empty()) return VURRELAY_STATUS_INVALID_ARGUMENT;
  UniqueFd folder;
  const VURRELAY_Status status = OpenSourceFolder(path, &folder);
  if (status <= 0) return status;
  *source = std::make_shared<FolderSource>(url, std::move(folder));
  return VURRELAY_STATUS_SUCCESS;
}

// A catalogue refused by a rule: the source is skipped and the next one tried.
bool IsRefusal(VURRELAY_Status status) {
  return status == VURRELAY_STATUS_UNSIGNED_CATALOG || status == VURRELAY_STATUS_OLD_CATALOG ||
         status == VURRELAY_STATUS_EXPIRED_CATALOG;
}

// Reads and checks one source's catalogue. *refused is set (and success
// returned) when a rule refuses it.
VURRELAY_Status LoadSource(const std::shared_ptr<SourceReader>& source, const SelectionRules& rules,
                           const SourceSerials& serials, OfferingDirectory* offering,
                           CatalogStamp* stamp, VURRELAY_Status* refused) {
  CatalogInput input;
  input.url = source->Url();
  input.network = source->Network();
  // Only network sources have a size limit here; a folder's catalogue is read whatever its length.
  VURRELAY_Status status = source->ReadFile(
      kCatalogFile, source->Network() ? kNetworkCatalogLimit : SIZE_MAX, &input.text);
  // A network source that cannot be reached is passed over like a refused one.
  if (source->Network() && (IsNetworkFailure(status) || status == VURRELAY_STATUS_NOT_FOUND)) {
    *refused = status;
    return VURRELAY_STATUS_SUCCESS;
  }
  if (status <= 0) return status;
  status = source->ReadFile(kSignatureFile, kSignatureLimit, &input.signature);
  if (status == VURRELAY_STATUS_BAD_CATALOG) {  // too long to be a signature
    input.signature.clear();
    status = VURRELAY_STATUS_SUCCESS;
  } else if (status == VURRELAY_STATUS_NOT_FOUND) {
    input.signature.clear();
  } else if (source->Network() && IsNetworkFailure(status)) {
    *refused = status;
    return VURRELAY_STATUS_SUCCESS;
  } else if (status <= 0) {
    return status;
  }
  // A missing signature file leaves signed_ false. One over the limit leaves it true with no
  // signature bytes, because the status was set to success above. CheckCatalog is given both cases
  // to judge.
  input.signed_ = status > 0;
  uint64_t held = 0;
  // hasHeld tells a remembered serial of 0 from no remembered serial at all.
  const bool hasHeld = serials.Held(input.url, &held);
  status = CheckCatalog(input, rules.httpsLevel, *rules.config, hasHeld, held, time(nullptr),
                        &offering->catalog, stamp);
  if (IsRefusal(status)) {
    *refused = status;
    // Success with *refused set tells LoadSources to go on with the next source; a failure status
    // would end the whole call.
    return VURRELAY_STATUS_SUCCESS;
  }
  if (status <= 0) return status;
  offering->source = source;
  return VURRELAY_STATUS_SUCCESS;
}

// Loads the sources in the caller's order, which becomes their priority when Select searches them.
// *lastRefusal is overwritten by each refusal and left alone when there is none, so the caller
// must set it to success beforehand.
VURRELAY_Status LoadSources(const VURRELAY_Source* sources, uint64_t sourceCount,
                            const SelectionRules& rules, std::vector<OfferingDirectory>* offerings,
                            std::vector<AcceptedSerial>* accepted, VURRELAY_Status* lastRefusal) {
  SourceSerials serials;
  serials.Load(rules.serialsDirectory);
  for (uint64_t i = 0; i < sourceCount; ++i) {
    if (sources[i].url == nullptr) continue;
    std::shared_ptr<SourceReader> source;
    VURRELAY_Status status = OpenSource(sources[i], rules, &source);
    // A source that cannot be opened ends the call, even when earlier ones were loaded; only
    // refusals reported by LoadSource are passed over.
    if (status <= 0) return status;
    OfferingDirectory offering;
    CatalogStamp stamp;
    VURRELAY_Status refused = VURRELAY_STATUS_SUCCESS;
    status = LoadSource(source, rules, serials, &offering, &stamp, &refused);
    if (status <= 0) return status;
    if (refused <= 0) {
      *lastRefusal = refused;
      continue;
    }
    // Serials are only collected here, not written to the repository's memory. A catalogue without
    // one adds nothing.
    if (stamp.hasSerial) accepted->push_back(AcceptedSerial{source->Url(), stamp.serial});
    offerings->push_back(std::move(offering));
  }
  return VURRELAY_STATUS_SUCCESS;
}

// Makes the repository itself the single offering, so Select can treat it like any other source.
// Passing false to Load keeps a mere lookup from creating "packages/".
VURRELAY_Status LoadRepository(int directory, std::vector<OfferingDirectory>* offerings) {
  Repository repository(directory);
  const VURRELAY_Status status = repository.Load(false);
  if (status <= 0) return status;
  // The FolderSource owns and closes its descriptor, while directory belongs to the caller, so it
  // gets a duplicate. Readers kept in the selection therefore stay usable after the caller closes
  // its own.
  UniqueFd folder(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!folder.Valid()) return VURRELAY_STATUS_IO_ERROR;
  offerings->push_back(OfferingDirectory{
      std::make_shared<FolderSource>("the repository", std::move(folder)), repository.catalog()});
  return VURRELAY_STATUS_SUCCESS;
}

// Only klass and type are compared, so a version given in the request's component list does not
// narrow the choice.
bool WantedComponent(const VURRELAY_Product& request, const VURRELAY_EntityItem& offered) {
  if (request.componentCount == 0) return true;
  for (uint64_t i = 0; i < request.componentCount; ++i)
    if (request.components[i].klass == offered.klass && request.components[i].type == offered.type)
      return true;
  return false;
}

bool SameVersion(const VUR_Version& a, const VUR_Version& b) {
  return a.major == b.major && a.minor == b.minor && a.build == b.build && a.revision == b.revision;
}

// The offers of a component of the entry `product` that `first` answered
// with: first's, then those of later sources holding the same product and
// component (same identity and version), one per source.
std::vector<ComponentOffer> Offers(const std::vector<OfferingDirectory>& offerings,
                                   const OfferingDirectory* first, const CatalogProduct& product,
                                   const CatalogComponent& component) {
  std::vector<ComponentOffer> offers{ComponentOffer{first->source, component}};
  bool later = false;
  for (const OfferingDirectory& offering : offerings) {
    // The comparison is by address, so first must point into offerings itself, not to a copy. With
    // sources A, B and C where B answered, A is passed over and C is examined.
    if (&offering == first) {
      later = true;
      continue;
    }
    if (!later) continue;
    // Only the first match in a catalogue is kept, so a source that lists the component twice is
    // still offered once.
    const CatalogComponent* found = nullptr;
    for (const CatalogProduct& offered : offering.catalog) {
      if (!SameIdentity(offered.entity, product.entity)) continue;
      for (const CatalogComponent& other : offered.components)
        if (found == nullptr && SameIdentity(other.entity, component.entity) &&
            SameVersion(other.entity.version, component.entity.version))
          found = &other;
    }
    if (found != nullptr) offers.push_back(ComponentOffer{offering.source, *found});
  }
  return offers;
}

}  // namespace

VURRELAY_Status Select(int repository, const VURRELAY_Product* products, uint64_t productCount,
                       const VURRELAY_Source* sources, uint64_t sourceCount,
                       const SelectionRules& rules, Selection* selection,
                       std::vector<AcceptedSerial>* accepted) {
  // Both outputs are emptied before any check, so results of an earlier call never survive a
  // failure.
  selection->clear();
  accepted->clear();
  if ((products == nullptr && productCount > 0) || (sources == nullptr && sourceCount > 0))
    return VURRELAY_STATUS_INVALID_ARGUMENT;
  // Component lists are checked before any source is opened, so a malformed request costs no
  // fetch.
  for (uint64_t i = 0; i < productCount; ++i)
    if (products[i].components == nullptr && products[i].componentCount > 0)
      return VURRELAY_STATUS_INVALID_ARGUMENT;

  std::vector<OfferingDirectory> offerings;
  VURRELAY_Status lastRefusal = VURRELAY_STATUS_SUCCESS;
  const VURRELAY_Status status = sourceCount == 0 ? LoadRepository(repository, &offerings)
                                                  : LoadSources(sources, sourceCount, rules,
                                                                &offerings, accepted, &lastRefusal);
  if (status <= 0) return status;

  // One choice per catalogue entry, in the order of the first request that
  // picked it; a later request for the same entry adds the components it wants.
  struct Choice {
    // Both pointers go into offerings, which is complete by now and stays unchanged until the
    // selection has been built.
    const OfferingDirectory* directory;
    const CatalogProduct* entry;
    std::vector<bool> wanted;  // per component of the entry
  };
  std::vector<Choice> choices;
  for (uint64_t i = 0; i < productCount; ++i) {
    const VURRELAY_Product& request = products[i];
    const OfferingDirectory* answeringDirectory = nullptr;
    const CatalogProduct* answer = nullptr;
    // Source order wins over everything else: the first source with any match answers, even if a
    // later one holds a newer version. The inner break leaves only the catalogue loop, hence the
    // second test of answer after it.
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
    // A refused source may have offered it: a refusal is never an empty success.
    if (answer == nullptr && lastRefusal <= 0) {
      // One unanswered product fails the whole request, even when others found an answer. The
      // serials go too, so the caller gets none from a failed call.
      selection->clear();
      accepted->clear();
      return lastRefusal;
    }
    if (answer == nullptr) continue;
    Choice* choice = nullptr;
    // Entries are the same only when they are the same object in the same catalogue; equal
    // products from two sources would stay separate choices.
    for (Choice& earlier : choices)
      if (earlier.entry == answer) choice = &earlier;
    if (choice == nullptr) {
      choices.push_back(
          Choice{answeringDirectory, answer, std::vector<bool>(answer->components.size(), false)});
      // This pointer is good only until the next push_back, which can happen no earlier than the
      // next request.
      choice = &choices.back();
    }
    // Flags are only ever set, so requests add up: if one wants component 0 and another component
    // 2 of a three-component entry, wanted ends as true, false, true.
    for (size_t c = 0; c < answer->components.size(); ++c)
      if (WantedComponent(request, answer->components[c].entity)) choice->wanted[c] = true;
  }

  for (const Choice& choice : choices) {
    // A product is selected even when none of its components is wanted; it then has an empty
    // component list.
    SelectedProduct product{choice.entry->entity, {}};
    for (size_t c = 0; c < choice.entry->components.size(); ++c) {
      if (!choice.wanted[c]) continue;
      const CatalogComponent& component = choice.entry->components[c];
      // Each offer shares ownership of its source, which keeps the readers alive after offerings
      // is destroyed on return.
      product.components.push_back(SelectedComponent{
          component.entity, Offers(offerings, choice.directory, *choice.entry, component)});
    }
    selection->push_back(std::move(product));
  }
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status BuildInformation(const Selection& selection, VURRELAY_Information** information) {
  *information = nullptr;
  // The components are counted first because the block cannot grow later. Two products with 3 and
  // 1 components need one record, two product slots and four component slots.
  size_t componentTotal = 0;
  for (const SelectedProduct& product : selection) componentTotal += product.components.size();
  // One block: the record, then the products, then all components.
  const size_t size = sizeof(VURRELAY_Information) + selection.size() * sizeof(VURRELAY_Product) +
                      componentTotal * sizeof(VURRELAY_EntityItem);
  // calloc zeroes the block, so fields not assigned below read as zero or null.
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
    // componentArray is the next free slot and must be stored before the loop below moves it on.
    // With 3 and 1 components, the first product gets slots 0 to 2 and the second starts at slot
    // 3. An empty list gets null rather than a pointer to its neighbour's slots.
    productArray[i].components = selection[i].components.empty() ? nullptr : componentArray;
    for (const SelectedComponent& component : selection[i].components)
      *componentArray++ = component.entity;
  }
  *information = record;
  return VURRELAY_STATUS_SUCCESS;
}

// One free is enough because the product and component arrays lie in the record's own block; they
// must not be freed separately. Null is accepted, as BuildInformation leaves it when memory runs
// out.
void ReleaseInformation(VURRELAY_Information* information) { free(information); }

}  // namespace vurrelay
