// File: one open file or folder of a signed-in client, as FS::OpenFile
// returns it.
//
// On top of the plain file operations it enforces the upload limit of its
// FS on every write, positioned write and truncation; counts the bytes read
// and written, on itself and into the client's Meter as they move; refuses,
// for an account without Delete, writes below the size a pre-existing file
// had when it was opened (overwriting needs Delete; resuming and appending
// do not); and when closed writes exactly one transfer event ("upload",
// "download", "upload_failed" or "download_failed"). After an upload that
// hit the limit it removes the partial file if this open created or emptied
// it.
//
// Thread-safety: one handle serves one transfer, but the engines may read
// or write from one task while another calls TransferError or Close, and
// run positioned reads and writes in parallel. The counters and the
// failure are atomic or locked; posMu_ serialises sequential reads, writes
// and seeks (a sequential write holds it across the limit check and the
// write). Close waits for system calls in flight on the handle, so a
// handle number is never reused under a running call.
//
// Ownership: shared by the engine's tasks through shared_ptr. The
// destructor closes a handle that was never closed (with its event).
#ifndef TB_VFS_FILE_H_
#define TB_VFS_FILE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/log.h"
#include "platform/fs.h"
#include "vfs/fileinfo.h"
#include "vfs/meter.h"

namespace tb::vfs {

class Root;

class File {
 public:
  // What FS::OpenFile found out about the open.
  struct Spec {
    std::string name;   // the client's path, for events and errors
    std::string local;  // the path below the home (writing opens only)
    bool dir = false;
    bool writing = false;
    bool fresh = false;      // this open created or emptied the file
    bool appending = false;
    int64_t keep = 0;        // bytes that may not be overwritten (no Delete)
    platform::FileId id;     // identity of the opened file, for removing a
                             // partial upload and nothing else
    int64_t maxSize = 0;     // upload limit, 0 or less for none
    std::shared_ptr<Meter> meter;
    log::Logger log;
    std::shared_ptr<const Root> root;
  };

  // REQUIRES: h is open. Used by FS::OpenFile.
  File(platform::FileHandle h, Spec spec);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The client's path.
  const std::string& Name() const { return spec_.name; }
  bool IsDir() const { return spec_.dir; }

  // Reads at the handle's position and advances it; 0 bytes at the end.
  Result<size_t> Read(void* buf, size_t n);
  // Reads at offset until n bytes or the end; a short count means the end.
  Result<size_t> ReadAt(void* buf, size_t n, int64_t offset);

  // Writes all of buf at the handle's position (at the end when appending)
  // under the upload limit; nothing is written when the limit refuses.
  Result<size_t> Write(const void* buf, size_t n);
  Result<size_t> Write(std::string_view data) { return Write(data.data(), data.size()); }
  Result<size_t> WriteString(std::string_view data) { return Write(data.data(), data.size()); }
  // Writes all of buf at offset under the upload limit; the handle's
  // position does not move. On an appending handle the bytes land at the
  // end, as for Write (the system appends whatever the offset says).
  Result<size_t> WriteAt(const void* buf, size_t n, int64_t offset);

  // Moves the handle's position; returns it.
  Result<int64_t> Seek(int64_t offset, platform::Whence whence);
  // Sets the size under the upload limit.
  Error Truncate(int64_t size);
  Result<FileInfo> Stat();

  // The system's handle, for engines that move bytes themselves (a copy by
  // the system to a socket, from the handle's own position); they report
  // the bytes with CountRead. Use it for reading only: writes through it
  // would bypass the upload limit and the overwrite rule. Moving its
  // position outside the handle leaves Read and Write at the new position
  // but the limit check at the old one, so do not mix it with Write.
  // platform::kNoFile after Close; do not keep it across Close.
  platform::NativeFile Native() const;
  void CountRead(int64_t n) { countRead(n); }

  // Records why the transfer failed; a later call replaces the reason.
  void TransferError(Error err);

  // Closes the handle and writes its event; runs once, later calls return
  // the first result.
  Error Close();

  // Bytes moved so far.
  int64_t BytesRead() const { return read_.load(std::memory_order_relaxed); }
  int64_t BytesWritten() const { return written_.load(std::memory_order_relaxed); }

 private:
  friend class FS;

  // Closes without any event (FS::OpenDir's own handle).
  void discard();
  // A listing of the open folder with a position of its own.
  Result<platform::Listing> openListing() const;
  Error closeHandle();
  // Checks the upload limit for a file that would reach size.
  Error fits(int64_t size);
  // Refuses a write or truncation that would destroy protected bytes.
  Error deny(std::string_view op);
  void countRead(int64_t n);
  void countWritten(int64_t n);
  // Writes all of buf at offset, or at the handle's position when
  // offset < 0. REQUIRES: fdMu_ held.
  Result<size_t> writeAll(const void* buf, size_t n, int64_t offset, size_t* done);
  Error ioErr(std::string_view op, int err) const;
  Error ioErr(std::string_view op, const Error& err) const;

  const Spec spec_;

  // Locks are taken in the order posMu_, fdMu_.

  // The system's handle: used under a shared lock by every system call,
  // closed only by Close under the exclusive lock.
  mutable std::shared_mutex fdMu_;
  platform::FileHandle h_;  // GUARDED_BY(fdMu_)

  // The handle's position: the system handle's own, mirrored here for the
  // limit check of sequential writes (exact except after appending).
  std::mutex posMu_;
  int64_t pos_ = 0;        // GUARDED_BY(posMu_)

  std::atomic<bool> tooLarge_{false};
  std::atomic<int64_t> read_{0};
  std::atomic<int64_t> written_{0};

  std::mutex failedMu_;
  Error failed_;           // GUARDED_BY(failedMu_)

  std::mutex closeMu_;
  bool closed_ = false;    // GUARDED_BY(closeMu_)
  Error closeErr_;         // GUARDED_BY(closeMu_)
};

}  // namespace tb::vfs

#endif  // TB_VFS_FILE_H_
