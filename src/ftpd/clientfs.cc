/*
 * Adapts the vfs filesystem, file and directory types to the engine's interfaces for the FTP
 * server. Each clientFS method forwards to fs_ and turns vfs::FileInfo into engine::FileInfo
 * through ToEngineInfo. Opened files and directory readers are wrapped in clientFile and
 * clientDir, which own the vfs object and close it when destroyed. Open maps the engine's open
 * mode to vfs flags, and new files and directories get fixed permission bits.
 */
#include "ftpd/clientfs.h"

namespace tb::ftpd {
namespace {

class clientFile : public engine::File {
 public:
  explicit clientFile(std::shared_ptr<vfs::File> f) : f_(std::move(f)) {}
  // The close result is dropped here; a caller that needs the error calls Close first.
  ~clientFile() override { (void)f_->Close(); }

  Result<size_t> Read(std::span<char> buf) override { return f_->Read(buf.data(), buf.size()); }
  Error Write(std::span<const char> data) override {
    auto n = f_->Write(data.data(), data.size());
    return n.ok() ? Error() : n.error();
  }
  Error Seek(int64_t offset) override {
    auto r = f_->Seek(offset, platform::Whence::kStart);
    return r.ok() ? Error() : r.error();
  }
  Result<engine::FileInfo> Stat() override {
    auto st = f_->Stat();
    if (!st.ok()) return st.error();
    return ToEngineInfo(*st);
  }
  platform::NativeFile SendHandle() override { return f_->Native(); }
  // Bytes sent straight through the native handle never pass through Read, so they are reported to
  // the vfs file through CountRead.
  void CountSent(int64_t bytes) override { f_->CountRead(bytes); }
  void TransferError(const Error& err) override { f_->TransferError(err); }
  Error Close() override { return f_->Close(); }

 private:
  std::shared_ptr<vfs::File> f_;
};

class clientDir : public engine::DirReader {
 public:
  explicit clientDir(std::unique_ptr<vfs::Dir> d) : d_(std::move(d)) {}
  ~clientDir() override { d_->Close(); }
  Result<std::vector<engine::FileInfo>> Next(size_t max) override {
    auto batch = d_->Next(max);
    if (!batch.ok()) return batch.error();
    std::vector<engine::FileInfo> out;
    out.reserve(batch->size());
    // Unlike ReadDir, batches are passed through as they come, with no filtering of "." and "..".
    for (const auto& e : *batch) out.push_back(ToEngineInfo(e));
    return out;
  }

 private:
  std::unique_ptr<vfs::Dir> d_;
};

}  // namespace

engine::FileInfo ToEngineInfo(const vfs::FileInfo& fi) {
  engine::FileInfo out;
  out.name = fi.name;
  out.size = fi.size;
  out.mode = fi.Perm();
  out.is_dir = fi.IsDir();
  out.mtime = fi.mtime;
  return out;
}

Result<engine::FileInfo> clientFS::Stat(const std::string& path) {
  auto st = fs_->Stat(path);
  if (!st.ok()) return st.error();
  return ToEngineInfo(*st);
}

Result<std::vector<engine::FileInfo>> clientFS::ReadDir(const std::string& path) {
  auto entries = fs_->ReadDir(path);
  if (!entries.ok()) return entries.error();
  std::vector<engine::FileInfo> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    // Dot entries are dropped, so a listing built from ReadDir never shows them.
    if (e.name == "." || e.name == "..") continue;
    out.push_back(ToEngineInfo(e));
  }
  return out;
}

Result<std::unique_ptr<engine::DirReader>> clientFS::OpenDir(const std::string& path) {
  auto d = fs_->OpenDir(path);
  if (!d.ok()) return d.error();
  return std::unique_ptr<engine::DirReader>(new clientDir(std::move(*d)));
}

Result<std::unique_ptr<engine::File>> clientFS::Open(const std::string& path, engine::OpenMode mode) {
  int flags = vfs::kOpenRead;
  // Any write-type flag selects write mode in place of read. For example, append alone gives
  // kOpenWrite|kOpenAppend, and create plus truncate gives kOpenWrite|kOpenCreate|kOpenTruncate.
  if (mode.write || mode.create || mode.truncate || mode.append) {
    flags = vfs::kOpenWrite;
    if (mode.create) flags |= vfs::kOpenCreate;
    if (mode.truncate) flags |= vfs::kOpenTruncate;
    if (mode.append) flags |= vfs::kOpenAppend;
  }
  // Files created here get mode 0644.
  auto f = fs_->OpenFile(path, flags, 0644);
  if (!f.ok()) return f.error();
  return std::unique_ptr<engine::File>(new clientFile(std::move(*f)));
}

// Directories created here get mode 0755.
Error clientFS::Mkdir(const std::string& path) { return fs_->Mkdir(path, 0755); }

Error clientFS::Remove(const std::string& path) { return fs_->Remove(path); }

// Directories are removed through the same Remove call as files.
Error clientFS::Rmdir(const std::string& path) { return fs_->Remove(path); }

Error clientFS::Rename(const std::string& from, const std::string& to) { return fs_->Rename(from, to); }

Error clientFS::SetTimes(const std::string& path, SysTime mtime) {
  auto st = fs_->Stat(path);
  // When Stat succeeds the access time is kept and only the modification time changes; when Stat
  // fails, both times are set to mtime.
  SysTime atime = st.ok() ? st->atime : mtime;
  return fs_->Chtimes(path, atime, mtime);
}

}  // namespace tb::ftpd
