// A stand-in for OpenSSL's FIPS provider module, for the agent's FIPS tests.
//
// Built twice as a module named "fips" (fips.so), each copy in a directory of
// its own that a test names in $OPENSSL_MODULES:
//   KXA_FIPS_STUB_INIT_OK=0  the module loads but its initialisation fails,
//                            as a FIPS module whose self-test fails does;
//   KXA_FIPS_STUB_INIT_OK=1  it initialises and is available but offers no
//                            algorithm at all;
//   KXA_FIPS_STUB_INIT_OK=2  like 1, but its initialisation fails unless its
//                            configuration section sets "stub-token", as the
//                            real module needs its configured checksum.
// None can ever give the process a working FIPS mode.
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

// Whether the provider's configuration section sets "stub-token".
bool HasConfiguredToken(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in) {
  OSSL_FUNC_core_get_params_fn* getParams = nullptr;
  for (; in && in->function_id != 0; ++in)
    if (in->function_id == OSSL_FUNC_CORE_GET_PARAMS) getParams = OSSL_FUNC_core_get_params(in);
  if (!getParams) return false;
  const char* token = nullptr;
  OSSL_PARAM params[] = {
      {"stub-token", OSSL_PARAM_UTF8_PTR, &token, sizeof token, 0},
      {nullptr, 0, nullptr, 0, 0},
  };
  return getParams(handle, params) && token && *token;
}

}  // namespace

extern "C" int OSSL_provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                                  const OSSL_DISPATCH** out, void** provctx) {
  *out = kDispatch;
  *provctx = nullptr;
  if (KXA_FIPS_STUB_INIT_OK == 2) return HasConfiguredToken(handle, in) ? 1 : 0;
  return KXA_FIPS_STUB_INIT_OK;
}
