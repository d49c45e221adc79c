// Facts about the machine the program runs on. Thread-safe.
#ifndef TB_PLATFORM_SYSTEM_H_
#define TB_PLATFORM_SYSTEM_H_

#include <string>
#include <vector>

namespace tb::platform {

// The machine's name; empty when the system does not say.
std::string HostName();

// The program's command line as main received it, program name first, in
// UTF-8 (Windows hands main its arguments in the legacy code page, which
// cannot hold every file name: there the line is read again in UTF-16).
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace tb::platform

#endif  // TB_PLATFORM_SYSTEM_H_
