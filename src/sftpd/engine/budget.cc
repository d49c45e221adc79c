/*
 * Grants one handle place: refused outright at the connection's limit; beyond the first
 * kAlwaysGranted, room decides.
 */
#include "sftpd/engine/budget.h"

#include "platform/fdbudget.h"

namespace tb::sftpd::engine {

Error HandleBudget::Take() {
  if (open_ >= limit_) return Error::New(ErrorKind::kTooLarge, std::string(kTooManyHandles));
  if (open_ >= kAlwaysGranted && room_ && !room_()) return Error::New(std::string(platform::kOutOfFds));
  ++open_;
  return {};
}

}  // namespace tb::sftpd::engine
