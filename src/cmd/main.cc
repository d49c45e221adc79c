// The program entry: hands the arguments after the program name to the
// dispatcher and ends with its status.
#include "cmd/commands.h"

int main(int argc, char** argv) {
  tb::cmd::Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tb::cmd::dispatch(args);
}
