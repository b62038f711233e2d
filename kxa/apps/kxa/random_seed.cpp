#include "kxa/apps/kxa/random_seed.h"

#include <openssl/rand.h>

void SeedRandomGenerator() {
  // What it reports is not acted on: a generator that cannot be seeded now
  // tries again when random bytes are asked of it, and fails those.
  for (int tries = 0; tries < 100; ++tries) {
    RAND_poll();
    if (RAND_status() != 0) break;
  }
}
