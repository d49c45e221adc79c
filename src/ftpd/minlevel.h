// minLevel: the log handler between the FTP engine and the program's
// logger. It keeps the engine's routine chatter out of the activity log:
// records below WARN are dropped, except the engine's idle-timeout record,
// which passes as the program's "idle_timeout" event at INFO; WARN and
// above pass unchanged.
//
// Thread-safe: it holds only constant state and forwards to a logger that is
// safe for concurrent use.
#ifndef TB_FTPD_MINLEVEL_H_
#define TB_FTPD_MINLEVEL_H_

#include "log/log.h"

namespace tb::ftpd {

// The engine's message when it closes an idle control connection.
inline constexpr std::string_view kEngineIdleText = "Client IDLE timeout";

class minLevel : public log::Handler {
 public:
  // `next` is the program's logger (already carrying "proto").
  explicit minLevel(log::Logger next, log::Level threshold = log::Level::kWarn)
      : next_(std::move(next)), threshold_(threshold) {}

  bool Enabled(log::Level level) const override;
  void Handle(const log::Record& record) override;
  // A filter over the same logger with these attributes added.
  std::shared_ptr<minLevel> WithAttrs(std::vector<log::Attr> attrs) const;

 private:
  log::Logger next_;
  log::Level threshold_;
};

}  // namespace tb::ftpd

#endif  // TB_FTPD_MINLEVEL_H_
