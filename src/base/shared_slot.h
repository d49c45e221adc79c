// SharedSlot<T>: a shared_ptr that threads read while another replaces it.
//
// Load() returns the object current at that moment, kept alive for as long
// as the caller holds it; Store() puts a new one in place and releases the
// old one outside the lock. A mutex rather than std::atomic<std::shared_ptr>:
// the latter's lock-bit release is relaxed in libstdc++ 12, which is sound
// only on strongly ordered CPUs and hides its order from ThreadSanitizer.
#ifndef TB_BASE_SHARED_SLOT_H_
#define TB_BASE_SHARED_SLOT_H_

#include <memory>
#include <mutex>

namespace tb {

template <typename T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard<std::mutex> l(mu_);
    return p_;
  }

  void Store(std::shared_ptr<T> p) {
    {
      std::lock_guard<std::mutex> l(mu_);
      p_.swap(p);
    }
    // p now holds the old object: its last owner may free it here, with
    // the lock released.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

}  // namespace tb

#endif  // TB_BASE_SHARED_SLOT_H_
