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
// write). Close waits for system calls in flight on the descriptor, so a
// descriptor number is never reused under a running call.
//
// Ownership: shared by the engine's tasks through shared_ptr. The
// destructor closes a handle that was never closed (with its event).
#ifndef TB_VFS_FILE_H_
#define TB_VFS_FILE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "log/log.h"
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
    dev_t dev = 0;           // identity of the opened file, for removing a
    ino_t ino = 0;           // partial upload and nothing else
    int64_t maxSize = 0;     // upload limit, 0 or less for none
    std::shared_ptr<Meter> meter;
    log::Logger log;
    std::shared_ptr<const Root> root;
  };

  // REQUIRES: fd is open. Used by FS::OpenFile.
  File(UniqueFd fd, Spec spec);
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

  // Moves the handle's position (SEEK_SET, SEEK_CUR, SEEK_END); returns it.
  Result<int64_t> Seek(int64_t offset, int whence);
  // Sets the size under the upload limit.
  Error Truncate(int64_t size);
  Result<FileInfo> Stat();
  // The next entries of an open folder (not following links), at most
  // count of them when count > 0, all that remain otherwise. An empty
  // result means the end.
  Result<std::vector<FileInfo>> Readdir(int count);
  Error Sync();

  // Fast path for plain downloads: sends up to count bytes from offset to
  // out_fd with sendfile(2) and counts them as read. Returns the bytes sent,
  // 0 at the end of the file. The handle's position does not move. With a
  // non-blocking out_fd the error may carry EAGAIN (sys_errno()); the
  // caller waits for the socket and calls again. REQUIRES: out_fd has a
  // send timeout or is non-blocking (Close waits for a call in flight).
  Result<size_t> SendFile(int out_fd, int64_t offset, size_t count);
  // The underlying descriptor, for engines that move bytes themselves
  // (sendfile(2) with the descriptor's own offset, which is the handle's
  // position); they report the bytes with CountRead. Use it for reading
  // only: writes through it would bypass the upload limit and the overwrite
  // rule. Moving its offset outside the handle leaves Read and Write at the
  // new offset but the limit check at the old one, so do not mix it with
  // Write. -1 after Close; do not keep it across Close.
  int Fd() const;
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

  // Closes without any event (FS::ReadDir's own handle).
  void discard();
  Error closeFd();
  // Checks the upload limit for a file that would reach size.
  Error fits(int64_t size);
  // Refuses a write or truncation that would destroy protected bytes.
  Error deny(std::string_view op);
  void countRead(int64_t n);
  void countWritten(int64_t n);
  // Writes all of buf at offset, or at the descriptor's offset when
  // offset < 0.
  Result<size_t> writeAll(int fd, const void* buf, size_t n, int64_t offset, size_t* done);
  Error ioErr(std::string_view op, int err) const;

  const Spec spec_;

  // Locks are taken in the order posMu_, fdMu_, dirMu_.

  // The descriptor: read under a shared lock by every system call, changed
  // only by Close under the exclusive lock.
  mutable std::shared_mutex fdMu_;
  int fd_;                 // GUARDED_BY(fdMu_)

  // The handle's position: the descriptor's own offset, mirrored here for
  // the limit check of sequential writes (exact except after appending).
  std::mutex posMu_;
  int64_t pos_ = 0;        // GUARDED_BY(posMu_)

  std::mutex dirMu_;
  void* dir_ = nullptr;    // DIR* of Readdir, GUARDED_BY(dirMu_)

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
