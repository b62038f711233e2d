#include "Duplicate.h"

#include <unistd.h>

#include <cerrno>

#include "Catalog.h"
#include "Files.h"
#include "PackageCopy.h"
#include "Repository.h"
#include "Text.h"

namespace vurrelay {
namespace {

// Puts one copied package in place: announces and deletes the package it
// replaces, renames the temporary copy to its name and records it.
VURRELAY_Status Install(VURRELAY_ContextRec* context, Repository* repository,
                        const SelectedProduct& product, const SelectedComponent& component,
                        const std::string& name, const std::string& temporary,
                        const std::string& final) {
  const std::string old = repository->HeldPackage(product.entity, component.entity);
  // A package shared with another product may be gone already.
  if (!old.empty() && FileExists(old)) {
    const std::wstring oldName = Widen(BaseName(old));
    if (!Notify(context, VURRELAY_EVENT_REMOVEBEGIN, oldName.c_str(), 0, 0))
      return VURRELAY_STATUS_CANCELLED;
    // The same name is replaced by the rename below.
    if (old != final && unlink(old.c_str()) != 0 && errno != ENOENT)
      Notify(context, VURRELAY_EVENT_REMOVEFAILED, oldName.c_str(), 0, 0);
  }
  if (rename(temporary.c_str(), final.c_str()) != 0) return VURRELAY_STATUS_IO_ERROR;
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

}  // namespace

VURRELAY_Status CopySelection(VURRELAY_ContextRec* context, const Selection& selection) {
  Repository repository(context->repository);
  VURRELAY_Status status = repository.Load(true);
  if (status <= 0) return status;

  const int64_t bytesPerSecond = context->Option(VURRELAY_OPTION_MAXBANDWIDTH, 0);
  uint64_t selected = 0, finished = 0;
  for (const SelectedProduct& product : selection) selected += product.components.size();

  for (const SelectedProduct& product : selection) {
    if (status <= 0) break;
    repository.RecordProduct(product.entity);
    for (const SelectedComponent& component : product.components) {
      const std::string packageName = RepositoryName(repository, component);
      const std::string final = repository.PackagePath(packageName);
      if (SameFile(component.packagePath, final)) {
        repository.Record(product.entity, component.entity, packageName);
        ++finished;
        continue;
      }
      const std::wstring name = Widen(packageName);
      std::string temporary;
      uint64_t size = 0;
      status = CopyPackage(context, component.packagePath, final, name, bytesPerSecond,
                           &temporary, &size);
      if (status <= 0) break;
      status = Install(context, &repository, product, component, packageName, temporary, final);
      if (status <= 0) {
        unlink(temporary.c_str());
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
