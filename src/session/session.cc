/*
 * Implements session ids, the per-session snapshot and the registry's map operations. Add builds a
 * Session outside the lock, then under the registry lock draws random 12-hex-character ids until
 * one is unused and stores the session under it. Remove, Len and List read or change that same map
 * under the lock. Disconnect and CloseAll copy the sessions they need out of the lock before
 * calling close functions, because closing leads the front end back into Remove, which takes the
 * lock again.
 */
#include "session/session.h"

#include <algorithm>
#include <random>

#include "platform/random.h"

namespace tb::session {

// Draws six random bytes and spells each as two hex digits, high nibble first, so the id is always
// 12 characters; for example the bytes 0x0f, 0xa0 start the id with "0fa0".
std::string newID() {
  unsigned char b[6];
  if (!platform::RandomBytes(b, sizeof b).ok()) {
    // The system's generator does not fail once the system has booted;
    // should it, the C++ library's device source is the next best.
    std::random_device rd;
    // Each draw of the device is cut down to its low 8 bits by the cast.
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Pre-sized to 12 so the loop only has to overwrite positions 2i and 2i+1.
  std::string id(12, '0');
  for (size_t i = 0; i < sizeof b; ++i) {
    id[2 * i] = kHex[b[i] >> 4];
    id[2 * i + 1] = kHex[b[i] & 0xF];
  }
  return id;
}

Session::Session(std::string protocol, std::string remote, SysTime since, CloseFunc close)
    : protocol_(std::move(protocol)), remote_(std::move(remote)), since_(since), close_(std::move(close)) {}

std::string Session::User() const {
  // Before the first SetUser the slot is empty and the result is an empty string.
  auto u = user_.Load();
  return u ? *u : std::string();
}

// A new immutable string replaces the old one rather than changing it, so a reader still holding
// the old pointer keeps a valid value.
void Session::SetUser(std::string name) { user_.Store(std::make_shared<const std::string>(std::move(name))); }

// Each counter is read separately with relaxed loads, so the fields are not one consistent
// picture; Server is left 0 for the server set to fill.
Info Session::Snapshot() const {
  Info i;
  i.ID = id_;
  i.Protocol = protocol_;
  i.Remote = remote_;
  i.User = User();
  i.Since = since_;
  i.BytesUp = BytesUp();
  i.BytesDown = BytesDown();
  i.Files = Files();
  i.Transfers = Transfers();
  return i;
}

// An empty clock function falls back to tb::Now.
Registry::Registry(std::string protocol, std::function<SysTime()> now)
    : protocol_(std::move(protocol)), now_(now ? std::move(now) : std::function<SysTime()>(&tb::Now)) {}

std::shared_ptr<Session> Registry::Add(std::string remote, CloseFunc close) {
  // The session and its start time are made before the lock is taken; its id is set only once it
  // is known to be unused.
  auto s = std::make_shared<Session>(protocol_, std::move(remote), now_(), std::move(close));
  std::lock_guard lock(mu_);
  std::string id;
  // Retries on a collision; holding the lock means no other Add can claim the same id in between.
  do {
    id = newID();
  } while (m_.count(id) != 0);
  s->id_ = id;
  m_.emplace(std::move(id), s);
  return s;
}

void Registry::Remove(const Session& s) {
  std::lock_guard lock(mu_);
  auto it = m_.find(s.ID());
  // Only this very session: an id is never reused while registered, but a
  // stale handle must not remove a newer one.
  if (it != m_.end() && it->second.get() == &s) m_.erase(it);
}

size_t Registry::Len() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

// Snapshots are taken under the lock, but sorting happens after it is released so other callers
// are not held up.
std::vector<Info> Registry::List() const {
  std::vector<Info> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(m_.size());
    for (const auto& [id, s] : m_) out.push_back(s->Snapshot());
  }
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) {
    if (a.Since != b.Since) return a.Since < b.Since;
    return a.ID < b.ID;
  });
  return out;
}

// The shared_ptr copy keeps the session alive while close runs outside the lock, even if the front
// end removes it meanwhile.
bool Registry::Disconnect(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return false;
    s = it->second;
  }
  // A session without a close function still counts as found, so true is returned.
  if (s->close_) s->close_();
  return true;
}

// Works on a copy: sessions added after it is taken are not closed, and ones removed meanwhile are
// still closed, which close functions have to tolerate.
void Registry::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(m_.size());
    for (const auto& [id, s] : m_) all.push_back(s);
  }
  for (const auto& s : all) {
    if (s->close_) s->close_();
  }
}

}  // namespace tb::session
