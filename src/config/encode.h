// Internal to the configuration unit: the encoder with its UTF-8 report,
// used by Save to refuse text it could only write altered.
#ifndef TB_CONFIG_ENCODE_H_
#define TB_CONFIG_ENCODE_H_

#include <string>

#include "config/config.h"

namespace tb::config::internal {

// Encode, also setting *bad_path (when not null) to the key path of the
// first text that is not valid UTF-8, or to empty.
std::string EncodeChecked(const Config& cfg, bool view, std::string* bad_path);

}  // namespace tb::config::internal

#endif  // TB_CONFIG_ENCODE_H_
