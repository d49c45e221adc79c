/*
 * Test helpers that run the built program as a child process and look at what it leaves behind.
 * TempDir makes a fresh folder under $TMPDIR or /tmp and removes it when destroyed. RunProgram
 * forks, gives the child a pipe or /dev/null as standard input, points its output at capture files
 * in its own TempDir, and executes the binary in the given folder. It then feeds the input, waits
 * at most 60 seconds and returns the exit status and both outputs.
 */
#include "cmd/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tb::cmd::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tbcmd-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  char real[4096];
  // The folder's path is resolved with realpath, falling back to the template path if that fails.
  path_ = realpath(tmpl.c_str(), real) ? real : tmpl;
}

TempDir::~TempDir() {
  const std::string cmd = "rm -rf '" + path_ + "'";
  if (std::system(cmd.c_str()) != 0) {
    // Nothing to do; a leftover folder in the temporary area is harmless.
  }
}

std::vector<std::string> TempDir::List() const {
  std::vector<std::string> out;
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  // readdir gives names in no set order, so they are sorted before tests compare them with fixed
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ProgramPath() {
  const char* binary = std::getenv("TB_BINARY");
  // TB_BINARY, when set and not empty, takes the place of the binary chosen at build time.
  return binary == nullptr || *binary == '\0' ? TB_BUILT_BINARY : binary;
}

Outcome RunProgram(const std::vector<std::string>& args, const std::string& cwd, const std::optional<std::string>& input) {
  const std::string program = ProgramPath();
  const char* binary = program.c_str();
  TempDir capture;
  const std::string out_path = capture.File("out"), err_path = capture.File("err");
  int in_pipe[2] = {-1, -1};
  // A pipe is made only when input is given; otherwise the child reads /dev/null and sees an
  // immediate end of file.
  if (input && pipe(in_pipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argv_s = {binary};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = input ? in_pipe[0] : open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The child closes its copy of the write end; otherwise the program would never see end of
    // file on standard input.
    if (input) close(in_pipe[1]);
    execv(binary, argv.data());
    _exit(127);
  }
  if (input) {
    close(in_pipe[0]);
    // SIGPIPE is ignored so that, if the program exits without reading everything, write fails
    // instead of killing the test process.
    signal(SIGPIPE, SIG_IGN);
    const char* p = input->data();
    size_t left = input->size();
    while (left > 0) {
      const ssize_t n = write(in_pipe[1], p, left);
      if (n <= 0) break;  // the program stopped reading: fine
      p += n;
      left -= static_cast<size_t>(n);
    }
    close(in_pipe[1]);
  }
  Outcome o;
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // A run past the deadline is killed and reaped; its status then is not an exit, so o.status
      // is not set from it.
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

}  // namespace tb::cmd::testing
