// --unittest: the named test scripts go to the application's Lua test
// driver, "tests.kxaunit", in place of main.
#include <cstdio>

#include <wx/sstream.h>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/lua_quote.h"
#include "kxa/apps/kxa/stdout_stream.h"
#include "kxa/apps/kxa/unittest_watchdog.h"

int CAgentApp::RunUnitTests() {
  // -u named no script (missing, a folder, unreadable): the message came
  // with the command line; a request for tests that cannot run has failed.
  if (m_options.unitTestNotFound) return 1;
  if (m_options.unitTest.empty()) return 0;

  // Watchdog: once the limit has passed, SIGALRM interrupts the script
  // thread's blocking call and the test run is stopped (a failure).
  CUnitTestWatchdog watchdog(m_lua->L(), CUnitTestWatchdog::LimitSeconds());

  // The value travels as a quoted literal that stands for exactly its bytes:
  // no quote, backslash or line break in a path can end it and run as code.
  const std::string script(m_options.unitTest.utf8_str());
  const std::string chunk = "kxaunit = require(\"tests.kxaunit\"); local rc = kxaunit(" +
                            LuaQuote(script) + "); return rc;";
  CStdoutStream out;
  wxStringInputStream in(wxString::FromUTF8(chunk));
  int rc = RunChunk(in, out, "tests.kxaunit");
  out.Sync();
  fflush(stdout);
  if (watchdog.expired()) {
    fprintf(stderr, "%s: the unit-test watchdog stopped the test run after %d s\n",
            static_cast<const char*>(GetAppName().utf8_str()), watchdog.seconds());
    if (rc == 0) rc = 1;
  }
  // Also when the driver merely reports failed tests: then the line is empty.
  if (rc != 0) fprintf(stderr, "%s\n", static_cast<const char*>(m_lua->GetErrorInfo().utf8_str()));
  return rc;
}
