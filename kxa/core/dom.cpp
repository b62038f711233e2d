/*
 * Keeps typed values in one map under one mutex and converts them when they are read, not when
 * they are stored. The converting readers go through GetValue, which copies the value out under
 * the lock, so the conversion itself works on a private copy with the lock released. The wxString
 * forms turn names and text into UTF-8 and pass them to the narrow ones. The plugin work directory
 * builds on the same store: it reads app.path.work, then checks and makes the folder without
 * holding the lock.
 */
#include "kxa/core/dom.h"

#include <sys/stat.h>

#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>

#include "kxa/core/own_folder.h"

namespace KxaCore {

CDom* CDom::New(CDom* parent, const char* name, const char* storage, bool shared) {
  if (parent || name || storage || shared) return nullptr;
  return std::unique_ptr<CDom>(new CDom()).release();
}

// The local unique_ptr deletes this object on return, mutex included, so no thread may still be
// using the domain or touch it afterwards.
void CDom::Release() { std::unique_ptr<CDom> self(this); }

std::string ToText(const CDom::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  return std::to_string(std::get<int64_t>(value));
}

void CDom::Set(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[name] = value;
}
// A null pointer is stored as empty text, so the name still counts as set. The explicit
// std::string selects the text overload; passing the bare pointer on would call this overload
// again.
void CDom::Set(const std::string& name, const char* value) {
  Set(name, std::string(value ? value : ""));
}
void CDom::Set(const std::string& name, bool value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[name] = value;
}
void CDom::Set(const std::string& name, int64_t value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values[name] = value;
}
void CDom::SetWx(const wxString& name, const wxString& value) {
  Set(std::string(name.utf8_str()), std::string(value.utf8_str()));
}
void CDom::SetWx(const wxString& name, bool value) { Set(std::string(name.utf8_str()), value); }
void CDom::SetWx(const wxString& name, int64_t value) { Set(std::string(name.utf8_str()), value); }

bool CDom::GetValue(const std::string& name, Value& value) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_values.find(name);
  if (it == m_values.end()) return false;
  value = it->second;
  return true;
}

bool CDom::IsSet(const std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_values.count(name) != 0;
}

void CDom::Unset(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_values.erase(name);
}

// Unset and set-to-empty both give "", so a caller that must tell them apart needs IsSet or
// GetValue.
std::string CDom::Get(const std::string& name) const {
  Value v;
  return GetValue(name, v) ? ToText(v) : std::string();
}

wxString CDom::GetWxString(const wxString& name) const {
  return wxString::FromUTF8(Get(std::string(name.utf8_str())));
}

bool CDom::Get(const std::string& name, bool& value) const {
  Value v;
  if (!GetValue(name, v)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) {
    value = *s == "1" || strcasecmp(s->c_str(), "true") == 0 || strcasecmp(s->c_str(), "yes") == 0;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    value = *b;
  } else {
    value = std::get<int64_t>(v) != 0;
  }
  return true;
}

bool CDom::Get(const std::string& name, int64_t& value) const {
  Value v;
  if (!GetValue(name, v)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) {
    // strtoll would skip leading blanks; a whole decimal number has none.
    if (s->empty() || isspace(static_cast<unsigned char>((*s)[0]))) return false;
    // strtoll sets errno on overflow but never clears it, so a stale error would otherwise reject
    // a good number.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s->c_str(), &end, 10);
    // Text such as "12x" stops the parse at the x and is refused, as is a number beyond 64 bits;
    // value is untouched in both cases.
    if (errno != 0 || *end != '\0') return false;
    value = n;
  } else if (const auto* b = std::get_if<bool>(&v)) {
    value = *b ? 1 : 0;
  } else {
    value = std::get<int64_t>(v);
  }
  return true;
}

wxString CDom::GetPluginWorkdirWx(const wxString& name) {
  const std::string work = Get("app.path.work");
  if (work.empty()) return wxString();
  if (name.empty() || name == "." || name == ".." || name.Find('/') != wxNOT_FOUND ||
      name.Find(wxUniChar(0)) != wxNOT_FOUND) {
    wxLogWarning("Invalid plugin work directory name '%s'", name);
    return wxString();
  }
  const std::string leaf(name.utf8_str());
  const std::string dir = work + "/" + leaf;
  // Made and judged below the work folder's descriptor: neither folder may be
  // a link, another user's, or writable by group or others.
  const COwnFolder workFolder = COwnFolder::Open(work);
  COwnFolder folder =
      workFolder.trusted() ? COwnFolder::MakeAt(workFolder.fd(), leaf) : COwnFolder();
  // The folder whose state decides the outcome: the work folder when it did not pass, otherwise
  // the plugin's own. When both passed it is trusted and neither warning below applies.
  const COwnFolder& failed = workFolder.trusted() ? folder : workFolder;
  if (failed.state() == COwnFolder::State::kUntrusted) {
    wxLogWarning("Refusing plugin work directory %s: %s %s", wxString::FromUTF8(dir),
                 wxString::FromUTF8(workFolder.trusted() ? dir : work),
                 wxString::FromUTF8(failed.why()));
    return wxString();
  }
  // Unlike a refusal, any other failure is only logged, so a returned path does not prove that the
  // directory exists.
  if (!failed.trusted())
    wxLogWarning("Cannot create plugin work directory %s: %s", wxString::FromUTF8(dir),
                 wxString::FromUTF8(failed.why()));
  return wxString::FromUTF8(dir);
}

}  // namespace KxaCore
