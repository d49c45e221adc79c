// Test helpers: runs the built tarnbayd ($TB_BINARY, else the program of
// this build) in a folder with given standard input and captures its
// output; temporary folders.
#ifndef TB_TESTS_CMD_RUN_H_
#define TB_TESTS_CMD_RUN_H_

#include <optional>
#include <string>
#include <vector>

namespace tb::cmd::testing {

struct Outcome {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out, err;
};

// The program that RunProgram starts, as it is passed as argv[0].
std::string ProgramPath();

// Runs tarnbayd with args in cwd. input (when set) is written to its
// standard input, which is then closed; otherwise standard input is
// /dev/null. The program is killed after 60 seconds.
Outcome RunProgram(const std::vector<std::string>& args, const std::string& cwd,
            const std::optional<std::string>& input = std::nullopt);

// A fresh folder, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Entries of the folder, sorted, without "." and "..".
  std::vector<std::string> List() const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace tb::cmd::testing

#endif  // TB_TESTS_CMD_RUN_H_
