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
    const std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item == "*" || (!item.empty() && item == module)) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool IsEnabled(CLog2Disk* log, const std::string& name) {
  if (!log) return false;
  const CDom* dom = log->GetDom();
  if (!dom) return false;
  return ListEnables(dom->Get("app.trace"), name) || ListEnables(dom->Get("app.trace+"), name);
}

bool IsEnabled(CLog2Disk* log, const wxString& module) {
  return log && IsEnabled(log, std::string(module.utf8_str()));
}

bool IsAscii(const char* text) {
  for (; *text; ++text)
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  return true;
}

// A source file's or function's name as the line shows it: UTF-8, or
// nothing when it is not (as wxString::FromUTF8 reads it).
void AppendName(std::string& out, const char* name) {
  if (IsAscii(name))
    out += name;
  else
    out += wxString::FromUTF8(name).utf8_str().data();
}

// Writes the line of an enabled module, named as UTF-8.
void Emit(CLog2Disk* log, const std::string& name, const char* file, int line, const char* function,
          const char* text, size_t size) {
  const char* base = file ? strrchr(file, '/') : nullptr;
  base = base ? base + 1 : (file ? file : "?");
  // Put together in UTF-8, without wxString::Format (whose first use from two
  // threads at once races inside wxWidgets) and without wxString conversions.
  std::string out;
  out.reserve(name.size() + size + 64);
  out += name;
  out += ' ';
  AppendName(out, base);
  out += ':';
  out += std::to_string(line);
  out += ' ';
  AppendName(out, function ? function : "?");
  out += ": ";
  out.append(text, size);
  log->WriteLineUtf8("Trace", out);
}

}  // namespace

bool LogTraceIsEnabled(const wxString& module) { return IsEnabled(CLog2Disk::Active(), module); }

void LogTrace(const wxString& module, const char* file, int line, const char* function,
              const wxString& text) {
  CLog2Disk* log = CLog2Disk::Active();
  if (!log) return;
  const std::string name(module.utf8_str());
  if (!IsEnabled(log, name)) return;
  const wxScopedCharBuffer utf8 = text.utf8_str();
  Emit(log, name, file, line, function, utf8.data(), utf8.length());
}

void LogTraceUtf8(const wxString& module, const char* file, int line, const char* function,
                  const std::string& text) {
  CLog2Disk* log = CLog2Disk::Active();
  if (!log) return;
  const std::string name(module.utf8_str());
  if (!IsEnabled(log, name)) return;
  Emit(log, name, file, line, function, text.data(), text.size());
}

}  // namespace KxaCore
