// The init command: a starting configuration with fresh passwords, and the
// sharing of a passive port range among the FTP servers.
#include <iostream>

#include "base/flags.h"
#include "base/netaddr.h"
#include "cmd/commands.h"
#include "config/paths.h"
#include "config/pubkey.h"
#include "platform/file.h"
#include "platform/password.h"

namespace tb::cmd {

namespace {

constexpr int64_t kAdminPort = 8480;

std::string Scheme(const std::string& bind) {
  auto ip = IPAddr::Parse(bind, /*allow_zone=*/true);
  return ip && !ip->IsLoopback() ? "https" : "http";
}

// The key lines of an OpenSSH public key file (a .pub file or an
// authorized_keys file): every line but empty ones and "#" comments, each
// checked as the configuration checks it.
Result<std::vector<std::string>> readPublicKeys(const std::string& path) {
  auto text = platform::ReadFile(path, 1 << 20);
  if (!text.ok()) return text.error().Wrap("-public-key");
  std::vector<std::string> lines;
  size_t start = 0, n = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    start = end + 1;
    ++n;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    if (auto k = config::ParseAuthorizedKey(line); !k.ok()) {
      return k.error().Rewrite("-public-key " + path + ": line " + std::to_string(n) + ": " + k.error().message());
    }
    lines.push_back(line.substr(first));
  }
  if (lines.empty()) return Error::New(ErrorKind::kInvalidArgument, "-public-key " + path + ": no key in the file");
  return lines;
}

}  // namespace

Error sharePassivePorts(config::Config* cfg, const std::string& range) {
  if (range.empty()) return Error();
  config::ServerConfig probe;
  probe.PassivePorts = range;
  auto r = probe.PassiveRange();
  if (!r.ok()) return r.error().Wrap("-passive-ports");
  std::vector<config::ServerConfig*> ftp;
  for (auto& s : cfg->Servers) {
    if (s.Protocol == "ftp" || s.Protocol == "ftps") ftp.push_back(&s);
  }
  if (ftp.empty()) return Error();
  const int n = static_cast<int>(ftp.size());
  const int each = (r->last - r->first + 1) / n;
  if (each == 0) {
    return Error::New(ErrorKind::kInvalidArgument,
                      "-passive-ports: " + range + " is too small for " + std::to_string(n) + " servers");
  }
  for (int k = 0; k < n; ++k) {
    const int first = r->first + k * each;
    ftp[static_cast<size_t>(k)]->PassivePorts = std::to_string(first) + "-" + std::to_string(first + each - 1);
  }
  return Error();
}

Error initConfig(const Args& args) {
  FlagSet fs("init");
  const std::string* config_path = fs.String("config", "tarnbay.json", "configuration file to write");
  const std::string* root_flag = fs.String("root", "files", "folder to share");
  const std::string* admin_bind = fs.String(
      "admin-bind", "127.0.0.1",
      "IP address the administration page listens on; any other than this one is served over HTTPS");
  const bool* no_accounts =
      fs.Bool("no-accounts", false, "leave out the example accounts; add accounts on the administration page");
  const std::string* passive = fs.String("passive-ports", "",
                                         "port range for FTP data connections, such as 50000-50019, shared out "
                                         "between the FTP servers; needed behind a firewall or in a container");
  const std::string* data = fs.String(
      "data", "", "data folder for certificates, keys and saved logs; empty: tarnbay-data beside the configuration file");
  const std::string* public_key = fs.String(
      "public-key", "",
      "OpenSSH public key file (such as ~/.ssh/id_ed25519.pub) whose keys the account \"admin\" accepts for SFTP");
  fs.ParseOrExit(args);

  std::vector<std::string> keys;
  if (!public_key->empty()) {
    if (*no_accounts) {
      return Error::New(ErrorKind::kInvalidArgument, "-public-key needs the account \"admin\"; leave out -no-accounts");
    }
    auto k = readPublicKeys(*public_key);
    if (!k.ok()) return k.error();
    keys = std::move(k).value();
  }

  auto root = config::internal::AbsPath(*root_flag);
  if (!root.ok()) return root.error();
  if (Error e = platform::MakeDirs(*root, 0755); !e.ok()) return e;

  if (platform::StatPath(*config_path).ok()) {
    return Error::New(ErrorKind::kExists, *config_path + " already exists");
  }

  auto admin_password = randomPassword();
  if (!admin_password.ok()) return admin_password.error();
  auto admin_hash = platform::BcryptHash(*admin_password);
  if (!admin_hash.ok()) return admin_hash.error();
  std::string accounts_password, accounts_hash;
  if (!*no_accounts) {
    auto pw = randomPassword();
    if (!pw.ok()) return pw.error();
    auto h = platform::BcryptHash(*pw);
    if (!h.ok()) return h.error();
    accounts_password = *pw;
    accounts_hash = *h;
  }

  config::Config cfg = config::Example(*root, accounts_hash);
  cfg.Admin = config::AdminConfig{.Bind = *admin_bind, .Port = kAdminPort, .PasswordHash = *admin_hash};
  if (*no_accounts) cfg.Users = config::List<config::UserConfig>();
  if (!keys.empty()) cfg.Users[0].PublicKeys = config::List<std::string>(keys);
  if (!data->empty()) {
    auto data_abs = config::internal::AbsPath(*data);
    if (!data_abs.ok()) return data_abs.error();
    cfg.DataDir = *data_abs;
  }
  if (Error e = sharePassivePorts(&cfg, *passive); !e.ok()) return e;
  // The file's folder is known already; with it the default data folder
  // lies beside the file even where the user has no configuration folder.
  auto config_abs = config::internal::AbsPath(*config_path);
  if (!config_abs.ok()) return config_abs.error();
  cfg.Dir = config::internal::ParentDir(*config_abs);
  if (Error e = config::Validate(&cfg); !e.ok()) return e;
  if (Error e = config::Save(&cfg, *config_path); !e.ok()) return e;

  // Every sentence on a line of its own, so that no terminal width breaks one
  // in two; the commands name the program as it was started.
  const std::string program = invocationWord();
  std::string msg = "Wrote " + *config_path + " sharing " + *root + ".\n\n";
  msg += "Administration page: " + Scheme(*admin_bind) + "://" + cfg.Admin->Addr() + "/\n";
  msg += "Administrator password: " + *admin_password + "\n";
  msg += "The password is shown only this once.\n";
  msg += "Set another with: " + program + " passwd -config " + shellWord(*config_path) + "\n\n";
  if (*no_accounts) {
    msg += "There are no file accounts yet: add them on the Accounts page.\n";
  } else {
    msg += "The file accounts \"admin\" and \"guest\" have the password \"" + accounts_password + "\".\n";
    msg += "Change them on the Accounts page before letting anyone connect.\n";
    msg += "The administrator password above is not the password of the file account \"admin\".\n";
    if (!keys.empty()) {
      msg += "Over SFTP the account \"admin\" also logs in with the " +
             std::string(keys.size() == 1 ? "key" : std::to_string(keys.size()) + " keys") + " of " + *public_key + ".\n";
    }
  }
  msg += "Start with: " + program + " run -config " + shellWord(*config_path) + "\n";
  std::cout << msg << std::flush;
  return Error();
}

}  // namespace tb::cmd
