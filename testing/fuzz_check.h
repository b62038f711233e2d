// Property checks inside fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>

// A violated property: say where and which, then abort, which libFuzzer
// reports with the input (and the replay driver with a non-zero status).
#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
