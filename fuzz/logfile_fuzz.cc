// Fuzz target: reading back an activity log file, as a restart and the
// export do. The bytes are a log file (through a memory file); every entry
// read must write out as JSON that reads back as the same entry, or the API
// and the next restart would see something else than was logged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "logbuf/entry.h"
#include "logbuf/store.h"

namespace {

using namespace tb;

int MemFile() {
  static const int fd = ::memfd_create("events-00000001.jsonl", MFD_CLOEXEC);
  return fd;
}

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
  const int fd = MemFile();
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  if (::lseek(fd, 0, SEEK_SET) != 0) return 0;
  size_t n = 0;
  Error err = logbuf::readSegmentFd(fd, "events-00000001.jsonl", [&](const logbuf::Entry& e) -> Error {
    FUZZ_CHECK(!e.Event.empty(), "entries without an event are skipped");
    CheckEntry(e);
    ++n;
    return {};
  });
  FUZZ_CHECK(err.ok() || err.Is(ErrorKind::kTooLarge), err.message().c_str());
  return 0;
}
