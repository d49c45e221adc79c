#include "keys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fd.h"
#include "keys/keys.h"

namespace tb::keys {

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::string> ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return Error::New(ErrorKind::kInvalidArgument, "read " + path + ": not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return Error::New(ErrorKind::kTooLarge, "read " + path + ": file is too large for a key or certificate");
  }
  std::string data;
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kMaxKeyFileSize) {
      return Error::New(ErrorKind::kTooLarge, "read " + path + ": file is too large for a key or certificate");
    }
    if (got == data.size()) data.resize(std::min(data.size() * 2, kMaxKeyFileSize + 1));
  }
  data.resize(got);
  return data;
}

Error MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + part);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno(errno, "mkdir " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::New(ErrorKind::kNotDirectory, "mkdir " + dir + ": not a directory");
  return {};
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto suffix = RandomHex(6);
  if (!suffix.ok()) return suffix.error().Wrap("open " + path);
  const std::string tmp = JoinPath(dir, "." + path.substr(slash + 1) + "." + *suffix + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return Error::FromErrno(errno, "open " + path);
  auto fail = [&](int err, const std::string& op) {
    fd.reset();
    ::unlink(tmp.c_str());
    return Error::FromErrno(err, op + " " + path);
  };
  // The mode is exact whatever the process's umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno, "chmod");
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno, "write");
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(err, "write " + path);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::FromErrno(err, "rename " + path);
  }
  return {};
}

Error writePrivate(const std::string& path, std::string_view data) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MakeDirs(path.substr(0, slash), 0700); !e.ok()) return e;
  }
  return WriteFileAtomic(path, data, 0600);
}

}  // namespace tb::keys
