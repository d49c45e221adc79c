/*
 * Implements the test Receiver. The constructor listens on a free loopback port and starts an
 * accept thread, which starts one thread per connection running serve. serve parses each request
 * on a kept-alive connection, appends it to requests_ under mu_, asks plan_ for a Reply and passes
 * it to answer. mu_ guards requests_, released_, stop_ and conns_, and the one cv_ wakes WaitFor
 * callers, hanging answers and shutdown alike. Accepts and reads wait at most 20 ms at a time so
 * the threads notice stop_; the destructor sets it and joins every thread.
 */
#include "hooks/receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tb::hooks::testing {
namespace {

// Upper bound for one accept or read wait before stop_ is checked again.
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

platform::SocketDeadline soon() { return platform::SocketClock::now() + kPoll; }

// Long enough for any client that reads; a client that stopped reading has
// its connection closed by then.
bool sendAll(platform::Socket& conn, std::string_view data) {
  // Any write failure or missed deadline becomes false, which callers treat as the end of the
  // connection.
  return conn.WriteAll(data, platform::SocketClock::now() + std::chrono::seconds(30)).ok();
}

}  // namespace

Receiver::Receiver(std::function<Reply(size_t, const Request&)> plan) : plan_(std::move(plan)) {
  // Port 0 lets the system choose a free port, with a backlog of 64. A test cannot run without
  // this server, so a setup failure aborts.
  auto ln = platform::Socket::Listen("127.0.0.1", 0, 64);
  if (!ln.ok()) std::abort();
  listen_ = std::move(*ln);
  auto at = listen_.LocalAddress();
  if (!at) std::abort();
  port_ = at->port;
  // The thread starts last, after listen_ and port_ are set, because acceptLoop uses listen_.
  accept_ = std::thread([this] { acceptLoop(); });
}

Receiver::~Receiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set and notified under the lock, so serve threads blocked in a hang or stall wake up and
    // return.
    stop_ = true;
    cv_.notify_all();
  }
  // The accept thread is joined first so no thread is added to conns_ while the loop walks it.
  accept_.join();
  for (std::thread& t : conns_) t.join();
}

std::string Receiver::URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<Request> Receiver::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t Receiver::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

size_t Receiver::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

bool Receiver::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false when the limit passes with fewer than n requests.
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void Receiver::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

void Receiver::acceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
    }
    // A timeout just loops back to check stop_ again.
    if (listen_.Wait(platform::SocketEvent::kReadable, soon()) != platform::WaitResult::kReady) continue;
    auto conn = listen_.Accept();
    // Non-blocking mode makes Read and WriteAll keep to their deadlines.
    if (!conn.ok() || !conn->SetNonBlocking(true).ok()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The socket moves into the mutable lambda and serve works on that copy. conns_ gains one
    // thread per accepted connection, which is what Connections counts.
    conns_.emplace_back([this, c = std::move(*conn)]() mutable { serve(c); });
  }
}

void Receiver::serve(platform::Socket& conn) {
  std::string in;
  char buf[8192];
  // Returns false on stop_, a read error or the peer closing. It also returns false once buffered
  // input reaches 8u << 20 = 8,388,608 bytes, which ends the connection.
  auto readMore = [&]() -> bool {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return false;
      }
      const platform::IoResult r = conn.Read(buf, soon());
      if (r.state == platform::IoState::kTimeout) continue;
      if (r.state != platform::IoState::kDone || r.n == 0) return false;
      in.append(buf, r.n);
      return in.size() < (8u << 20);
    }
  };
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return;
    }
    Request req;
    const std::string head = in.substr(0, end);
    // Removes the head and its 4-byte blank line. Any body bytes or pipelined data stay in `in`.
    in.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    const std::string line = head.substr(0, pos);
    req.method = line.substr(0, line.find(' '));
    // The target lies between the first and last space: "POST /in?k=v HTTP/1.1" gives "/in?k=v".
    req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    // pos sits on the CRLF before each header line; the last line has no CRLF after it and runs to
    // the end of head.
    while (pos != std::string::npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      const size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string v = h.substr(colon + 1);
        v.erase(0, v.find_first_not_of(' '));
        // Leading spaces of the value are dropped. Names are lower-cased, so
        // Header("content-type") matches any case sent.
        req.headers[lower(h.substr(0, colon))] = v;
      }
      pos = next;
    }
    const size_t length = req.Has("content-length") ? std::stoul(req.Header("content-length")) : 0;
    while (in.size() < length) {
      if (!readMore()) return;
    }
    req.body = in.substr(0, length);
    // Bytes past this body stay for the next request on the same connection.
    in.erase(0, length);

    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The index counts requests across all connections, so plan sees 0 only for the very first
      // request this Receiver gets.
      index = requests_.size();
      requests_.push_back(req);
      cv_.notify_all();
    }
    // plan_ runs outside the lock. An empty plan gives the default Reply: 200 with body "ok".
    const Reply r = plan_ ? plan_(index, req) : Reply{};
    if (r.hang) {
      std::unique_lock<std::mutex> lock(mu_);
      // released_ never goes back to false, so a hang planned after Release answers at once.
      cv_.wait(lock, [&] { return released_ || stop_; });
      if (stop_) return;
    }
    // A false answer ends the loop, and with it the serving of this connection.
    if (!answer(conn, r)) return;
  }
}

bool Receiver::answer(platform::Socket& conn, const Reply& r) {
  if (r.garbage) {
    static constexpr char kJunk[] = "\x01\x02 this is not http \xff\xfe\r\n\r\n";
    sendAll(conn, std::string_view(kJunk, sizeof kJunk - 1));
    // After the junk the connection is given up.
    return false;
  }
  // The reason phrase is arbitrary; only the status code is meant to be read.
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Whatever\r\n";
  if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
  if (r.endless_headers) {
    if (!sendAll(conn, head)) return false;
    const std::string h = "X-Filler: " + std::string(1000, 'h') + "\r\n";
    // 100,000 lines of about 1 KB each, stopping at the first failed write.
    for (int i = 0; i < 100'000; ++i) {
      if (!sendAll(conn, h)) return false;
    }
    return false;
  }
  if (r.short_body || r.stall_body) {
    // Content-Length promises 1000 bytes but only 2 follow.
    if (!sendAll(conn, head + "Content-Length: 1000\r\n\r\nok")) return false;
    // stall_body keeps the connection open and silent until Release or stop; returning false then
    // ends it.
    if (r.stall_body) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_ || stop_; });
    }
    return false;
  }
  head += "Content-Length: " + std::to_string(r.body_bytes) + "\r\n\r\n";
  // One write for a small answer: a second small write would wait for the
  // client's delayed acknowledgement.
  if (r.body_bytes == 2) return sendAll(conn, head + "ok");
  // Large bodies go out after the head in 64 KiB chunks.
  if (!sendAll(conn, head)) return false;
  const std::string chunk(64 * 1024, 'x');
  // A body of 1 << 40 bytes would take 16,777,216 chunks. stop_ is checked after each one so the
  // destructor is never stuck behind it.
  for (uint64_t left = r.body_bytes; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    if (!sendAll(conn, std::string_view(chunk).substr(0, n))) return false;
    left -= n;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
  }
  return true;
}

}  // namespace tb::hooks::testing
