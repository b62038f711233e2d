// A stand-in for OpenSSL's FIPS provider module, for the agent's FIPS tests.
//
// Built twice as a module named "fips" (fips.so), each copy in a directory of
// its own that a test names in $OPENSSL_MODULES:
//   KXA_FIPS_STUB_INIT_OK=0  the module loads but its initialisation fails,
//                            as a FIPS module whose self-test fails does;
//   KXA_FIPS_STUB_INIT_OK=1  it initialises and is available but offers no
//                            algorithm at all.
// Neither can ever give the process a working FIPS mode.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>

#ifndef KXA_FIPS_STUB_INIT_OK
#error "KXA_FIPS_STUB_INIT_OK must be 0 or 1"
#endif

namespace {

const OSSL_ALGORITHM* NoAlgorithms(void* /*provctx*/, int /*operation*/, int* noCache) {
  *noCache = 0;
  return nullptr;
}

const OSSL_DISPATCH kDispatch[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(NoAlgorithms)},
    {0, nullptr},
};

}  // namespace

extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE* /*handle*/, const OSSL_DISPATCH* /*in*/,
                                  const OSSL_DISPATCH** out, void** provctx) {
  *out = kDispatch;
  *provctx = nullptr;
  return KXA_FIPS_STUB_INIT_OK;
}
