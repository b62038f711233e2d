/*
 * Loads the relay's settings and keys from its configuration folder, starting from defaults and
 * replacing only what passes the checks. LoadConfig opens and judges the folder, then reads the
 * keys, the CA file and relay.conf relative to that descriptor. ReadTrustedFile and
 * OpenTrustedFolder do the judging below it, and their failures cost only the item concerned, so
 * the caller gets a usable configuration in every case.
 */
#include "config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "catalog.h"
#include "descriptors.h"
#include "diagnostics.h"
#include "signature.h"

namespace vurrelay {
namespace {

// No configuration file is this long; a longer one is refused, not read.
constexpr size_t kFileLimit = 1024 * 1024;

// Owned by root or by us, and writable by neither group nor others.
bool Trusted(const struct stat& st) {
  // Mode 0644 passes and 0664 does not. Read permission for others is no obstacle.
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Describe(const struct stat& st) {
  char text[64];
  // The mask drops the file type bits, leaving the permissions in the form chmod takes.
  snprintf(text, sizeof text, "owner %u, mode %04o", static_cast<unsigned>(st.st_uid),
           static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Reads the trusted regular file `name` of the open folder `directory`.
// False (after a diagnostic line unless it is simply missing) otherwise.
bool ReadTrustedFile(int directory, const std::string& shown, const std::string& name,
                     std::string* text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the regular-file
  // check below then turns away. O_NOFOLLOW makes a symbolic link in the last place fail.
  UniqueFd fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno != ENOENT) Diagnose("ignoring " + shown + ": " + strerror(errno));
    return false;
  }
  // The checks look at the open descriptor, not the name, so the file judged is the file read even
  // if the name is replaced meanwhile.
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Diagnose("ignoring " + shown + ": not a regular file");
    return false;
  }
  if (!Trusted(st)) {
    Diagnose("ignoring " + shown + ": writable by others or not owned by root (" + Describe(st) +
             ")");
    return false;
  }
  if (ReadAll(fd.Get(), kFileLimit, text) <= 0) {
    Diagnose("ignoring " + shown + ": unreadable or too long");
    return false;
  }
  return true;
}

// Opens the folder `name` of `directory` without following a link and judges
// it; -1 (after a diagnostic line unless it is missing) when it does not count.
int OpenTrustedFolder(int directory, const std::string& shown, const std::string& name) {
  UniqueFd fd(openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno != ENOENT) Diagnose("ignoring " + shown + ": " + strerror(errno));
    return -1;
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0 || !Trusted(st)) {
    Diagnose("ignoring " + shown + ": writable by others or not owned by root (" + Describe(st) +
             ")");
    return -1;
  }
  // The caller now owns the descriptor and must close it; LoadKeys does so through its UniqueFd.
  return fd.Release();
}

void LoadKeys(int folder, const std::string& path, RelayConfig* config) {
  const std::string shown = path + "/keys";
  UniqueFd keys(OpenTrustedFolder(folder, shown, "keys"));
  if (!keys.Valid()) return;
  // fdopendir takes over its descriptor and closedir closes it. Listing through a duplicate keeps
  // keys open for reading the files afterwards.
  const int listing = fcntl(keys.Get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    // A failed fdopendir has not taken the descriptor over, so it is closed by hand.
    close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The size test leaves out a file named just ".pem".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the key order and the diagnostic lines repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TrustedKey key{name, {}};
    // A file that fails is skipped alone, and the remaining keys still load.
    if (!ReadTrustedFile(keys.Get(), shown + "/" + name, name, &key.pem)) continue;
    if (!IsEd25519PublicKey(key.pem)) {
      Diagnose("ignoring " + shown + "/" + name + ": no Ed25519 public key");
      continue;
    }
    config->keys.push_back(std::move(key));
  }
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  const size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  // A non-blank character exists at this point, so find_last_not_of cannot fail. For " a b\r"
  // begin is 1 and the last index 3, giving the three characters "a b".
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// A decimal number from low to high, digits only.
bool ParseNumber(const std::string& text, long low, long high, long* value) {
  // Nine digits give at most 999999999, which fits even a 32-bit long, so strtol cannot overflow
  // and errno needs no check.
  if (text.empty() || text.size() > 9) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  const long v = strtol(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

std::string ConfigFolder() {
  const char* named = getenv("VURRELAY_CONFIG_DIR");
  // A variable that is set but empty counts as not set.
  return named != nullptr && named[0] != '\0' ? named : "/etc/vurrelay";
}

void ParseRelayConf(const std::string& text, RelayConfig* config) {
  struct Setting {
    const char* key;
    long low, high;
    long* value;
  };
  // Each row points into *config, so a successful ParseNumber stores the setting directly. A new
  // key needs only a row here and a field in RelayConfig.
  const Setting settings[] = {{"connect_timeout", 1, 3600, &config->connectTimeout},
                              {"stall_timeout", 1, 3600, &config->stallTimeout},
                              {"retries", 0, 100, &config->retries}};
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = "relay.conf line " + std::to_string(number) + ": ";
    // Splits at the first "=", and both sides are trimmed: "retries = 3" gives "retries" and "3".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      Diagnose(where + "no key=value, ignored");
      continue;
    }
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    const Setting* setting = nullptr;
    for (const Setting& s : settings)
      if (key == s.key) setting = &s;
    if (setting == nullptr) {
      Diagnose(where + "unknown key \"" + key + "\", ignored");
      continue;
    }
    // ParseNumber writes only on success, so a bad value leaves the field as it was. When a key is
    // repeated, the last good line wins.
    if (!ParseNumber(value, setting->low, setting->high, setting->value))
      Diagnose(where + "bad value for " + key + ", default kept");
  }
}

RelayConfig LoadConfig(const std::string& path) {
  RelayConfig config;
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) {
    if (errno != ENOENT) Diagnose("ignoring " + path + ": " + strerror(errno));
    return config;
  }
  struct stat st {};
  // Returning here means nothing inside an untrusted folder is opened at all.
  if (fstat(folder.Get(), &st) != 0 || !Trusted(st)) {
    Diagnose("ignoring " + path + ": writable by others or not owned by root (" + Describe(st) +
             ")");
    return config;
  }
  LoadKeys(folder.Get(), path, &config);
  // Shared by both reads, even after the move below, because ReadAll clears it first.
  std::string text;
  if (ReadTrustedFile(folder.Get(), path + "/ca.pem", "ca.pem", &text))
    config.caCertificates = std::move(text);
  if (ReadTrustedFile(folder.Get(), path + "/relay.conf", "relay.conf", &text))
    ParseRelayConf(text, &config);
  return config;
}

}  // namespace vurrelay
