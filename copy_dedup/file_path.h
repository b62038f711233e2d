// file_path.h - a path made by plain concatenation into a fixed buffer.
//
// The library builds its paths without the heap, so that no call can fail on memory
// or throw. A concatenation that does not fit into PATH_MAX bytes (with its NUL) is a
// path the system would reject anyway (ENAMETOOLONG); it is marked not ok() and the
// callers treat it exactly like a file that cannot be opened.
#ifndef COPY_DEDUP_FILE_PATH_H
#define COPY_DEDUP_FILE_PATH_H

#include <climits>
#include <cstring>

namespace copy_dedup {

class FilePath {
 public:
  // prefix followed by suffix, no separator inserted.
  FilePath(const char* prefix, const char* suffix) noexcept {
    m_buf[0] = '\0';
    append(prefix);
    append(suffix);
  }
  FilePath(const FilePath&) = delete;
  FilePath& operator=(const FilePath&) = delete;

  // False when the concatenation was too long; c_str() is then meaningless.
  bool ok() const noexcept { return m_ok; }
  const char* c_str() const noexcept { return m_buf; }
  char* data() noexcept { return m_buf; }
  std::size_t size() const noexcept { return m_len; }

  // Appends text; false (and not ok() from then on) when it does not fit.
  bool append(const char* text) noexcept {
    if (!m_ok) return false;
    const std::size_t n = std::strlen(text);
    if (n >= sizeof m_buf - m_len) {
      m_ok = false;
      return false;
    }
    std::memcpy(m_buf + m_len, text, n + 1);
    m_len += n;
    return true;
  }

 private:
  char m_buf[PATH_MAX];
  std::size_t m_len = 0;
  bool m_ok = true;
};

}  // namespace copy_dedup

#endif
