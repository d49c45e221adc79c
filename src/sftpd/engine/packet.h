// Bounded reading and writing of SFTP packet fields.
//
// Cursor walks one packet body that is already known to be complete; every
// read checks the remaining length first and fails (sets !ok()) instead of
// reading past the end, so a length field can never point outside the
// packet. PacketWriter builds one reply and fills in its length at Finish.
// Both are plain values used by one thread.
#ifndef TB_SFTPD_ENGINE_PACKET_H_
#define TB_SFTPD_ENGINE_PACKET_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "sftpd/engine/types.h"

namespace tb::sftpd::engine {

class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}

  // Each reader returns false (and leaves the cursor failed) when the field
  // does not fit in what is left. Once failed, every later read fails too.
  bool U8(uint8_t* out);
  bool U32(uint32_t* out);
  bool U64(uint64_t* out);
  // A uint32 length followed by that many bytes; the view points into the
  // packet and lives as long as it.
  bool String(std::string_view* out);
  // An attribute block (flags and the fields they announce, extended pairs
  // skipped).
  bool Attrs(FileAttrs* out);

  bool ok() const { return ok_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  bool Take(size_t n, std::string_view* out);

  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class PacketWriter {
 public:
  // Starts a packet of the given type, appended to `out`. REQUIRES: `out`
  // outlives the writer and is not otherwise changed until Finish.
  PacketWriter(std::string* out, uint8_t type);

  void U8(uint8_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view v);
  void Attrs(const FileAttrs& a);
  // Writes the length prefix. Call once, last.
  void Finish();

 private:
  std::string* out_;
  size_t start_;
};

}  // namespace tb::sftpd::engine

#endif  // TB_SFTPD_ENGINE_PACKET_H_
