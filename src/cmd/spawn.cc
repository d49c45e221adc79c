/*
 * Runs one program without a shell and collects its combined output. runCaptured makes a
 * close-on-exec pipe and spawns argv[0], searched in PATH, with standard input from /dev/null and
 * standard output and error both on the pipe's write end. It then closes its own copy of that end
 * and reads until end-of-file, an error or the deadline, keeping at most kMaxCaptured bytes. Last
 * it reaps the child, killing it first on timeout. FileActions and Attributes pair each
 * posix_spawn object's init with its destroy at scope end.
 */
#include "cmd/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

extern char** environ;

namespace tb::cmd {

namespace {

// Owns a spawn's file actions.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

Result<Captured> runCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps both ends out of the child; dup2 onto 1 and 2 gives it working copies
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  UniqueFd rd(fds[0]), wr(fds[1]);

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, wr.get(), 2);
  // The child starts with default signal handling and an empty mask, even
  // when the caller blocks signals for sigwait.
  Attributes at;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at.attr, &all);
  posix_spawnattr_setsigmask(&at.attr, &none);
  posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa.fa, &at.attr, args.data(), environ);
  if (rc != 0) return Error::FromErrno(rc, argv[0]);
  // The parent's write end must close here, or read never sees end-of-file while this process
  // holds it.
  wr = UniqueFd();

  Captured out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // A zero from poll means the deadline passed; the check at the loop's top then sets timed_out.
    if (n == 0) continue;
    const ssize_t got = read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Once the limit is reached, reads go on and are dropped, so a talkative child never blocks on
    // a full pipe.
    const size_t room = kMaxCaptured - out.output.size();
    out.output.append(buf, std::min(room, static_cast<size_t>(got)));
  }
  // A killed child is still reaped below, so no zombie is left behind.
  if (timed_out) kill(pid, SIGKILL);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error::New(ErrorKind::kTimeout, argv[0] + ": no answer within the time limit");
  out.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

}  // namespace tb::cmd
