#include "kxa/apps/kxa/fips_mode.h"

#include <stdlib.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace {

// The first queued error, its text, and whether any queued error says the
// provider's module could not be loaded at all (no FIPS provider here).
void TakeErrors(FipsResult& result, bool& moduleMissing) {
  moduleMissing = false;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    if (result.errorCode == 0) {
      result.errorCode = code;
      char text[256];
      ERR_error_string_n(code, text, sizeof text);
      result.errorText = text;
    }
    if (ERR_GET_LIB(code) == ERR_LIB_DSO) moduleMissing = true;
  }
}

// Whether fips.so is in the directory OpenSSL loads provider modules from.
bool ModuleFileExists() {
  const char* dir = getenv("OPENSSL_MODULES");
  if (!dir || !*dir) dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  if (!dir) return false;
  const std::string path = std::string(dir) + "/fips.so";
  return access(path.c_str(), F_OK) == 0;
}

FipsResult Refused(const char* fallbackText) {
  FipsResult result;
  result.outcome = FipsResult::kRefused;
  bool moduleMissing;
  TakeErrors(result, moduleMissing);
  if (result.errorText.empty()) result.errorText = fallbackText;
  return result;
}

}  // namespace

FipsResult EnterFipsMode() {
  ERR_clear_error();
  // The FIPS provider takes its settings (among them the checksum its
  // self-test needs) from the system's OpenSSL configuration, which start-up
  // leaves unread: read it now, for this. A missing file is no error; a
  // broken one leaves its error first in the queue.
  CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_IGNORE_MISSING_FILE);
  OSSL_PROVIDER* fips = OSSL_PROVIDER_load(nullptr, "fips");
  if (!fips) {
    FipsResult result;
    bool moduleMissing;
    TakeErrors(result, moduleMissing);
    // No module file means no support. A module that is there but cannot
    // be loaded (a broken install) or fails its initialisation (the
    // self-test) is a refusal: FIPS mode was asked for and is not to be had.
    result.outcome =
        moduleMissing && !ModuleFileExists() ? FipsResult::kNotSupported : FipsResult::kRefused;
    if (result.errorText.empty()) result.errorText = "the FIPS provider could not be loaded";
    return result;
  }
  // A refused provider is unloaded again; an accepted one stays loaded for
  // the life of the process.
  if (!OSSL_PROVIDER_available(nullptr, "fips")) {
    FipsResult result = Refused("the FIPS provider is not available");
    OSSL_PROVIDER_unload(fips);
    return result;
  }
  if (!EVP_default_properties_enable_fips(nullptr, 1)) {
    FipsResult result = Refused("the FIPS default properties could not be enabled");
    OSSL_PROVIDER_unload(fips);
    return result;
  }
  // Prove that the switch left a working library: a FIPS digest must fetch.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) {
    FipsResult result = Refused("the FIPS provider offers no SHA-256");
    EVP_default_properties_enable_fips(nullptr, 0);
    OSSL_PROVIDER_unload(fips);
    return result;
  }
  EVP_MD_free(md);
  FipsResult result;
  result.outcome = FipsResult::kOn;
  return result;
}
