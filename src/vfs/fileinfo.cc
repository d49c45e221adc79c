/*
 * Builds a FileInfo from a platform stat result under the given name, copying size, mode and both
 * times.
 */
#include "vfs/fileinfo.h"

#include <utility>

namespace tb::vfs {

FileInfo FileInfo::FromStat(std::string name, const platform::FileStat& st) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.size = st.size;
  fi.mode = st.mode;
  fi.mtime = st.modified;
  fi.atime = st.accessed;
  return fi;
}

}  // namespace tb::vfs
