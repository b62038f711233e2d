/*
 * Keeps the highest catalogue serial seen per URL in a map that is loaded from and saved to a text
 * file in the repository. RememberSerials runs the whole cycle: load, compare each accepted
 * serial, raise, and save if something changed. Load, Held and Raise all go through Key, so a URL
 * is found whatever credentials it carries.
 */
#include "source_serials.h"

#include <cerrno>
#include <cstdlib>

#include "catalog.h"
#include "descriptors.h"
#include "diagnostics.h"

namespace vurrelay {

// Escaping keeps a line break in a URL from splitting its record in the file.
std::string SourceSerials::Key(const std::string& url) { return EscapeControls(RedactUrl(url)); }

void SourceSerials::Load(int directory) {
  m_serials.clear();
  if (directory < 0) return;
  UniqueFd fd(OpenRegularAt(directory, kSerialsFile));
  if (!fd.Valid()) {
    if (errno != ENOENT) Diagnose(std::string("cannot read the repository's ") + kSerialsFile);
    return;
  }
  std::string text;
  if (ReadAll(fd.Get(), SIZE_MAX, &text) <= 0) {
    Diagnose(std::string("cannot read the repository's ") + kSerialsFile);
    return;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t blank = line.find(' ');
    // The first blank divides the line: one at the start means no number, one at the end no URL.
    // Later blanks belong to the URL.
    if (blank == 0 || blank == std::string::npos || blank + 1 >= line.size()) continue;
    const std::string number = line.substr(0, blank);
    // strtoull would accept a sign, and "-1" would wrap to the largest serial.
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    // strtoull leaves errno alone on success, so an old value would look like an overflow.
    errno = 0;
    const unsigned long long serial = strtoull(number.c_str(), nullptr, 10);
    if (errno != 0) continue;
    // Going through Raise means that of two lines for one URL the higher serial wins.
    Raise(line.substr(blank + 1), serial);
  }
}

bool SourceSerials::Held(const std::string& url, uint64_t* serial) const {
  const auto found = m_serials.find(Key(url));
  if (found == m_serials.end()) return false;
  *serial = found->second;
  return true;
}

void SourceSerials::Raise(const std::string& url, uint64_t serial) {
  const std::string key = Key(url);
  auto found = m_serials.find(key);
  if (found == m_serials.end())
    m_serials.emplace(key, serial);
  else if (found->second < serial)
    found->second = serial;
}

VURRELAY_Status SourceSerials::Save(int directory) const {
  std::string text;
  for (const auto& entry : m_serials)
    text += std::to_string(entry.second) + " " + entry.first + "\n";
  return ReplaceFileAt(directory, kSerialsFile, text) ? VURRELAY_STATUS_SUCCESS
                                                      : VURRELAY_STATUS_IO_ERROR;
}

VURRELAY_Status RememberSerials(int directory, const std::vector<AcceptedSerial>& accepted) {
  SourceSerials serials;
  serials.Load(directory);
  bool changed = false;
  for (const AcceptedSerial& entry : accepted) {
    uint64_t held = 0;
    // With 7 held, an accepted 7 or 5 writes nothing, while 9 is stored. A URL not yet held is
    // stored even with serial 0.
    if (serials.Held(entry.url, &held) && held >= entry.serial) continue;
    serials.Raise(entry.url, entry.serial);
    changed = true;
  }
  return changed ? serials.Save(directory) : VURRELAY_STATUS_SUCCESS;
}

}  // namespace vurrelay
