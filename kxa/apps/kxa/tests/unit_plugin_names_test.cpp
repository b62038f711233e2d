// The plugin name and the release rule, read off package base names.
#include <string>

#include <gtest/gtest.h>

#include "kxa/apps/kxa/plugins/names.h"
#include "kxa/core/release.h"

namespace {

std::string Num(int n) { return std::to_string(n); }

// This agent's "major.minor.patch" and near misses of it.
const std::string kOurs =
    Num(KXA_RELEASE_MAJOR) + "." + Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH);
const std::string kNextPatch =
    Num(KXA_RELEASE_MAJOR) + "." + Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH + 1);
const std::string kPaddedMinor =
    Num(KXA_RELEASE_MAJOR) + ".0" + Num(KXA_RELEASE_MINOR) + "." + Num(KXA_RELEASE_PATCH);
const std::string kBuild = Num(KXA_RELEASE_BUILD);

struct Case {
  std::string baseName;
  std::string plugin;
  bool accepted;
};

TEST(agent_unit_PluginNames, PluginNameAndReleaseOfBaseNames) {
  const Case cases[] = {
      // The usual form: Plugin-<name>-<os>-<release>-<build>.<arch>
      {"Plugin-Sample-SunOS_5.11-" + kOurs + "-" + kBuild + ".x86_64", "Sample", true},
      {"Plugin-Sample-SunOS_5.11-" + kOurs + "-9999.sparc", "Sample",
       true},  // the build is not compared
      {"Plugin-Sample-SunOS_5.11-" + kNextPatch + "-" + kBuild + ".x86_64", "Sample", false},
      {"Plugin-Sample-SunOS_5.11-" + kPaddedMinor + "-" + kBuild + ".x86_64", "Sample", false},
      {"Plugin-Sample-SunOS_5.11-" + kOurs + "a-" + kBuild + ".x86_64", "Sample", false},
      {"Plugin-Sample-SunOS_5.11-1" + kOurs + "-" + kBuild + ".x86_64", "Sample", false},
      {"x-1.2.3-7.zz", "1.2.3", false},
      // No release to be found: accepted.
      {"sample", "sample", true},                // no "."
      {"a-b", "b", true},                        // no "."
      {"nodash.x86_64", "nodash.x86_64", true},  // no "-" before the "."
      {"a-b.x86_64", "b.x86_64", true},          // only the build's "-"
      {"x--7.zz", "", true},                     // the release would be empty
      // The release is whatever follows the "-" before the build.
      {"-" + kOurs + "-1.x", kOurs, true},
      // Without the architecture the last "." lies inside the release, so
      // the name is cut in the wrong places and no longer carries ours.
      {"Plugin-Sample-" + kOurs + "-" + kBuild, "Sample", false},
      // Plugin names: up to the second "-", or all after the first.
      {"Plugin-", "", true},
      {"-lead", "lead", true},
      {"Plugin-Sample", "Sample", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseName);
    EXPECT_EQ(GetPluginName(wxString::FromUTF8(c.baseName)).utf8_str().data(), c.plugin);
    EXPECT_EQ(PluginReleaseIsAccepted(wxString::FromUTF8(c.baseName)), c.accepted);
  }
}

}  // namespace
