/*
 * Runs an external program to its end and reports how it ended: RunProcess checks the path, spawns
 * the child with posix_spawn as leader of its own process group, feeds optional input through a
 * pipe and streams the child's combined stdout and stderr to an OutputSink. One poll loop serves
 * the output pipe, the input pipe, a pidfd that signals exit (or a 50 ms reap tick when there is
 * none) and the caller's stop descriptor, and it kills the whole group on the time limit or a
 * stop. SIGPIPE stays blocked on the calling thread throughout, so a closed input pipe shows up as
 * EPIPE. ExitText turns the resulting ProcessEnd into text.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd.h"

// The server's environment, copied by Environment() and handed to the child when the spec gives
// none.
extern char** environ;

namespace tb::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the program has ended, its output is read for at most this long
// (a child it left behind may hold the pipe open).
constexpr milliseconds kOutputGrace{2000};
// Without a process descriptor, the child is looked at this often.
constexpr milliseconds kReapTick{50};

// Pairs init with destroy for the spawn attributes and file actions, so each return path in
// RunProcess releases them.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Pointers into v's strings plus the terminating nullptr that argv and envp need; valid only while
// v lives unchanged.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Both ends are close-on-exec, so the child gets them only through the dup2 file actions.
Error makePipe(UniqueFd* r, UniqueFd* w) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe");
  r->reset(fds[0]);
  w->reset(fds[1]);
  return Error();
}

// Drops a SIGPIPE our own write to a closed pipe made pending on this thread.
void discardSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{0, 0};
  // With a zero timeout each call consumes one pending SIGPIPE and returns -1 once none is left,
  // so this never blocks.
  while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Blocks SIGPIPE on the calling thread while it lives, so that a write to a
// program that closed its input fails with EPIPE instead of ending the
// server; one that became pending is dropped before the old mask returns.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlocked() {
    // Dropping the pending SIGPIPE before the old mask returns keeps it from being delivered then,
    // with its default action of ending the process.
    discardSigpipe();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t old_;
};

// Milliseconds left for poll, plus one so poll does not wake just short of the point and spin,
// capped at 60 s; 1499.6 ms left truncates to 1499 and gives 1500, and a passed point gives 0.
int remainingMs(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, 60'000));
}

}  // namespace

// An exit gives "exit status 3"; a signal gives strsignal's text with an upper-case first letter
// lowered, such as "Killed" becoming "signal: killed"; any other end gives the error's message.
std::string ExitText(const ProcessEnd& end) {
  switch (end.how) {
    case ProcessEnd::How::kExited:
      return "exit status " + std::to_string(end.exit_code);
    case ProcessEnd::How::kSignaled: {
      std::string name = strsignal(end.signal);
      if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
      return "signal: " + name;
    }
    default:
      return end.error.message();
  }
}

// Copies environ as NAME=value strings; empty when environ is null.
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Pre-spawn failures return with only end.error set; every return passes through finish, which
// stamps the time since started.
ProcessEnd RunProcess(const ProcessSpec& p, OutputSink* out) {
  ProcessEnd end;
  const SigpipeBlocked sigpipe;
  const auto started = Clock::now();
  auto finish = [&](ProcessEnd e) {
    e.duration = Clock::now() - started;
    return e;
  };

  // A relative path would depend on the server's working folder.
  const bool bareName = p.search_path && p.program.find('/') == std::string::npos;
  // Accepts an absolute path or, with search_path, a bare name looked up in PATH; an embedded NUL
  // is refused since c_str would cut the name short there.
  if (p.program.empty() || (p.program[0] != '/' && !bareName) || p.program.find('\0') != std::string::npos) {
    end.error = Error::New(ErrorKind::kInvalidArgument, "starting " + p.program + ": program path is not absolute");
    return finish(end);
  }
  UniqueFd outR, outW, inR, inW;
  if (Error err = makePipe(&outR, &outW); !err.ok()) {
    end.error = err.Wrap("starting " + p.program);
    return finish(end);
  }
  if (p.input) {
    if (Error err = makePipe(&inR, &inW); !err.ok()) {
      end.error = err.Wrap("starting " + p.program);
      return finish(end);
    }
  }

  // The child's stdin is the input pipe or /dev/null, and stdout and stderr share one pipe, so the
  // sink sees both in write order.
  SpawnAttr sa;
  if (p.input) {
    posix_spawn_file_actions_adddup2(&sa.actions, inR.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.actions, outW.get(), 2);
  // Every other descriptor is close-on-exec already; this also covers any a
  // library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // The child starts with nothing blocked and every catchable signal at its default, undoing the
  // blocked SIGPIPE and any ignored signals it would inherit; pgroup 0 makes it leader of a new
  // group, so kill(-pid) reaches its descendants too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{p.program};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  std::vector<char*> cargv = cStrings(argv);
  // cenv must outlive the spawn call, as envp points into it.
  std::vector<char*> cenv = p.env ? cStrings(*p.env) : std::vector<char*>{};
  char** envp = p.env ? cenv.data() : environ;
  pid_t pid = -1;
  const int rc = bareName ? posix_spawnp(&pid, p.program.c_str(), &sa.actions, &sa.attr, cargv.data(), envp)
                          : posix_spawn(&pid, p.program.c_str(), &sa.actions, &sa.attr, cargv.data(), envp);
  // The parent must drop its copies of the child's ends: with outW open the output pipe would
  // never report end of file.
  outW.reset();
  inR.reset();
  if (rc != 0) {
    end.error = Error::FromErrno(rc, "starting " + p.program);
    return finish(end);
  }

  // A failed pidfd_open leaves pidfd invalid, and the loop then polls with kReapTick.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  fcntl(outR.get(), F_SETFL, O_NONBLOCK);
  if (inW.valid()) fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // Empty input closes the pipe at once, so the program reads end of file immediately.
  if (p.input && p.input->empty()) inW.reset();

  const auto deadline = started + p.limit;
  bool exited = false;
  int status = 0;
  std::optional<ProcessEnd::How> killedAs;
  Clock::time_point graceEnd{};
  // Kills the group and, in case that fails, the child itself; killedAs records why for the final
  // ProcessEnd and stops further kill attempts.
  auto killGroup = [&](ProcessEnd::How why) {
    killedAs = why;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  };
  // Non-blocking; ECHILD also counts as ended. On exit, output is read for kOutputGrace more and
  // the input pipe is closed since nothing reads it.
  auto reap = [&] {
    if (exited) return;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      graceEnd = Clock::now() + kOutputGrace;
      inW.reset();
    }
  };

  char buf[16 * 1024];
  for (;;) {
    reap();
    // Leaves once the program has exited and its output is either fully read or past the grace
    // period.
    if (exited && (!outR.valid() || Clock::now() >= graceEnd)) break;
    if (!exited && !killedAs && Clock::now() >= deadline) killGroup(ProcessEnd::How::kTimedOut);
    if (!exited && !killedAs && p.stop != nullptr && p.stop->Raised()) killGroup(ProcessEnd::How::kStopped);

    pollfd fds[4];
    int n = 0, iOut = -1, iIn = -1, iPid = -1, iStop = -1;
    if (outR.valid()) fds[iOut = n++] = {outR.get(), POLLIN, 0};
    if (inW.valid()) fds[iIn = n++] = {inW.get(), POLLOUT, 0};
    if (!exited && pidfd.valid()) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};
    if (!exited && !killedAs && p.stop != nullptr && p.stop->Valid()) {
      fds[iStop = n++] = {p.stop->native(), POLLIN, 0};
    }
    // After exit, wait until the grace end; after a kill, wake each second to reap; otherwise wait
    // until the deadline.
    int timeout = exited ? remainingMs(graceEnd) : (killedAs ? 1000 : remainingMs(deadline));
    if (!exited && !pidfd.valid()) timeout = std::min<int>(timeout, kReapTick.count());
    const int pr = poll(fds, n, timeout);
    if (pr < 0 && errno != EINTR) break;
    // A timeout or EINTR goes round again, so the reap and the deadline are checked afresh.
    if (pr <= 0) continue;

    if (iOut >= 0 && fds[iOut].revents != 0) {
      // Drains the non-blocking pipe until EAGAIN; end of file or a hard error closes it, which
      // takes it out of the poll set.
      for (;;) {
        const ssize_t got = read(outR.get(), buf, sizeof buf);
        if (got > 0) {
          out->Write(std::string_view(buf, static_cast<size_t>(got)));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) outR.reset();
        break;
      }
    }
    if (iIn >= 0 && fds[iIn].revents != 0) {
      const std::string& data = *p.input;
      // Writes the next unsent part; after 10000 of 50000 bytes go through, the next POLLOUT
      // resumes at byte 10000.
      const ssize_t put = write(inW.get(), data.data() + written, data.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      if (put < 0 && errno == EPIPE) discardSigpipe();
      // The pipe closes once everything is written or on a hard error such as EPIPE, so the
      // program sees end of file.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == data.size()) inW.reset();
    }
    // Catches a stop raised after the checks at the top of the loop, through its descriptor.
    if (iStop >= 0 && fds[iStop].revents != 0 && !exited) killGroup(ProcessEnd::How::kStopped);
  }
  // The blocking waitpid afterwards guarantees status is filled and no zombie is left.
  if (!exited) {
    // Only reached when poll itself failed: end the program and reap it.
    if (!killedAs) killGroup(ProcessEnd::How::kStopped);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (killedAs && !clean_exit) {
    // A program that still managed a clean exit succeeded; any other end
    // after our kill is the kill's.
    end.how = *killedAs;
  } else if (WIFEXITED(status)) {
    end.how = ProcessEnd::How::kExited;
    end.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.how = ProcessEnd::How::kSignaled;
    end.signal = WTERMSIG(status);
  }
  return finish(end);
}

}  // namespace tb::platform
