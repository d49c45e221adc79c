// What the file layer builds on its own system calls, the same on every
// system.
#include "platform/file.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/random.h"

namespace tb::platform {

Result<std::string> ReadFile(const std::string& path, size_t max, bool anyKind) {
  auto f = anyKind ? File::OpenReadAny(path) : File::OpenRead(path);
  if (!f.ok()) return f.error();
  auto tooLarge = [&] {
    return Error::New(ErrorKind::kTooLarge, "read " + path + ": file is larger than " + std::to_string(max) + " bytes");
  };
  auto size = f->Size();
  if (!size.ok()) return size.error();
  if (*size > 0 && static_cast<uint64_t>(*size) > max) return tooLarge();
  // The size may change while reading (and a pipe has none): read until the
  // end, within max.
  const size_t first = *size > 0 ? static_cast<size_t>(*size) : 64 * 1024;
  std::string data(std::min(first, max) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (data.size() > max) return tooLarge();
      data.resize(std::min(data.size() * 2, max + 1));
    }
    auto n = f->Read(data.data() + got, data.size() - got);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  if (got > max) return tooLarge();
  data.resize(got);
  return data;
}

namespace detail {

Result<std::string> TempFileName(std::string_view base, std::string_view tempPrefix) {
  if (tempPrefix.empty()) {
    auto hex = RandomHex(6);
    if (!hex.ok()) return hex.error();
    return "." + std::string(base) + "." + *hex + ".tmp";
  }
  uint64_t n = 0;
  if (Error e = RandomBytes(&n, sizeof n); !e.ok()) return e;
  return std::string(tempPrefix) + std::to_string(n) + ".tmp";
}

}  // namespace detail

}  // namespace tb::platform
