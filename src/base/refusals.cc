#include "base/refusals.h"

#include <array>
#include <atomic>

namespace tb {

namespace {

std::array<std::atomic<uint64_t>, kRefusalKinds> counts{};

size_t indexOf(Refusal r) {
  const auto i = static_cast<size_t>(r);
  return i < counts.size() ? i : counts.size() - 1;
}

}  // namespace

std::string_view RefusalLabel(Refusal r) {
  static constexpr std::array<std::string_view, kRefusalKinds> kLabels = {
      "denied",   "not_allowed",         "banned", "too_many", "too_many_from_address", "too_many_not_logged_in",
      "too_many_new", "out_of_descriptors", "no_thread",
  };
  return kLabels[indexOf(r)];
}

void CountRefusal(Refusal r) { counts[indexOf(r)].fetch_add(1, std::memory_order_relaxed); }

uint64_t RefusalCount(Refusal r) { return counts[indexOf(r)].load(std::memory_order_relaxed); }

}  // namespace tb
