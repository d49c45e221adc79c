// The token command: makes, lists and revokes API tokens directly in the
// configuration file; no server needs to run.
#include <cstdio>
#include <iostream>

#include "base/flags.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "cmd/commands.h"
#include "core/errors.h"
#include "core/tokens.h"
#include "platform/time.h"

namespace tb::cmd {

namespace {

// "2026-03-02 13:05" in the local time zone.
std::string listTime(SysTime t) {
  // For "2026-03-02T13:05:09+07:00", characters 0 to 9 give "2026-03-02" and 11 to 15 give
  // "13:05". A text shorter than 16 characters comes back whole.
  const std::string rfc = platform::FormatLocal(t, Fraction::kNone);  // 2026-03-02T13:05:09+07:00
  if (rfc.size() < 16) return rfc;
  return rfc.substr(0, 10) + " " + rfc.substr(11, 5);
}

std::string listLine(const std::string& id, const std::string& scope, const std::string& created,
                     const std::string& used, const std::string& label) {
  // Padding never cuts: a value wider than its column pushes the later columns right.
  auto pad = [](const std::string& s, size_t width) { return s.size() >= width ? s : s + std::string(width - s.size(), ' '); };
  return pad(id, 10) + " " + pad(scope, 6) + " " + pad(created, 20) + " " + pad(used, 20) + " " + label + "\n";
}

void listTokens(const config::Config& cfg) {
  if (cfg.Tokens.empty()) {
    std::cout << "No API tokens.\n";
    return;
  }
  std::string out = listLine("ID", "SCOPE", "CREATED", "LAST USED", "LABEL");
  for (const auto& t : cfg.Tokens) {
    out += listLine(t.ID, t.Scope, listTime(t.Created.time), t.LastUsed ? listTime(t.LastUsed->time) : "never", t.Label);
  }
  std::cout << out;
}

Error createToken(config::Config* cfg, const std::string& path, const std::string& label, const std::string& scope) {
  auto made = core::NewToken(label, scope);
  if (!made.ok()) {
    // Invalid-configuration errors, such as a bad label or scope, are reduced to their complaint
    // text.
    if (core::IsInvalidConfig(made.error())) return made.error().Rewrite(core::Complaint(made.error()));
    return made.error();
  }
  cfg->Tokens.push_back(made->Record);
  // The whole record is checked before saving, so a failing check leaves the file unwritten.
  if (Error e = config::Validate(cfg); !e.ok()) return e;
  if (Error e = config::Save(cfg, path); !e.ok()) return e;
  const auto& r = made->Record;
  // Only the record with its hash is saved; Text exists only here and is printed once.
  std::cout << "Token " << r.ID << " (" << r.Label << ", " << r.Scope
            << ") created. Copy it now, it is not shown again:\n\n"
            << made->Text << "\n\n";
  return Error();
}

Error revokeToken(config::Config* cfg, const std::string& path, const std::vector<std::string>& rest) {
  if (rest.size() != 1) {
    return Error::New(ErrorKind::kInvalidArgument, "usage: tarnbayd token revoke [-config file] <id>");
  }
  const std::string& id = rest[0];
  const size_t before = cfg->Tokens.size();
  // Every token with this id is removed; when none matched, the size is unchanged and nothing is
  // saved.
  std::erase_if(cfg->Tokens, [&](const config::TokenConfig& t) { return t.ID == id; });
  if (cfg->Tokens.size() == before) {
    return Error::New(ErrorKind::kNotFound, "no token with id " + Quote(id) + "; see: tarnbayd token list");
  }
  if (Error e = config::Save(cfg, path); !e.ok()) return e;
  std::cout << "Revoked.\n";
  return Error();
}

}  // namespace

Error tokenCmd(const Args& args) {
  if (args.empty()) {
    return Error::New(ErrorKind::kInvalidArgument, "usage: tarnbayd token create|list|revoke [-config file] ...");
  }
  const std::string& sub = args[0];
  FlagSet fs("token " + sub);
  const std::string* path = fs.String("config", "tarnbay.json", "configuration file");
  // label and scope exist only for create and stay null otherwise; only createToken reads them.
  const std::string* label = nullptr;
  const std::string* scope = nullptr;
  if (sub == "create") {
    label = fs.String("label", "", "what the token is for (required)");
    scope = fs.String("scope", "read", "read (GET only) or full");
  }
  fs.ParseOrExit(Args(args.begin() + 1, args.end()));

  // The file is loaded and validated before the subcommand is checked, so an unknown subcommand
  // with a bad file reports the file's error.
  auto cfg = config::Load(*path);
  if (!cfg.ok()) return cfg.error();
  if (sub == "list") {
    listTokens(*cfg);
    return Error();
  }
  if (sub == "create") return createToken(&*cfg, *path, *label, *scope);
  // fs.Args() holds what follows the flags: exactly the id.
  if (sub == "revoke") return revokeToken(&*cfg, *path, fs.Args());
  return Error::New(ErrorKind::kInvalidArgument, "unknown token command " + Quote(sub) + ": use create, list or revoke");
}

}  // namespace tb::cmd
