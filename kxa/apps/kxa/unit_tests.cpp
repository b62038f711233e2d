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

  const std::string script(m_unitTest.utf8_str());
  const std::string chunk =
      "kxaunit = require(\"tests.kxaunit\"); local rc = kxaunit(" + LuaQuote(script) + "); return rc;";
  CStdoutStream out;
  wxStringInputStream in(wxString::FromUTF8(chunk));
  const int rc = RunChunk(in, out, "tests.kxaunit");
  out.Sync();
  fflush(stdout);
  if (rc != 0) fprintf(stderr, "%s\n", static_cast<const char*>(m_lua->GetErrorInfo().utf8_str()));
  return rc;
}
