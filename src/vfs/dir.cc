/*
 * Turns each batch of the platform listing into FileInfo values, with mu_ held so Close cannot run
 * during a read.
 */
#include "vfs/dir.h"

#include "vfs/errors.h"

namespace tb::vfs {

Result<std::vector<FileInfo>> Dir::Next(size_t max) {
  std::lock_guard lk(mu_);
  // After Close the listing is invalid, so Next reports kClosed.
  if (!listing_.valid()) return PathError("readdir", name_, ErrClosed());
  auto batch = listing_.Next(max);
  if (!batch.ok()) return PathError("readdir", name_, batch.error());
  std::vector<FileInfo> out;
  out.reserve(batch->size());
  for (auto& e : *batch) out.push_back(FileInfo::FromStat(std::move(e.name), e.stat));
  return out;
}

void Dir::Close() {
  std::lock_guard lk(mu_);
  listing_.Close();
}

}  // namespace tb::vfs
