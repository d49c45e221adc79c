// Dir: an open folder of a signed-in client, read in batches, as
// FS::OpenDir returns it.
//
// A listing never needs the whole folder in memory: each Next call reads at
// most the entries asked for, so a folder of millions of names costs one
// batch at a time. Between calls the handle holds only the folder's listing
// handle (the position in the folder is its own), so many open folders cost
// no buffers.
//
// Confinement: the listing reads the folder opened through the confined
// home handle; entries are examined relative to it without following
// links, so a listing never reaches outside the folder.
//
// Thread-safety: one caller reads a Dir at a time, but Close may come from
// another thread; mu_ serialises them. Owned by its reader (unique_ptr);
// the destructor closes a handle still open.
#ifndef TB_VFS_DIR_H_
#define TB_VFS_DIR_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"
#include "vfs/fileinfo.h"

namespace tb::vfs {

class Dir {
 public:
  // REQUIRES: listing is open at the folder's start. name is the client's
  // path, for errors.
  Dir(platform::Listing listing, std::string name) : name_(std::move(name)), listing_(std::move(listing)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The client's path.
  const std::string& Name() const { return name_; }

  // The next entries of the folder ("." and ".." left out, links not
  // followed), at most max of them (at least one is asked for when max is
  // 0), in the order the folder keeps them. An empty result means the end.
  // Entries removed while the folder is read are skipped. Errors are path
  // errors ("readdir", client path, cause).
  Result<std::vector<FileInfo>> Next(size_t max);

  // Lets go of the folder; later calls to Next fail with kClosed.
  void Close();

 private:
  const std::string name_;
  std::mutex mu_;
  platform::Listing listing_;  // GUARDED_BY(mu_)
};

}  // namespace tb::vfs

#endif  // TB_VFS_DIR_H_
