/*
 * Decodes SFTP fields from one complete packet body with Cursor and encodes replies with
 * PacketWriter, both in big-endian byte order. Every Cursor read goes through Take, which clears
 * ok_ at the first field that does not fit. Later reads then fail without further checks, so
 * callers may test ok() once at the end. PacketWriter appends to a caller's string and reserves
 * four bytes for the length, which Finish fills in after the body is written.
 */
#include "sftpd/engine/packet.h"

#include "sftpd/engine/protocol.h"

namespace tb::sftpd::engine {

// The failure sticks: once ok_ is false even a zero-length take fails, so a caller can chain reads
// and check only the last one.
bool Cursor::Take(size_t n, std::string_view* out) {
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return false;
  }
  *out = data_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Cursor::U8(uint8_t* out) {
  std::string_view b;
  if (!Take(1, &b)) return false;
  *out = static_cast<uint8_t>(b[0]);
  return true;
}

bool Cursor::U32(uint32_t* out) {
  std::string_view b;
  if (!Take(4, &b)) return false;
  uint32_t v = 0;
  // Big-endian: the bytes 00 00 01 02 give (1 << 8) | 2 = 258.
  for (char ch : b) v = (v << 8) | static_cast<uint8_t>(ch);
  *out = v;
  return true;
}

bool Cursor::U64(uint64_t* out) {
  std::string_view b;
  if (!Take(8, &b)) return false;
  uint64_t v = 0;
  for (char ch : b) v = (v << 8) | static_cast<uint8_t>(ch);
  *out = v;
  return true;
}

bool Cursor::String(std::string_view* out) {
  uint32_t n = 0;
  if (!U32(&n)) return false;
  // The length is checked against what is left of this packet before use.
  return Take(n, out);
}

bool Cursor::Attrs(FileAttrs* out) {
  FileAttrs a;
  if (!U32(&a.flags)) return false;
  // The optional fields' results are not checked one by one. A short field leaves ok_ false, and
  // the check after the last field then rejects the block and leaves *out untouched.
  if (a.flags & SSH_FILEXFER_ATTR_SIZE) U64(&a.size);
  if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
    U32(&a.uid);
    U32(&a.gid);
  }
  if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) U32(&a.permissions);
  if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    U32(&a.atime);
    U32(&a.mtime);
  }
  if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
    uint32_t count = 0;
    if (!U32(&count)) return false;
    // Each pair takes at least 8 bytes, so the loop ends with the packet.
    for (uint32_t i = 0; i < count && ok_; ++i) {
      std::string_view k, v;
      // Keys and values are read only to skip them; none are kept.
      String(&k);
      String(&v);
    }
  }
  if (!ok_) return false;
  *out = a;
  return true;
}

// start_ marks where the four placeholder bytes begin, so several packets can sit in one buffer
// and each gets its own length.
PacketWriter::PacketWriter(std::string* out, uint8_t type) : out_(out), start_(out->size()) {
  out_->append(4, '\0');
  U8(type);
}

void PacketWriter::U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }

void PacketWriter::U32(uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out_->append(b, 4);
}

void PacketWriter::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void PacketWriter::String(std::string_view v) {
  U32(static_cast<uint32_t>(v.size()));
  out_->append(v);
}

void PacketWriter::Attrs(const FileAttrs& a) {
  // Extended pairs are never written, so their flag is cleared to keep the block consistent with
  // the fields that follow.
  U32(a.flags & ~SSH_FILEXFER_ATTR_EXTENDED);
  if (a.flags & SSH_FILEXFER_ATTR_SIZE) U64(a.size);
  if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
    U32(a.uid);
    U32(a.gid);
  }
  if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) U32(a.permissions);
  if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    U32(a.atime);
    U32(a.mtime);
  }
}

void PacketWriter::Finish() {
  // The length counts from the type byte onward, not the prefix itself: a type byte and one uint32
  // give 5.
  uint32_t len = static_cast<uint32_t>(out_->size() - start_ - 4);
  (*out_)[start_] = static_cast<char>(len >> 24);
  (*out_)[start_ + 1] = static_cast<char>(len >> 16);
  (*out_)[start_ + 2] = static_cast<char>(len >> 8);
  (*out_)[start_ + 3] = static_cast<char>(len);
}

}  // namespace tb::sftpd::engine
