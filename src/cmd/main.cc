// The program entry: records how the program was started and hands the
// arguments after the program name to the dispatcher and ends with its status.
#include "cmd/commands.h"

int main(int argc, char** argv) {
  tb::cmd::setInvokedAs(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  tb::cmd::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tb::cmd::dispatch(args);
}
