/*
 * Implements the SFTP request engine of one channel. Bytes are fed in, Process cuts them into
 * length-prefixed packets, answers INIT with VERSION and then hands each request to a handler that
 * writes its reply into the output buffer. Open files and folder listings live in a map of
 * numbered handles, each holding one place in a HandleBudget that may be shared with the
 * connection's other engines. Input and output are strings with a consumed position that Feed,
 * ConsumeOutput, NextPacket and Trim compact or free. Process pauses at the output high-water
 * mark, so the caller drains output and calls again; Shutdown closes all handles and ends
 * processing.
 */
#include "sftpd/engine/engine.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

#include "base/path.h"

namespace tb::sftpd::engine {

// One open handle, either a file or a folder listing, with the listing's read position and the
// entries held over from the last NAME reply.
struct Engine::Handle {
  std::string path;
  std::unique_ptr<FileHandle> file;    // set for files
  std::unique_ptr<ListerAt> lister;    // set for folders
  // Index of the next entry to ask the lister for.
  int64_t dir_offset = 0;
  // Set once the lister reported the end or returned nothing.
  bool dir_end = false;
  // Entries the lister gave that did not fit in the last NAME reply.
  std::vector<FileInfo> dir_left;
  bool writes = false;  // opened with a writing flag
};

namespace {

// Any one of these flags makes an open a writing open.
constexpr uint32_t kWriteFlags = SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT | SSH_FXF_TRUNC;
// A NAME reply of a listing stays below this size: OpenSSH clients refuse
// messages above 256 KiB.
constexpr size_t kMaxNameReply = 192 * 1024;
// An empty buffer larger than this is given back by Trim rather than kept.
constexpr size_t kKeepCapacity = 256 * 1024;

// Empties s; an allocation larger than `keep` is freed.
void Reset(std::string* s, size_t keep) {
  // Swapping with an empty string is what releases the allocation; clear keeps the capacity.
  if (s->capacity() > keep) {
    std::string().swap(*s);
  } else {
    s->clear();
  }
}

// Big-endian 32-bit read; every caller first checks that at least four bytes are there.
uint32_t ReadU32(std::string_view b) {
  return (uint32_t{static_cast<uint8_t>(b[0])} << 24) | (uint32_t{static_cast<uint8_t>(b[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[2])} << 8) | uint32_t{static_cast<uint8_t>(b[3])};
}

}  // namespace

Engine::Engine(Handlers handlers, EngineOptions options)
    : handlers_(std::move(handlers)), options_(std::move(options)), budget_(options_.budget) {
  // The input must hold one whole packet of the largest size, or a full
  // buffer could never be served.
  options_.max_input = std::max(options_.max_input, kMaxPacket + 4);
  // Without a shared budget the engine counts against one of its own, limited to max_handles.
  if (!budget_) budget_ = std::make_shared<HandleBudget>(options_.max_handles);
}

// Shutting down with an ok error closes the still-open files without marking them failed.
Engine::~Engine() { Shutdown(Error()); }

// Only unserved bytes count; for example, with max_input 300000 and 100000 bytes unserved, the
// room is 200000, and at or above max_input it is 0.
size_t Engine::InputRoom() const {
  size_t buffered = in_.size() - in_pos_;
  return buffered >= options_.max_input ? 0 : options_.max_input - buffered;
}

// When everything was served, the buffer is emptied (freed if larger than twice max_input).
// Otherwise served bytes are dropped first once they make up half the buffer or the append would
// pass max_input; for example, with 200000 bytes held and 150000 served, the 150000 are erased
// before appending.
void Engine::Feed(std::string_view data) {
  if (in_pos_ == in_.size()) {
    Reset(&in_, 2 * options_.max_input);
    in_pos_ = 0;
  } else if (in_pos_ > 0 && (in_pos_ >= in_.size() / 2 || in_.size() + data.size() > options_.max_input)) {
    // Drop what was served before growing: the buffer never holds more than
    // max_input bytes, served or not.
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  in_.append(data);
}

// n is clamped so the position never passes the end of the output.
void Engine::ConsumeOutput(size_t n) {
  out_pos_ += std::min(n, out_.size() - out_pos_);
  if (out_pos_ == out_.size()) {
    // Kept while a transfer runs: freeing and growing it again for every
    // burst costs page faults and copies. Trim gives it back.
    // (Growth doubles: twice the most it holds.)
    Reset(&out_, 2 * (options_.output_high_water + kMaxPacket));
    out_pos_ = 0;
  } else if (out_pos_ >= 1024 * 1024 && out_pos_ >= out_.size() / 2) {
    out_.erase(0, out_pos_);
    out_pos_ = 0;
  }
}

// Frees whichever buffer is fully consumed and larger than kKeepCapacity; a buffer with unserved
// bytes is left as it is.
void Engine::Trim() {
  if (in_pos_ == in_.size()) {
    Reset(&in_, kKeepCapacity);
    in_pos_ = 0;
  }
  if (out_pos_ == out_.size()) {
    Reset(&out_, kKeepCapacity);
    out_pos_ = 0;
  }
}

// Says whether Process would make progress: false after shutdown, while output is at high water,
// or while no whole packet has arrived. A length of 0 or above kMaxPacket gives true, so that
// Process reports it as fatal instead of waiting for bytes that cannot help.
bool Engine::CanProcess() const {
  if (shut_down_ || out_.size() - out_pos_ >= options_.output_high_water) return false;
  size_t avail = in_.size() - in_pos_;
  if (avail < 4) return false;
  uint32_t len = ReadU32(std::string_view(in_).substr(in_pos_, 4));
  return len == 0 || len > kMaxPacket || avail - 4 >= len;
}

// Returns false both when more bytes are needed (fatal untouched) and for a bad length (fatal
// set). body points into in_ and is only valid until the buffer is next changed.
bool Engine::NextPacket(std::string_view* body, Error* fatal) {
  if (in_pos_ > 0 && in_pos_ == in_.size()) {
    // Everything served: nothing points into the buffer any more.
    Reset(&in_, 2 * options_.max_input);
    in_pos_ = 0;
  }
  size_t avail = in_.size() - in_pos_;
  if (avail < 4) return false;
  uint32_t len = ReadU32(std::string_view(in_).substr(in_pos_, 4));
  // Checked before anything is kept for the packet: a client cannot make the
  // server hold more than one capped packet per request.
  if (len == 0 || len > kMaxPacket) {
    *fatal = Error::New(ErrorKind::kTooLarge,
                        "sftp packet of " + std::to_string(len) + " bytes is outside the allowed size");
    return false;
  }
  // Waits for the rest of the packet; the length prefix stays unread so the next call reads it
  // again.
  if (avail - 4 < len) return false;
  *body = std::string_view(in_).substr(in_pos_ + 4, len);
  in_pos_ += 4 + len;
  return true;
}

// The loop ends at high-water output, when no whole packet is left (ok), or on a protocol error
// that ends the session; a failing request only gets a STATUS reply.
Error Engine::Process() {
  if (shut_down_) return Error::New(ErrorKind::kClosed, "sftp session has ended");
  while (out_.size() - out_pos_ < options_.output_high_water) {
    std::string_view body;
    Error fatal;
    if (!NextPacket(&body, &fatal)) return fatal;
    Cursor c(body);
    uint8_t type = 0;
    // A failed read leaves type 0, so an empty packet then fails the init check or the request-id
    // check.
    c.U8(&type);
    if (!initialized_) {
      uint32_t version = 0;
      // The client's version is read but not compared; the reply always offers kProtocolVersion.
      if (type != SSH_FXP_INIT || !c.U32(&version)) {
        return Error::New(ErrorKind::kInvalidArgument, "sftp stream does not start with init");
      }
      initialized_ = true;
      // Advertises posix-rename and limits always and statvfs only when a space handler is set,
      // the same extensions OnExtended accepts.
      PacketWriter w(&out_, SSH_FXP_VERSION);
      w.U32(kProtocolVersion);
      w.String(kExtPosixRename);
      w.String("1");
      w.String(kExtLimits);
      w.String("1");
      if (handlers_.FileSpace) {
        w.String(kExtStatvfs);
        w.String("2");
      }
      w.Finish();
      continue;
    }
    if (type == SSH_FXP_INIT) {
      return Error::New(ErrorKind::kInvalidArgument, "sftp init repeated");
    }
    uint32_t id = 0;
    if (!c.U32(&id)) {
      return Error::New(ErrorKind::kInvalidArgument, "sftp packet without a request id");
    }
    Dispatch(type, id, c);
  }
  return Error();
}

// Unknown request types get OP_UNSUPPORTED and the stream goes on; LSTAT and STAT differ only in
// the method name passed down.
void Engine::Dispatch(uint8_t type, uint32_t id, Cursor& c) {
  switch (type) {
    case SSH_FXP_OPEN: return OnOpen(id, c);
    case SSH_FXP_CLOSE: return OnClose(id, c);
    case SSH_FXP_READ: return OnRead(id, c);
    case SSH_FXP_WRITE: return OnWrite(id, c);
    case SSH_FXP_LSTAT: return OnStat(id, c, "Lstat");
    case SSH_FXP_STAT: return OnStat(id, c, "Stat");
    case SSH_FXP_FSTAT: return OnFstat(id, c);
    case SSH_FXP_SETSTAT: return OnSetstat(id, c);
    case SSH_FXP_FSETSTAT: return OnFsetstat(id, c);
    case SSH_FXP_OPENDIR: return OnOpendir(id, c);
    case SSH_FXP_READDIR: return OnReaddir(id, c);
    case SSH_FXP_REMOVE: return OnPathCmd(id, c, "Remove");
    case SSH_FXP_MKDIR: return OnPathCmd(id, c, "Mkdir");
    case SSH_FXP_RMDIR: return OnPathCmd(id, c, "Rmdir");
    case SSH_FXP_REALPATH: return OnRealpath(id, c);
    case SSH_FXP_RENAME: return OnRename(id, c, "Rename");
    case SSH_FXP_READLINK: return OnReadlink(id, c);
    case SSH_FXP_SYMLINK: return OnSymlink(id, c);
    case SSH_FXP_EXTENDED: return OnExtended(id, c);
    default: return SendStatus(id, SSH_FX_OP_UNSUPPORTED);
  }
}

// An empty text takes the code's standard wording from StatusText; the language tag is always
// "en".
void Engine::SendStatus(uint32_t id, uint32_t code, std::string_view text) {
  PacketWriter w(&out_, SSH_FXP_STATUS);
  w.U32(id);
  w.U32(code);
  w.String(text.empty() ? StatusText(code) : text);
  w.String("en");
  w.Finish();
}

void Engine::SendError(uint32_t id, const Error& err) {
  uint32_t code = StatusCodeOf(err);
  // Only a plain failure carries the error's own text; the file system's
  // errors name client paths only.
  SendStatus(id, code, code == SSH_FX_FAILURE ? std::string_view(err.message()) : std::string_view());
}

void Engine::SendHandle(uint32_t id, std::string_view handle) {
  PacketWriter w(&out_, SSH_FXP_HANDLE);
  w.U32(id);
  w.String(handle);
  w.Finish();
}

// Handle names are consecutive decimal numbers from a counter that only grows, so a name is never
// given out twice by one engine.
void Engine::AddHandle(uint32_t id, std::unique_ptr<Handle> h) {
  std::string name = std::to_string(next_handle_++);
  handles_.emplace(name, std::move(h));
  SendHandle(id, name);
}

Engine::Handle* Engine::FindHandle(std::string_view handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.get();
}

// A stat is done through the lister: one entry at offset 0 is asked for with the given method, and
// an empty answer becomes NO_SUCH_FILE.
Result<FileInfo> Engine::StatPath(const std::string& method, const std::string& path) {
  Request r;
  r.Method = method;
  r.Filepath = path;
  auto lister = handlers_.FileList->Filelist(r);
  if (!lister.ok()) return lister.error();
  FileInfo one[1];
  bool end = false;
  auto n = (*lister)->ListAt(one, 0, &end);
  if (!n.ok()) return n.error();
  if (*n == 0) return StatusError(SSH_FX_NO_SUCH_FILE);
  return std::move(one[0]);
}

// A budget place is taken before the file system is asked and given back when the open fails, so
// each handle in the map holds exactly one place.
void Engine::OnOpen(uint32_t id, Cursor& c) {
  std::string_view path;
  uint32_t pflags = 0;
  FileAttrs attrs;
  if (!c.String(&path) || !c.U32(&pflags) || !c.Attrs(&attrs)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  if (Error full = budget_->Take(); !full.ok()) return SendStatus(id, SSH_FX_FAILURE, full.message());
  Request r;
  r.Filepath = CleanRootedPath(path);
  r.Flags = pflags;
  r.Attrs = attrs;
  Result<std::unique_ptr<FileHandle>> f = Error();
  bool writes = (pflags & kWriteFlags) != 0;
  // READ together with a write flag opens read-write ("Open"); write flags alone make an upload
  // ("Put"); otherwise it is a download ("Get").
  if (writes && (pflags & SSH_FXF_READ)) {
    r.Method = "Open";
    f = handlers_.FilePut->OpenFile(r);
  } else if (writes) {
    r.Method = "Put";
    f = handlers_.FilePut->Filewrite(r);
  } else {
    r.Method = "Get";
    f = handlers_.FileGet->Fileread(r);
  }
  if (!f.ok()) {
    budget_->Give();
    return SendError(id, f.error());
  }
  auto h = std::make_unique<Handle>();
  h->path = r.Filepath;
  h->file = std::move(*f);
  h->writes = writes;
  AddHandle(id, std::move(h));
}

void Engine::OnClose(uint32_t id, Cursor& c) {
  std::string_view name;
  if (!c.String(&name)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  auto it = handles_.find(name);
  if (it == handles_.end()) return SendStatus(id, SSH_FX_FAILURE, "invalid handle");
  // The handle leaves the map and its place is returned before Close runs, so a failing close
  // still frees both.
  std::unique_ptr<Handle> h = std::move(it->second);
  handles_.erase(it);
  budget_->Give();
  Error err;
  if (h->file) err = h->file->Close();
  if (!err.ok()) return SendError(id, err);
  SendStatus(id, SSH_FX_OK);
}

void Engine::OnRead(uint32_t id, Cursor& c) {
  std::string_view name;
  uint64_t offset = 0;
  uint32_t len = 0;
  if (!c.String(&name) || !c.U64(&offset) || !c.U32(&len)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Handle* h = FindHandle(name);
  if (h == nullptr || !h->file) return SendStatus(id, SSH_FX_FAILURE, "invalid handle");
  // Offsets where offset plus kMaxData would pass the signed 64-bit range are answered with EOF
  // instead of being read.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - kMaxData)) {
    return SendStatus(id, SSH_FX_EOF);
  }
  size_t want = std::min<size_t>(len, kMaxData);
  // The DATA header is written with a zero length, and the data is then read straight into the
  // buffer behind it, avoiding a copy.
  size_t start = out_.size();
  {
    PacketWriter w(&out_, SSH_FXP_DATA);
    w.U32(id);
    w.U32(0);  // data length, patched below
  }
  size_t data_at = out_.size();
  out_.resize(data_at + want);
  size_t got = 0;
  Error err;
  while (got < want) {
    auto n = h->file->ReadAt(std::span<char>(out_.data() + data_at + got, want - got),
                             static_cast<int64_t>(offset + got));
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    // min guards against a reader reporting more bytes than were asked for.
    got += std::min(*n, want - got);
  }
  // Nothing read: the reserved header is cut off and the error, or EOF, is sent in its place.
  if (got == 0) {
    out_.resize(start);
    if (!err.ok()) return SendError(id, err);
    return SendStatus(id, SSH_FX_EOF);
  }
  // A short read answers what arrived; the client asks again for the rest.
  out_.resize(data_at + got);
  // Patches two big-endian fields: the packet length at start and the data length just before the
  // data. For 10 bytes read, the packet length is 1 type + 4 id + 4 length + 10 = 19.
  uint32_t body = static_cast<uint32_t>(out_.size() - start - 4);
  for (int i = 0; i < 4; ++i) {
    out_[start + i] = static_cast<char>(body >> (24 - 8 * i));
    out_[data_at - 4 + i] = static_cast<char>(got >> (24 - 8 * i));
  }
}

void Engine::OnWrite(uint32_t id, Cursor& c) {
  std::string_view name, data;
  uint64_t offset = 0;
  if (!c.String(&name) || !c.U64(&offset) || !c.String(&data)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Handle* h = FindHandle(name);
  if (h == nullptr || !h->file) return SendStatus(id, SSH_FX_FAILURE, "invalid handle");
  // Rejects writes whose last byte would pass the signed 64-bit range, so offset + done always
  // fits in int64_t.
  if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - data.size()) {
    return SendStatus(id, SSH_FX_FAILURE, "offset out of range");
  }
  size_t done = 0;
  // Loops over partial writes; a writer that returns 0 ends the request, so the loop cannot spin.
  while (done < data.size()) {
    auto n = h->file->WriteAt(data.substr(done), static_cast<int64_t>(offset + done));
    if (!n.ok()) {
      // An upload whose bytes could not be stored (a full disk, an I/O
      // error) has failed, whatever the client does next; the handle's
      // close reports it so.
      if (h->writes) h->file->TransferError(n.error());
      return SendError(id, n.error());
    }
    if (*n == 0) return SendStatus(id, SSH_FX_FAILURE, "short write");
    done += *n;
  }
  SendStatus(id, SSH_FX_OK);
}

void Engine::OnStat(uint32_t id, Cursor& c, const char* method) {
  std::string_view path;
  if (!c.String(&path)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  // The method name chooses between Lstat and Stat at the file system.
  auto info = StatPath(method, CleanRootedPath(path));
  if (!info.ok()) return SendError(id, info.error());
  PacketWriter w(&out_, SSH_FXP_ATTRS);
  w.U32(id);
  w.Attrs(info->ToAttrs());
  w.Finish();
}

void Engine::OnFstat(uint32_t id, Cursor& c) {
  std::string_view name;
  if (!c.String(&name)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Handle* h = FindHandle(name);
  if (h == nullptr) return SendStatus(id, SSH_FX_FAILURE, "invalid handle");
  // Fstat stats again by the path the handle was opened with rather than asking the open file.
  auto info = StatPath("Stat", h->path);
  if (!info.ok()) return SendError(id, info.error());
  PacketWriter w(&out_, SSH_FXP_ATTRS);
  w.U32(id);
  w.Attrs(info->ToAttrs());
  w.Finish();
}

void Engine::OnSetstat(uint32_t id, Cursor& c) {
  std::string_view path;
  FileAttrs attrs;
  if (!c.String(&path) || !c.Attrs(&attrs)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Request r;
  r.Method = "Setstat";
  r.Filepath = CleanRootedPath(path);
  r.AttrFlags = attrs.flags;
  r.Attrs = attrs;
  // The reply's code and text come from the command's result through SendError.
  SendError(id, handlers_.FileCmd->Filecmd(r));
}

void Engine::OnFsetstat(uint32_t id, Cursor& c) {
  std::string_view name;
  FileAttrs attrs;
  if (!c.String(&name) || !c.Attrs(&attrs)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Handle* h = FindHandle(name);
  if (h == nullptr) return SendStatus(id, SSH_FX_FAILURE, "invalid handle");
  Request r;
  r.Method = "Setstat";
  r.Filepath = h->path;
  r.AttrFlags = attrs.flags;
  r.Attrs = attrs;
  SendError(id, handlers_.FileCmd->Filecmd(r));
}

void Engine::OnOpendir(uint32_t id, Cursor& c) {
  std::string_view path;
  if (!c.String(&path)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  // A folder handle takes a budget place just as a file does, and gives it back if listing fails.
  if (Error full = budget_->Take(); !full.ok()) return SendStatus(id, SSH_FX_FAILURE, full.message());
  Request r;
  r.Method = "List";
  r.Filepath = CleanRootedPath(path);
  auto lister = handlers_.FileList->Filelist(r);
  if (!lister.ok()) {
    budget_->Give();
    return SendError(id, lister.error());
  }
  auto h = std::make_unique<Handle>();
  h->path = r.Filepath;
  h->lister = std::move(*lister);
  AddHandle(id, std::move(h));
}

void Engine::OnReaddir(uint32_t id, Cursor& c) {
  std::string_view name;
  if (!c.String(&name)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Handle* h = FindHandle(name);
  if (h == nullptr || !h->lister) return SendStatus(id, SSH_FX_FAILURE, "invalid handle");
  // One batch per request, read from the lister as the client asks: a
  // listing is never held whole.
  std::vector<FileInfo> batch = std::move(h->dir_left);
  h->dir_left.clear();
  if (batch.empty()) {
    if (h->dir_end) return SendStatus(id, SSH_FX_EOF);
    // kDirBatch entries are asked for; the count is clamped to the vector's size in case the
    // lister claims more.
    batch.resize(kDirBatch);
    bool end = false;
    auto n = h->lister->ListAt(batch, h->dir_offset, &end);
    if (!n.ok()) return SendError(id, n.error());
    batch.resize(std::min(*n, batch.size()));
    h->dir_offset += static_cast<int64_t>(batch.size());
    // An empty batch also marks the end, so a lister that never reports end still finishes.
    h->dir_end = end || batch.empty();
    if (batch.empty()) return SendStatus(id, SSH_FX_EOF);
  }
  size_t start = out_.size();
  PacketWriter w(&out_, SSH_FXP_NAME);
  w.U32(id);
  w.U32(0);  // count, patched below
  size_t sent = 0;
  // The first entry always goes in even if it alone passes kMaxNameReply; after that, entries are
  // added while the reply is under the cap, so it can exceed the cap by one entry.
  for (; sent < batch.size() && (sent == 0 || out_.size() - start < kMaxNameReply); ++sent) {
    w.String(batch[sent].name);
    w.String(batch[sent].Longname());
    w.Attrs(batch[sent].ToAttrs());
  }
  w.Finish();
  // The count sits at start+9, after 4 length bytes, 1 type byte and 4 id bytes.
  for (int i = 0; i < 4; ++i) out_[start + 9 + i] = static_cast<char>(sent >> (24 - 8 * i));
  // Entries that did not fit are kept for the next READDIR on this handle.
  if (sent < batch.size()) h->dir_left.assign(std::make_move_iterator(batch.begin() + static_cast<ptrdiff_t>(sent)),
                                             std::make_move_iterator(batch.end()));
}

void Engine::OnPathCmd(uint32_t id, Cursor& c, const char* method) {
  std::string_view path;
  if (!c.String(&path)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Request r;
  r.Method = method;
  r.Filepath = CleanRootedPath(path);
  // Only MKDIR carries attributes, and only when the client sent any.
  if (r.Method == "Mkdir" && c.remaining() > 0) {
    FileAttrs attrs;
    if (!c.Attrs(&attrs)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
    r.Attrs = attrs;
  }
  SendError(id, handlers_.FileCmd->Filecmd(r));
}

void Engine::OnRename(uint32_t id, Cursor& c, const char* method) {
  std::string_view from, to;
  if (!c.String(&from) || !c.String(&to)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Request r;
  r.Method = method;
  r.Filepath = CleanRootedPath(from);
  r.Target = CleanRootedPath(to);
  SendError(id, handlers_.FileCmd->Filecmd(r));
}

void Engine::OnRealpath(uint32_t id, Cursor& c) {
  std::string_view path;
  if (!c.String(&path)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  // Realpath only normalises the path: no file system lookup, and the attributes are empty.
  std::string clean = CleanRootedPath(path);
  PacketWriter w(&out_, SSH_FXP_NAME);
  w.U32(id);
  w.U32(1);
  w.String(clean);
  w.String(clean);
  w.Attrs(FileAttrs{});
  w.Finish();
}

void Engine::OnReadlink(uint32_t id, Cursor& c) {
  std::string_view path;
  if (!c.String(&path)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  // Readlink goes through the lister with method "Readlink", and the returned entry's name is sent
  // as the link's target.
  auto info = StatPath("Readlink", CleanRootedPath(path));
  if (!info.ok()) return SendError(id, info.error());
  PacketWriter w(&out_, SSH_FXP_NAME);
  w.U32(id);
  w.U32(1);
  w.String(info->name);
  w.String(info->name);
  w.Attrs(FileAttrs{});
  w.Finish();
}

void Engine::OnSymlink(uint32_t id, Cursor& c) {
  // OpenSSH clients and servers send the link's target first, then the link.
  std::string_view target, link;
  if (!c.String(&target) || !c.String(&link)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Request r;
  r.Method = "Symlink";
  // The link path is cleaned, while the target is passed on exactly as the client sent it.
  r.Filepath = CleanRootedPath(link);
  r.Target = std::string(target);
  SendError(id, handlers_.FileCmd->Filecmd(r));
}

void Engine::OnExtended(uint32_t id, Cursor& c) {
  std::string_view name;
  if (!c.String(&name)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  if (name == kExtPosixRename) return OnRename(id, c, "PosixRename");
  if (name == kExtLimits) {
    PacketWriter w(&out_, SSH_FXP_EXTENDED_REPLY);
    w.U32(id);
    // Limits reply in order: largest packet, largest read, largest write, then the number of open
    // handles, which is the budget's limit shared by all channels.
    w.U64(kMaxPacket);
    w.U64(kMaxData);
    w.U64(kMaxData);
    w.U64(budget_->limit());
    w.Finish();
    return;
  }
  if (name == kExtStatvfs && handlers_.FileSpace) return OnStatvfs(id, c);
  SendStatus(id, SSH_FX_OP_UNSUPPORTED);
}

void Engine::OnStatvfs(uint32_t id, Cursor& c) {
  std::string_view path;
  if (!c.String(&path)) return SendStatus(id, SSH_FX_BAD_MESSAGE);
  Request r;
  r.Method = "Statvfs";
  r.Filepath = CleanRootedPath(path);
  auto s = handlers_.FileSpace->Filespace(r);
  if (!s.ok()) return SendError(id, s.error());
  PacketWriter w(&out_, SSH_FXP_EXTENDED_REPLY);
  w.U32(id);
  // The eleven statvfs fields go out as 64-bit values in this fixed order.
  for (uint64_t v : {s->bsize, s->frsize, s->blocks, s->bfree, s->bavail, s->files, s->ffree, s->favail, s->fsid,
                     s->flag, s->namemax}) {
    w.U64(v);
  }
  w.Finish();
}

// Runs once; later calls return at once. All handle places go back to the budget together, then
// each file is closed (marked failed first when reason is an error) and its close result is
// dropped; listers are destroyed with their handles.
void Engine::Shutdown(const Error& reason) {
  if (shut_down_) return;
  shut_down_ = true;
  auto handles = std::move(handles_);
  handles_.clear();
  budget_->Give(handles.size());
  for (auto& [name, h] : handles) {
    if (!h->file) continue;
    if (!reason.ok()) h->file->TransferError(reason);
    (void)h->file->Close();
  }
}

}  // namespace tb::sftpd::engine
