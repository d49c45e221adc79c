// Receiver: a small HTTP/1.1 server on a free loopback port for the webhook
// tests. It records every request and answers each one as its plan says:
// a status, a long body, endless headers, bytes that are not HTTP, or no
// answer until Release.
#ifndef TB_TESTS_HOOKS_RECEIVER_H_
#define TB_TESTS_HOOKS_RECEIVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace tb::hooks::testing {

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  bool Has(const std::string& name) const { return headers.contains(name); }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string location;        // Location header when set
  uint64_t body_bytes = 2;     // "ok" or that many 'x'
  bool hang = false;           // no answer until Release (then the status)
  bool endless_headers = false;
  bool garbage = false;
  // The status and headers go out whole, then only part of the body: the
  // connection is closed (short_body) or left silent until Release
  // (stall_body).
  bool short_body = false;
  bool stall_body = false;
};

class Receiver {
 public:
  // plan(i, request) decides the answer to the i-th request (from 0).
  explicit Receiver(std::function<Reply(size_t, const Request&)> plan = {});
  ~Receiver();

  std::string URL(const std::string& path = "/hook") const;
  int port() const { return port_; }
  std::vector<Request> Requests() const;
  size_t Count() const;
  // Connections accepted so far.
  size_t Connections() const;
  // Waits until at least n requests arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lets every hanging and future hanging answer go.
  void Release();

 private:
  void acceptLoop();
  void serve(platform::Socket& conn);
  bool answer(platform::Socket& conn, const Reply& r);

  std::function<Reply(size_t, const Request&)> plan_;
  platform::Socket listen_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  bool released_ = false;
  bool stop_ = false;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

}  // namespace tb::hooks::testing

#endif  // TB_TESTS_HOOKS_RECEIVER_H_
