// Thread support for the crypto library.
//
// OpenSSL 3 is thread-safe by itself: it needs no locking callbacks and no
// per-thread clean-up, so both calls only keep the agent's start-up and
// clean-up sequence in its documented shape.
#pragma once

namespace KxaCore {

void OpenSSLThreadSetup();
void OpenSSLThreadShutdown();

}  // namespace KxaCore
