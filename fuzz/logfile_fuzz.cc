// Fuzz target: reading back an activity log file, as a restart and the
// export do. The bytes are a log file, read in pieces of varying size as
// a file may return them; every entry
// read must write out as JSON that reads back as the same entry, or the API
// and the next restart would see something else than was logged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "check.h"
#include "logbuf/entry.h"
#include "logbuf/store.h"

namespace {

using namespace tb;

void CheckEntry(const logbuf::Entry& e) {
  const std::string json = logbuf::ToJson(e);
  auto again = logbuf::ParseEntry(json);
  FUZZ_CHECK(again.ok(), json.c_str());
  FUZZ_CHECK(logbuf::ToJson(*again) == json, json.c_str());
  FUZZ_CHECK(again->ID == e.ID && again->Event == e.Event && again->Level == e.Level, json.c_str());
  for (const auto& a : e.Attrs) {
    (void)e.String(a.key);
    (void)e.Int(a.key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Each line alone, as the decoder sees it.
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    auto e = logbuf::ParseEntry(text.substr(start, nl - start));
    if (e.ok()) CheckEntry(*e);
    start = nl + 1;
  }

  // The whole file through the reader.
  size_t at = 0, piece = 0;
  auto source = [&](char* buf, size_t room) -> Result<size_t> {
    // 1, 2, 3 ... 4096 bytes at a time, then again from 1.
    piece = piece % 4096 + 1;
    const size_t n = std::min({room, piece, size - at});
    std::memcpy(buf, data + at, n);
    at += n;
    return n;
  };
  size_t n = 0;
  Error err = logbuf::readSegmentFrom(source, "events-00000001.jsonl", [&](const logbuf::Entry& e) -> Error {
    FUZZ_CHECK(!e.Event.empty(), "entries without an event are skipped");
    CheckEntry(e);
    ++n;
    return {};
  });
  FUZZ_CHECK(err.ok() || err.Is(ErrorKind::kTooLarge), err.message().c_str());
  return 0;
}
