// The endpoints of the administration API: thin layers over the manager.
#include <charconv>
#include <map>

#include "admin/handler.h"
#include "admin/jsonio.h"
#include "config/pubkey.h"
#include "core/errors.h"
#include "keys/keys.h"

namespace tb::admin {

namespace {

// The most log entries one answer holds.
constexpr int kLogLimit = 1000;

// Adds "max" from kMaxTokens next to the list, so the page can show the limit.
std::string tokenListJson(const std::vector<core::TokenInfo>& tokens) {
  return "{\"tokens\":" + tokensJson(tokens) + ",\"max\":" + std::to_string(kMaxTokens) + "}";
}

std::string blockedJson(const std::vector<guard::Block>& blocks) { return "{\"blocked\":" + blocksJson(blocks) + "}"; }

// The configuration view as JSON, with the type and fingerprint of every
// account's public keys (one per key line, in order), computed here from
// the lines themselves.
std::string viewJson(config::Config v) {
  // v is a copy taken by value, so filling in fingerprints leaves the manager's own view
  // untouched.
  for (auto& u : v.Users) {
    u.KeyFingerprints.clear();
    for (const std::string& line : u.PublicKeys) {
      // A line that fails to parse still adds an empty entry, keeping KeyFingerprints aligned one
      // to one with PublicKeys; a parsed key whose description fails keeps its type and comment
      // with an empty fingerprint.
      config::KeyFingerprint f;
      if (auto k = config::ParseAuthorizedKey(line); k.ok()) {
        f.Type = k->type;
        f.Comment = k->comment;
        if (auto d = keys::DescribePublicKey(k->type, k->base64); d.ok()) f.Fingerprint = d->fingerprint;
      }
      u.KeyFingerprints.push_back(std::move(f));
    }
  }
  return config::Encode(v, /*view=*/true);
}

}  // namespace

void Handler::app(const call&, Answer* ans) { writeJSON(ans, 200, "{\"desktop\":false}"); }

void Handler::status(const call&, Answer* ans) { writeJSON(ans, 200, statusJson(mgr_->Status())); }

void Handler::start(const call&, Answer* ans) {
  // A failure shows in the status's error.
  (void)mgr_->Start();
  writeJSON(ans, 200, statusJson(mgr_->Status()));
}

void Handler::stop(const call&, Answer* ans) {
  (void)mgr_->Stop();
  writeJSON(ans, 200, statusJson(mgr_->Status()));
}

void Handler::getConfig(const call&, Answer* ans) { writeJSON(ans, 200, viewJson(mgr_->View())); }

void Handler::putConfig(const call& c, Answer* ans) {
  config::Config edited;
  if (!readJSON(ans, c.req, &edited)) return;
  // readJSON has already answered 400 on a bad body; here an invalid configuration gives 400 with
  // its complaint and any other failure 500.
  if (Error err = mgr_->Apply(edited); !err.ok()) {
    if (core::IsInvalidConfig(err)) {
      writeError(ans, 400, core::Complaint(err));
    } else {
      writeError(ans, 500, err.message());
    }
    return;
  }
  std::string view = viewJson(mgr_->View());
  while (!view.empty() && view.back() == '\n') view.pop_back();
  writeJSON(ans, 200, "{\"config\":" + view + ",\"status\":" + statusJson(mgr_->Status()) + "}");
}

void Handler::getBlocked(const call&, Answer* ans) { writeJSON(ans, 200, blockedJson(mgr_->Blocks())); }

void Handler::unblock(const call& c, Answer* ans) {
  std::string address;
  if (!readJSON(ans, c.req, {{"address", &address}})) return;
  // The answer is the list as it stands after the call, whether or not the address was blocked.
  mgr_->Unblock(address);
  writeJSON(ans, 200, blockedJson(mgr_->Blocks()));
}

void Handler::getLogs(const call& c, Answer* ans) {
  bool found = false;
  std::string after = QueryValue(c.req.Query(), "after", &found);
  uint64_t id = 0;
  // An absent or empty "after" leaves id at 0, so the entries from the start, up to kLogLimit, are
  // returned.
  if (!after.empty()) {
    // Only decimal digits pass; from_chars still fails on overflow, so "12a" and
    // "99999999999999999999" both get 400.
    bool digits = after.find_first_not_of("0123456789") == std::string::npos;
    auto [end, ec] = std::from_chars(after.data(), after.data() + after.size(), id);
    if (!digits || ec != std::errc() || end != after.data() + after.size()) {
      writeError(ans, 400, "after must be a record id");
      return;
    }
  }
  writeJSON(ans, 200, "{\"entries\":" + entriesJson(logs_->After(id, kLogLimit)) + "}");
}

void Handler::dashboard(const call&, Answer* ans) {
  std::vector<session::Info> sessions = mgr_->Sessions();
  // A std::map keeps the counts ordered by protocol name: sessions ftp, sftp, ftp give
  // {"ftp":2,"sftp":1}.
  std::map<std::string, int64_t> counts;
  for (const session::Info& s : sessions) ++counts[s.Protocol];
  std::string out = "{\"sessions\":" + sessionsJson(sessions) + ",\"counts\":{";
  bool first = true;
  for (const auto& [proto, n] : counts) {
    if (!first) out.push_back(',');
    first = false;
    appendString(&out, proto);
    out += ":" + std::to_string(n);
  }
  out += "},\"stats\":" + statsJson(mgr_->Stats());
  out += ",\"blocked\":" + blocksJson(mgr_->Blocks());
  out += ",\"files\":" + filesJson(mgr_->RecentFiles());
  out += ",\"webhooks\":" + hookResultsJson(mgr_->HookResults()) + "}";
  writeJSON(ans, 200, out);
}

void Handler::disconnect(const call& c, Answer* ans) {
  // A false result from Disconnect means no session had that id.
  if (!mgr_->Disconnect(c.id)) {
    writeError(ans, 404, "no such session; it may have ended already");
    return;
  }
  std::string out = "{\"disconnected\":";
  appendString(&out, c.id);
  writeJSON(ans, 200, out + "}");
}

void Handler::getTokens(const call&, Answer* ans) { writeJSON(ans, 200, tokenListJson(mgr_->ListTokens())); }

void Handler::postToken(const call& c, Answer* ans) {
  std::string label, scope;
  if (!readJSON(ans, c.req, {{"label", &label}, {"scope", &scope}})) return;
  auto made = mgr_->CreateToken(label, scope);
  if (!made.ok()) {
    const Error& err = made.error();
    if (core::IsInvalidConfig(err)) {
      writeError(ans, 400, core::Complaint(err));
    } else {
      writeError(ans, 500, err.message());
    }
    return;
  }
  // The new token's text (made->first) is sent with its info (made->second).
  std::string out = "{\"token\":";
  appendString(&out, made->first);
  writeJSON(ans, 200, out + ",\"info\":" + tokenJson(made->second) + "}");
}

void Handler::deleteToken(const call& c, Answer* ans) {
  // A failure gives 500, false (no such id) gives 404, and true answers with the remaining tokens.
  Result<bool> gone = mgr_->RevokeToken(c.id);
  if (!gone.ok()) {
    writeError(ans, 500, gone.error().message());
    return;
  }
  if (!*gone) {
    writeError(ans, 404, "no such token");
    return;
  }
  writeJSON(ans, 200, tokenListJson(mgr_->ListTokens()));
}

}  // namespace tb::admin
