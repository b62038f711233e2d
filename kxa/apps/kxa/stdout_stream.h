// The process's standard output as a wxOutputStream for Lua chunks: written
// through and flushed at once, never closed.
#pragma once

#include <cstdio>

#include <wx/stream.h>

class CStdoutStream : public wxOutputStream {
 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override {
    const size_t n = fwrite(buffer, 1, size, stdout);
    fflush(stdout);
    return n;
  }
};
