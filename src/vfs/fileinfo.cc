#include "vfs/fileinfo.h"

#include <chrono>
#include <utility>

namespace tb::vfs {

namespace {
SysTime FromTimespec(const struct timespec& ts) {
  return SysTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}
}  // namespace

FileInfo FileInfo::FromStat(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = static_cast<uint32_t>(st.st_mode);
  fi.mtime = FromTimespec(st.st_mtim);
  fi.atime = FromTimespec(st.st_atim);
  return fi;
}

}  // namespace tb::vfs
