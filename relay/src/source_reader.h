// One update source as the selection and the copy see it: its catalogue and
// signature bytes and its packages. Folder sources (and the repository
// answering for itself) are FolderSource; network sources are HttpSource
// (http_source.h).
#pragma once

#include <memory>
#include <string>

#include "descriptors.h"
#include "http_result.h"
#include "package_copy.h"
#include "vurrelay.h"

namespace vurrelay {

class SourceReader {
 public:
  virtual ~SourceReader() = default;

  // The source's URL as the caller gave it (RedactUrl before showing it).
  virtual const std::string& Url() const = 0;
  // True for a network source (the httpslevel rules apply).
  virtual bool Network() const = 0;

  // Reads a small file of the source ("catalog.txt", "catalog.txt.sig"), at
  // most limit bytes. VURRELAY_STATUS_NOT_FOUND when it is missing,
  // VURRELAY_STATUS_UNSAFE_SOURCE, VURRELAY_STATUS_BAD_CATALOG when longer,
  // VURRELAY_STATUS_IO_ERROR or a transport's status otherwise.
  virtual VURRELAY_Status ReadFile(const std::string& relative, size_t limit,
                                   std::string* bytes) = 0;

  // Checks, before anything is copied, that the package may be fetched at
  // all: VURRELAY_STATUS_UNSAFE_SOURCE refuses the whole copy. Anything else
  // (a missing package, say) is left for CopyPackage.
  virtual VURRELAY_Status CheckPackage(const std::string& relative) = 0;

  // True when the package is the repository's "packages/<name>" itself.
  virtual bool IsHeldFile(const std::string& relative, int packages, const std::string& name) = 0;

  // Copies the package through writer (Begin and Write; the caller Finishes).
  virtual VURRELAY_Status CopyPackage(const std::string& relative, PackageWriter* writer) = 0;

  // A network source's package fetched into the open part file fd, continuing
  // at the part's size (HttpClient::FetchToFile, with retries). Others:
  // VURRELAY_STATUS_INVALID_ARGUMENT.
  virtual HttpResult FetchPackage(const std::string&, int, const HttpProgress&) {
    HttpResult result;
    result.status = VURRELAY_STATUS_INVALID_ARGUMENT;
    return result;
  }
};

// A source folder (or the repository directory), read through its descriptor
// with the rules of source_files.h.
class FolderSource : public SourceReader {
 public:
  FolderSource(std::string url, UniqueFd folder)
      : m_url(std::move(url)), m_folder(std::move(folder)) {}

  const std::string& Url() const override { return m_url; }
  bool Network() const override { return false; }
  VURRELAY_Status ReadFile(const std::string& relative, size_t limit, std::string* bytes) override;
  VURRELAY_Status CheckPackage(const std::string& relative) override;
  bool IsHeldFile(const std::string& relative, int packages, const std::string& name) override;
  VURRELAY_Status CopyPackage(const std::string& relative, PackageWriter* writer) override;

 private:
  std::string m_url;
  UniqueFd m_folder;
};

}  // namespace vurrelay
