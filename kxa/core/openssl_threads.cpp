#include "kxa/core/openssl_threads.h"

namespace KxaCore {

// OpenSSL 3 does its own locking and frees its per-thread state by itself;
// there is nothing to install or tear down.
void OpenSSLThreadSetup() {}
void OpenSSLThreadShutdown() {}

}  // namespace KxaCore
