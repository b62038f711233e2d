/*
 * Refuses packages by the file extensions of their entries. ParseBlacklist turns a list text into
 * bare lowercase extensions, which Blacklisted relies on when it compares them with the lowercased
 * last part of an entry name; CheckBlacklist applies that to the listed entries until one matches.
 */
#include "blacklist.h"

#include "zip_export.h"

namespace vurrelay {
namespace {

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

std::vector<std::string> ParseBlacklist(const std::string& list) {
  std::vector<std::string> extensions;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(";,", start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    // Moved on before the blank test, so that an empty item cannot stall the loop: " .EXE
    // ;,tar.gz" gives "exe" and "tar.gz".
    start = end + 1;
    const size_t begin = item.find_first_not_of(" \t");
    if (begin == std::string::npos) continue;
    item = item.substr(begin, item.find_last_not_of(" \t") - begin + 1);
    if (!item.empty() && item[0] == '.') item.erase(0, 1);
    if (!item.empty()) extensions.push_back(Lower(item));
  }
  return extensions;
}

bool Blacklisted(const std::string& entryName, const std::vector<std::string>& extensions) {
  const size_t slash = entryName.rfind('/');
  const std::string base =
      Lower(slash == std::string::npos ? entryName : entryName.substr(slash + 1));
  for (const std::string& extension : extensions) {
    // The added dot makes "exe" match "setup.exe" but not "myexe".
    const std::string ending = "." + extension;
    if (base.size() >= ending.size() &&
        base.compare(base.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  }
  return false;
}

VURRELAY_Status CheckBlacklist(int archive, const std::vector<std::string>& extensions,
                               std::string* offending) {
  std::vector<std::string> names;
  const VURRELAY_Status status = ListEntries(archive, &names);
  if (status <= 0) return status;
  // offending is written only on a match, with the first one in listing order.
  for (const std::string& name : names)
    if (Blacklisted(name, extensions)) {
      *offending = name;
      return VURRELAY_STATUS_BLACKLISTED;
    }
  return VURRELAY_STATUS_SUCCESS;
}

}  // namespace vurrelay
