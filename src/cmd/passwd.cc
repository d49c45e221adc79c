// The password commands: passwd and hash, and the readers and generator of
// passwords they share with init.
#include <iostream>

#include "base/flags.h"
#include "cmd/commands.h"
#include "platform/console.h"
#include "platform/password.h"
#include "platform/random.h"

namespace tb::cmd {

namespace {

constexpr size_t kMinAdminPassword = 8;
constexpr size_t kMaxPasswordLine = 4096;
constexpr int64_t kAdminPort = 8480;

}  // namespace

Result<std::string> randomPassword() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  unsigned char raw[20];
  if (Error e = platform::RandomBytes(raw, sizeof raw); !e.ok()) return e;
  std::string out;
  for (unsigned char b : raw) out.push_back(kAlphabet[b & 31]);
  return out;
}

Result<std::string> readPassword(int fd) {
  // One byte at a time, so nothing after the line is taken from the input.
  std::string line;
  bool failed = false;
  while (line.size() < kMaxPasswordLine) {
    char c;
    auto n = platform::ReadStream(fd, &c, 1);
    if (!n.ok() || *n == 0) {
      failed = true;
      break;
    }
    line.push_back(c);
    if (c == '\n') break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) return line;
  return Error::New(ErrorKind::kInvalidArgument, failed ? "no password on standard input" : "empty password");
}

Error passwd(const Args& args) {
  FlagSet fs("passwd");
  const std::string* path = fs.String("config", "tarnbay.json", "configuration file to change");
  fs.ParseOrExit(args);

  auto cfg = config::Load(*path);
  if (!cfg.ok()) return cfg.error();
  auto pw = readPassword();
  if (!pw.ok()) return pw.error();
  if (pw->size() < kMinAdminPassword) {
    return Error::New(ErrorKind::kInvalidArgument, "the administrator password needs at least 8 characters");
  }
  auto h = platform::BcryptHash(*pw);
  if (!h.ok()) return h.error();
  if (!cfg->Admin) cfg->Admin = config::AdminConfig{.Bind = "127.0.0.1", .Port = kAdminPort};
  cfg->Admin->PasswordHash = *h;
  if (Error e = config::Save(&*cfg, *path); !e.ok()) return e;
  std::cout << "Administrator password set. It takes effect the next time tarnbayd starts; the page is at "
            << cfg->Admin->Addr() << ".\n";
  return Error();
}

Error hash() {
  auto pw = readPassword();
  if (!pw.ok()) return pw.error();
  auto h = platform::BcryptHash(*pw);
  if (!h.ok()) return h.error();
  std::cout << *h << "\n";
  return Error();
}

}  // namespace tb::cmd
