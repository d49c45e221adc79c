// Faults around the running program, each ending as designed with nothing
// lost: a disk that fills during uploads, an activity log folder that cannot
// be written, a configuration folder that turns read-only before a save from
// the administration API, a save killed at any point, a webhook receiver
// that never answers, an event command that floods its output, and a
// standard output that nobody reads.
//
// Disks are small tmpfs mounts made by the test; where mounting is not
// allowed (not root, no CAP_SYS_ADMIN) those cases are skipped.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "config/config.h"
#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

namespace fs = std::filesystem;
using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A tmpfs mounted on a folder for the life of the object.
class Tmpfs {
 public:
  Tmpfs(const std::string& at, const std::string& opts) : at_(at) {
    fs::create_directories(at);
    ok_ = mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~Tmpfs() {
    if (ok_) umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool ok() const { return ok_; }
  bool Remount(bool readOnly) {
    return mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
  }

 private:
  std::string at_;
  bool ok_ = false;
};

#define REQUIRE_MOUNT(m) \
  if (!(m).ok()) GTEST_SKIP() << "cannot mount a tmpfs here"

json Parse(const std::string& line) { return json::parse(line, nullptr, false); }

// Every event line named event.
std::vector<json> Events(Daemon& d, const std::string& event) {
  std::vector<json> out;
  for (const auto& l : d.Lines()) {
    json j = Parse(l);
    if (j.is_object() && j.value("msg", "") == event) out.push_back(j);
  }
  return out;
}

// Waits for an event line that holds every key and value of want.
bool WaitFor(Daemon& d, const json& want, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return d.WaitLine(
      [&](const std::string& line) {
        json j = Parse(line);
        if (!j.is_object()) return false;
        for (const auto& [k, v] : want.items()) {
          if (!j.contains(k) || j[k] != v) return false;
        }
        return true;
      },
      limit);
}

std::string FtpUrl(int port, const std::string& path) { return "ftp://127.0.0.1:" + std::to_string(port) + path; }
std::string SftpUrl(int port, const std::string& path) {
  return "sftp://127.0.0.1:" + std::to_string(port) + path;
}

Ran Curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "30", "--noproxy", "*", "-k", "-u",
                             std::string(kUser) + ":" + kPassword});
  return RunTool(args);
}

Ran Api(int port, const std::string& method, const std::string& path, const std::string& token,
        const std::string& body = "") {
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "30", "--noproxy", "*", "-X", method, "-H",
                                   "Authorization: Bearer " + token, "-w", "\n%{http_code}"};
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  return RunTool(args, body);
}

// The status code written last by Api's -w, and the body before it.
int Code(const Ran& r) { return std::atoi(r.out.substr(r.out.rfind('\n') + 1).c_str()); }
std::string Body(const Ran& r) { return r.out.substr(0, r.out.rfind('\n')); }

std::string RandomText(size_t n) {
  std::string s(n, '\0');
  std::mt19937 g(7);
  for (auto& c : s) c = static_cast<char>('a' + g() % 26);
  return s;
}

// The folder's entries, sorted, without "." and "..".
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uploads argv[2] files of 100 bytes, f0000.txt onwards, over FTP on port
// argv[1] in one session, once the server accepts connections.
const char kUploader[] = R"(
import ftplib, io, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
deadline = time.time() + 30
while True:
    try:
        ftp = ftplib.FTP()
        ftp.connect('127.0.0.1', port, timeout=10)
        break
    except OSError:
        if time.time() > deadline:
            raise
        time.sleep(0.05)
ftp.login(sys.argv[3], sys.argv[4])
for i in range(n):
    ftp.storbinary('STOR f%04d.txt' % i, io.BytesIO(b'x' * 100))
ftp.quit()
)";

Ran Upload(int port, int files) {
  return RunTool({"/usr/bin/python3", "-c", kUploader, std::to_string(port), std::to_string(files), kUser, kPassword});
}

// ---------------------------------------------------------------------------

TEST(Fault, DiskFullDuringUploads) {
  TempDir dir;
  const int ftp = FreePort(), sftp = FreePort();
  WriteConfig(dir, {{"ftp", ftp}, {"sftp", sftp}}, nullptr);
  Tmpfs disk(dir.File("share"), "size=1m");
  REQUIRE_MOUNT(disk);
  fs::create_directories(dir.File("share/alice"));
  const std::string big = RandomText(3 << 20);
  WriteFile(dir.File("big.bin"), big);
  WriteFile(dir.File("small.txt"), "fits\n");

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("listening")) << d.Err();

  // FTP: the engine's answer for a full disk, one "upload_failed" naming
  // the cause, and the partial file kept as written.
  Ran r = Curl({"-v", "-T", dir.File("big.bin"), FtpUrl(ftp, "/big.bin")});
  EXPECT_NE(r.status, 0);
  // The answer is 552 (or 451); a client still sending when the server
  // closes the data connection may see the reset before it reads that.
  EXPECT_TRUE(r.err.find("< 552 ") != std::string::npos || r.err.find("< 451 ") != std::string::npos ||
              r.err.find("Send failure") != std::string::npos)
      << r.err;
  EXPECT_TRUE(WaitFor(d, {{"msg", "upload_failed"}, {"proto", "ftp"}, {"path", "/big.bin"}})) << d.Err();
  const json failed = Events(d, "upload_failed").at(0);
  EXPECT_NE(failed.value("error", "").find("no space left on device"), std::string::npos) << failed.dump();
  const std::string partial = ReadFile(dir.File("share/alice/big.bin"));
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), big.size());
  EXPECT_EQ(partial, big.substr(0, partial.size()));

  // SFTP: a failure status for the client, and the event says it failed.
  r = Curl({"-T", dir.File("big.bin"), SftpUrl(sftp, "/big2.bin")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(WaitFor(d, {{"msg", "upload_failed"}, {"proto", "sftp"}, {"path", "/big2.bin"}})) << d.Err();
  EXPECT_TRUE(Events(d, "upload").empty());

  // The server serves on: the partial files go, small files fit again.
  r = Curl({"-Q", "DELE big.bin", FtpUrl(ftp, "/")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Curl({"-Q", "rm /big2.bin", SftpUrl(sftp, "/")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Curl({"-T", dir.File("small.txt"), FtpUrl(ftp, "/small.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Curl({"-T", dir.File("small.txt"), SftpUrl(sftp, "/small2.txt")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(dir.File("share/alice")), (std::vector<std::string>{"small.txt", "small2.txt"}));
  EXPECT_EQ(ReadFile(dir.File("share/alice/small2.txt")), "fits\n");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

// The log folder is a read-only file system from the start: "log_not_saved"
// once, the program serves, and the administration page still shows every
// entry from memory.
TEST(Fault, LogFolderReadOnlyAtStart) {
  TempDir dir;
  const int ftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}}, &admin);
  Tmpfs logs(dir.File("tarnbay-data/logs"), "size=1m,mode=0755");
  REQUIRE_MOUNT(logs);
  ASSERT_TRUE(logs.Remount(true));

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  const auto notSaved = Events(d, "log_not_saved");
  ASSERT_EQ(notSaved.size(), 1u);
  EXPECT_EQ(notSaved[0].value("level", ""), "ERROR");
  EXPECT_NE(notSaved[0].value("error", "").find("read-only file system"), std::string::npos) << notSaved[0];

  WriteFile(dir.File("up.txt"), "kept in memory\n");
  Ran r = Curl({"-T", dir.File("up.txt"), FtpUrl(ftp, "/up.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(d.WaitEvent("upload"));
  r = Api(admin.port, "GET", "/api/logs", kToken);
  ASSERT_EQ(Code(r), 200) << r.out;
  EXPECT_NE(Body(r).find("\"upload\""), std::string::npos) << r.out;
  EXPECT_TRUE(Names(dir.File("tarnbay-data/logs")).empty());

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// The log folder fills up while the program runs: one line on standard
// error (not one per entry), the program serves on, the page shows the new
// entries.
TEST(Fault, LogFolderFullWhileRunning) {
  TempDir dir;
  const int ftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}}, &admin);
  Tmpfs logs(dir.File("tarnbay-data/logs"), "size=256k");
  REQUIRE_MOUNT(logs);

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  ASSERT_TRUE(Events(d, "log_not_saved").empty());
  {  // Fill the disk to the last byte.
    std::ofstream fill(dir.File("tarnbay-data/logs/filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
  }
  for (int i = 0; i < 10; ++i) {
    WriteFile(dir.File("up.txt"), "upload " + std::to_string(i) + "\n");
    Ran r = Curl({"-T", dir.File("up.txt"), FtpUrl(ftp, "/up" + std::to_string(i) + ".txt")});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_TRUE(WaitFor(d, {{"msg", "upload"}, {"path", "/up9.txt"}}));
  Ran r = Api(admin.port, "GET", "/api/logs", kToken);
  ASSERT_EQ(Code(r), 200) << r.out;
  EXPECT_NE(Body(r).find("/up9.txt"), std::string::npos);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  const std::string err = d.Err();
  const std::string head = "tarnbay: the activity log could not be written: ";
  ASSERT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;
}

// The configuration folder turns read-only before a save from the page:
// 500 with the reason, the old file byte for byte, no temporary file, the
// servers still running. Writable again, the same request is saved.
TEST(Fault, ConfigFolderReadOnlyDuringApply) {
  TempDir dir;
  const int ftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}}, &admin);
  Tmpfs conf(dir.File("conf"), "size=1m");
  REQUIRE_MOUNT(conf);
  json cfg = json::parse(ReadFile(dir.File("tarnbay.json")));
  cfg["root"] = dir.File("share");
  cfg["data_dir"] = dir.File("data");
  const std::string full = "tbk_" + std::string(64, 'f');
  cfg["api_tokens"].push_back({{"id", "0000ffff"}, {"label", "writer"}, {"hash", Sha256Hex(full)},
                               {"scope", "full"}, {"created", "2026-01-01T00:00:00Z"}});
  const std::string path = dir.File("conf/tarnbay.json");
  WriteFile(path, cfg.dump(2));

  Daemon d({"run", "-config", path}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  Ran r = Api(admin.port, "GET", "/api/config", full);
  ASSERT_EQ(Code(r), 200) << r.out;
  json edited = json::parse(Body(r));
  edited["security"]["max_upload_mb"] = 7;

  const std::string before = ReadFile(path);
  ASSERT_TRUE(conf.Remount(true));
  r = Api(admin.port, "PUT", "/api/config", full, edited.dump());
  EXPECT_EQ(Code(r), 500) << r.out;
  const json refused = Parse(Body(r));
  EXPECT_EQ(refused.value("error", "").rfind("saving configuration: ", 0), 0u) << r.out;
  EXPECT_NE(refused.value("error", "").find("read-only file system"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(Names(dir.File("conf")), std::vector<std::string>{"tarnbay.json"});
  EXPECT_TRUE(Events(d, "config_saved").empty());
  r = Api(admin.port, "GET", "/api/status", full);
  EXPECT_EQ(Parse(Body(r)).value("running", false), true) << r.out;
  r = Curl({"--list-only", FtpUrl(ftp, "/")});
  EXPECT_EQ(r.status, 0) << r.err;

  ASSERT_TRUE(conf.Remount(false));
  r = Api(admin.port, "PUT", "/api/config", full, edited.dump());
  EXPECT_EQ(Code(r), 200) << r.out;
  EXPECT_TRUE(d.WaitEvent("config_saved"));
  EXPECT_EQ(json::parse(ReadFile(path))["security"]["max_upload_mb"], 7);
  EXPECT_EQ(Names(dir.File("conf")), std::vector<std::string>{"tarnbay.json"});

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

// A child saves two configurations in turn, over and over, and is killed at
// random moments: the file is always one of the two, whole.
TEST(Fault, SaveKilledAtAnyPoint) {
  TempDir dir;
  auto make = [&](int users) {
    config::Config c;
    c.Root = "share";
    config::ServerConfig s;
    s.Protocol = "ftp";
    s.Port = 2121;
    c.Servers.push_back(s);
    for (int i = 0; i < users; ++i) {
      config::UserConfig u;
      u.Username = "user" + std::to_string(i);
      u.PasswordHash = "$2a$10$" + std::string(53, static_cast<char>('a' + i % 26));
      u.Home = "home" + std::to_string(i);
      c.Users.push_back(u);
    }
    return c;
  };
  config::Config a = make(600), b = make(601);
  const std::string path = dir.File("tarnbay.json");
  ASSERT_TRUE(config::Save(&a, path).ok());
  const std::string textA = ReadFile(path);
  ASSERT_TRUE(config::Save(&b, path).ok());
  const std::string textB = ReadFile(path);
  ASSERT_NE(textA, textB);
  // A save that runs to its end leaves only the file.
  EXPECT_EQ(dir.List(), std::vector<std::string>{"tarnbay.json"});

  std::mt19937 rnd(std::random_device{}());
  int seenA = 0, seenB = 0;
  for (int round = 0; round < 60; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)config::Save(i % 2 == 0 ? &a : &b, path);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rnd() % 20000));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::string now = ReadFile(path);
    ASSERT_TRUE(now == textA || now == textB) << "round " << round << ": " << now.size() << " bytes";
    (now == textA ? seenA : seenB)++;
  }
  EXPECT_GT(seenA + seenB, 0);
  // What a killed save left behind is only its own hidden temporary file;
  // the next load reads the whole file.
  for (const auto& name : dir.List()) {
    if (name == "tarnbay.json") continue;
    EXPECT_EQ(name.rfind(".tarnbay-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
  }
}

// A receiver that accepts connections and never answers.
class SilentReceiver {
 public:
  SilentReceiver() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          held.push_back(c);
          ++accepted_;
        }
      }
      for (int c : held) close(c);
    });
  }
  ~SilentReceiver() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  SilentReceiver(const SilentReceiver&) = delete;
  SilentReceiver& operator=(const SilentReceiver&) = delete;
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

// The webhook's receiver hangs: transfers are not held up, and the program
// stops within the dispatcher's grace.
TEST(Fault, WebhookReceiverHangs) {
  TempDir dir;
  SilentReceiver hook;
  const int ftp = FreePort();
  WriteConfig(dir, {{"ftp", ftp}}, nullptr);
  json cfg = json::parse(ReadFile(dir.File("tarnbay.json")));
  cfg["hooks"] = {{{"url", "http://127.0.0.1:" + std::to_string(hook.port()) + "/hook"}}};
  WriteFile(dir.File("tarnbay.json"), cfg.dump(2));

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("listening")) << d.Err();
  WriteFile(dir.File("up.txt"), "while the receiver hangs\n");
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    Ran r = Curl({"-T", dir.File("up.txt"), FtpUrl(ftp, "/up" + std::to_string(i) + ".txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  }
  EXPECT_TRUE(WaitFor(d, {{"msg", "upload"}, {"path", "/up4.txt"}}));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (hook.accepted() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(hook.accepted(), 0);

  const auto start = Clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(std::chrono::seconds(20)), 0);
  // 3 seconds' grace for commands and 3 for webhooks, and some slack.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(d.Err(), "");
}

// Linux procfs: the resident size of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The program whose working folder is dir.
pid_t PidIn(const std::string& dir) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "cwd", ec) == fs::canonical(dir) &&
        fs::read_symlink(e.path() / "exe", ec) == fs::canonical(Binary())) {
      return static_cast<pid_t>(std::stoi(name));
    }
  }
  return -1;
}

// An event command floods both output streams, another floods without end:
// the capture is bounded, the report cut, the endless one killed at its time
// limit, and the program serves on without growing.
TEST(Fault, EventCommandFloodsOutput) {
  TempDir dir;
  const int ftp = FreePort();
  WriteConfig(dir, {{"ftp", ftp}}, nullptr);
  json cfg = json::parse(ReadFile(dir.File("tarnbay.json")));
  cfg["commands"] = {
      {{"name", "flood"},
       {"path", "/bin/sh"},
       {"args", {"-c", "head -c 100000000 /dev/zero | tr '\\0' A & head -c 100000000 /dev/zero | tr '\\0' B >&2; wait"}},
       {"events", {"upload"}},
       {"timeout_seconds", 120}},
      {{"name", "endless"}, {"path", "/usr/bin/yes"}, {"args", {"endless"}}, {"events", {"upload"}},
       {"timeout_seconds", 2}},
  };
  WriteFile(dir.File("tarnbay.json"), cfg.dump(2));

  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("listening")) << d.Err();
  const pid_t pid = PidIn(dir.path());
  ASSERT_GT(pid, 0);
  const long rssBefore = RssKiB(pid);

  WriteFile(dir.File("up.txt"), "start the commands\n");
  Ran r = Curl({"-T", dir.File("up.txt"), FtpUrl(ftp, "/up.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  // Served while the commands flood.
  r = Curl({FtpUrl(ftp, "/up.txt")});
  EXPECT_EQ(r.out, "start the commands\n");

  ASSERT_TRUE(WaitFor(d, {{"msg", "command_done"}, {"name", "flood"}}, std::chrono::seconds(90))) << d.Err();
  const json done = Events(d, "command_done").at(0);
  const std::string out = done.value("output", "");
  EXPECT_GT(out.size(), 0u);
  EXPECT_LE(out.size(), 1024u);
  EXPECT_EQ(out.find_first_not_of("AB"), std::string::npos) << out;

  ASSERT_TRUE(WaitFor(d, {{"msg", "command_failed"}, {"name", "endless"}}, std::chrono::seconds(30)));
  const json failed = Events(d, "command_failed").at(0);
  EXPECT_EQ(failed.value("exit", 0), -1);
  EXPECT_EQ(failed.value("error", ""), "timed out after 2s and was killed");
  EXPECT_LE(failed.value("output", "").size(), 1024u);
  EXPECT_EQ(failed.value("output", "").rfind("endless", 0), 0u);

  // 200 MB went through the pipes; the program kept at most a few KiB.
  const long rssAfter = RssKiB(pid);
  EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << rssBefore << " KiB before, " << rssAfter << " KiB after";
  r = Curl({FtpUrl(ftp, "/up.txt")});
  EXPECT_EQ(r.out, "start the commands\n");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

// Standard output is a pipe nobody reads, as with `tarnbayd run | sleep
// 1000`: uploads go on at full speed, and once the output is read again every
// event is there, in order.
TEST(Fault, StandardOutputNobodyReads) {
  TempDir dir;
  const int ftp = FreePort();
  WriteConfig(dir, {{"ftp", ftp}}, nullptr);
  Daemon d({"run"}, dir.path(), Daemon::Output::kUnread);
  constexpr int kFiles = 300;  // each logs a line: many times what the pipe holds
  const auto start = Clock::now();
  const Ran r = Upload(ftp, kFiles);
  ASSERT_EQ(r.status, 0) << r.out << r.err << d.Err();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(90));
  EXPECT_EQ(Names(dir.File("share/alice")).size(), static_cast<size_t>(kFiles));

  d.ReadOutput();
  ASSERT_TRUE(WaitFor(d, {{"msg", "upload"}, {"path", "/f0299.txt"}}));
  std::vector<std::string> paths, want;
  for (const auto& e : Events(d, "upload")) paths.push_back(e.value("path", ""));
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%04d.txt", i);
    want.push_back(name);
  }
  EXPECT_EQ(paths, want);
  EXPECT_TRUE(Events(d, "log_not_saved").empty());
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

// Stopping while nobody reads the output: the program gives its log a few
// seconds, then ends anyway and says so on standard error.
TEST(Fault, StopWhileStandardOutputNobodyReads) {
  TempDir dir;
  const int ftp = FreePort();
  WriteConfig(dir, {{"ftp", ftp}}, nullptr);
  Daemon d({"run"}, dir.path(), Daemon::Output::kUnread);
  const Ran r = Upload(ftp, 100);
  ASSERT_EQ(r.status, 0) << r.out << r.err << d.Err();
  const auto start = Clock::now();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(std::chrono::seconds(30)), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  const std::string err = d.Err();
  const std::string head = "tarnbay: the activity log could not be written: log writer did not finish within 3000ms";
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  // The uploads themselves are in the log file up to where the writer was
  // held up by the output; what was written there is whole and in order.
  uint64_t last = 0;
  for (const auto& name : Names(dir.File("tarnbay-data/logs"))) {
    std::ifstream in(dir.File("tarnbay-data/logs/" + name));
    for (std::string line; std::getline(in, line);) {
      json j = Parse(line);
      ASSERT_TRUE(j.is_object()) << line;
      EXPECT_GT(j.value("id", uint64_t{0}), last);
      last = j.value("id", uint64_t{0});
    }
  }
  EXPECT_GT(last, 0u);
}

}  // namespace
}  // namespace tb::integration
