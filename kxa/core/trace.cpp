#include "kxa/core/trace.h"

#include <cstring>
#include <string>

#include "kxa/core/dom.h"
#include "kxa/core/log2disk.h"

namespace KxaCore {

namespace {

bool ListEnables(const std::string& list, const std::string& module) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item == "*" || (!item.empty() && item == module)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool IsEnabled(CLog2Disk* log, const wxString& module) {
  if (!log) return false;
  const CDom* dom = log->GetDom();
  if (!dom) return false;
  const std::string name(module.utf8_str());
  return ListEnables(dom->Get("app.trace"), name) || ListEnables(dom->Get("app.trace+"), name);
}

}  // namespace

bool LogTraceIsEnabled(const wxString& module) { return IsEnabled(CLog2Disk::Active(), module); }

void LogTrace(const wxString& module, const char* file, int line, const char* function,
              const wxString& text) {
  CLog2Disk* log = CLog2Disk::Active();
  if (!IsEnabled(log, module)) return;
  const char* base = file ? strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "?");
  // Put together without wxString::Format, whose first use from two threads
  // at once races inside wxWidgets.
  wxString out = module;
  out << ' ' << wxString::FromUTF8(base) << ':' << line << ' '
      << wxString::FromUTF8(function ? function : "?") << ": " << text;
  log->WriteLine("Trace", out);
}

}  // namespace KxaCore
