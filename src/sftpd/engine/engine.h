// Engine: the SFTP version 3 server of one subsystem channel.
//
// The engine is fed the bytes the client sent and produces the bytes to send
// back; it owns no socket, so it can be driven by the SSH transport, by tests
// or by a fuzzer alike. Requests are decoded with bounded cursors, served
// through the handler roles (handlers.h) and answered in order.
//
// Memory is bounded: input is accepted only up to InputRoom() (the transport
// stops reading, which closes the client's window), Process() stops
// serving requests while unsent output is above its high-water mark, and
// listings are read from their folder one reply at a time. Buffers that
// grew for a transfer are kept while it runs and given back by Trim, which
// the transport calls once the session is quiet, so an idle session holds
// little.
//
// Not thread-safe: one thread drives an engine.
#ifndef TB_SFTPD_ENGINE_ENGINE_H_
#define TB_SFTPD_ENGINE_ENGINE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sftpd/engine/budget.h"
#include "sftpd/engine/handlers.h"
#include "sftpd/engine/packet.h"
#include "sftpd/engine/protocol.h"

namespace tb::sftpd::engine {

struct EngineOptions {
  // The connection's handle budget, shared by the engines of its channels;
  // when empty the engine keeps one of its own with max_handles places.
  std::shared_ptr<HandleBudget> budget;
  size_t max_handles = kMaxHandles;
  // Unprocessed input kept at most (raised to one whole packet if below).
  size_t max_input = 2 * 1024 * 1024;
  // Serving pauses while this much output waits to be sent; one reply may
  // go past it (a READ answer of at most kMaxData bytes).
  size_t output_high_water = 1024 * 1024;
};

class Engine {
 public:
  // REQUIRES: every role of `handlers` set.
  explicit Engine(Handlers handlers, EngineOptions options = {});
  // Closes every handle still open (as Shutdown with an ok reason would).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // How many more bytes Feed accepts now; 0 means hold the client back.
  size_t InputRoom() const;
  // Appends received bytes. REQUIRES: data.size() <= InputRoom().
  void Feed(std::string_view data);

  // Serves every complete request while output stays below the high-water
  // mark. An error means the stream is broken (oversized packet, no INIT
  // first, packet without a request id): the connection must end.
  Error Process();

  // Bytes waiting to be sent, and marking a prefix of them as sent.
  std::string_view Output() const { return std::string_view(out_).substr(out_pos_); }
  void ConsumeOutput(size_t n);
  // Gives back the buffers' room beyond a small reserve where they are
  // empty.
  void Trim();
  // Whether Process could do more if called now (a complete request is
  // buffered and output is below the high-water mark).
  bool CanProcess() const;

  // Ends the session: every open handle gets TransferError(reason) when the
  // reason is an error, then Close. Idempotent.
  void Shutdown(const Error& reason);

  // Handles open on this engine (the budget counts those of every channel
  // of the connection).
  size_t OpenHandles() const { return handles_.size(); }
  // Bytes held in the buffers: unprocessed input and unsent output.
  size_t Buffered() const { return (in_.size() - in_pos_) + (out_.size() - out_pos_); }

 private:
  struct Handle;
  bool NextPacket(std::string_view* body, Error* fatal);
  void Dispatch(uint8_t type, uint32_t id, Cursor& c);

  void OnOpen(uint32_t id, Cursor& c);
  void OnClose(uint32_t id, Cursor& c);
  void OnRead(uint32_t id, Cursor& c);
  void OnWrite(uint32_t id, Cursor& c);
  void OnStat(uint32_t id, Cursor& c, const char* method);
  void OnFstat(uint32_t id, Cursor& c);
  void OnSetstat(uint32_t id, Cursor& c);
  void OnFsetstat(uint32_t id, Cursor& c);
  void OnOpendir(uint32_t id, Cursor& c);
  void OnReaddir(uint32_t id, Cursor& c);
  void OnPathCmd(uint32_t id, Cursor& c, const char* method);
  void OnRename(uint32_t id, Cursor& c, const char* method);
  void OnRealpath(uint32_t id, Cursor& c);
  void OnReadlink(uint32_t id, Cursor& c);
  void OnSymlink(uint32_t id, Cursor& c);
  void OnExtended(uint32_t id, Cursor& c);
  void OnStatvfs(uint32_t id, Cursor& c);

  void SendStatus(uint32_t id, uint32_t code, std::string_view text = {});
  void SendError(uint32_t id, const Error& err);
  void SendHandle(uint32_t id, std::string_view handle);
  // Registers a handle whose place in the budget is taken; sends the
  // HANDLE reply.
  void AddHandle(uint32_t id, std::unique_ptr<Handle> h);
  Handle* FindHandle(std::string_view handle);
  Result<FileInfo> StatPath(const std::string& method, const std::string& path);

  Handlers handlers_;
  EngineOptions options_;
  std::shared_ptr<HandleBudget> budget_;  // set at construction
  bool initialized_ = false;
  bool shut_down_ = false;
  std::string in_;
  size_t in_pos_ = 0;
  std::string out_;
  size_t out_pos_ = 0;
  uint64_t next_handle_ = 1;
  std::map<std::string, std::unique_ptr<Handle>, std::less<>> handles_;
};

}  // namespace tb::sftpd::engine

#endif  // TB_SFTPD_ENGINE_ENGINE_H_
