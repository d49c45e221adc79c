// The metrics page: the running system's figures in the Prometheus text
// format (version 0.0.4), answered to GET /metrics with the sign-in cookie
// or any API token.
//
// Every label value comes from a fixed set, so the page's size does not
// depend on what clients send.
#ifndef TB_ADMIN_METRICS_H_
#define TB_ADMIN_METRICS_H_

#include <string>

#include "core/metrics.h"
#include "platform/procstats.h"

namespace tb::admin {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The page's text for these figures; process figures the system did not
// give are left out.
std::string renderMetrics(const core::Metrics& m, const platform::ProcStats& ps);

}  // namespace tb::admin

#endif  // TB_ADMIN_METRICS_H_
