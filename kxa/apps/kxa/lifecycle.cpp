// Process-wide library start-up and clean-up, OnExit, and the agent's signal
// handler.
#include <signal.h>
#include <unistd.h>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <wx/log.h>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/run_time.h"
#include "kxa/core/openssl_threads.h"
#include "kxa/core/release.h"
#include "kxa/core/sqlite_database.h"

namespace {
// Each routine runs at most once per process; set as its first action.
bool b_InitDone = false;
bool b_TermDone = false;
}  // namespace

void CAgentApp::StartupInit() {
  if (b_InitDone) return;
  b_InitDone = true;

  // The 1.0-era OPENSSL_add_all_algorithms_noconf, SSL_library_init and
  // SSL_load_error_strings in their OpenSSL 3 form. "noconf": the system's
  // openssl.cnf is not loaded; FIPS mode is switched on explicitly instead.
  OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                      nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  KxaCore::OpenSSLThreadSetup();

  // The random generator is not seeded here: OpenSSL instantiates and seeds
  // it from the system at the first use of random bytes, a run that asks for
  // none does not pay for it, and the FIPS step seeds it before it loads the
  // configuration (SeedRandomGenerator), so it is the generator of start-up.
}

void CAgentApp::TerminationCleanup() {
  if (b_TermDone) return;
  b_TermDone = true;

  KxaCore::OpenSSLThreadShutdown();
  // OpenSSL 3 frees its error strings, algorithm tables, compression methods
  // and ex_data itself, in the exit handler that OPENSSL_init_crypto
  // registered: ERR_remove_state, ERR_free_strings, EVP_cleanup and
  // CRYPTO_cleanup_all_ex_data are no-ops now, and freeing the SSL
  // compression-method stack here would free it twice. Unloading the
  // configuration modules is still ours to ask for (and safe to repeat).
  CONF_modules_unload(1);

  KxaCore::CSqliteDatabase::ShutdownSQLite();
}

int CAgentApp::OnExit() {
  if (m_options.isAgent) {
    const wxTimeSpan runTime = wxDateTime::UNow() - m_startTime;
    wxLogVerbose("KXA %s exiting. Run time was %s", KXA_RELEASE_TEXT, FormatRunTime(runTime));
  }
  return wxAppConsole::OnExit();
}

void KxaSignalHandler(int sig) {
  if (sig == SIGINT || sig == SIGTERM) _exit(0);
}
