// Fuzz target: the FTP control connection's text. The bytes arrive in
// pieces (sizes taken from the input) at the line reader with its Telnet
// handling and length cap; every line it gives is then read as the command
// arguments are: PORT and EPRT addresses, paths joined with the current
// folder, MFMT times.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "ftpd/engine/addr.h"
#include "ftpd/engine/lines.h"
#include "ftpd/engine/listing.h"
#include "ftpd/engine/paths.h"

namespace {

using namespace tb;
using namespace tb::ftpd::engine;

// The cap given to the LineReader; lines it returns are checked against it.
constexpr size_t kMaxLine = 512;

// Joins arg onto cwd and checks the result is in normal form. A normal absolute path must join to
// itself under any folder, its quoted form must be at least two characters longer and wrapped in
// quotes, and its base name must have no slash.
void CheckPath(std::string_view cwd, std::string_view arg) {
  const std::string p = JoinPath(cwd, arg);
  FUZZ_CHECK(!p.empty() && p[0] == '/', "joined paths are absolute");
  FUZZ_CHECK(p == "/" || p.back() != '/', "no slash at the end");
  FUZZ_CHECK(p.find("//") == std::string::npos && p.find('\\') == std::string::npos, "one forward slash between elements");
  FUZZ_CHECK(p.find("/./") == std::string::npos && p.find("/../") == std::string::npos &&
                 !p.ends_with("/.") && !p.ends_with("/.."),
             "no . or .. elements");
  FUZZ_CHECK(JoinPath("/elsewhere", p) == p, "a clean absolute path joins to itself");
  const std::string q = QuotePath(p);
  FUZZ_CHECK(q.size() >= p.size() + 2 && q.front() == '"' && q.back() == '"', "quoted path");
  const std::string base = BaseName(p);
  FUZZ_CHECK(base.find('/') == std::string::npos, "a base name has no slash");
}

// The argument is everything after the first space, or empty when there is none: "PORT
// 1,2,3,4,5,6" gives "1,2,3,4,5,6".
void CheckArgs(const std::string& line) {
  const size_t sp = line.find(' ');
  const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
  // A PORT address that parses must read back unchanged from the text inside the parentheses of a
  // PASV reply.
  if (auto hp = ParsePort(arg)) {
    FUZZ_CHECK(hp->ip.is4 && hp->port >= 1 && hp->port <= 65535, "PORT gives an IPv4 address and a port");
    const std::string reply = PasvReplyText(hp->ip, hp->port);
    const size_t open = reply.find('('), close = reply.find(')');
    FUZZ_CHECK(open != std::string::npos && close != std::string::npos, reply.c_str());
    auto back = ParsePort(std::string_view(reply).substr(open + 1, close - open - 1));
    FUZZ_CHECK(back && back->ip == hp->ip && back->port == hp->port, "PASV text reads back as PORT");
  }
  if (auto hp = ParseEprt(arg)) {
    FUZZ_CHECK(hp->port >= 1 && hp->port <= 65535, "EPRT port in range");
    FUZZ_CHECK(!hp->ip.Is4In6(), "EPRT addresses are unmapped");
  }
  CheckPath("/", arg);
  CheckPath("/home/sub dir", arg);
  // An MFMT time is the argument's first word; one that parses must format back to 14 characters.
  if (auto t = ParseFtpTime(std::string_view(arg).substr(0, arg.find(' ')))) {
    const std::string s = FtpTime(*t);
    FUZZ_CHECK(s.size() == 14, s.c_str());
  }
  // The argument is used as a file name; the listing lines are built only so that the code runs,
  // and their text is discarded.
  FileInfo fi;
  fi.name = arg;
  fi.size = static_cast<int64_t>(arg.size());
  fi.mode = 0644;
  (void)ListLine(fi, SysTime{});
  (void)FactsLine(fi);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  // The first byte sets the size of the pieces the reader is fed.
  const size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  LineReader reader(kMaxLine);
  size_t lines = 0;
  // Takes every line the reader has completed after each Feed, so lines split across pieces are
  // checked too.
  auto drain = [&] {
    while (auto l = reader.Next()) {
      ++lines;
      if (l->too_long) {
        FUZZ_CHECK(l->text.empty(), "an overlong line has no text");
        continue;
      }
      FUZZ_CHECK(l->text.size() <= kMaxLine + 1, "lines stay within the cap");
      FUZZ_CHECK(l->text.find('\n') == std::string::npos, "no line feed inside a line");
      CheckArgs(l->text);
    }
  };
  while (!rest.empty()) {
    const size_t n = std::min(piece, rest.size());
    reader.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
    drain();
  }
  // Holds as long as every line the reader gives uses up at least one input byte.
  FUZZ_CHECK(lines <= size, "no more lines than bytes");
  return 0;
}
