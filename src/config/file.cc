// The configuration file: reading, atomic writing, the deep copy and the
// data folder.
#include "base/quote.h"
#include "config/config.h"
#include "config/encode.h"
#include "config/paths.h"
#include "platform/file.h"

namespace tb::config {

Result<Config> Load(const std::string& path) {
  auto text = platform::ReadFile(path, kMaxFileBytes, /*anyKind=*/true);
  if (!text.ok()) {
    if (text.error().Is(ErrorKind::kTooLarge)) {
      return text.error().Rewrite(path + ": file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    }
    return text.error();
  }
  auto cfg = Decode(*text);
  if (!cfg.ok()) return cfg.error().Wrap(path);
  // The folder is known before checking, so that the default data folder
  // next to the file counts even where the user has no configuration folder.
  auto abs = internal::AbsPath(path);
  if (!abs.ok()) return abs.error();
  cfg->Dir = internal::ParentDir(*abs);
  if (Error e = Validate(&*cfg); !e.ok()) return e.Wrap(path);
  return cfg;
}

Error Save(Config* cfg, const std::string& path) {
  auto abs = internal::AbsPath(path);
  if (!abs.ok()) return abs.error();
  std::string bad;
  const std::string text = internal::EncodeChecked(*cfg, /*view=*/false, &bad);
  if (!bad.empty()) return Error::New(ErrorKind::kInvalidArgument, bad + ": text is not valid UTF-8");

  // Owner-only: the file holds password hashes and token digests.
  if (Error e = platform::WriteFileAtomic(path, text, 0600, ".tarnbay-"); !e.ok()) return e;
  cfg->Dir = internal::ParentDir(*abs);
  return Error();
}

Config Clone(const Config& cfg) {
  // Every field is a value (strings, vectors, optionals), so a copy shares
  // nothing with the original.
  return cfg;
}

Result<std::string> DataPath(const Config& cfg) {
  if (!cfg.DataDir.empty()) return cfg.DataDir;
  if (!cfg.Dir.empty()) return internal::JoinPath(cfg.Dir, "tarnbay-data");
  auto base = internal::UserConfigDir();
  if (!base.ok()) return base.error();
  return internal::JoinPath(*base, "tarnbay");
}

}  // namespace tb::config
