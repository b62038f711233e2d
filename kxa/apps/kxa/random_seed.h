// The process's random generator, made ready before the library's
// configuration changes.
#pragma once

// Instantiates and seeds OpenSSL's primary generator from the system's
// entropy source now, with the library's settings of this moment; nothing
// when it is ready already. Without this call OpenSSL does the same at the
// first use of random bytes, so it is needed only before a step that changes
// which generator a first use would make (loading the OpenSSL configuration,
// switching on FIPS mode): the generator stays the one of start-up.
void SeedRandomGenerator();
