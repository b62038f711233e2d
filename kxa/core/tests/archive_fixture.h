// Helpers for the Lua and archive tests: temporary directories, ZIP archives
// written by wxWidgets and by Python's zipfile, files, child processes and a
// log target that keeps the warnings.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "testing/temp_dir.h"

namespace KxaTest {

// wxWidgets initialised once for the whole test program.
class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(wxInitialize()); }
  void TearDown() override { wxUninitialize(); }
};

using KxaTesting::Exists;
using KxaTesting::ReadFile;
using KxaTesting::TempDir;
using KxaTesting::WriteFile;

// Names in a directory, recursively, relative to it ("a", "a/b"), sorted.
inline std::vector<std::string> ListTree(const std::string& dir) {
  std::vector<std::string> names;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string full = rel.empty() ? dir : dir + "/" + rel;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(full.c_str()), closedir);
    if (!d) continue;
    while (dirent* e = readdir(d.get())) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string r = rel.empty() ? n : rel + "/" + n;
      names.push_back(r);
      struct stat st;
      if (lstat((dir + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending.push_back(r);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs argv[0] (no shell), returns its exit status (-1 when it could not
// run); its standard output goes to *out when given.
inline int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out && pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (out) {
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One archive entry to write.
struct ZipItem {
  std::string name;
  std::string data;
  int mode = 0644;  // Unix permission bits
  bool dir = false;
  bool symlink = false;  // data is the link target
  bool stored = false;   // no compression (Python writer)
};

// Writes the archive with wxWidgets' ZIP output stream. Names are stored as
// wxWidgets normalises them (no leading "/").
inline bool WriteWxZip(const std::string& path, const std::vector<ZipItem>& items) {
  wxFFileOutputStream file(path, "wb");
  if (!file.IsOk()) return false;
  wxZipOutputStream zip(file, -1, wxConvUTF8);
  for (const auto& item : items) {
    auto entry = std::make_unique<wxZipEntry>(wxString::FromUTF8(item.name.c_str()));
    entry->SetSystemMadeBy(wxZIP_SYSTEM_UNIX);
    if (item.dir) entry->SetIsDir();
    entry->SetMode(item.mode);
    if (item.symlink)
      entry->SetExternalAttributes((entry->GetExternalAttributes() & 0xffff) |
                                   ((0120000u | 0777u) << 16));
    if (!zip.PutNextEntry(entry.release())) return false;
    if (!item.dir) zip.Write(item.data.data(), item.data.size());
  }
  return zip.Close() && file.Close();
}

inline std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out + "\"";
}

// Writes the archive with Python's zipfile (an independent writer). Names are
// stored exactly as given.
inline bool WritePyZip(const std::string& path, const std::vector<ZipItem>& items) {
  std::string json = "[";
  for (size_t i = 0; i < items.size(); i++) {
    const auto& it = items[i];
    if (i) json += ",";
    json += "{\"name\":" + JsonString(it.name) + ",\"data\":" + JsonString(it.data) +
            ",\"mode\":" + std::to_string(it.mode) + ",\"dir\":" + (it.dir ? "true" : "false") +
            ",\"symlink\":" + (it.symlink ? "true" : "false") +
            ",\"stored\":" + (it.stored ? "true" : "false") + "}";
  }
  json += "]";
  const std::string manifest = path + ".json";
  WriteFile(manifest, json);
  int rc = Run({KXA_PYTHON3, KXA_MAKE_ZIP_PY, path, manifest});
  remove(manifest.c_str());
  return rc == 0;
}

// A log target that keeps what is logged (the previous target is restored).
class CaptureLog : public wxLog {
 public:
  CaptureLog() : m_previous(wxLog::SetActiveTarget(this)) {}
  ~CaptureLog() override { wxLog::SetActiveTarget(m_previous); }
  std::vector<std::string> warnings;
  std::string All() const {
    std::string all;
    for (const auto& w : warnings) all += w + "\n";
    return all;
  }

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
    if (level == wxLOG_Warning) warnings.emplace_back(msg.utf8_str());
  }

 private:
  wxLog* m_previous;
};

}  // namespace KxaTest
