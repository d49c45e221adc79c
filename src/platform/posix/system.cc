/*
 * Reads the host name and copies the program's arguments into strings.
 */
#include "platform/system.h"

#include <unistd.h>

#include <cstring>

namespace tb::platform {

std::string HostName() {
  char buf[256] = {};
  // One byte is held back from gethostname, so the buffer always keeps a zero at its end for
  // strnlen, even if the name is cut short; a failure gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, strnlen(buf, sizeof buf));
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

}  // namespace tb::platform
