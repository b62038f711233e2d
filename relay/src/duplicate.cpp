#include "duplicate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "blacklist.h"
#include "catalog.h"
#include "catalog_check.h"
#include "diagnostics.h"
#include "files.h"
#include "http_source.h"
#include "network_copy.h"
#include "package_copy.h"
#include "repository.h"
#include "source_files.h"
#include "source_serials.h"
#include "text.h"

namespace vurrelay {
namespace {

struct CopyRules {
  int64_t bytesPerSecond = 0;
  int64_t httpsLevel = kHttpsLevelDefault;
  bool blacklistEnabled = false;
  std::vector<std::string> blacklist;
};

// Puts one copied package in place: announces and deletes the package it
// replaces, renames the complete copy (the folder from's temporary) to its
// name and records it.
VURRELAY_Status Install(VURRELAY_ContextRec* context, Repository* repository,
                        const SelectedProduct& product, const VURRELAY_EntityItem& component,
                        const std::string& name, int from, const std::string& temporary,
                        const CatalogComponent& entry, uint64_t size) {
  const std::string old = repository->HeldPackage(product.entity, component);
  // A package shared with another product may be gone already.
  if (!old.empty() && repository->PackagePresent(old)) {
    const std::wstring oldName = Widen(BaseName(old));
    if (!Notify(context, VURRELAY_EVENT_REMOVEBEGIN, oldName.c_str(), 0, 0))
      return VURRELAY_STATUS_CANCELLED;
    // The same name is replaced by the rename below.
    if (old != std::string(kPackagesDirectory) + "/" + name && !repository->RemovePackage(old))
      Notify(context, VURRELAY_EVENT_REMOVEFAILED, oldName.c_str(), 0, 0);
  }
  if (renameat(from, temporary.c_str(), repository->Packages(), name.c_str()) != 0)
    return VURRELAY_STATUS_IO_ERROR;
  // A listed entry was checked on the way; an unlisted one is recorded as such.
  CatalogComponent held = entry;
  if (held.listed) held.size = size;
  repository->Record(product.entity, component, name, held);
  return VURRELAY_STATUS_SUCCESS;
}

// The name the component's package gets in "packages/": its own file name,
// unless the repository holds another component under that name (two sources
// may both call their packages "morl.zip"); then the component's identity goes
// in front, which keeps the name's ending (".zip", "_merged.zip").
std::string RepositoryName(const Repository& repository, const VURRELAY_EntityItem& component,
                           const std::string& packageName) {
  if (!repository.NameHeldByOther(packageName, component)) return packageName;
  return IdentityText(component) + "_" + packageName;
}

// Refuses the whole selection, before the repository is touched, when one of
// its packages leads out of its source or is no regular file. A package that
// is missing is left for the copy to report in turn.
VURRELAY_Status CheckSources(const Selection& selection) {
  for (const SelectedProduct& product : selection)
    for (const SelectedComponent& component : product.components)
      for (const ComponentOffer& offer : component.offers) {
        const VURRELAY_Status status = offer.source->CheckPackage(offer.entry.package);
        if (status <= 0) return status;
      }
  return VURRELAY_STATUS_SUCCESS;
}

// A refusal of one source's package: the next source offering the component
// is tried. A network source's failed fetch is one too.
bool IsPackageRefusal(VURRELAY_Status status, bool network) {
  return status == VURRELAY_STATUS_PACKAGE_MISMATCH || status == VURRELAY_STATUS_PACKAGE_UNLISTED ||
         status == VURRELAY_STATUS_BLACKLISTED || status == VURRELAY_STATUS_BAD_PACKAGE ||
         (network && IsNetworkFailure(status));
}

// The checks of the complete copy "packages/<temporary>" before it gets its
// name: the file type blacklist, when enabled.
VURRELAY_Status CheckCopy(const CopyRules& rules, const UniqueFd& copy,
                          const ComponentOffer& offer) {
  if (!rules.blacklistEnabled) return VURRELAY_STATUS_SUCCESS;
  std::string offending;
  const VURRELAY_Status status = CheckBlacklist(copy.Get(), rules.blacklist, &offending);
  if (status == VURRELAY_STATUS_BLACKLISTED)
    Diagnose("source " + RedactUrl(offer.source->Url()) + " refused: " + offer.entry.package +
             " holds " + offending + ", a blacklisted file type");
  else if (status == VURRELAY_STATUS_BAD_PACKAGE)
    Diagnose("source " + RedactUrl(offer.source->Url()) + " refused: " + offer.entry.package +
             " is no readable ZIP archive");
  return status;
}

void ReportMismatch(const ComponentOffer& offer) {
  Diagnose("source " + RedactUrl(offer.source->Url()) + " refused: " + offer.entry.package +
           " differs from its size or SHA-256 in catalog.txt");
}

// Where the copies of one CopySelection go: "packages/" for folder sources,
// "partial/" (opened at the first network copy) for network ones.
struct CopyFolders {
  int repository;
  int packages;
  UniqueFd partial;
};

// Fetches a network offer into its part in "partial/", checked.
VURRELAY_Status FetchOffer(VURRELAY_ContextRec* context, const CopyRules& rules,
                           CopyFolders* folders, const ComponentOffer& offer,
                           const VURRELAY_EntityItem& component, const std::string& packageName,
                           int* from, std::string* temporary, uint64_t* size) {
  VURRELAY_Status status = VURRELAY_STATUS_SUCCESS;
  if (!folders->partial.Valid()) {
    status = OpenPartialFolder(folders->repository, &folders->partial);
    if (status <= 0) return status;
  }
  *from = folders->partial.Get();
  *temporary = PartName(component, offer.entry, SourceSerials::Key(offer.source->Url()));
  UniqueFd part;
  status = FetchPart(context, *from, offer, *temporary, Widen(packageName), &part, size);
  if (status == VURRELAY_STATUS_PACKAGE_MISMATCH) ReportMismatch(offer);
  if (status <= 0) return status;
  status = CheckCopy(rules, part, offer);
  if (status <= 0) unlinkat(*from, temporary->c_str(), 0);
  return status;
}

// Copies one offer of a component into a temporary file (of "packages/" for a
// folder source, "partial/" for a network one), checked. On success *from,
// *temporary and *size describe the copy.
VURRELAY_Status CopyOffer(VURRELAY_ContextRec* context, const CopyRules& rules,
                          CopyFolders* folders, const ComponentOffer& offer,
                          const VURRELAY_EntityItem& component, const std::string& packageName,
                          int* from, std::string* temporary, uint64_t* size) {
  VURRELAY_Status status =
      CheckListing(offer.source->Url(), offer.source->Network(), rules.httpsLevel, offer.entry);
  if (status <= 0) return status;
  if (offer.source->Network())
    return FetchOffer(context, rules, folders, offer, component, packageName, from, temporary,
                      size);
  const int packages = folders->packages;
  *from = packages;
  PackageWriter writer(context, packages, packageName, Widen(packageName), rules.bytesPerSecond,
                       offer.entry);
  status = offer.source->CopyPackage(offer.entry.package, &writer);
  UniqueFd copy;
  if (status > 0) status = writer.Finish(temporary, size, rules.blacklistEnabled ? &copy : nullptr);
  if (status == VURRELAY_STATUS_PACKAGE_MISMATCH) ReportMismatch(offer);
  if (status <= 0) return status;
  status = CheckCopy(rules, copy, offer);
  if (status <= 0) unlinkat(packages, temporary->c_str(), 0);
  return status;
}

}  // namespace

VURRELAY_Status CopySelection(VURRELAY_ContextRec* context, int directory,
                              const Selection& selection) {
  VURRELAY_Status status = CheckSources(selection);
  if (status <= 0) return status;
  Repository repository(directory);
  status = repository.Load(true);
  if (status <= 0) return status;

  CopyRules rules;
  rules.bytesPerSecond = context->Option(VURRELAY_OPTION_MAXBANDWIDTH, 0);
  rules.httpsLevel = context->Option(VURRELAY_OPTION_HTTPSLEVEL, kHttpsLevelDefault);
  rules.blacklistEnabled =
      context->Option(VURRELAY_OPTION_ENABLE_CHECK_FILE_TYPE_BLACKLIST, 0) != 0;
  const auto list = context->stringOptions.find(VURRELAY_OPTION_FILE_TYPE_BLACKLIST);
  if (list != context->stringOptions.end())
    rules.blacklist = ParseBlacklist(Narrow(list->second.c_str()));
  if (rules.blacklist.empty()) rules.blacklistEnabled = false;

  CopyFolders folders{directory, repository.Packages(), UniqueFd()};
  uint64_t selected = 0, finished = 0;
  for (const SelectedProduct& product : selection) selected += product.components.size();

  for (const SelectedProduct& product : selection) {
    if (status <= 0) break;
    repository.RecordProduct(product.entity);
    for (const SelectedComponent& component : product.components) {
      // Each offer in turn until one passes; a refusal moves on to the next.
      bool done = false;
      for (const ComponentOffer& offer : component.offers) {
        const std::string packageName =
            RepositoryName(repository, component.entity, BaseName(offer.entry.package));
        if (offer.source->IsHeldFile(offer.entry.package, repository.Packages(), packageName)) {
          repository.Record(product.entity, component.entity, packageName, offer.entry);
          ++finished;
          done = true;
          status = VURRELAY_STATUS_SUCCESS;
          break;
        }
        std::string temporary;
        int from = -1;
        uint64_t size = 0;
        status = CopyOffer(context, rules, &folders, offer, component.entity, packageName, &from,
                           &temporary, &size);
        if (IsPackageRefusal(status, offer.source->Network())) continue;
        if (status <= 0) break;
        status = Install(context, &repository, product, component.entity, packageName, from,
                         temporary, offer.entry, size);
        if (status <= 0) {
          unlinkat(from, temporary.c_str(), 0);
          break;
        }
        ++finished;
        done = true;
        const std::wstring name = Widen(packageName);
        if (!Notify(context, VURRELAY_EVENT_DOWNLOADEND, name.c_str(), size, size))
          status = VURRELAY_STATUS_CANCELLED;
        break;
      }
      if (!done || status <= 0) break;
    }
  }

  const VURRELAY_Status saved = repository.Save();
  if (status > 0) status = saved;
  if (status > 0) Notify(context, VURRELAY_EVENT_DOWNLOAD, nullptr, selected, finished);
  return status;
}

}  // namespace vurrelay
