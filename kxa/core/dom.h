// The domain: a thread-safe store of typed values under dotted names.
//
// Every value is text, a bool or a 64-bit integer. Setting a name replaces any
// earlier value, whatever its type. Reading converts:
//   text form:  a bool is "true"/"false", an integer its decimal text, unset is "".
//   bool form:  left alone when unset; text is true when it is "1", "true" or
//               "yes" (any case); an integer is true when non-zero.
//   integer:    left alone when unset; text that is a whole decimal number
//               converts, other text leaves the value alone; a bool gives 0/1.
// All operations may be called from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <wx/string.h>

struct lua_State;

namespace KxaCore {

class CAgentEvent;

class CDom {
 public:
  using Value = std::variant<std::string, bool, int64_t>;

  // A new root domain. Only root domains exist: parent, name and storage must
  // be null and shared false (the arguments keep the interface's shape).
  // Free it with Release(), or hold it in a DomPtr.
  static CDom* New(CDom* parent, const char* name, const char* storage, bool shared);
  // The domain's own release operation: frees a domain made by New.
  void Release();

  CDom(const CDom&) = delete;
  CDom& operator=(const CDom&) = delete;
  ~CDom() = default;  // prefer Release() or DomPtr

  // Narrow strings are UTF-8.
  void Set(const std::string& name, const std::string& value);
  void Set(const std::string& name, const char* value);
  void Set(const std::string& name, bool value);
  void Set(const std::string& name, int64_t value);
  void Set(const std::string& name, int value) { Set(name, static_cast<int64_t>(value)); }
  void SetWx(const wxString& name, const wxString& value);
  // Without these a string literal or an int would pick the bool overload.
  void SetWx(const wxString& name, const char* value) {
    SetWx(name, wxString::FromUTF8(value ? value : ""));
  }
  void SetWx(const wxString& name, const wchar_t* value) {
    SetWx(name, wxString(value ? value : L""));
  }
  void SetWx(const wxString& name, bool value);
  void SetWx(const wxString& name, int64_t value);
  void SetWx(const wxString& name, int value) { SetWx(name, static_cast<int64_t>(value)); }

  // Text form; "" when unset.
  std::string Get(const std::string& name) const;
  wxString GetWxString(const wxString& name) const;
  // Converted forms; the out value is left alone when unset. True when the
  // name is set (and, for integers, converted).
  bool Get(const std::string& name, bool& value) const;
  bool Get(const std::string& name, int64_t& value) const;
  bool IsSet(const std::string& name) const;
  // The raw typed value; false when unset.
  bool GetValue(const std::string& name, Value& value) const;
  void Unset(const std::string& name);

  // <app.path.work>/<name>, created with owner-only permissions (0700) when it
  // does not exist yet (an existing directory is left as it is; a failure to
  // create it is logged as a warning and the path returned all the same).
  // Empty when app.path.work is unset, and, with a warning, when name is not
  // a single path component (empty, ".", "..", or containing "/"), so that a
  // name can never point outside the work directory, or when the work
  // directory or <name> is a symbolic link, owned by neither root nor the
  // effective user, or writable by group or others.
  wxString GetPluginWorkdirWx(const wxString& name);

  // Appends the event to <app.path.work>/agent_events.db, table
  // agent_events(id INTEGER PRIMARY KEY, number INTEGER, severity INTEGER,
  // time_s INTEGER, time_ms INTEGER, text TEXT), created when missing; fields
  // not marked present are NULL. A failure is logged as a warning and
  // reported by the result; it never stops the caller.
  bool AgentEventWrite(const CAgentEvent& event);

  // Installs, right after package.preload in package.searchers, a searcher
  // that finds module a.b as a/b.lua, then a/b/init.lua, in each archive of
  // app.lua.zippath (";"-separated, read at each search). Raises a Lua error
  // only for an unusable state (no package library) or when out of memory,
  // so call it where no C++ object with a destructor is alive in the frames
  // such an error would cross (the environment set-up runs it protected).
  void RegisterLoader(lua_State* L);

 private:
  CDom() = default;

  mutable std::mutex m_mutex;
  std::unordered_map<std::string, Value> m_values;
  std::mutex m_eventMutex;  // serialises AgentEventWrite
};

struct DomRelease {
  void operator()(CDom* dom) const {
    if (dom) dom->Release();
  }
};
using DomPtr = std::unique_ptr<CDom, DomRelease>;

// Text form of a value, as Get gives it.
std::string ToText(const CDom::Value& value);

}  // namespace KxaCore
