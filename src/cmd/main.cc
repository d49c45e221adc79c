// The program entry: records how the program was started and hands the
// arguments after the program name to the dispatcher and ends with its status.
#include "cmd/commands.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  tb::cmd::Args args = tb::platform::ProgramArguments(argc, argv);
  tb::cmd::setInvokedAs(args.empty() ? "" : args.front());
  if (!args.empty()) args.erase(args.begin());
  return tb::cmd::dispatch(args);
}
