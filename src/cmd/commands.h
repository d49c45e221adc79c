// The program's commands: the dispatcher's table entries and the helpers
// they share. Each command receives the arguments after its command word and
// returns ok or an error; the dispatcher prints the error and sets the exit
// status. Commands write their own output to standard output. Not
// thread-safe: the program runs one command.
#ifndef TB_CMD_COMMANDS_H_
#define TB_CMD_COMMANDS_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/service.h"
#include "config/config.h"

namespace tb::cmd {

constexpr char kProgram[] = "tarnbayd";
constexpr char kVersion[] = "1.0.0";

using Args = std::vector<std::string>;

// The fixed usage text, ending with a line break.
std::string usageText();

// Runs the command named by args[0] (the words after the program name) and
// returns the process exit status: 0, 1 (the command failed) or 2 (no or an
// unknown command; a refused flag exits from inside the command).
int dispatch(const Args& args);

// Records argv[0] of the process (main does, before dispatch).
void setInvokedAs(std::string argv0);
// The program as a person would type it again in the same folder: argv[0]
// when it holds a slash (a path, quoted for the shell when needed), else the
// bare program name that the shell found through PATH.
std::string invocationWord();
// s as one POSIX shell word: unchanged when it is plain, else in single
// quotes.
std::string shellWord(const std::string& s);

// init: writes a starting configuration with fresh passwords.
Error initConfig(const Args& args);
// Divides the range text among the FTP and FTPS servers, in order, as equal
// consecutive ranges; an empty text changes nothing. A record without FTP
// servers is left unchanged.
Error sharePassivePorts(config::Config* cfg, const std::string& range);
// passwd: sets the administrator password of an existing file.
Error passwd(const Args& args);
// hash: reads a password, prints its bcrypt hash.
Error hash();

// 20 characters of "abcdefghijkmnpqrstuvwxyz23456789" from the system CSPRNG.
Result<std::string> randomPassword();
// Reads one line (at most 4096 bytes) from fd, without the line feeds and
// carriage returns at its end. Errors: "no password on standard input" (end
// of input or a read failure with nothing read), "empty password".
Result<std::string> readPassword(int fd = 0);

// The answer of a command whose step is not built yet.
Error notImplemented(const std::string& word);

// run: loads the configuration, starts the servers and the administration
// page, and serves until SIGINT or SIGTERM.
Error run(const Args& args);

// token: create, list or revoke API tokens in the configuration file.
Error tokenCmd(const Args& args);

// service: install and control the program as a systemd service.
Error serviceCmd(const Args& args);
// The service usage text, ending with a line break.
std::string serviceUsage();
// The service definition for a name: display name, description, a system
// service started at boot.
platform::ServiceDefinition serviceConfig(const std::string& name);
// err unchanged for a user service; otherwise its message with the line
// "(a system service needs an administrator command prompt)" under it, err
// staying recognisable inside.
Error rightsHint(const Error& err, bool user);
// The flags a later service command must repeat: " -name <name>" unless the
// name is the default, and " -user" for a user service.
std::string sameFlags(const std::string& name, bool user);

}  // namespace tb::cmd

#endif  // TB_CMD_COMMANDS_H_
