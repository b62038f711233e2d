/*
 * Lets a root test process set up folders owned by uid 65534 and run programs under that uid. Both
 * one-shot runs and the long-lived Flipper start setpriv with arguments from AttackerCommand.
 * Changing owner and uid needs root, so AttackSkipReason should be asked first; file system
 * failures throw with the system's error text.
 */
#include "testing/attacker.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace KxaTesting {
namespace {

const char* const kSetpriv = "/usr/bin/setpriv";

// Reads errno, so call it straight after the failing call.
void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string AttackSkipReason() {
  if (geteuid() != 0) return "attack tests need root (to act as uid 65534 through setpriv)";
  if (access(kSetpriv, X_OK) != 0) return std::string("attack tests need ") + kSetpriv;
  return "";
}

void MakeAttackerDir(const std::string& path) {
  // Open up the folders above that root owns, so uid 65534 can reach path.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string up = path.substr(0, slash);
    struct stat st {};
    // For "/tmp/a/b" the loop visits "/tmp" and "/tmp/a". lstat keeps links out of it. A folder of
    // mode 0700 becomes 0755, while 1777 already grants others read and search and stays. chmod is
    // the last operand, so Fail runs only when it failed.
    if (lstat(up.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & 0005) != 0005 && chmod(up.c_str(), (st.st_mode & 07777) | 0755) != 0)
      Fail("chmod", up);
  }
  // An existing folder is accepted. The chmod that follows corrects its mode, or one narrowed by
  // the umask.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir", path);
  if (chmod(path.c_str(), 0755) != 0) Fail("chmod", path);
  GiveToAttacker(path);
}

void GiveToAttacker(const std::string& path) {
  if (lchown(path.c_str(), kAttackerUid, kAttackerGid) != 0) Fail("lchown", path);
}

std::vector<std::string> AttackerCommand(const std::string& program,
                                         const std::vector<std::string>& args) {
  // The ids repeat kAttackerUid and kAttackerGid as text and must change with them. "--" ends
  // setpriv's own options, so arguments starting with a dash reach the program.
  std::vector<std::string> cmd = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  program};
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

ProcessResult RunAsAttacker(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options) {
  return RunProcess(kSetpriv, AttackerCommand(program, args), options);
}

std::string FlipTool() { return KXA_FLIP_TOOL; }

Flipper::Flipper(const std::vector<std::string>& args)
    : m_process(kSetpriv, AttackerCommand(FlipTool(), args)) {
  if (!m_process.WaitForOutput("ready", 10000))
    throw std::runtime_error("kxa_flip did not get ready");
}

// The swap loops end normally on SIGTERM, so their output still carries the "flips" count.
ProcessResult Flipper::Stop() {
  m_process.Signal(SIGTERM);
  return m_process.Wait();
}

}  // namespace KxaTesting
