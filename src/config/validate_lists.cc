// Checks of the list sections: webhooks, event commands and API tokens, and
// the URL and command-path readers they use.
#include <set>

#include "base/netaddr.h"
#include "base/quote.h"
#include "config/text.h"
#include "config/validate.h"

namespace tb::config::internal {

namespace {

// Upper bounds on the list sections: hooks, commands, arguments per command, command timeout in
// seconds, and tokens.
constexpr size_t kMaxHooks = 20;
constexpr size_t kMaxCommands = 20;
constexpr size_t kMaxArgs = 32;
constexpr int64_t kMaxTimeoutSeconds = 300;
constexpr size_t kMaxTokens = 20;

std::string At(const char* list, size_t i) { return std::string(list) + "[" + std::to_string(i) + "]"; }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Every '%' must be followed by two hex digits. "%41" passes with i skipping past both digits,
// while "%4" or a final "%" fails because i + 2 reaches the size.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes at or above 0x80 pass, so UTF-8 names are not refused here. ASCII is limited to letters,
// digits and the RFC 3986 unreserved and sub-delimiter marks plus '%', and escapes are then
// checked.
bool ValidHostChars(std::string_view h) {
  for (char c : h) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || IsAlpha(c) || IsDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=%").find(c) == std::string_view::npos) return false;
  }
  return ValidEscapes(h);
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Reads "host", "host:port", "[v6]" or "[v6]:port" (the port may be empty).
bool ParseHostPort(std::string_view text, std::string* hostname) {
  const auto hp = SplitHostPort(text, /*port_optional=*/true);
  // The port may be missing or empty, since AllDigits("") is true; any non-digit fails the whole
  // URL.
  if (!hp || !AllDigits(hp->port)) return false;
  if (hp->bracketed) {
    std::string inside(hp->host);
    // A zone is written with an escaped percent sign: [fe80::1%25eth0].
    if (auto z = inside.find("%25"); z != std::string::npos) inside = inside.substr(0, z) + "%" + inside.substr(z + 3);
    // Brackets are for IPv6 only; an IPv4 address written inside them is refused.
    if (!IPAddr::Parse(inside, /*allow_zone=*/true) || IPAddr::Parse(inside, true)->is4) return false;
    *hostname = inside;
    return true;
  }
  if (!ValidHostChars(hp->host)) return false;
  *hostname = std::string(hp->host);
  return true;
}

}  // namespace

// The scheme is split off first, then the fragment and query are dropped. The authority is read
// only after "//", with any userinfo up to the last '@' checked for escapes and discarded.
// Whatever path is left must have valid escapes.
bool ParseUrl(std::string_view text, UrlParts* out) {
  *out = UrlParts{};
  for (char c : text) {
    // Any C0 control character or DEL fails the whole text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  std::string_view rest = text;
  // A scheme is letters, digits, "+", "-" and "." up to the first colon,
  // starting with a letter; anything else before a colon means no scheme,
  // and a colon first is a missing scheme.
  if (!rest.empty() && rest[0] == ':') return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == ':') {
      out->scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!(IsAlpha(c) || (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')))) break;
  }
  // The fragment is cut before the query, so a '?' that appears only inside the fragment cannot
  // shorten the text further.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidEscapes(authority.substr(0, at))) return false;
      authority.remove_prefix(at + 1);
    }
    if (!ParseHostPort(authority, &out->hostname)) return false;
  }
  return ValidEscapes(rest);
}

// "/bin/x", "\\srv\x" and "C:\x" count as absolute. "C:x" and a lone leading backslash do not.
bool IsAbsoluteCommandPath(std::string_view path) {
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (!path.empty() && path[0] == '/') return true;
  if (path.size() >= 2 && sep(path[0]) && sep(path[1])) return true;
  return path.size() >= 3 && IsAlpha(path[0]) && path[1] == ':' && sep(path[2]);
}

// The count limit is reported once, and every hook is still checked.
void CheckHooks(const Config& cfg, Problems* p) {
  if (cfg.Hooks.size() > kMaxHooks) p->Add("hooks: at most " + std::to_string(kMaxHooks) + " are allowed");
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Hooks.size(); ++i) {
    const HookConfig& h = cfg.Hooks[i];
    const std::string at = At("hooks", i);
    UrlParts u;
    if (!ParseUrl(h.URL, &u)) {
      p->Add(at + ".url: " + Quote(h.URL) + " is not a valid address");
    } else if (const std::string scheme = Lower(u.scheme); scheme != "http" && scheme != "https") {
      p->Add(at + ".url: " + Quote(h.URL) + " must start with http:// or https://");
    } else if (u.hostname.empty()) {
      p->Add(at + ".url: " + Quote(h.URL) + " has no host");
    } else if (seen.count(h.URL) != 0) {
      p->Add(at + ".url: " + Quote(h.URL) + " is used by another webhook");
    }
    // Invalid URLs are recorded too, so a repeated bad URL gets the "not valid" message twice
    // rather than a duplicate message.
    seen.insert(h.URL);
    for (size_t k = 0; k < h.Events.size(); ++k) {
      if (Blank(h.Events[k])) p->Add(at + ".events[" + std::to_string(k) + "]: must not be empty");
    }
  }
}

void CheckCommands(const Config& cfg, Problems* p) {
  if (cfg.Commands.size() > kMaxCommands) {
    p->Add("commands: at most " + std::to_string(kMaxCommands) + " are allowed");
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Commands.size(); ++i) {
    const CommandConfig& c = cfg.Commands[i];
    const std::string at = At("commands", i);
    // Blank means empty or white space only, so a name of spaces is refused. Duplicates compare
    // the exact text.
    if (Blank(c.Name)) {
      p->Add(at + ".name: must not be empty");
    } else if (seen.count(c.Name) != 0) {
      p->Add(at + ".name: " + Quote(c.Name) + " is used by another command");
    }
    seen.insert(c.Name);
    if (c.Path.empty()) {
      p->Add(at + ".path: must not be empty");
    } else if (HasNul(c.Path)) {
      p->Add(at + ".path: must not contain a NUL character");
    } else if (!IsAbsoluteCommandPath(c.Path)) {
      p->Add(at + ".path: " + Quote(c.Path) + " must be an absolute path");
    }
    // Unlike hooks, a command needs at least one event; blank entries are refused for both.
    if (c.Events.empty()) p->Add(at + ".events: at least one event is needed");
    for (size_t k = 0; k < c.Events.size(); ++k) {
      if (Blank(c.Events[k])) p->Add(at + ".events[" + std::to_string(k) + "]: must not be empty");
    }
    if (c.Args.size() > kMaxArgs) p->Add(at + ".args: at most " + std::to_string(kMaxArgs) + " are allowed");
    for (size_t k = 0; k < c.Args.size(); ++k) {
      if (HasNul(c.Args[k])) p->Add(at + ".args[" + std::to_string(k) + "]: must not contain a NUL character");
    }
    // The timeout must lie within 0 to 300 seconds, both ends included.
    if (c.TimeoutSeconds < 0 || c.TimeoutSeconds > kMaxTimeoutSeconds) {
      p->Add(at + ".timeout_seconds: must be between 0 and " + std::to_string(kMaxTimeoutSeconds));
    }
  }
}

void CheckTokens(const Config& cfg, Problems* p) {
  if (cfg.Tokens.size() > kMaxTokens) p->Add("api_tokens: at most " + std::to_string(kMaxTokens) + " are allowed");
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Tokens.size(); ++i) {
    const TokenConfig& t = cfg.Tokens[i];
    const std::string at = At("api_tokens", i);
    if (t.ID.empty()) {
      p->Add(at + ".id: required");
    } else if (seen.count(t.ID) != 0) {
      p->Add(at + ".id: " + Quote(t.ID) + " is used by another token");
    }
    seen.insert(t.ID);
    if (t.Hash.empty()) p->Add(at + ".hash: required");
    // An empty string from ValidTokenLabel means the label is fine; any other text is the problem,
    // reported after ".label: ".
    if (const std::string problem = ValidTokenLabel(t.Label); !problem.empty()) p->Add(at + ".label: " + problem);
    // The scope comparison is case-sensitive, so "Read" is refused.
    if (t.Scope != "read" && t.Scope != "full") {
      p->Add(at + ".scope: " + Quote(t.Scope) + " is not \"read\" or \"full\"");
    }
  }
}

}  // namespace tb::config::internal
