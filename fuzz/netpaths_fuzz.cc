// Fuzz target: the small readers of administrator- and client-given text
// that guard access: networks of the allow and deny lists, the passive port
// range, an account's home folder and a client's path made local to it.
// Besides surviving any input, each must give a result that reads back as
// itself and never names a place above the folder it is confined to.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "check.h"
#include "config/config.h"
#include "config/validate.h"
#include "vfs/local.h"

namespace {

using namespace tb;

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

void Network(std::string_view text) {
  auto n = config::ParseNetwork(text);
  // An IPv4 network written in IPv6 form with a prefix of 33 to 95 is
  // accepted but matches nothing; it has no text of its own.
  if (!n.ok() || !n->usable) return;
  FUZZ_CHECK(n->prefix >= 0 && n->prefix <= n->addr.BitLen(), "prefix within the address length");
  const std::string s = n->String();
  auto again = config::ParseNetwork(s);
  FUZZ_CHECK(again.ok(), s.c_str());
  FUZZ_CHECK(again->String() == s, "a network's text reads back as itself");
  FUZZ_CHECK(n->Contains(n->addr), "a network contains its own address");
}

void Passive(std::string_view text) {
  config::ServerConfig sc;
  sc.PassivePorts = std::string(text);
  auto r = sc.PassiveRange();
  if (!r.ok() || !r->set) return;
  FUZZ_CHECK(r->first >= 1 && r->first <= r->last && r->last <= 65535, "passive range ordered within 1-65535");
}

void Home(std::string_view text) {
  config::UserConfig u;
  u.Username = "user";
  u.Home = std::string(text);
  const std::string h = u.HomeDir();
  FUZZ_CHECK(!h.empty(), "a home folder is never empty");
  FUZZ_CHECK(h.find('\\') == std::string::npos, "home folders use forward slashes");
  if (h != "." && h != "/") {
    for (auto e : Elements(h[0] == '/' ? std::string_view(h).substr(1) : std::string_view(h))) {
      FUZZ_CHECK(!e.empty() && e != ".", "home folders are clean");
    }
  }
  config::UserConfig again = u;
  again.Home = h;
  FUZZ_CHECK(again.HomeDir() == h, "cleaning a clean home changes nothing");
  if (config::internal::IsLocalHome(h)) {
    // Accepted by checking: it must stay below the root when the file
    // system opens it.
    FUZZ_CHECK(h[0] != '/', "an accepted home is relative");
    for (auto e : Elements(h)) FUZZ_CHECK(e != "..", "an accepted home never climbs");
  }
}

void Local(std::string_view text) {
  auto l = vfs::local(text);
  if (!l) return;
  const std::string& p = *l;
  FUZZ_CHECK(!p.empty(), "a local path is never empty");
  FUZZ_CHECK(p.find('\0') == std::string::npos && p.find(':') == std::string::npos && p.find('\\') == std::string::npos,
             "no NUL, colon or backslash in a local path");
  if (p != ".") {
    for (auto e : Elements(p)) {
      FUZZ_CHECK(!e.empty() && e != "." && e != "..", "a local path is clean and never climbs");
      FUZZ_CHECK(!IsReservedDeviceName(e), "no device names in a local path");
    }
  }
  auto again = vfs::local(p);
  FUZZ_CHECK(again && *again == p, "a local path is its own local form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Network(text);
  Passive(text);
  Home(text);
  Local(text);
  return 0;
}
