// Facts about the machine the program runs on. Thread-safe.
#ifndef TB_PLATFORM_SYSTEM_H_
#define TB_PLATFORM_SYSTEM_H_

#include <string>

namespace tb::platform {

// The machine's name; empty when the system does not say.
std::string HostName();

}  // namespace tb::platform

#endif  // TB_PLATFORM_SYSTEM_H_
