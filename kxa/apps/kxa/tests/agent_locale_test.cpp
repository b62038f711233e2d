// The locale step of kx_agent's start: the process locale set for the user's
// language, and wxWidgets' own messages translated where the framework finds
// a catalogue for it. The catalogues are fakes in a folder named by LC_PATH,
// one of the folders the framework looks in; one of them translates the
// framework's message for an unknown option.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "testing/temp_dir.h"

using AgentTest::AgentBin;
using AgentTest::AgentRun;
using AgentTest::Describe;

namespace {

const char kOriginal[] = "Unknown long option '%s'";
const char kTranslated[] = "TRANSLATED-UNKNOWN-OPTION '%s'";

void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A GNU message catalogue (.mo) with the header entry and one message.
std::string MessageCatalogue(const std::string& from, const std::string& to) {
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"", "Content-Type: text/plain; charset=UTF-8\n"}, {from, to}};
  const uint32_t n = static_cast<uint32_t>(messages.size());
  const uint32_t originals = 28, translations = originals + 8 * n;
  uint32_t data = translations + 8 * n;
  std::string head, strings;
  PutU32(head, 0x950412de);
  PutU32(head, 0);
  PutU32(head, n);
  PutU32(head, originals);
  PutU32(head, translations);
  PutU32(head, 0);  // no hash table
  PutU32(head, data);
  std::string table[2];
  for (int column = 0; column < 2; ++column) {
    for (const auto& m : messages) {
      const std::string& s = column == 0 ? m.first : m.second;
      PutU32(table[column], static_cast<uint32_t>(s.size()));
      PutU32(table[column], data + static_cast<uint32_t>(strings.size()));
      strings += s;
      strings += '\0';
    }
  }
  return head + table[0] + table[1] + strings;
}

// The framework's own catalogue for language folder lang below root.
void PutCatalogue(const std::string& root, const std::string& lang) {
  const std::string dir = root + "/" + lang + "/LC_MESSAGES";
  ASSERT_EQ(mkdir((root + "/" + lang).c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(
      KxaTesting::WriteFile(dir + "/wxstd-3.2.mo", MessageCatalogue(kOriginal, kTranslated)));
}

// The variables that choose the language, all cleared before a case sets its own.
const char* const kLanguageVariables[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_PATH"};

AgentRun RunWith(const AgentBin& agent, const std::map<std::string, std::string>& env,
                 const std::string& catalogues, const std::vector<std::string>& args) {
  KxaTesting::ProcessOptions options;
  for (const char* name : kLanguageVariables) options.unsetEnv.push_back(name);
  for (const auto& kv : env) {
    options.setEnv[kv.first] = kv.second;
    options.unsetEnv.erase(std::remove(options.unsetEnv.begin(), options.unsetEnv.end(), kv.first),
                           options.unsetEnv.end());
  }
  options.setEnv["LC_PATH"] = catalogues;
  options.unsetEnv.erase(std::remove(options.unsetEnv.begin(), options.unsetEnv.end(), "LC_PATH"),
                         options.unsetEnv.end());
  return agent.Run(args, options);
}

TEST(agent_Locale, FrameworkMessagesTranslatedWhereACatalogueExists) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* folder;  // the catalogue's language folder; null: none
    bool translated;
  };
  const Case cases[] = {
      {{{"LANG", "C.UTF-8"}}, "en_US", true},
      {{}, "en", true},
      {{{"LANG", "POSIX"}}, "en_US", true},
      {{{"LANG", "en_US.UTF-8"}}, "en_US", true},
      {{{"LANG", "C.UTF-8"}}, "de", false},
      {{{"LANG", "C.UTF-8"}}, nullptr, false},
      {{{"LANG", "de_DE.UTF-8"}}, "de", true},
      {{{"LANG", "de_DE.UTF-8"}}, "en_US", false},
      {{{"LANG", "en_GB.UTF-8"}}, "en", true},
      {{{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, "de", true},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, "de", true},
      {{{"LC_MESSAGES", "en_US"}, {"LANG", "de_DE"}}, "en_US", true},
  };
  AgentBin agent;
  for (const Case& c : cases) {
    std::string label = std::string("folder ") + (c.folder ? c.folder : "(none)");
    for (const auto& kv : c.env) label += " " + kv.first + "=" + kv.second;
    SCOPED_TRACE(label);
    KxaTesting::TempDir catalogues;
    if (c.folder) PutCatalogue(catalogues.path(), c.folder);
    const AgentRun run = RunWith(agent, c.env, catalogues.path(), {"--nosuch"});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 255) << Describe(run);
    const std::string both = run.out + run.err;
    EXPECT_EQ(both.find("TRANSLATED-UNKNOWN-OPTION 'nosuch'") != std::string::npos, c.translated)
        << Describe(run);
    EXPECT_EQ(both.find("Unknown long option 'nosuch'") != std::string::npos, !c.translated)
        << Describe(run);
  }
}

TEST(agent_Locale, ProcessLocaleFollowsTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* locale;  // what setlocale reports in the application
    bool warned;         // "Cannot set locale ..." on standard error
  };
  const Case cases[] = {
      {{{"LANG", "C.UTF-8"}}, "C.UTF-8", false},
      {{{"LANG", "POSIX"}}, "C", false},
      {{}, "C", false},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "POSIX"}}, "C.UTF-8", false},
      // A language without a locale on the system: the C locale stays.
      {{{"LANG", "xx_YY.UTF-8"}}, "C", true},
  };
  AgentBin agent;
  agent.WriteModule(
      "kx_agent", "return { main = function() print('LOCALE=' .. os.setlocale()) return 0 end }\n");
  KxaTesting::TempDir catalogues;
  for (const Case& c : cases) {
    std::string label;
    for (const auto& kv : c.env) label += kv.first + "=" + kv.second + " ";
    SCOPED_TRACE(label);
    const AgentRun run = RunWith(agent, c.env, catalogues.path(), {});
    ASSERT_TRUE(run.exited) << Describe(run);
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find(std::string("LOCALE=") + c.locale + "\n"), std::string::npos)
        << Describe(run);
    EXPECT_EQ(run.err.find("Cannot set locale to language") != std::string::npos, c.warned)
        << Describe(run);
  }
}

}  // namespace
