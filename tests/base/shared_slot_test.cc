#include "base/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tb {
namespace {

// Readers keep what they loaded whole while a writer replaces it: under the
// sanitizers a freed or torn object shows here.
TEST(SharedSlot, ReadersKeepWhatTheyLoadedWhileAWriterReplacesIt) {
  SharedSlot<const std::string> slot;
  EXPECT_EQ(slot.Load(), nullptr);
  slot.Store(std::make_shared<const std::string>(std::string(64, 'a')));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::shared_ptr<const std::string> s = slot.Load();
        if (s->size() != 64 || s->find_first_not_of((*s)[0]) != std::string::npos) bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    slot.Store(std::make_shared<const std::string>(std::string(64, static_cast<char>('a' + i % 26))));
  }
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*slot.Load(), std::string(64, static_cast<char>('a' + 19999 % 26)));
}

}  // namespace
}  // namespace tb
