/*
 * Judges a file by its owner and mode bits, returning the first objection found, or an empty
 * string if there is none.
 */
#include "kxa/apps/kxa/file_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string UntrustedFileReason(const wxString& path) {
  struct stat st;
  // stat follows symbolic links, so the target is what gets judged.
  if (stat(path.fn_str(), &st) != 0) return std::string("cannot be examined: ") + strerror(errno);
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return "is owned by user " + std::to_string(st.st_uid) + ", neither root nor the agent's own user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return std::string();
}
