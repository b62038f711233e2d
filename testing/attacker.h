// Support for tests that play a local attacker: an unprivileged user (uid and
// gid 65534) who owns some folder that root is pointed at, and who races root
// with link swaps. Such tests need root; they skip with the reason otherwise.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/subprocess.h"

namespace KxaTesting {

constexpr uid_t kAttackerUid = 65534;
constexpr gid_t kAttackerGid = 65534;

// "" when attack tests can run here (root, setpriv on PATH); else why not.
std::string AttackSkipReason();

// Skips the current GoogleTest case unless attack tests can run.
#define KXA_SKIP_UNLESS_ATTACKER()                                   \
  do {                                                               \
    const std::string kxaSkipWhy = ::KxaTesting::AttackSkipReason(); \
    if (!kxaSkipWhy.empty()) GTEST_SKIP() << kxaSkipWhy;             \
  } while (0)

// Creates folder `path` (mode 0755) owned by the attacker, after making every
// folder above it that root owns searchable (0755) so the attacker can reach
// it. Throws std::runtime_error on failure.
void MakeAttackerDir(const std::string& path);

// Hands an existing file or folder (not followed when a link) to the attacker.
void GiveToAttacker(const std::string& path);

// The program and arguments that run `program args...` as the attacker
// (setpriv with uid/gid 65534, no supplementary groups).
std::vector<std::string> AttackerCommand(const std::string& program,
                                         const std::vector<std::string>& args);

// Starts / runs a program as the attacker.
ProcessResult RunAsAttacker(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options = ProcessOptions());

// The path of the kxa_flip tool (testing/flip.cpp), which swaps names for a
// race. Run it as the attacker:
//   kxa_flip exchange A B [SECONDS]   renameat2(A, B, RENAME_EXCHANGE) in a loop
//                                     until killed or SECONDS (default 60) pass;
//                                     prints "ready" after the first swap.
//   kxa_flip on-open WATCHED A B [SECONDS]
//                                     waits (inotify IN_OPEN) until someone opens
//                                     WATCHED, then exchanges A and B once and
//                                     prints "swapped"; prints "ready" once the
//                                     watch is in place. Ends with 2 when no
//                                     open came within SECONDS (default 30).
//   kxa_flip symlink-loop TARGET_A TARGET_B LINK [SECONDS]
//                                     repoints LINK between the two targets
//                                     (new link, then rename over LINK) in a loop.
std::string FlipTool();

// A started kxa_flip run as the attacker; waits until it printed "ready".
// The Process destructor kills it. Throws when it does not get ready in 10 s.
class Flipper {
 public:
  explicit Flipper(const std::vector<std::string>& args);
  Process& process() { return m_process; }
  // Stops the flipping (SIGTERM) and waits for the end.
  ProcessResult Stop();

 private:
  Process m_process;
};

}  // namespace KxaTesting
