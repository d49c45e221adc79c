/*
 * Builds and unpicks configuration refusals: both InvalidConfig forms give kind kInvalidConfig and
 * the shared prefix text, and Complaint strips that prefix back off.
 */
#include "core/errors.h"

namespace tb::core {

Error InvalidConfig(const Error& err) { return err.WrapAs(ErrorKind::kInvalidConfig, kInvalidConfigText); }

Error InvalidConfig(std::string complaint) {
  return Error::New(ErrorKind::kInvalidConfig, std::string(kInvalidConfigText) + ": " + complaint);
}

std::string Complaint(const Error& err) {
  const std::string& m = err.message();
  const std::string prefix = std::string(kInvalidConfigText) + ": ";
  // Messages without the exact prefix come back unchanged.
  if (m.compare(0, prefix.size(), prefix) == 0) return m.substr(prefix.size());
  return m;
}

}  // namespace tb::core
