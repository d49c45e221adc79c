// Fuzz target: the configuration file. The text is read as a file is (Load,
// through a memory file), decoded as the file and as the administration
// page's edited record, checked, and every record that passes is written
// out and read back: the second reading must pass too and write the same
// text, or a saved configuration would not load again.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "config/config.h"

namespace {

using namespace tb;

int MemFile() {
  static const int fd = ::memfd_create("tarnbay.json", MFD_CLOEXEC);
  return fd;
}

void RoundTrip(config::Config cfg) {
  if (!config::Validate(&cfg).ok()) return;
  const std::string text = config::Encode(cfg);
  auto again = config::Decode(text);
  FUZZ_CHECK(again.ok(), again.error().message().c_str());
  again->Dir = cfg.Dir;
  Error err = config::Validate(&*again);
  FUZZ_CHECK(err.ok(), err.message().c_str());
  FUZZ_CHECK(config::Encode(*again) == text, "a checked record reads back as itself");
  (void)config::Encode(cfg, true);
  config::Config copy = config::Clone(cfg);
  FUZZ_CHECK(config::Encode(copy) == text, "a clone writes the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const int fd = MemFile();
  if (fd >= 0 && ::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size)) {
    auto loaded = config::Load("/proc/self/fd/" + std::to_string(fd));
    if (loaded.ok()) RoundTrip(std::move(*loaded));
  }
  for (bool view : {false, true}) {
    auto cfg = config::Decode(text, view);
    if (!cfg.ok()) {
      FUZZ_CHECK(cfg.error().Is(ErrorKind::kInvalidConfig), "a reading error is an invalid configuration");
      continue;
    }
    cfg->Dir = "/srv/tarnbay";
    RoundTrip(std::move(*cfg));
  }
  return 0;
}
