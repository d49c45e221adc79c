// How the running program was started, for the commands it suggests.
#include <string>

#include "cmd/commands.h"

namespace tb::cmd {

namespace {

// Set once by main before any command runs; read by the commands only.
std::string& invokedAs() {
  static std::string name;
  return name;
}

bool plainShellChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '-' || c == '_' || c == '+' || c == ':' || c == ',' || c == '@' || c == '=';
}

}  // namespace

void setInvokedAs(std::string argv0) { invokedAs() = std::move(argv0); }

std::string invocationWord() {
  const std::string& a = invokedAs();
  // A bare name was found through PATH and is typed the same way again.
  if (a.find('/') == std::string::npos) return kProgram;
  return shellWord(a);
}

std::string shellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) plain = plain && plainShellChar(c);
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace tb::cmd
