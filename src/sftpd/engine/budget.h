// HandleBudget: the open handles of one SFTP connection, counted across all
// its channels (each channel has an engine of its own), so that a client
// cannot multiply its share by opening more channels.
//
// A connection holds at most `limit` handles. Its first kAlwaysGranted are
// granted whenever it is below its limit; each further one only while
// `room` (when set) says the process can spare a descriptor for it. So a
// few connections holding many files never crowd out the others' first
// files.
//
// Shared (std::shared_ptr) by the engines of one connection. Not
// thread-safe: those engines all run on the connection's thread.
#ifndef TB_SFTPD_ENGINE_BUDGET_H_
#define TB_SFTPD_ENGINE_BUDGET_H_

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace tb::sftpd::engine {

// The refusal text at a connection's limit.
inline constexpr std::string_view kTooManyHandles = "too many open handles";

class HandleBudget {
 public:
  // Handles every connection may open while it is below its limit.
  static constexpr size_t kAlwaysGranted = 4;

  // `room` answers whether a handle beyond the first kAlwaysGranted may be
  // opened now; empty means always.
  explicit HandleBudget(size_t limit, std::function<bool()> room = {}) : limit_(limit), room_(std::move(room)) {}
  HandleBudget(const HandleBudget&) = delete;
  HandleBudget& operator=(const HandleBudget&) = delete;

  // Takes a place for one new handle. Refusals: kTooManyHandles at the
  // connection's limit, "server is out of file descriptors" when `room`
  // said no; either text is meant for the client.
  Error Take();
  // Gives back n places taken by Take. REQUIRES: open() >= n.
  void Give(size_t n = 1) { open_ -= n; }

  size_t open() const { return open_; }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  const std::function<bool()> room_;
  size_t open_ = 0;
};

}  // namespace tb::sftpd::engine

#endif  // TB_SFTPD_ENGINE_BUDGET_H_
