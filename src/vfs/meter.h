// Meter: where a client's file handles count the bytes they move and the
// files they finish.
//
// The session registry's Session implements it; the confined file system
// (FS) holds a non-owning pointer to one and every File of that FS calls it
// as bytes move. The meter must outlive the FS and every File opened through
// it. All operations may be called from any thread at the same time, so
// implementations must be safe for concurrent use (atomic counters).
#ifndef TB_VFS_METER_H_
#define TB_VFS_METER_H_

#include <cstdint>

namespace tb::vfs {

class Meter {
 public:
  virtual ~Meter() = default;

  // Bytes written by an upload. REQUIRES: bytes > 0.
  virtual void Uploaded(int64_t bytes) = 0;
  // Bytes read by a download. REQUIRES: bytes > 0.
  virtual void Downloaded(int64_t bytes) = 0;
  // One transfer finished cleanly (called once per cleanly closed file).
  virtual void FileDone() = 0;
  // A file (not a folder) was opened, and later closed, however the
  // transfer ended: each open is matched by exactly one close.
  virtual void FileOpened() {}
  virtual void FileClosed() {}
};

}  // namespace tb::vfs

#endif  // TB_VFS_METER_H_
