// The configuration file: reading, atomic writing, the deep copy and the
// data folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/quote.h"
#include "config/config.h"
#include "config/encode.h"
#include "config/paths.h"

namespace tb::config {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      return Error::New(ErrorKind::kTooLarge,
                        path + ": file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Creates ".tarnbay-<digits>.tmp" in dir, owner-only, never reusing a name.
Result<UniqueFd> CreateTemp(const std::string& dir, std::string* name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint32_t r = 0;
    if (Error e = RandomBytes(&r, sizeof r); !e.ok()) return e;
    *name = internal::JoinPath(dir, ".tarnbay-" + std::to_string(r) + ".tmp");
    UniqueFd fd(::open(name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    if (errno != EEXIST) return Error::FromErrno(errno, "open " + *name);
  }
  return Error::New(ErrorKind::kExists, "open " + internal::JoinPath(dir, ".tarnbay-*.tmp") + ": no free name");
}

}  // namespace

Result<Config> Load(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  auto cfg = Decode(*text);
  if (!cfg.ok()) return cfg.error().Wrap(path);
  // The folder is known before checking, so that the default data folder
  // next to the file counts even where the user has no configuration folder.
  auto abs = internal::AbsPath(path);
  if (!abs.ok()) return abs.error();
  cfg->Dir = internal::ParentDir(*abs);
  if (Error e = Validate(&*cfg); !e.ok()) return e.Wrap(path);
  return cfg;
}

Error Save(Config* cfg, const std::string& path) {
  auto abs = internal::AbsPath(path);
  if (!abs.ok()) return abs.error();
  std::string bad;
  const std::string text = internal::EncodeChecked(*cfg, /*view=*/false, &bad);
  if (!bad.empty()) return Error::New(ErrorKind::kInvalidArgument, bad + ": text is not valid UTF-8");

  const std::string dir = internal::ParentDir(path);
  std::string tmp;
  auto fd = CreateTemp(dir, &tmp);
  if (!fd.ok()) return fd.error();
  auto fail = [&](Error e) {
    ::unlink(tmp.c_str());
    return e;
  };
  if (Error e = WriteAll(fd->get(), text); !e.ok()) return fail(e.Wrap(tmp));
  if (::fsync(fd->get()) != 0) return fail(Error::FromErrno(errno, "sync " + tmp));
  if (::close(fd->release()) != 0) return fail(Error::FromErrno(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(Error::FromErrno(errno, "rename " + tmp + " " + path));
  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  if (UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.valid()) ::fsync(d.get());
  cfg->Dir = internal::ParentDir(*abs);
  return Error();
}

Config Clone(const Config& cfg) {
  // Every field is a value (strings, vectors, optionals), so a copy shares
  // nothing with the original.
  return cfg;
}

Result<std::string> DataPath(const Config& cfg) {
  if (!cfg.DataDir.empty()) return cfg.DataDir;
  if (!cfg.Dir.empty()) return internal::JoinPath(cfg.Dir, "tarnbay-data");
  auto base = internal::UserConfigDir();
  if (!base.ok()) return base.error();
  return internal::JoinPath(*base, "tarnbay");
}

}  // namespace tb::config
