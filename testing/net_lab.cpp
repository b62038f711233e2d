/*
 * Runs the lab script as a child process and turns what it reports into ports, URLs, pids and
 * request logs. The constructor passes the child a temporary state folder, waits for its ready
 * line, then parses the ready file into m_values, which the accessors look up by key. That file
 * and each log line go through the same small JSON reader. Logs are read again from disk on every
 * query, so they follow the servers as they write. Stop ends the child, and the destructor calls
 * it too.
 */
#include "testing/net_lab.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "testing/wait.h"

namespace KxaTesting {
namespace {

constexpr int kStartTimeoutMs = 30000;
// More than the lab's own worst case, so a slow machine never cuts its stop
// short: 5 s each for its quirk server, its servers after SIGTERM, and them
// after SIGKILL.
constexpr int kStopTimeoutMs = 20000;

// Searches PATH like a shell, with the system folders appended because an ordinary user's PATH
// often lacks the sbin ones where servers are installed. Empty entries are skipped, so an unset
// PATH just leaves the four fixed folders.
bool Executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
  std::istringstream in(dirs);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A forward-only parser for one flat object: each method advances m_at past what it accepted. A
// failure may leave m_at in mid-token, so a reader serves for a single Object call.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : m_text(text) {}

  // {"a":1,"b":true} gives a="1" and b="true". A repeated key keeps its last value, a trailing
  // comma fails because String finds no quote, and text after the closing brace fails in AtEnd. On
  // failure the map may already hold earlier pairs.
  bool Object(std::map<std::string, std::string>* values) {
    if (!Take('{')) return false;
    if (Take('}')) return AtEnd();
    for (;;) {
      std::string key, value;
      if (!String(&key) || !Take(':') || !Value(&value)) return false;
      (*values)[key] = value;
      if (Take('}')) return AtEnd();
      if (!Take(',')) return false;
    }
  }

 private:
  void Space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\n' ||
                                    m_text[m_at] == '\r' || m_text[m_at] == '\t'))
      ++m_at;
  }
  bool Take(char c) {
    Space();
    if (m_at < m_text.size() && m_text[m_at] == c) {
      ++m_at;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Space();
    return m_at == m_text.size();
  }
  // Matches only the prefix: in "truex" the word is accepted, and the x then fails in Object,
  // which wants a comma or brace. Value has checked that m_at is inside the text, which keeps
  // compare from throwing.
  bool Word(const char* word, std::string* out) {
    const std::string w(word);
    if (m_text.compare(m_at, w.size(), w) != 0) return false;
    m_at += w.size();
    *out = w;
    return true;
  }
  bool Value(std::string* out) {
    Space();
    if (m_at >= m_text.size()) return false;
    const char c = m_text[m_at];
    if (c == '"') return String(out);
    if (c == 't') return Word("true", out);
    if (c == 'f') return Word("false", out);
    // Integers only. For 1.5 the scan stops at the dot, which Object then rejects; null and nested
    // values consume no digit and fail here, as does a lone minus sign.
    const size_t start = m_at;
    if (c == '-') ++m_at;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    if (m_at == start || (c == '-' && m_at == start + 1)) return false;
    *out = m_text.substr(start, m_at - start);
    return true;
  }
  // The length check up front keeps all four reads inside the text. Each digit shifts the earlier
  // ones up four bits, so 00e9 gives 0xE9.
  bool Hex4(unsigned* code) {
    if (m_at + 4 > m_text.size()) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = m_text[m_at++];
      *code <<= 4;
      if (h >= '0' && h <= '9')
        *code |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        *code |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        *code |= static_cast<unsigned>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Splits the code into six-bit groups behind a lead byte. For 0xE9 the lead is 0xC0 | 3 = 0xC3
  // and the second byte 0x80 | 0x29 = 0xA9.
  static void Utf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  // White space is skipped only before the opening quote; inside, it belongs to the value. Text
  // that ends before the closing quote fails, which is how a half-written log line gets rejected.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (m_at >= m_text.size()) return false;
      const char e = m_text[m_at++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && m_text.compare(m_at, 2, "\\u") == 0) {
            m_at += 2;
            unsigned low = 0;
            if (!Hex4(&low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          Utf8(code, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // A reference, so the caller's string must outlive the reader.
  const std::string& m_text;
  size_t m_at = 0;
};

// A missing key and text that does not start with a number both give 0.
long long Number(const std::map<std::string, std::string>& values, const char* key) {
  const auto it = values.find(key);
  return it == values.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

// Rereads the whole log every 20 ms. The count and deadline are tested after a read, so even a
// zero timeout returns the current lines, and the result can be shorter than atLeast.
std::vector<NetLabRequest> WaitForLog(const std::string& path, size_t atLeast, int timeoutMs) {
  const long long end = NowMs() + timeoutMs;
  for (;;) {
    std::vector<NetLabRequest> lines = ReadNetLabLog(path);
    if (lines.size() >= atLeast || NowMs() >= end) return lines;
    usleep(20000);
  }
}

}  // namespace

std::string NetLabSkipReason() {
  for (const char* tool : {"nginx", "tinyproxy", "microsocks", "openssl"}) {
    if (!Executable(tool))
      return std::string(tool) + " is not installed (scripts/deps installs it)";
  }
  return "";
}

bool ParseFlatJson(const std::string& text, std::map<std::string, std::string>* values) {
  // Parsed into a local map first, so the caller's map is untouched when the text is rejected.
  std::map<std::string, std::string> parsed;
  if (!JsonReader(text).Object(&parsed)) return false;
  *values = std::move(parsed);
  return true;
}

std::vector<NetLabRequest> ReadNetLabLog(const std::string& path) {
  std::vector<NetLabRequest> out;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> v;
    if (!ParseFlatJson(line, &v)) continue;  // a line still being written
    NetLabRequest r;
    // operator[] yields an empty string for an absent key, so a request logged without a range
    // gets "".
    r.method = v["method"];
    r.path = v["path"];
    r.range = v["range"];
    r.status = static_cast<int>(Number(v, "status"));
    r.bytes = Number(v, "bytes");
    r.connection = Number(v, "connection");
    out.push_back(r);
  }
  return out;
}

NetLab::NetLab(const std::string& root) : m_state(std::make_unique<TempDir>("kxa_netlab")) {
  ProcessOptions options;
  // Limits only how long Wait lets the lab take to end; starting has its own limit below.
  options.timeoutMs = kStopTimeoutMs;
  const std::string ready = *m_state / "ready.json";
  m_process = std::make_unique<Process>(
      KXA_NETLAB_PYTHON,
      std::vector<std::string>{KXA_NETLAB_SCRIPT, "serve", "--root", root, "--state",
                               m_state->path(), "--ready", ready, "--parent-pid",
                               std::to_string(getpid())},
      options);
  // False also when the child closed its output early, so a lab that fails at once is reported
  // without the full wait. Its standard error, collected by Wait, becomes the message.
  if (!m_process->WaitForOutput("netlab ready\n", kStartTimeoutMs)) {
    m_process->Signal(SIGTERM);
    const ProcessResult r = m_process->Wait();
    throw std::runtime_error("the network lab did not start: " +
                             (r.err.empty() ? std::string("no ready line within 30 s") : r.err));
  }
  if (!ParseFlatJson(ReadFile(ready), &m_values)) {
    // The destructor does not run for a constructor that throws. Without this call the Process
    // destructor would kill the lab with SIGKILL, giving it no chance to shut down in order.
    Stop();
    throw std::runtime_error("the network lab's ready file is unreadable: " + ready);
  }
}

NetLab::~NetLab() { Stop(); }

bool NetLab::Stop() {
  if (!m_process) return false;
  // Goes to the lab process alone, not its group, so that it can stop its own servers and still
  // exit with a status.
  m_process->Signal(SIGTERM);
  const ProcessResult r = m_process->Wait();  // kills the group after kStopTimeoutMs
  // The null pointer marks the lab as stopped for later calls. m_values and m_state stay until
  // destruction, so the accessors still work.
  m_process.reset();
  return r.exited && r.exitCode == 0;
}

std::string NetLab::Value(const std::string& key) const {
  const auto it = m_values.find(key);
  if (it == m_values.end()) throw std::runtime_error("the network lab has no " + key);
  return it->second;
}

int NetLab::Port(const std::string& key) const { return std::atoi(Value(key).c_str()); }

std::vector<pid_t> NetLab::Pids() const {
  std::vector<pid_t> pids;
  for (const auto& [key, value] : m_values) {
    // Takes keys such as nginx_pid; the size test demands at least one character before the
    // suffix.
    if (key.size() > 4 && key.compare(key.size() - 4, 4, "_pid") == 0)
      pids.push_back(static_cast<pid_t>(std::atol(value.c_str())));
  }
  return pids;
}

// path goes in without a leading slash, since one is added here.
std::string NetLab::HttpUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(HttpPort()) + "/" + path;
}

std::string NetLab::HttpsUrl(const std::string& path) const {
  return "https://localhost:" + std::to_string(HttpsPort()) + "/" + path;
}

std::string NetLab::QuirkUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(QuirkPort()) + "/" + path;
}

std::vector<NetLabRequest> NetLab::AccessLog(size_t atLeast, int timeoutMs) const {
  return WaitForLog(AccessLogPath(), atLeast, timeoutMs);
}

std::vector<NetLabRequest> NetLab::QuirkLog(size_t atLeast, int timeoutMs) const {
  return WaitForLog(QuirkLogPath(), atLeast, timeoutMs);
}

}  // namespace KxaTesting
