// ErrInvalidConfig: the manager's refusal of an edited configuration or of a
// token request. Every such refusal wraps it (kind kInvalidConfig, message
// "invalid configuration: " and the complaint), so that callers tell a
// refusal (the administrator's to correct; the API answers 400) from a
// failure of the system (such as saving; 500).
#ifndef TB_CORE_ERRORS_H_
#define TB_CORE_ERRORS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::core {

inline constexpr std::string_view kInvalidConfigText = "invalid configuration";

// "invalid configuration: " + err's message, of kind kInvalidConfig,
// wrapping err.
Error InvalidConfig(const Error& err);
// "invalid configuration: " + complaint, of kind kInvalidConfig.
Error InvalidConfig(std::string complaint);
// Whether err is (or wraps) a refusal.
inline bool IsInvalidConfig(const Error& err) { return err.Is(ErrorKind::kInvalidConfig); }
// The complaint alone: err's message without the leading
// "invalid configuration: ", as the API shows it.
std::string Complaint(const Error& err);

}  // namespace tb::core

#endif  // TB_CORE_ERRORS_H_
