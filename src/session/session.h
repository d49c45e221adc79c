// Registry and Session: the live client connections of one protocol server.
//
// Each server keeps one Registry. A Session is registered when a connection
// is accepted (before login) and removed when the connection ends; it
// carries a short random id, the account name once logged in, and the
// counters of bytes and finished files (it is the Meter of the client's
// file system). The registry lists its sessions for the administration
// page and closes them on request.
//
// Thread-safety: every operation of both types may be called from any
// thread. The registry's lock (mu_) guards only its map; close functions
// are never called while it is held, because closing a connection makes its
// front end call Remove. A session's counters and user are updated without
// any lock. Sessions are shared: the registry, the front end and the file
// system's meter pointer all keep one alive (the front end holds its
// shared_ptr for as long as the FS may count into it).
#ifndef TB_SESSION_SESSION_H_
#define TB_SESSION_SESSION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_slot.h"
#include "base/timefmt.h"
#include "vfs/meter.h"

namespace tb::session {

// One session as listed.
struct Info {
  std::string ID;
  int64_t Server = 0;  // index of the server in the configuration; the server set fills it
  std::string Protocol;
  std::string Remote;
  std::string User;  // empty before login
  SysTime Since{};   // shown in the local time zone
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Files = 0;
  int64_t Transfers = 0;  // files open right now
};

// Closes a client's connection. May be called more than once, from any
// thread; must tolerate that.
using CloseFunc = std::function<void()>;

class Session final : public vfs::Meter {
 public:
  // 12 lower-case hex characters, unique within the registry.
  const std::string& ID() const { return id_; }
  const std::string& Protocol() const { return protocol_; }
  // The client's "host:port" as the connection reports it.
  const std::string& Remote() const { return remote_; }
  SysTime Since() const { return since_; }

  // The account name after a successful login; empty before.
  std::string User() const;
  // Records (or replaces, on a second login) the account name.
  void SetUser(std::string name);

  void Uploaded(int64_t bytes) override { up_.fetch_add(bytes, std::memory_order_relaxed); }
  void Downloaded(int64_t bytes) override { down_.fetch_add(bytes, std::memory_order_relaxed); }
  void FileDone() override { files_.fetch_add(1, std::memory_order_relaxed); }
  void FileOpened() override { open_.fetch_add(1, std::memory_order_relaxed); }
  void FileClosed() override { open_.fetch_sub(1, std::memory_order_relaxed); }

  int64_t BytesUp() const { return up_.load(std::memory_order_relaxed); }
  int64_t BytesDown() const { return down_.load(std::memory_order_relaxed); }
  int64_t Files() const { return files_.load(std::memory_order_relaxed); }
  // Files open for a transfer right now.
  int64_t Transfers() const { return open_.load(std::memory_order_relaxed); }

  // The session as listed (Server 0).
  Info Snapshot() const;

  Session(std::string protocol, std::string remote, SysTime since, CloseFunc close);

 private:
  friend class Registry;

  std::string id_;  // set once by the registry before the session is shared
  const std::string protocol_;
  const std::string remote_;
  const SysTime since_;
  const CloseFunc close_;
  SharedSlot<const std::string> user_;
  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  std::atomic<int64_t> files_{0};
  std::atomic<int64_t> open_{0};
};

class Registry {
 public:
  // An empty registry stamping `protocol` ("ftp", "ftps", "sftp") on every
  // session, taking start times from `now` (the system clock when empty).
  explicit Registry(std::string protocol, std::function<SysTime()> now = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a new session for the connection from `remote`, closed by
  // `close`.
  std::shared_ptr<Session> Add(std::string remote, CloseFunc close);
  // Removes the session (by id); an absent one is ignored.
  void Remove(const Session& s);
  size_t Len() const;
  // Every session, earliest first; equal start times by id.
  std::vector<Info> List() const;
  // Closes the session with this id; false when there is none. The session
  // stays listed until its front end calls Remove.
  bool Disconnect(std::string_view id);
  // Closes every session.
  void CloseAll();

  const std::string& protocol() const { return protocol_; }

 private:
  const std::string protocol_;
  const std::function<SysTime()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>, std::less<>> m_;  // guarded by mu_
};

// 12 lower-case hex characters from the system's secure random source.
std::string newID();

}  // namespace tb::session

#endif  // TB_SESSION_SESSION_H_
