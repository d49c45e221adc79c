// The dispatcher: the command table, the usage text and the exit statuses.
#include <iostream>

#include "base/quote.h"
#include "cmd/commands.h"

namespace tb::cmd {

namespace {

struct UsageLine {
  const char* synopsis;
  std::vector<const char*> description;  // first line, then continuations
};

// Descriptions start in this column (counted from 1).
constexpr size_t kDescriptionColumn = 55;

const UsageLine kUsageLines[] = {
    {"tarnbayd run    [-config file] [-log json|text]", {"start the servers and the administration page"}},
    {"tarnbayd init   [-config file] [-root folder]",
     {"write a starting configuration", "(more options: tarnbayd init -h)"}},
    {"tarnbayd passwd [-config file]", {"set the administrator password, read from standard input"}},
    {"tarnbayd hash", {"read a password from standard input, print its hash"}},
    {"tarnbayd token create|list|revoke [-config file]",
     {"manage API tokens for scripts", "(more options: tarnbayd token create -h)"}},
    {"tarnbayd version", {"print the version"}},
    {"tarnbayd service install|uninstall|start|stop|restart|status",
     {"run in the background and start with the system", "(see: tarnbayd service help)"}},
};

struct Command {
  const char* word;
  Error (*run)(const Args& rest);
};

const Command kCommands[] = {
    {"run", run},
    {"init", initConfig},
    {"passwd", passwd},
    {"hash", [](const Args&) { return hash(); }},
    {"token", tokenCmd},
    {"service", serviceCmd},
};

}  // namespace

std::string usageText() {
  const std::string pad(kDescriptionColumn - 1, ' ');
  std::string out = "tarnbayd - FTP, FTPS and SFTP server\n\nUsage:\n";
  for (const auto& l : kUsageLines) {
    std::string line = std::string("  ") + l.synopsis;
    size_t next = 0;
    if (line.size() < pad.size()) {
      line.resize(pad.size(), ' ');
      line += l.description[next++];
    }
    out += line + "\n";
    for (; next < l.description.size(); ++next) out += pad + l.description[next] + "\n";
  }
  out += "\nThe default configuration file is tarnbay.json in the current folder.\n";
  return out;
}

Error notImplemented(const std::string& word) {
  return Error::New(ErrorKind::kUnsupported, word + ": not implemented yet");
}

int dispatch(const Args& args) {
  if (args.empty()) {
    std::cerr << usageText() << std::flush;
    return 2;
  }
  const std::string& word = args[0];
  if (word == "version" || word == "-v" || word == "--version") {
    std::cout << kProgram << " " << kVersion << "\n" << std::flush;
    return 0;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    std::cout << usageText() << std::flush;
    return 0;
  }
  for (const auto& c : kCommands) {
    if (word != c.word) continue;
    const Error err = c.run(Args(args.begin() + 1, args.end()));
    std::cout << std::flush;
    if (!err.ok()) {
      std::cerr << kProgram << ": " << err.message() << "\n" << std::flush;
      return 1;
    }
    return 0;
  }
  std::cerr << kProgram << ": unknown command " << Quote(word) << "\n\n" << usageText() << std::flush;
  return 2;
}

}  // namespace tb::cmd
