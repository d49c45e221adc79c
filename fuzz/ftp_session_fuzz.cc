// Fuzz target: the FTP server as a client meets it. The program's FTP front
// end (accounts, confined file systems, sessions, the engine's state
// machine) serves on a loopback port; every input is one client session:
// its lines are sent on a fresh control connection, and this target plays
// the client's side of each data connection the replies announce (it
// connects to the passive port or accepts the active connection, sends a
// little data and reads everything to the end).
//
// Lines go through the engine's own line reader first, so Telnet sequences
// and overlong lines reach the server as the fuzzer meant them. PORT and
// EPRT commands that the server would accept are pointed at this target's
// own listener: data never goes to another program's port. Accounts:
// alice/secret (everything) and bob/builder (read and list only); password
// checks are a plain comparison instead of bcrypt, to keep inputs fast.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "auth/store.h"
#include "platform/password.h"
#include "platform/posix/fd.h"
#include "check.h"
#include "fixture.h"
#include "ftpd/engine/addr.h"
#include "ftpd/engine/lines.h"
#include "ftpd/ftpd.h"

namespace {

using namespace tb;
using tb::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;  // the engine's line cap
constexpr auto kDataWait = std::chrono::seconds(3);
constexpr auto kSessionWait = std::chrono::seconds(8);

struct Setup {
  std::string home;
  std::unique_ptr<ftpd::Server> srv;
  std::thread serve;
  int port = 0;
  UniqueFd active;  // where PORT and EPRT are pointed
  int active_port = 0;
};

config::UserConfig User(std::string name, std::string hash, std::vector<std::string> perms) {
  config::UserConfig u;
  u.Username = std::move(name);
  u.PasswordHash = std::move(hash);
  u.Home = "alice";
  u.Permissions = config::List<std::string>(std::move(perms));
  return u;
}

Setup& Get() {
  static Setup* s = [] {
    auto* st = new Setup;
    const std::string& root = fuzz::ScratchDir();
    st->home = root + "/alice";
    std::filesystem::create_directories(st->home);
    const std::string alice = tb::platform::BcryptHash("secret", 4).value();
    const std::string bob = tb::platform::BcryptHash("builder", 4).value();
    auto store = auth::NewStore({User("alice", alice, {"read", "write", "delete", "list"}),
                                 User("bob", bob, {"read", "list"})});
    if (!store.ok()) std::abort();
    (*store)->TEST_SetCompare([alice, bob](std::string_view hash, std::string_view pw) -> Error {
      if ((hash == alice && pw == "secret") || (hash == bob && pw == "builder")) return {};
      return Error::New(ErrorKind::kPermission, "wrong password");
    });
    ftpd::Options o;
    o.Config.Protocol = "ftp";
    o.Config.Bind = "127.0.0.1";
    o.Config.Port = 0;
    o.RootDir = root;
    o.Users = *store;
    o.Log = fuzz::EventLogger();
    auto srv = ftpd::New(std::move(o));
    if (!srv.ok() || !(*srv)->Listen().ok()) std::abort();
    st->srv = std::move(*srv);
    const std::string addr = st->srv->Addr();
    st->port = std::stoi(addr.substr(addr.rfind(':') + 1));
    st->serve = std::thread([st] { (void)st->srv->Serve(); });
    st->serve.detach();

    st->active = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(st->active.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(st->active.get(), 16) != 0 ||
        ::getsockname(st->active.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::abort();
    }
    st->active_port = ntohs(sa.sin_port);
    return st;
  }();
  return *s;
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS || !WaitFor(fd.get(), POLLOUT, Clock::now() + kDataWait)) return UniqueFd();
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return UniqueFd();
  }
  return fd;
}

// The client's side of one data connection: a little data sent (an upload
// keeps it, a download drains it), then everything read to the end.
void DataExchange(UniqueFd fd) {
  if (!fd.valid()) return;
  const auto deadline = Clock::now() + kDataWait;
  static const std::string payload = [] {
    std::string p;
    for (int i = 0; i < 40; ++i) p += "line " + std::to_string(i) + " of the upload\r\n";
    return p;
  }();
  std::string_view out = payload;
  while (!out.empty() && WaitFor(fd.get(), POLLOUT, deadline)) {
    const ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char buf[16384];
  while (WaitFor(fd.get(), POLLIN, deadline)) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
  }
}

// The line as sent on the wire: PORT and EPRT that would be accepted point
// at our own listener, 0xFF is doubled (Telnet IAC), CRLF at the end.
std::string WireLine(const std::string& line, int active_port) {
  const size_t sp = line.find(' ');
  std::string verb = line.substr(0, sp);
  for (char& c : verb) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  std::string text = line;
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  // The server refuses every other address itself (no FTP bounce).
  const IPAddr loopback = IPAddr::V4(127, 0, 0, 1);
  auto port = verb == "PORT" ? ftpd::engine::ParsePort(arg) : std::nullopt;
  auto eprt = verb == "EPRT" ? ftpd::engine::ParseEprt(arg) : std::nullopt;
  if (port && port->ip == loopback) {
    text = line.substr(0, sp) + " 127,0,0,1," + std::to_string(active_port / 256) + "," +
           std::to_string(active_port % 256);
  } else if (eprt && eprt->ip == loopback) {
    text = line.substr(0, sp) + " |1|127.0.0.1|" + std::to_string(active_port) + "|";
  }
  std::string wire;
  for (char c : text) {
    wire.push_back(c);
    if (static_cast<unsigned char>(c) == 0xFF) wire.push_back(c);
  }
  return wire + "\r\n";
}

int PassivePort(std::string_view reply) {
  if (reply.starts_with("227 ")) {
    const size_t open = reply.find('('), close = reply.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos) return 0;
    auto hp = ftpd::engine::ParsePort(reply.substr(open + 1, close - open - 1));
    return hp ? hp->port : 0;
  }
  if (reply.starts_with("229 ")) {
    const size_t open = reply.find("(|||");
    if (open == std::string_view::npos) return 0;
    return std::atoi(std::string(reply.substr(open + 4)).c_str());
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  Setup& s = Get();
  // The previous session has ended on the server's side too.
  for (int i = 0; i < 2000 && s.srv->Sessions() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  FUZZ_CHECK(s.srv->Sessions() == 0, "the previous session ended");
  fuzz::ResetTree(s.home);
  // Connections the server made to our listener and nobody took.
  while (true) {
    int c = ::accept4(s.active.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    ::close(c);
  }

  std::string wire;
  ftpd::engine::LineReader reader(kMaxLine);
  reader.Feed(std::string_view(reinterpret_cast<const char*>(data), size));
  while (auto l = reader.Next()) {
    wire += l->too_long ? std::string(kMaxLine + 100, 'A') + "\r\n" : WireLine(l->text, s.active_port);
  }
  if (reader.HasPartial()) {
    // An unfinished last line: the engine must drop it at the end.
    reader.Feed("\n");
    if (auto l = reader.Next(); l && !l->too_long) {
      std::string w = WireLine(l->text, s.active_port);
      wire += w.substr(0, w.size() - 2);
    }
  }

  UniqueFd ctrl = Connect(s.port);
  FUZZ_CHECK(ctrl.valid(), "connect to the server");
  const auto deadline = Clock::now() + kSessionWait;
  std::string_view out = wire;
  while (!out.empty() && WaitFor(ctrl.get(), POLLOUT, deadline)) {
    const ssize_t n = ::send(ctrl.get(), out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(ctrl.get(), SHUT_WR);

  // Replies, in order, until the server closes.
  std::string pending;
  int pasv = 0;
  bool active = false;
  bool closed = false;
  char buf[16384];
  while (!closed) {
    if (!WaitFor(ctrl.get(), POLLIN, deadline)) break;
    const ssize_t n = ::recv(ctrl.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find("\r\n")) != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 2);
      // A CR inside a line goes out as CR NUL, and an LF never does.
      size_t cr = line.find('\r');
      while (cr != std::string::npos && cr + 1 < line.size() && line[cr + 1] == '\0') cr = line.find('\r', cr + 2);
      FUZZ_CHECK(line.find('\n') == std::string::npos && cr == std::string::npos,
                 ("replies are whole lines: " + line).c_str());
      if (int p = PassivePort(line); p > 0) {
        pasv = p;
        active = false;
      } else if (line.starts_with("200 PORT") || line.starts_with("200 EPRT")) {
        active = true;
        pasv = 0;
      } else if (line.starts_with("150 ")) {
        if (active) {
          if (WaitFor(s.active.get(), POLLIN, Clock::now() + kDataWait)) {
            DataExchange(UniqueFd(::accept4(s.active.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)));
          }
        } else if (pasv > 0) {
          DataExchange(Connect(pasv));
        }
        pasv = 0;
        active = false;
      }
    }
  }
  FUZZ_CHECK(closed, "the server ends the session once the client has sent everything");
  return 0;
}
