/*
 * Sends one HTTP request per Do call over a libcurl easy handle that lives as long as the Client,
 * so successive requests can reuse one connection. Each call resets the handle's options, sets up
 * the method, body and headers, then gathers the answer into a Reply through two callbacks, one
 * appending body bytes and one collecting headers. The status stays 0 and curl's reason is kept
 * when a transfer fails.
 */
#include "admin/client.h"

#include <curl/curl.h>

namespace tb::admin::testing {

namespace {

// Returning anything other than size * n makes libcurl abort the transfer, so every chunk is taken
// whole.
size_t onBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* out) {
  std::string line(p, size * n);
  auto* h = static_cast<std::multimap<std::string, std::string>*>(out);
  // Only the final answer's headers survive, because each status line empties the map again.
  if (line.starts_with("HTTP/")) h->clear();  // a new answer (after 100 Continue)
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Names are lower-cased so Reply::header lookups with lower-case names match whatever case the
    // server sent; lines without a colon, such as the status line and the blank end line, add
    // nothing.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    h->emplace(name, value);
  }
  return size * n;
}

}  // namespace

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Client::Client(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply Client::Do(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                 const std::string& body) {
  CURL* c = static_cast<CURL*>(curl_);
  // curl_easy_reset drops the previous request's options, such as CUSTOMREQUEST or NOBODY, but
  // keeps live connections, so reuse still works.
  curl_easy_reset(c);
  Reply r;
  std::string url = base_ + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A proxy set in the environment would otherwise carry requests meant for the local test server.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  // NOBODY makes curl send HEAD and not wait for a body.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // POST and PUT always get a body, even an empty one, so a Content-Length is sent; other
    // methods such as DELETE send none when the body is empty. libcurl does not copy POSTFIELDS,
    // and body outlives the perform call here.
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  bool typed = false;
  for (const std::string& h : headers) {
    list = curl_slist_append(list, h.c_str());
    if (h.starts_with("Content-Type")) typed = true;
  }
  // libcurl adds a form content type to bodies unless told otherwise.
  if (!typed) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  return r;
}

}  // namespace tb::admin::testing
