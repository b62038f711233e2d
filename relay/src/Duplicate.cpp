#include "Duplicate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Catalog.h"
#include "Files.h"
#include "PackageCopy.h"
#include "Repository.h"
#include "SourceFiles.h"
#include "Text.h"

namespace vurrelay {
namespace {

// Puts one copied package in place: announces and deletes the package it
// replaces, renames the temporary copy to its name and records it.
VURRELAY_Status Install(VURRELAY_ContextRec* context, Repository* repository,
                        const SelectedProduct& product, const SelectedComponent& component,
                        const std::string& name, const std::string& temporary) {
  const std::string old = repository->HeldPackage(product.entity, component.entity);
  // A package shared with another product may be gone already.
  if (!old.empty() && repository->PackagePresent(old)) {
    const std::wstring oldName = Widen(BaseName(old));
    if (!Notify(context, VURRELAY_EVENT_REMOVEBEGIN, oldName.c_str(), 0, 0))
      return VURRELAY_STATUS_CANCELLED;
    // The same name is replaced by the rename below.
    if (old != std::string(kPackagesDirectory) + "/" + name && !repository->RemovePackage(old))
      Notify(context, VURRELAY_EVENT_REMOVEFAILED, oldName.c_str(), 0, 0);
  }
  if (renameat(repository->Packages(), temporary.c_str(), repository->Packages(), name.c_str()) !=
      0)
    return VURRELAY_STATUS_IO_ERROR;
  repository->Record(product.entity, component.entity, name);
  return VURRELAY_STATUS_SUCCESS;
}

// The name the component's package gets in "packages/": its own file name,
// unless the repository holds another component under that name (two sources
// may both call their packages "morl.zip"); then the component's identity goes
// in front, which keeps the name's ending (".zip", "_merged.zip").
std::string RepositoryName(const Repository& repository, const SelectedComponent& component) {
  if (!repository.NameHeldByOther(component.packageName, component.entity))
    return component.packageName;
  return IdentityText(component.entity) + "_" + component.packageName;
}

// True when the open file is "packages/<name>" itself (the source is the
// repository).
bool IsInPlace(int file, const Repository& repository, const std::string& name) {
  struct stat source {}, held {};
  return fstat(file, &source) == 0 &&
         fstatat(repository.Packages(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) == 0 &&
         source.st_dev == held.st_dev && source.st_ino == held.st_ino;
}

// Refuses the whole selection, before the repository is touched, when one of
// its packages leads out of its source or is no regular file. A package that
// is missing is left for the copy to report in turn.
VURRELAY_Status CheckSources(const Selection& selection) {
  for (const SelectedProduct& product : selection)
    for (const SelectedComponent& component : product.components) {
      UniqueFd file;
      if (OpenSourceFile(component.folder->Get(), component.packagePath, &file) ==
          VURRELAY_STATUS_UNSAFE_SOURCE)
        return VURRELAY_STATUS_UNSAFE_SOURCE;
    }
  return VURRELAY_STATUS_SUCCESS;
}

}  // namespace

VURRELAY_Status CopySelection(VURRELAY_ContextRec* context, int directory,
                              const Selection& selection) {
  VURRELAY_Status status = CheckSources(selection);
  if (status <= 0) return status;
  Repository repository(directory);
  status = repository.Load(true);
  if (status <= 0) return status;

  const int64_t bytesPerSecond = context->Option(VURRELAY_OPTION_MAXBANDWIDTH, 0);
  uint64_t selected = 0, finished = 0;
  for (const SelectedProduct& product : selection) selected += product.components.size();

  for (const SelectedProduct& product : selection) {
    if (status <= 0) break;
    repository.RecordProduct(product.entity);
    for (const SelectedComponent& component : product.components) {
      const std::string packageName = RepositoryName(repository, component);
      // The package is judged and copied on this one descriptor.
      UniqueFd source;
      status = OpenSourceFile(component.folder->Get(), component.packagePath, &source);
      if (status <= 0) break;
      if (IsInPlace(source.Get(), repository, packageName)) {
        repository.Record(product.entity, component.entity, packageName);
        ++finished;
        continue;
      }
      const std::wstring name = Widen(packageName);
      std::string temporary;
      uint64_t size = 0;
      status = CopyPackage(context, source.Get(), repository.Packages(), packageName, name,
                           bytesPerSecond, &temporary, &size);
      if (status <= 0) break;
      status = Install(context, &repository, product, component, packageName, temporary);
      if (status <= 0) {
        unlinkat(repository.Packages(), temporary.c_str(), 0);
        break;
      }
      ++finished;
      if (!Notify(context, VURRELAY_EVENT_DOWNLOADEND, name.c_str(), size, size)) {
        status = VURRELAY_STATUS_CANCELLED;
        break;
      }
    }
  }

  const VURRELAY_Status saved = repository.Save();
  if (status > 0) status = saved;
  if (status > 0) Notify(context, VURRELAY_EVENT_DOWNLOAD, nullptr, selected, finished);
  return status;
}

}  // namespace vurrelay
