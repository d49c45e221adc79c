// Poster: the HTTP client of one webhook worker (libcurl).
//
// One Poster owns one curl easy handle driven through its own multi handle,
// so an idle connection to the receiver is kept for the next request and a
// request in flight can be aborted at once from another thread (Cancel wakes
// the multi handle's wait). Each request has a total time limit (connecting,
// sending and reading the answer), follows no redirect, speaks only http and
// https, verifies TLS against the system's roots and takes proxies from the
// usual environment variables. The answer body is read to at most 64 KiB and
// discarded; answer headers beyond 64 KiB end the request. Once an answer's
// status and headers are complete, its status is the outcome, whatever
// becomes of the body (cut off, stalled past the time limit, too long).
//
// Thread-safety: Post runs on the owner's thread only; Cancel may be called
// from any thread at any time while the Poster lives.
#ifndef TB_HOOKS_POSTER_H_
#define TB_HOOKS_POSTER_H_

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

typedef void CURL;
typedef void CURLM;

namespace tb::hooks {

// The most answer body bytes read; the rest is not read.
constexpr size_t kMaxAnswerBody = 64 * 1024;
// The most answer header bytes accepted.
constexpr size_t kMaxAnswerHeaders = 64 * 1024;

struct PostRequest {
  std::string url;
  std::string body;
  std::string user_agent;
  // Extra "Name: value" header lines; REQUIRES: no CR, LF or NUL.
  std::vector<std::string> headers;
};

struct PostAnswer {
  int status = 0;     // HTTP status; 0 when no answer was obtained
  std::string error;  // the cause when status is 0
  bool cancelled = false;
};

class Poster {
 public:
  explicit Poster(std::chrono::milliseconds timeout);
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Sends one POST and waits for its answer, the time limit or Cancel.
  PostAnswer Post(const PostRequest& req);
  // Aborts a request in flight and every later one. Thread-safe.
  void Cancel();

 private:
  std::chrono::milliseconds timeout_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

}  // namespace tb::hooks

#endif  // TB_HOOKS_POSTER_H_
