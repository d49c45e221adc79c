/*
 * Sends one JSON POST per call through a single curl easy handle that a private multi handle
 * drives, so the connection cache survives between calls and Cancel can interrupt the wait from
 * another thread. Post checks the address, builds the header list, resets and configures the easy
 * handle, then loops over perform, info_read and poll until the transfer is done, the handle set
 * goes idle or cancelled_ is set. onHeader and onBody record into a Sink on Post's stack, and that
 * Sink later decides whether a transfer that was cut short still counts as answered.
 */
#include "hooks/poster.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

namespace tb::hooks {
namespace {

// Per-request tallies shared by both callbacks through CURLOPT_WRITEDATA and CURLOPT_HEADERDATA;
// it lives on Post's stack, and Post removes the handle before returning.
struct Sink {
  size_t body = 0;
  size_t headers = 0;
  int code = 0;           // status of the last status line seen
  bool answered = false;  // a final (non-1xx) answer's headers are complete
};

// Counts body bytes and discards them. Returning anything other than len makes curl stop with
// CURLE_WRITE_ERROR; with the 64 KiB cap, a 60 KiB body followed by an 8 KiB chunk stops at the
// second chunk.
size_t onBody(char*, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body + len > kMaxAnswerBody) return 0;  // ends the transfer; the status is already known
  s->body += len;
  return len;
}

// Runs once per header line, status lines included. It resets code at each status line, so an
// interim 1xx block is superseded by the final one, and it marks answered only at the blank line
// that ends a block whose status is 200 or more.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  s->headers += len;
  // Going over the header cap also ends the transfer with CURLE_WRITE_ERROR; Post tells this case
  // apart by the header tally being over the cap.
  if (s->headers > kMaxAnswerHeaders) return 0;
  const std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the three digits after the first blank.
    const size_t sp = line.find(' ');
    // Cleared first so a malformed status line leaves no stale code from an earlier block;
    // from_chars leaves it 0 when the digits do not parse.
    s->code = 0;
    // Needs three bytes after the blank: for "HTTP/1.1 200 OK\r\n" sp is 8 and the size is 17, so
    // 9 remain and the bytes at 9 to 11 are parsed.
    if (sp != std::string_view::npos && line.size() - sp > 3) {
      (void)std::from_chars(line.data() + sp + 1, line.data() + sp + 4, s->code);
    }
  } else if ((line == "\r\n" || line == "\n") && s->code >= 200) {
    s->answered = true;
  }
  return len;
}

// Deleter that lets unique_ptr free the header list on every return path of Post.
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// call_once runs curl_global_init exactly once, however many Posters are built and on whatever
// threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Either handle may be null if curl cannot make it; Post then answers "http client unavailable"
// and does not touch the handle.
Poster::Poster(std::chrono::milliseconds timeout) : timeout_(timeout) {
  globalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

Poster::~Poster() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

// Sets the flag before waking the poll so the woken loop in Post sees it on its next check; the
// flag is never cleared, so every later Post returns cancelled at once.
void Poster::Cancel() {
  cancelled_.store(true);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

PostAnswer Poster::Post(const PostRequest& req) {
  PostAnswer ans;
  if (cancelled_.load()) {
    ans.cancelled = true;
    ans.error = "cancelled";
    return ans;
  }
  if (multi_ == nullptr || easy_ == nullptr) {
    ans.error = "http client unavailable";
    return ans;
  }
  // The address is parsed on its own first so a malformed URL is reported as "invalid address"
  // before the easy handle is touched; an embedded NUL is rejected because c_str would end the
  // string there.
  CURLU* parsed = curl_url();
  const bool valid = parsed != nullptr && req.url.find('\0') == std::string::npos &&
                     curl_url_set(parsed, CURLUPART_URL, req.url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(parsed);
  if (!valid) {
    ans.error = "invalid address";
    return ans;
  }

  std::unique_ptr<curl_slist, SlistFree> headers;
  // release comes before reset because append returns the existing head once the list is
  // non-empty, and resetting to the pointer already owned would free the list still in use. A
  // failed append leaves the list as it was and drops that line.
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add("Content-Type: application/json");
  add("Expect:");  // no 100-continue round trip for larger bodies
  for (const std::string& h : req.headers) add(h);

  Sink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy_;
  curl_easy_reset(e);  // keeps the connection cache of the multi handle
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, since Post runs on a worker thread.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the data, so req.body must stay unchanged until the handle is
  // removed, which happens before Post returns.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_USERAGENT, req.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not the receiver's
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);  // no decompression bombs

  if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
    ans.error = "http client unavailable";
    return ans;
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  // Each pass runs curl, drains completion messages, then waits at most 1 s. The loop leaves on
  // cancelled_, on a multi error (mapped to CURLE_FAILED_INIT) or on completion.
  while (!finished) {
    if (cancelled_.load()) break;
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        finished = true;
      }
    }
    // running dropping to 0 without a DONE message for this handle also ends the loop, and code
    // stays CURLE_OK.
    if (finished || running == 0) {
      finished = true;
      break;
    }
    // Wakes early on socket activity or Cancel; curl's own time-outs are
    // checked by the next perform.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Removed on every path after a successful add, so the next Post can reset the handle and add it
  // again.
  curl_multi_remove_handle(multi_, e);
  if (cancelled_.load()) {
    ans.cancelled = true;
    ans.error = "cancelled";
    return ans;
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Once the status and headers are in, the status counts: a body cut off,
  // stalled past the time limit or beyond 64 KiB changes nothing.
  const bool answered = code == CURLE_OK || sink.answered;
  // A 200 whose body goes past 64 KiB ends with CURLE_WRITE_ERROR, but sink.answered is true, so
  // the answer is status 200 with no error.
  if (answered && status > 0) {
    ans.status = static_cast<int>(status);
    return ans;
  }
  // Both caps end in CURLE_WRITE_ERROR; the header tally picks out the header case, and curl's
  // error buffer is used before the generic text for the code.
  if (code == CURLE_WRITE_ERROR && sink.headers > kMaxAnswerHeaders) {
    ans.error = "answer headers larger than 64 KiB";
  } else if (errbuf[0] != '\0') {
    ans.error = errbuf;
  } else {
    ans.error = curl_easy_strerror(code);
  }
  return ans;
}

}  // namespace tb::hooks
