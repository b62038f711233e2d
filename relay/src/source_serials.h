// The repository's memory of catalogue serials: per source URL (without
// credentials), the highest "serial" a copy accepted, in
// "<repository>/.vurrelay.serials" (no package can take that name: packages
// live in "packages/"). Lines "<serial> <url>", the URL with control characters
// escaped; unreadable lines are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "selection.h"
#include "vurrelay.h"

namespace vurrelay {

constexpr const char kSerialsFile[] = ".vurrelay.serials";

class SourceSerials {
 public:
  // Reads the file of the repository directory (never through a link); a
  // missing file, or directory -1, is an empty memory.
  void Load(int directory);

  // The highest serial accepted from url; false when none is held.
  bool Held(const std::string& url, uint64_t* serial) const;

  // Raises the serial held for url to serial (a lower one changes nothing).
  void Raise(const std::string& url, uint64_t serial);

  // Writes the file through a temporary name, flushed, and a rename inside
  // the directory. VURRELAY_STATUS_IO_ERROR when that fails.
  VURRELAY_Status Save(int directory) const;

  // The key a URL is held under: without credentials, controls escaped.
  static std::string Key(const std::string& url);

 private:
  std::map<std::string, uint64_t> m_serials;
};

// Raises the repository's memory to the accepted serials and saves it when
// that changed anything. The caller holds the repository lock.
VURRELAY_Status RememberSerials(int directory, const std::vector<AcceptedSerial>& accepted);

}  // namespace vurrelay
