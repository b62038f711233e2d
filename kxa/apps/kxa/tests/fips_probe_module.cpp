// A Lua C module for the agent's FIPS tests: lets the Lua application look at
// the crypto library of the process that loaded it (the module takes both the
// Lua API and libcrypto from that process).
//
//   fipsprobe.fips_enabled()  true when the default property query of the
//                             default library context asks for fips=yes
//   fipsprobe.sha256(text)    the lower-case hex SHA-256 of text, fetched under
//                             the default properties; nil when no provider
//                             offers it
#include <openssl/err.h>
#include <openssl/evp.h>
#include <lua.hpp>

namespace {

int l_fips_enabled(lua_State* L) {
  lua_pushboolean(L, EVP_default_properties_is_fips_enabled(nullptr));
  return 1;
}

int l_sha256(lua_State* L) {
  size_t len = 0;
  const char* text = luaL_checklstring(L, 1, &len);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_MD* alg = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const bool ok = alg != nullptr && EVP_Digest(text, len, md, &mdLen, alg, nullptr) == 1;
  EVP_MD_free(alg);
  ERR_clear_error();
  if (!ok) {
    lua_pushnil(L);
    return 1;
  }
  static const char kHex[] = "0123456789abcdef";
  char hex[2 * EVP_MAX_MD_SIZE];
  for (unsigned int i = 0; i < mdLen; ++i) {
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 0x0F];
  }
  lua_pushlstring(L, hex, 2 * mdLen);
  return 1;
}

// Lua C functions are named l_ and the name this table gives Lua.
const luaL_Reg fipsprobelib[] = {
    {"fips_enabled", l_fips_enabled},
    {"sha256", l_sha256},
    {nullptr, nullptr},
};

}  // namespace

// Name fixed by Lua's loader: require computes luaopen_<module>.
extern "C" int luaopen_fipsprobe(lua_State* L) {
  luaL_newlib(L, fipsprobelib);
  return 1;
}
