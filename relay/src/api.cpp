// The C entry points: argument checks, the repository lock, and the hand-over
// to the parts that do the work.
#include <fcntl.h>

#include <memory>
#include <new>
#include <string>

#include "catalog_check.h"
#include "config.h"
#include "context.h"
#include "descriptors.h"
#include "duplicate.h"
#include "files.h"
#include "repository.h"
#include "repository_lock.h"
#include "selection.h"
#include "source_serials.h"
#include "text.h"
#include "vurrelay.h"
#include "zip_export.h"

namespace {

// The library's own release.
constexpr VUR_Version kVersion = {1, 0, 0, 0};

// Runs body, turning an exhausted heap into the status callers expect.
template <typename Body>
VURRELAY_Status Guarded(Body body) {
  // Exceptions stop here because the entry points are extern "C" functions, whose callers may be
  // unable to handle a C++ exception. Locks, descriptors and other locals of the body are released
  // by unwinding before the status is returned.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return VURRELAY_STATUS_OUT_OF_MEMORY;
  } catch (...) {
    return VURRELAY_STATUS_FAILED;
  }
}

// The shared body of GetInformation and Duplicate.
VURRELAY_Status Operate(VURRELAY_Context context, const VURRELAY_Product* products,
                        uint64_t productCount, const VURRELAY_Source* sources, uint64_t sourceCount,
                        VURRELAY_Information** information, bool copy) {
  // The out pointer is checked before it is written; from then on a failure leaves null in it,
  // because the record is stored only by the last step.
  if (information == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  *information = nullptr;
  if (context == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  return Guarded([&]() -> VURRELAY_Status {
    // Listing from sources leaves the repository alone and needs no lock.
    std::unique_ptr<vurrelay::RepositoryLock> lock;
    // With two sources, a plain list skips the lock while a copy takes it; with a source count of
    // 0 both take it, as the answer then comes from the repository's own catalogue.
    if (copy || sourceCount == 0) {
      // The lock is declared before the selection, so it is destroyed after it and covers
      // everything down to the building of the record.
      lock = std::make_unique<vurrelay::RepositoryLock>(context->repository);
      if (!lock->Held()) return lock->Status();
    }
    const int repository = lock ? lock->Directory() : -1;
    // A list takes no lock; it only reads the serials the repository holds.
    vurrelay::UniqueFd unlocked;
    if (!lock)
      unlocked.Reset(open(context->repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Read once per call (the configuration may change between calls), and
    // only for sources: the repository answering for itself is not checked.
    const vurrelay::RelayConfig config =
        sourceCount > 0 ? vurrelay::LoadConfig(vurrelay::ConfigFolder()) : vurrelay::RelayConfig();
    // The rules hold the address of config, so config has to outlive the Select call. The
    // descriptor is the locked one when there is a lock, else the one opened just above.
    const vurrelay::SelectionRules rules{
        &config, context->Option(VURRELAY_OPTION_HTTPSLEVEL, vurrelay::kHttpsLevelDefault),
        lock ? repository : unlocked.Get(), context->Option(VURRELAY_OPTION_MAXBANDWIDTH, 0)};
    vurrelay::Selection selection;
    std::vector<vurrelay::AcceptedSerial> accepted;
    VURRELAY_Status status = vurrelay::Select(repository, products, productCount, sources,
                                              sourceCount, rules, &selection, &accepted);
    if (status <= 0) return status;
    // Only a copy records the accepted serials, because it holds the lock; a list leaves them as
    // they are. Recording comes before copying, so a failure to record stops the call before a
    // package is copied, while a copy that fails later does not take the serials back here.
    if (copy && !accepted.empty()) {
      status = vurrelay::RememberSerials(repository, accepted);
      if (status <= 0) return status;
    }
    if (copy) {
      status = vurrelay::CopySelection(context, repository, selection);
      if (status <= 0) return status;
    }
    return vurrelay::BuildInformation(selection, information);
  });
}

}  // namespace

extern "C" {

// A file-based relay keeps nothing between calls, so start-up and shut-down
// have nothing to prepare or release.
VURRELAY_Status VURRELAY_Startup(void*) { return VURRELAY_STATUS_SUCCESS; }

VURRELAY_Status VURRELAY_Shutdown(void) { return VURRELAY_STATUS_SUCCESS; }

VURRELAY_Status VURRELAY_GetVersion(VUR_Version* version) {
  if (version == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  *version = kVersion;
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status VURRELAY_CreateContext(VURRELAY_Context* context, const wchar_t* repository) {
  if (context == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  *context = nullptr;
  if (repository == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  return Guarded([&]() -> VURRELAY_Status {
    std::string path;
    if (!vurrelay::LocationToPath(vurrelay::Narrow(repository), &path) || path.empty())
      return VURRELAY_STATUS_INVALID_ARGUMENT;
    // The directory is created now because RepositoryLock later opens it and does not create it.
    const VURRELAY_Status status = vurrelay::MakeDirectories(path);
    if (status <= 0) return status;
    // The unique_ptr frees the record if storing the path throws; ownership passes to the caller
    // only with release(), and VURRELAY_DestroyContext takes it back.
    auto created = std::make_unique<VURRELAY_ContextRec>();
    created->repository = path;
    *context = created.release();
    return VURRELAY_STATUS_SUCCESS;
  });
}

VURRELAY_Status VURRELAY_DestroyContext(VURRELAY_Context context) {
  // Deletes the record on return; a null context is accepted and deletes nothing.
  std::unique_ptr<VURRELAY_ContextRec> owned(context);
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status VURRELAY_SetOption(VURRELAY_Context context, int option, int64_t value) {
  if (context == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  return Guarded([&]() -> VURRELAY_Status {
    // Neither the option number nor the value is checked here; setting an option again replaces
    // its value.
    context->options[option] = value;
    return VURRELAY_STATUS_SUCCESS;
  });
}

VURRELAY_Status VURRELAY_SetStringOption(VURRELAY_Context context, int option,
                                         const wchar_t* value) {
  if (context == nullptr) return VURRELAY_STATUS_INVALID_ARGUMENT;
  return Guarded([&]() -> VURRELAY_Status {
    // Null is stored as an empty string, so it cannot be told apart from an explicit empty value
    // later.
    context->stringOptions[option] = value != nullptr ? value : L"";
    return VURRELAY_STATUS_SUCCESS;
  });
}

VURRELAY_Status VURRELAY_SubscribeEvent(VURRELAY_Context context, VURRELAY_EventType type,
                                        VURRELAY_EventCallback callback, void* user) {
  const int index = static_cast<int>(type);
  if (context == nullptr || index < 0 || index >= VURRELAY_EVENT_COUNT)
    return VURRELAY_STATUS_INVALID_ARGUMENT;
  // Each event type has one slot, so a new subscription replaces the earlier one. A null callback
  // unsubscribes, and its user pointer is dropped with it.
  context->subscriptions[index].callback = callback;
  context->subscriptions[index].user = callback != nullptr ? user : nullptr;
  return VURRELAY_STATUS_SUCCESS;
}

VURRELAY_Status VURRELAY_GetInformation(VURRELAY_Context context, const VURRELAY_Product* products,
                                        uint64_t productCount, const VURRELAY_Source* sources,
                                        uint64_t sourceCount, VURRELAY_Information** information) {
  return Operate(context, products, productCount, sources, sourceCount, information, false);
}

VURRELAY_Status VURRELAY_Duplicate(VURRELAY_Context context, const VURRELAY_Product* products,
                                   uint64_t productCount, const VURRELAY_Source* sources,
                                   uint64_t sourceCount, VURRELAY_Information** information) {
  return Operate(context, products, productCount, sources, sourceCount, information, true);
}

VURRELAY_Status VURRELAY_ExportComponent(VURRELAY_Context context, const wchar_t* destination,
                                         VURRELAY_EntityItem component) {
  if (context == nullptr || destination == nullptr || destination[0] == L'\0')
    return VURRELAY_STATUS_INVALID_ARGUMENT;
  return Guarded([&]() -> VURRELAY_Status {
    // The lock lasts until the extraction has finished, so another process that takes the same
    // lock cannot change the package in between.
    vurrelay::RepositoryLock lock(context->repository);
    if (!lock.Held()) return lock.Status();
    vurrelay::Repository repository(lock.Directory());
    VURRELAY_Status status = repository.Load(false);
    if (status <= 0) return status;
    std::string package;
    if (!repository.FindComponent(component, &package)) return VURRELAY_STATUS_NOT_FOUND;
    // The package is opened here, inside the repository without following a
    // link, and the extraction reads that very file through its descriptor.
    vurrelay::UniqueFd archive(
        vurrelay::OpenBeneath(lock.Directory(), package, O_RDONLY | O_NONBLOCK));
    // Any failure to open counts as not found. O_NONBLOCK keeps the open from waiting for a writer
    // if the name is a FIFO.
    if (!archive.Valid()) return VURRELAY_STATUS_NOT_FOUND;
    return vurrelay::ExtractPackage(archive.Get(), vurrelay::Narrow(destination));
  });
}

VURRELAY_Status VURRELAY_DestroyData(VURRELAY_Information* information) {
  vurrelay::ReleaseInformation(information);
  return VURRELAY_STATUS_SUCCESS;
}

}  // extern "C"
