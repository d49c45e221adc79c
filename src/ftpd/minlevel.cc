/*
 * Implements the filter's methods, so that only records at or above the threshold, plus the
 * engine's idle-timeout record, reach the program's logger.
 */
#include "ftpd/minlevel.h"
#include "log/events.h"

namespace tb::ftpd {

bool minLevel::Enabled(log::Level level) const {
  // INFO must report enabled even when the threshold is WARN, or a logger that checks Enabled
  // first would never pass the idle record to Handle.
  if (level == log::Level::kInfo) return next_.Enabled(level);  // for the idle record
  if (level < threshold_) return false;
  return next_.Enabled(level);
}

void minLevel::Handle(const log::Record& record) {
  if (record.level < threshold_) {
    if (record.message != kEngineIdleText) return;
    next_.Log(log::events::kIdleTimeout, record.attrs);
    return;
  }
  next_.Log(record.level, record.message, record.attrs);
}

std::shared_ptr<minLevel> minLevel::WithAttrs(std::vector<log::Attr> attrs) const {
  return std::make_shared<minLevel>(next_.With(std::move(attrs)), threshold_);
}

}  // namespace tb::ftpd
