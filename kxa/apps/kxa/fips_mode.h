// Switching the crypto library into FIPS mode (OpenSSL 3).
//
// Reads the system's OpenSSL configuration (the provider's settings live
// there; $OPENSSL_CONF names another file), loads the "fips" provider (from
// the default module directory, or $OPENSSL_MODULES), checks that it is
// available and works, and only then
// makes "fips=yes" the default property query of the default library
// context. Enabling the property without a working provider would make every
// later digest and cipher fetch fail, so that step is never taken alone.
#pragma once

#include <string>

struct FipsResult {
  enum Outcome {
    kOn,            // the provider runs and is the default
    kNotSupported,  // no FIPS provider module is installed: go on without it
    kRefused,       // a module is there but failed (loading, self-test, the switch)
  };
  Outcome outcome = kRefused;
  unsigned long errorCode = 0;  // first queued OpenSSL error, 0 when none
  std::string errorText;        // OpenSSL's text for it (or a description)
};

FipsResult EnterFipsMode();
