// --unittest: the named test scripts go to the application's Lua test
// driver, "tests.kxaunit", in place of main.
#include <unistd.h>

#include <cstdio>

#include <wx/sstream.h>

#include "kxa/apps/kxa/kxa.h"
#include "kxa/apps/kxa/lua_quote.h"
#include "kxa/apps/kxa/stdout_stream.h"

int CAgentApp::RunUnitTests() {
  if (m_unitTest.empty()) return 0;

  // Watchdog: SIGALRM interrupts a test that blocks in a system call (its
  // handler ends nothing and is installed without restart).
  alarm(600);

  // The value travels as a quoted literal that stands for exactly its bytes:
  // no quote, backslash or line break in a path can end it and run as code.
  const std::string script(m_unitTest.utf8_str());
  const std::string chunk =
      "kxaunit = require(\"tests.kxaunit\"); local rc = kxaunit(" + LuaQuote(script) + "); return rc;";
  CStdoutStream out;
  wxStringInputStream in(wxString::FromUTF8(chunk));
  const int rc = RunChunk(in, out, "tests.kxaunit");
  out.Sync();
  fflush(stdout);
  // Also when the driver merely reports failed tests: then the line is empty.
  if (rc != 0) fprintf(stderr, "%s\n", static_cast<const char*>(m_lua->GetErrorInfo().utf8_str()));
  return rc;
}
