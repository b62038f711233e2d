#include "network_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "catalog.h"
#include "diagnostics.h"
#include "files.h"
#include "sha256.h"

namespace vurrelay {
namespace {

// The events of one network package: "downloadbegin" once, then "progress"
// for every report of the transfer (also while it waits, so that a handler
// can cancel a slow or stalled one within a second).
class PackageEvents {
 public:
  PackageEvents(VURRELAY_ContextRec* context, const std::wstring& name,
                const CatalogComponent& entry)
      : m_context(context), m_name(name), m_listed(entry.listed), m_listedSize(entry.size) {}

  // Sends "downloadbegin" unless sent; false when the handler cancelled.
  bool Begin(uint64_t total) {
    if (m_begun) return true;
    m_begun = true;
    m_total = total;
    return Notify(m_context, VURRELAY_EVENT_DOWNLOADBEGIN, m_name.c_str(), m_total, 0);
  }

  bool Progress(uint64_t done, int64_t total) {
    if (!m_begun) {
      // An unlisted package begins once the server tells its length (or sends).
      if (m_listed) return Begin(m_listedSize) && Progress(done, total);
      if (total < 0 && done == 0) return true;
      if (!Begin(total >= 0 ? static_cast<uint64_t>(total) : 0)) return false;
    }
    m_reported = done;
    return Notify(m_context, VURRELAY_EVENT_PROGRESS, m_name.c_str(), m_total, done);
  }

  // The last "progress" at the end, unless the transfer reported it.
  bool End(uint64_t size) {
    if (!Begin(m_listed ? m_listedSize : size)) return false;
    if (m_reported == size) return true;
    m_reported = size;
    return Notify(m_context, VURRELAY_EVENT_PROGRESS, m_name.c_str(), size, size);
  }

 private:
  VURRELAY_ContextRec* m_context;
  std::wstring m_name;
  bool m_listed;
  uint64_t m_listedSize;
  bool m_begun = false;
  uint64_t m_total = 0;
  uint64_t m_reported = UINT64_MAX;
};

// The SHA-256 of the whole file; "" when it cannot be read.
std::string HashFile(int fd) {
  Sha256 hash;
  std::vector<char> buffer(256 * 1024);
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string();
    if (n == 0) return hash.HexDigest();
    if (!hash.Update(buffer.data(), static_cast<size_t>(n))) return std::string();
    at += n;
  }
}

bool FileSize(int fd, uint64_t* size) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

VURRELAY_Status OpenPartialFolder(int repository, UniqueFd* folder) {
  if (mkdirat(repository, kPartialDirectory, 0700) != 0 && errno != EEXIST)
    return VURRELAY_STATUS_IO_ERROR;
  folder->Reset(
      openat(repository, kPartialDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder->Valid()) {
    if (errno != ELOOP && errno != ENOTDIR) return VURRELAY_STATUS_IO_ERROR;
    Diagnose(std::string("the repository's ") + kPartialDirectory + " is a link or no folder");
    return VURRELAY_STATUS_NOT_A_REPOSITORY;
  }
  // Parts are checked, then renamed by name: nobody else may reach them.
  struct stat st {};
  if (fstat(folder->Get(), &st) != 0) return VURRELAY_STATUS_IO_ERROR;
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    folder->Reset();
    Diagnose(std::string("the repository's ") + kPartialDirectory +
             "/ belongs to another user or is open to others; nothing is fetched into it");
    return VURRELAY_STATUS_NOT_A_REPOSITORY;
  }
  return VURRELAY_STATUS_SUCCESS;
}

std::string PartName(const VURRELAY_EntityItem& component, const CatalogComponent& entry,
                     const std::string& url) {
  const VUR_Version& v = component.version;
  std::string which = entry.sha256;
  if (!entry.listed) {
    // Nothing tells an unlisted package of one source from another's.
    Sha256 source;
    source.Update(url.data(), url.size());
    which = "v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
            std::to_string(v.build) + "." + std::to_string(v.revision) + "_" +
            source.HexDigest().substr(0, 16);
  }
  // The file name only helps a reader; identity and digest keep parts apart.
  const std::string name = BaseName(entry.package).substr(0, 96);
  return IdentityText(component) + "_" + which + "_" + name + ".part";
}

VURRELAY_Status FetchPart(VURRELAY_ContextRec* context, int partial, const ComponentOffer& offer,
                          const std::string& partName, const std::wstring& eventName,
                          UniqueFd* part, uint64_t* size) {
  const CatalogComponent& entry = offer.entry;
  UniqueFd file(openat(partial, partName.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  uint64_t held = 0;
  if (!file.Valid() || !FileSize(file.Get(), &held)) return VURRELAY_STATUS_IO_ERROR;
  // A part longer than the package cannot be continued.
  if (entry.listed && held > entry.size && ftruncate(file.Get(), 0) != 0)
    return VURRELAY_STATUS_IO_ERROR;

  PackageEvents events(context, eventName, entry);
  if (entry.listed && !events.Begin(entry.size)) return VURRELAY_STATUS_CANCELLED;
  const HttpResult result = offer.source->FetchPackage(
      entry.package, file.Get(),
      [&events](uint64_t done, int64_t total) { return events.Progress(done, total); });
  if (!FileSize(file.Get(), &held)) return VURRELAY_STATUS_IO_ERROR;
  if (result.status <= 0) {
    // "Range not satisfiable": the part may hold the whole package already.
    const bool whole =
        result.status == VURRELAY_STATUS_HTTP_ERROR && result.httpStatus == 416 &&
        (entry.listed ? held == entry.size
                      : result.total >= 0 && held == static_cast<uint64_t>(result.total));
    if (!whole) {
      if (result.status == VURRELAY_STATUS_HTTP_ERROR && result.httpStatus == 416)
        unlinkat(partial, partName.c_str(), 0);  // it cannot be continued
      return result.status;
    }
  }
  if (entry.listed && (held != entry.size || HashFile(file.Get()) != entry.sha256)) {
    unlinkat(partial, partName.c_str(), 0);
    return VURRELAY_STATUS_PACKAGE_MISMATCH;
  }
  if (!events.End(held)) return VURRELAY_STATUS_CANCELLED;
  *part = std::move(file);
  *size = held;
  return VURRELAY_STATUS_SUCCESS;
}

}  // namespace vurrelay
