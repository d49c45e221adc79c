/*
 * Helpers for reading a Request and building an Answer: header lookups, splitting the target into
 * path and query, percent-decoding, and pulling single values out of a query string or the Cookie
 * fields. Request lookups compare names exactly, because its headers are stored lower-cased, while
 * Answer lookups ignore letter case. QueryValue and CookieValue each walk a delimited list, stop
 * at the first match and report presence through found, so an empty value can be told apart from
 * an absent one.
 */
#include "admin/message.h"

#include <strings.h>

#include <algorithm>

namespace tb::admin {

namespace {

// The size check comes first, so strncasecmp compares exactly a.size() bytes of two views of equal
// length.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Gives -1 for anything that is not a hex digit, so the caller can reject a bad escape.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strips only spaces and tabs; it is used around cookie names and values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Exact comparison, so the caller must pass a lower-case name.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

size_t Request::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; }));
}

// With no '?', find gives npos and substr keeps the whole target: "/api/logs?after=3" gives
// "/api/logs", "/api/logs" stays as it is.
std::string_view Request::Path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::Query() const {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

// Fields are erased ignoring case before the append, so setting "content-type" after
// "Content-Type" leaves one field, now at the end.
void Answer::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void Answer::Add(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

std::string_view Answer::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool PercentDecode(std::string_view s, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // An escape needs two characters after the '%': for "%4", i + 2 equals the size and decoding
    // fails.
    if (i + 2 >= s.size()) return false;
    int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%41": 4 * 16 + 1 = 65.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string QueryValue(std::string_view query, std::string_view key, bool* found) {
  *found = false;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k, v;
    std::string rawk(pair.substr(0, eq));
    std::string rawv(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // '+' becomes a blank before percent-decoding, so "%2B" still decodes to a literal '+'.
    for (char& c : rawk) c = c == '+' ? ' ' : c;
    for (char& c : rawv) c = c == '+' ? ' ' : c;
    // A malformed pair is skipped, not fatal: a later well-formed pair with the key is still
    // found.
    if (!PercentDecode(rawk, &k) || !PercentDecode(rawv, &v)) continue;
    if (k == key) {
      *found = true;
      return v;
    }
  }
  return {};
}

std::string CookieValue(const Request& req, std::string_view name, bool* found) {
  *found = false;
  for (const auto& [k, v] : req.headers) {
    if (k != "cookie") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view val = Trim(part.substr(eq + 1));
      // One pair of surrounding double quotes is removed; a lone '"' is kept as the value.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      *found = true;
      return std::string(val);
    }
  }
  return {};
}

}  // namespace tb::admin
