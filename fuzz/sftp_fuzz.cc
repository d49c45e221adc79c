// Fuzz target: the SFTP server of one channel, from the bytes a client sends
// to the replies, through the real request handlers and a confined file
// system over a scratch folder (laid afresh before every input).
//
// The input after its first byte is either the raw stream after the INIT
// packet (first byte odd) or a list of packets that this target frames:
// each is a type byte, a two-byte little-endian body length and the body
// (request id first). The first byte's other bits choose how many bytes
// reach the engine at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "fixture.h"
#include "sftpd/engine/engine.h"
#include "sftpd/engine/protocol.h"
#include "sftpd/handlers.h"
#include "vfs/fs.h"

namespace {

using namespace tb;
using namespace tb::sftpd::engine;

struct Setup {
  std::string home;
  std::shared_ptr<vfs::FS> fs;
  std::shared_ptr<sftpd::handlers> handlers;
};

Setup& Get() {
  static Setup* s = [] {
    auto* st = new Setup;
    const std::string& dir = fuzz::ScratchDir();
    st->home = dir + "/home";
    std::filesystem::create_directories(st->home);
    auto root = vfs::OpenHome(dir, "home");
    if (!root.ok()) std::abort();
    st->fs = vfs::New(*root, vfs::Perms{true, true, true, true}, fuzz::EventLogger().With({log::Str("proto", "sftp")}));
    st->fs->SetMaxFileSize(1 << 20);
    st->handlers = std::make_shared<sftpd::handlers>(st->fs);
    return st;
  }();
  return *s;
}

void PutU32(std::string* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xff));
}

uint32_t GetU32(std::string_view s) {
  return (uint32_t{static_cast<uint8_t>(s[0])} << 24) | (uint32_t{static_cast<uint8_t>(s[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[2])} << 8) | uint32_t{static_cast<uint8_t>(s[3])};
}

// Every reply is one whole packet of a reply type.
void CheckOutput(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK(out.size() >= 5, "a reply packet has a length and a type");
    const uint32_t len = GetU32(out);
    FUZZ_CHECK(len >= 1 && len <= out.size() - 4, "a reply's length fits the output");
    const uint8_t type = static_cast<uint8_t>(out[4]);
    FUZZ_CHECK(type == SSH_FXP_VERSION || (type >= SSH_FXP_STATUS && type <= SSH_FXP_ATTRS) ||
                   type == SSH_FXP_EXTENDED_REPLY,
               "replies have reply types");
    out.remove_prefix(4 + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  Setup& s = Get();
  fuzz::ResetTree(s.home);

  std::string stream;
  // INIT, version 3.
  PutU32(&stream, 5);
  stream.push_back(static_cast<char>(SSH_FXP_INIT));
  PutU32(&stream, 3);
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    stream.append(in);
  } else {
    while (in.size() >= 3) {
      const uint8_t type = static_cast<uint8_t>(in[0]);
      size_t len = static_cast<uint8_t>(in[1]) | (size_t{static_cast<uint8_t>(in[2])} << 8);
      in.remove_prefix(3);
      len = std::min(len, in.size());
      PutU32(&stream, static_cast<uint32_t>(len + 1));
      stream.push_back(static_cast<char>(type));
      stream.append(in.substr(0, len));
      in.remove_prefix(len);
    }
  }

  EngineOptions opts;
  opts.max_handles = 8;
  opts.max_input = 64 * 1024;
  opts.output_high_water = 256 * 1024;
  Engine engine(s.handlers->Roles(), opts);
  const size_t piece = size_t{1} << ((data[0] >> 1) % 17);
  std::string_view rest(stream);
  bool broken = false;
  int idle = 0;
  while (!broken && (!rest.empty() || engine.CanProcess()) && idle < 4) {
    const size_t n = std::min({piece, rest.size(), engine.InputRoom()});
    if (n > 0) {
      engine.Feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    Error err = engine.Process();
    if (!err.ok()) broken = true;
    std::string_view out = engine.Output();
    CheckOutput(out);
    engine.ConsumeOutput(out.size());
    // No room and nothing served: the engine would hold the client back
    // for ever; it must not.
    idle = (n == 0) ? idle + 1 : 0;
  }
  FUZZ_CHECK(broken || rest.empty(), "the engine takes all input once its output is read");
  FUZZ_CHECK(engine.OpenHandles() <= opts.max_handles, "handles stay within the limit");
  engine.Shutdown(Error::New(ErrorKind::kClosed, "connection closed"));
  FUZZ_CHECK(engine.OpenHandles() == 0, "shutting down closes every handle");
  return 0;
}
