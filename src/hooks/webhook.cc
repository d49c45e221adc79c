/*
 * Helpers around webhook delivery. parseUrl splits an address with curl's URL parser, and safeURL
 * and hostOf rebuild reduced forms from its parts. AppendJson writes a delivery Result as JSON,
 * while Sign, cut and sameHook stand alone. Nothing here keeps state between calls.
 */
#include "hooks/webhook.h"

#include <curl/curl.h>

#include <memory>

#include "base/crypto.h"
#include "base/quote.h"
#include "log/encode.h"

namespace tb::hooks {
namespace {

// Parts as curl reports them; port stays empty when the address names none.
struct UrlParts {
  std::string scheme, host, port, path;
};

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Parses an absolute URL; false when it does not parse or has no host.
bool parseUrl(std::string_view address, UrlParts* out) {
  if (address.empty() || address.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (u == nullptr) return false;
  const std::string text(address);
  // CURLU_NON_SUPPORT_SCHEME lets an address with a scheme this curl cannot speak still parse, so
  // it still gets a display form.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  // Copies one part into dst and frees curl's copy through hold; when curl cannot give the part it
  // returns false and leaves dst unchanged.
  auto get = [&](CURLUPart part, std::string* dst) {
    char* raw = nullptr;
    if (curl_url_get(u.get(), part, &raw, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, CurlFree> hold(raw);
    *dst = raw;
    return true;
  };
  if (!get(CURLUPART_SCHEME, &out->scheme) || !get(CURLUPART_HOST, &out->host) || out->host.empty()) return false;
  get(CURLUPART_PORT, &out->port);  // only an explicit port
  if (!get(CURLUPART_PATH, &out->path)) out->path.clear();
  return true;
}

// Host "example.com" with port "8443" gives "example.com:8443"; with no port, just the host.
std::string hostPort(const UrlParts& p) { return p.port.empty() ? p.host : p.host + ":" + p.port; }

}  // namespace

// Event, host and error go through AppendJsonString for escaping; the time is written in RFC 3339
// form with the record's own offset.
void AppendJson(std::string* out, const Result& r) {
  out->append("{\"time\":");
  out->push_back('"');
  log::AppendRfc3339(out, r.Time.time, r.Time.offset, Fraction::kTrimmed);
  out->append("\",\"event\":");
  log::AppendJsonString(out, r.Event, false);
  out->append(",\"host\":");
  log::AppendJsonString(out, r.Host, false);
  out->append(r.OK ? ",\"ok\":true" : ",\"ok\":false");
  if (r.Status != 0) out->append(",\"status\":" + std::to_string(r.Status));
  if (!r.Error.empty()) {
    out->append(",\"error\":");
    log::AppendJsonString(out, r.Error, false);
  }
  out->append(",\"attempts\":" + std::to_string(r.Attempts) + "}");
}

std::string Sign(std::string_view secret, std::string_view body) { return "sha256=" + HmacSha256Hex(secret, body); }

std::string safeURL(std::string_view address) {
  UrlParts p;
  if (!parseUrl(address, &p)) return "";
  // curl always reports a path; a bare "http://host" shows as it was given.
  std::string path = p.path;
  if (path == "/") {
    const size_t authority = address.find("//");
    const size_t end = authority == std::string_view::npos ? authority : address.find_first_of("/?#", authority + 2);
    if (end == std::string_view::npos || address[end] != '/') path.clear();
  }
  return p.scheme + "://" + hostPort(p) + path;
}

std::string hostOf(std::string_view address) {
  UrlParts p;
  if (!parseUrl(address, &p)) return "";
  return hostPort(p);
}

// Walks code points with DecodeRune, keeping in at99 the byte offset where the 100th one starts; a
// 101st returns the bytes before that offset plus "…". For 101 ASCII bytes, at99 is 99, so 99
// bytes and the ellipsis come back.
std::string cut(std::string_view text) {
  constexpr size_t kMax = 100;
  size_t count = 0, i = 0, at99 = 0;
  while (i < text.size()) {
    if (count == kMax - 1) at99 = i;
    size_t len = 1;
    DecodeRune(text, i, &len);
    i += len;
    if (++count > kMax) return std::string(text.substr(0, at99)) + "\u2026";
  }
  return std::string(text);
}

// Events are compared as written, so a reordering or extra blanks count as a change even where the
// trimmed names would match.
bool sameHook(const config::HookConfig& a, const config::HookConfig& b) {
  if (a.URL != b.URL || a.Secret != b.Secret || a.Disabled != b.Disabled) return false;
  const std::vector<std::string>& x = a.Events;
  const std::vector<std::string>& y = b.Events;
  return x == y;
}

}  // namespace tb::hooks
