// The HTTP layer of the administration page, on Boost.Beast: listener,
// one coroutine per connection on its own strand, the limits, and the
// hand-over of each request to the handler on the worker pool.
#include "admin/server.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "admin/beast_request.h"
#include "base/netaddr.h"
#include "platform/socket.h"

namespace tb::admin {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// The largest request header accepted.
constexpr uint32_t kHeaderLimit = 64 << 10;
// Threads answering requests; operations may block for a while.
constexpr int kWorkers = 4;
// How long, and how much, a closing connection still reads from the client.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kLingerBytes = 8 << 20;

using plainStream = beast::tcp_stream;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;

// What Stop needs of a connection.
class connBase {
 public:
  virtual ~connBase() = default;
  // Closes the socket on the connection's strand; pending reads and writes
  // end with an error.
  virtual void close() = 0;
  bool busy = false;  // guarded by the server's mu
};

template <typename Stream>
class conn final : public connBase, public std::enable_shared_from_this<conn<Stream>> {
 public:
  template <typename... Args>
  explicit conn(Args&&... args) : stream(std::forward<Args>(args)...) {}
  void close() override {
    net::post(stream.get_executor(), [self = this->shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->stream).socket().close(ec);
    });
  }
  Stream stream;
};

std::string hostOf(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    net::ip::address_v6 v6 = a.to_v6();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

// The handler's work, as coroutines run on the worker pool. Plain
// functions, not lambdas: a coroutine's parameters live in its frame, a
// lambda's captures would not.
net::awaitable<Answer> handleOn(std::shared_ptr<Handler> h, const Request* req) {
  Answer a;
  h->Handle(*req, &a);
  co_return a;
}

net::awaitable<void> produceOn(std::function<void(const BodyWriter&)> produce, BodyWriter write) {
  produce(write);
  co_return;
}

Error netError(const beast::error_code& ec, const std::string& context) {
  ErrorKind kind = ec.category() == boost::system::system_category() ? Error::KindOfErrno(ec.value()) : ErrorKind::kOther;
  return Error::New(kind, context + ": " + ec.message());
}

}  // namespace

struct Server::impl {
  explicit impl(Options o, std::shared_ptr<Handler> h) : opts(std::move(o)), handler(std::move(h)) {}

  template <typename Stream>
  net::awaitable<void> serveConn(std::shared_ptr<conn<Stream>> c, uint64_t id, std::string remote);
  template <typename Stream>
  net::awaitable<bool> writeAnswer(conn<Stream>& c, Answer& ans, unsigned version, bool keep, bool head);
  net::awaitable<void> acceptLoop();
  // Marks the connection idle or busy; false when the server stops.
  bool setBusy(uint64_t id, bool busy);
  void forget(uint64_t id);

  const Options opts;
  const std::shared_ptr<Handler> handler;
  net::io_context ioc{2};
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  tcp::acceptor acceptor{ioc};
  std::optional<net::ssl::context> tls;
  net::thread_pool pool{kWorkers};
  std::string url;
  bool listening = false;

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                                  // guarded by mu
  bool served = false;                                    // guarded by mu
  uint64_t nextId = 0;                                    // guarded by mu
  std::map<uint64_t, std::shared_ptr<connBase>> conns;    // guarded by mu
};

bool Server::impl::setBusy(uint64_t id, bool busy) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = conns.find(id);
  if (it != conns.end()) it->second->busy = busy;
  if (!busy) cv.notify_all();
  return !stopping;
}

void Server::impl::forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu);
  conns.erase(id);
  cv.notify_all();
}

net::awaitable<void> Server::impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ioc), kTuple);
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
      // Out of descriptors and the like: wait a moment instead of spinning.
      net::steady_timer pause(acceptStrand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code pe;
    tcp::endpoint peer = sock.remote_endpoint(pe);
    if (pe) continue;
    sock.set_option(tcp::no_delay(true), pe);
    std::string remote = hostOf(peer);
    std::shared_ptr<connBase> base;
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) co_return;
      id = ++nextId;
    }
    if (tls) {
      auto c = std::make_shared<conn<tlsStream>>(std::move(sock), *tls);
      base = c;
      {
        std::lock_guard<std::mutex> lock(mu);
        conns[id] = base;
      }
      net::co_spawn(c->stream.get_executor(), serveConn(c, id, remote), net::detached);
    } else {
      auto c = std::make_shared<conn<plainStream>>(std::move(sock));
      base = c;
      {
        std::lock_guard<std::mutex> lock(mu);
        conns[id] = base;
      }
      net::co_spawn(c->stream.get_executor(), serveConn(c, id, remote), net::detached);
    }
  }
}

template <typename Stream>
net::awaitable<bool> Server::impl::writeAnswer(conn<Stream>& c, Answer& ans, unsigned version, bool keep, bool head) {
  auto& lowest = beast::get_lowest_layer(c.stream);
  lowest.expires_after(opts.limits.write);
  if (!ans.stream || head) {
    http::response<http::string_body> res{static_cast<http::status>(ans.status), version};
    for (auto& [k, v] : ans.headers) res.insert(k, v);
    res.keep_alive(keep);
    res.body() = std::move(ans.body);
    res.prepare_payload();
    if (head) {
      http::response_serializer<http::string_body> sr(res);
      auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(c.stream, res, kTuple);
    co_return !ec;
  }
  http::response<http::empty_body> res{static_cast<http::status>(ans.status), version};
  for (auto& [k, v] : ans.headers) res.insert(k, v);
  res.keep_alive(keep);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr(res);
  if (auto [ec, n] = co_await http::async_write_header(c.stream, sr, kTuple); ec) co_return false;
  // The producer runs on a worker and waits for each piece to be written
  // here, on the connection's strand; the write limit covers the whole
  // answer.
  auto* self = &c;
  auto strand = c.stream.get_executor();
  BodyWriter write = [self, strand](std::string_view data) -> bool {
    if (data.empty()) return true;
    std::promise<bool> done;
    std::future<bool> written = done.get_future();
    net::post(strand, [self, data, &done] {
      net::async_write(self->stream, http::make_chunk(net::const_buffer(data.data(), data.size())),
                       [&done](beast::error_code ec, size_t) { done.set_value(!ec); });
    });
    return written.get();
  };
  auto produce = ans.stream;
  co_await net::co_spawn(pool, produceOn(std::move(produce), std::move(write)), net::use_awaitable);
  auto [ec, n] = co_await net::async_write(c.stream, http::make_chunk_last(), kTuple);
  co_return !ec;
}

template <typename Stream>
net::awaitable<void> Server::impl::serveConn(std::shared_ptr<conn<Stream>> c, uint64_t id, std::string remote) {
  auto& lowest = beast::get_lowest_layer(c->stream);
  constexpr bool isTLS = std::is_same_v<Stream, tlsStream>;
  auto started = std::chrono::steady_clock::now();
  bool clean = false;
  if constexpr (isTLS) {
    lowest.expires_at(started + opts.limits.header);
    auto [ec] = co_await c->stream.async_handshake(net::ssl::stream_base::server, kTuple);
    if (ec) {
      forget(id);
      co_return;
    }
  }
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    if (!setBusy(id, false)) break;
    if (buf.size() == 0) {
      // The first request must arrive within the header limit of the
      // connection's start; later ones within the idle limit.
      if (first) {
        lowest.expires_at(started + opts.limits.header);
      } else {
        lowest.expires_after(opts.limits.idle);
      }
      auto [ec, n] = co_await c->stream.async_read_some(buf.prepare(4096), kTuple);
      if (ec) break;
      buf.commit(n);
    }
    if (!setBusy(id, true)) break;
    // The first request's limits run from the connection's start, later
    // ones' from their first byte: a client that waits before dribbling
    // its first header gains no time.
    auto begun = first ? started : std::chrono::steady_clock::now();
    first = false;
    http::request_parser<http::buffer_body> p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    lowest.expires_at(begun + opts.limits.header);
    if (auto [ec, n] = co_await http::async_read_header(c->stream, buf, p, kTuple); ec) {
      if (ec == http::error::header_limit) {
        lowest.expires_after(opts.limits.write);
        static constexpr std::string_view k431 =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 36\r\n\r\n431 Request Header Fields Too Large\n";
        co_await net::async_write(c->stream, net::buffer(k431), kTuple);
        clean = true;
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        lowest.expires_after(opts.limits.write);
        static constexpr std::string_view k400 =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";
        co_await net::async_write(c->stream, net::buffer(k400), kTuple);
        clean = true;
      }
      break;
    }
    auto& head = p.get();
    Request req = RequestOf(head, remote);
    const unsigned version = head.version();
    const bool keep = head.keep_alive();
    // Clients that wait for leave to send the body get it at once.
    if (!p.is_done() && version >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest.expires_at(begun + opts.limits.read);
      if (auto [ec, n] = co_await net::async_write(c->stream, net::buffer(k100), kTuple); ec) break;
    }
    lowest.expires_at(begun + opts.limits.read);
    bool failed = false;
    std::array<char, 16384> chunk;
    while (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(c->stream, buf, p, kTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failed = true;
        break;
      }
      size_t got = chunk.size() - p.get().body().size;
      if (req.body.size() + got > kBodyLimit) {
        req.body.append(chunk.data(), kBodyLimit - req.body.size());
        req.bodyTooLarge = true;
        break;
      }
      req.body.append(chunk.data(), got);
    }
    if (failed) break;
    lowest.expires_never();

    Answer ans;
    ans = co_await net::co_spawn(pool, handleOn(handler, &req), net::use_awaitable);
    bool again = keep && !req.bodyTooLarge;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) again = false;
    }
    if (!co_await writeAnswer(*c, ans, version, again, req.method == "HEAD")) break;
    if (!again) {
      clean = true;
      break;
    }
  }
  if (clean) {
    // A lingering close: the answer is sent, then what the client still
    // sends (the rest of a refused body) is read and dropped for a moment,
    // so that closing with unread data does not reset the connection
    // before the client has read the answer.
    lowest.expires_after(kLinger);
    if constexpr (isTLS) {
      co_await c->stream.async_shutdown(kTuple);
    } else {
      beast::error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 16384> sink;
      for (size_t drained = 0; drained < kLingerBytes;) {
        auto [rec, n] = co_await lowest.async_read_some(net::buffer(sink), kTuple);
        if (rec) break;
        drained += n;
      }
    }
  }
  beast::error_code ec;
  lowest.socket().close(ec);
  forget(id);
}

Server::Server(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

Result<std::unique_ptr<Server>> Server::New(Options options) {
  Result<std::shared_ptr<Handler>> h = NewHandler(options);
  if (!h.ok()) return h.error();
  auto p = std::make_unique<impl>(options, *h);
  if (options.TLS) {
    Result<SSL_CTX*> ctx = keys::NewServerContext(*options.TLS);
    if (!ctx.ok()) return ctx.error().Wrap("administration page");
    p->tls.emplace(*ctx);
  }
  return std::unique_ptr<Server>(new Server(std::move(p)));
}

Server::~Server() {
  (void)Stop();
  impl_->pool.join();
}

Handler& Server::TEST_Handler() { return *impl_->handler; }

Error Server::Listen() {
  const config::AdminConfig& cfg = impl_->opts.Config;
  std::string addr = JoinHostPort(cfg.Bind, static_cast<int>(cfg.Port));
  beast::error_code ec;
  std::string host = cfg.Bind.empty() ? "::" : cfg.Bind;
  net::ip::address ip = net::ip::make_address(host, ec);
  if (ec) return Error::New(ErrorKind::kInvalidArgument, "listen tcp " + addr + ": not an IP address");
  if (cfg.Port < 0 || cfg.Port > 65535) return Error::New(ErrorKind::kInvalidArgument, "listen tcp " + addr + ": invalid port");
  tcp::endpoint ep(ip, static_cast<uint16_t>(cfg.Port));
  tcp::acceptor& a = impl_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return netError(ec, "listen tcp " + addr);
  platform::PrepareListenSocket(a.native_handle());
  if (a.bind(ep, ec); ec) {
    a.close(ec);
    return netError(ec, "listen tcp " + addr + ": bind");
  }
  if (a.listen(net::socket_base::max_listen_connections, ec); ec) {
    a.close(ec);
    return netError(ec, "listen tcp " + addr);
  }
  tcp::endpoint local = a.local_endpoint(ec);
  impl_->url = std::string(impl_->tls ? "https" : "http") + "://" + JoinHostPort(local.address().to_string(), local.port()) + "/";
  impl_->listening = true;
  return {};
}

std::string Server::URL() const { return impl_->url; }

Error Server::Serve() {
  impl& s = *impl_;
  if (!s.listening) return Error::New(ErrorKind::kClosed, "administration page: not listening");
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping || s.served) return {};
    s.served = true;
  }
  net::co_spawn(s.acceptStrand, s.acceptLoop(), net::detached);
  std::thread second([&s] { s.ioc.run(); });
  s.ioc.run();
  second.join();
  return {};
}

Error Server::Stop() {
  impl& s = *impl_;
  std::vector<std::shared_ptr<connBase>> idle;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopping) return {};
    s.stopping = true;
    for (auto& [id, c] : s.conns) {
      if (!c->busy) idle.push_back(c);
    }
  }
  net::post(s.acceptStrand, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  for (auto& c : idle) c->close();
  std::unique_lock<std::mutex> lock(s.mu);
  bool done = s.cv.wait_for(lock, s.opts.limits.shutdown, [&s] {
    for (auto& [id, c] : s.conns) {
      if (c->busy) return false;
    }
    return true;
  });
  // Whatever is left (busy past the limit, or idle since) is closed now.
  for (auto& [id, c] : s.conns) c->close();
  if (!s.served) {
    // Nothing runs the I/O threads; drop the listener here.
    lock.unlock();
    beast::error_code ec;
    s.acceptor.close(ec);
  }
  if (!done) return Error::New(ErrorKind::kTimeout, "administration page: requests still running at shutdown");
  return {};
}

}  // namespace tb::admin
