/*
 * Renders the manager's counters and the process figures as the metrics page text. A page object
 * collects the text: each family call writes the HELP and TYPE lines and remembers the name that
 * the following samples print, so samples must come right after their family. renderMetrics walks
 * the protocol, result, method, direction, level and refusal tables in nested loops, writing one
 * sample per combination, and adds each process family only when that figure is non-negative.
 * Handler::metrics builds a fresh page for each request.
 */
#include "admin/metrics.h"

#include <charconv>
#include <string_view>

#include "admin/handler.h"
#include "core/manager.h"

namespace tb::admin {

namespace {

// Accumulates the whole page in one string; name_ carries the current family's name from family to
// sample.
class page {
 public:
  // Starts a family: its HELP and TYPE lines.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // One sample of the current family; labels is "" or `a="x",b="y"`
  // built from fixed names only.
  template <typename T>
  void sample(std::string_view labels, T value) {
    out_ += name_;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    char buf[64];
    // If the number does not fit in buf, to_chars fails and nothing is appended for the value.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, ec == std::errc() ? end : buf);
    out_ += '\n';
  }
  // Moves the text out; meant to be called once, after the last sample.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::string name_;
};

// The value goes between quotes as given; the callers here pass table entries and the version
// constant.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + std::string(value) + "\"";
}

// One counter family with three samples, mapping OK, Failed and Dropped to the results success,
// failure and dropped.
void deliveries(page* p, std::string_view name, std::string_view help, const hooks::Deliveries& d) {
  p->family(name, "counter", help);
  p->sample(label("result", "success"), d.OK);
  p->sample(label("result", "failure"), d.Failed);
  p->sample(label("result", "dropped"), d.Dropped);
}

}  // namespace

std::string renderMetrics(const core::Metrics& m, const platform::ProcStats& ps) {
  using core::kMetricProtocols;
  page p;
  p.family("tarnbay_build_info", "gauge", "The program's version; always 1.");
  p.sample(label("version", core::kVersion), 1);
  p.family("tarnbay_servers_running", "gauge", "File servers listening now.");
  p.sample("", m.ServersRunning);
  p.family("tarnbay_sessions_open", "gauge", "Client sessions open now.");
  // Index i selects both the protocol's label and its slot in the per-protocol array.
  for (size_t i = 0; i < core::kProtos; ++i) p.sample(label("protocol", kMetricProtocols[i]), m.SessionsOpen[i]);
  p.family("tarnbay_connections_total", "counter", "Client connections accepted.");
  for (size_t i = 0; i < core::kProtos; ++i) p.sample(label("protocol", kMetricProtocols[i]), m.Connections[i]);

  p.family("tarnbay_logins_total", "counter", "Login attempts by result and method.");
  // The number of samples is the product of the protocol, result and method counts; each index
  // selects the label and the matching slot of m.Logins.
  for (size_t i = 0; i < core::kProtos; ++i) {
    for (size_t r = 0; r < core::kLoginResults.size(); ++r) {
      for (size_t k = 0; k < core::kLoginMethods.size(); ++k) {
        // Labels are joined by commas in the fixed order protocol, result, method.
        p.sample(label("protocol", kMetricProtocols[i]) + "," + label("result", core::kLoginResults[r]) + "," +
                     label("method", core::kLoginMethods[k]),
                 m.Logins[i][r][k]);
      }
    }
  }
  p.family("tarnbay_transfers_total", "counter", "File transfers ended, by direction and result.");
  for (size_t i = 0; i < core::kProtos; ++i) {
    for (size_t d = 0; d < core::kDirections.size(); ++d) {
      for (size_t r = 0; r < core::kTransferResults.size(); ++r) {
        p.sample(label("protocol", kMetricProtocols[i]) + "," + label("direction", core::kDirections[d]) + "," +
                     label("result", core::kTransferResults[r]),
                 m.Transfers[i][d][r]);
      }
    }
  }
  p.family("tarnbay_transfer_bytes_total", "counter", "File bytes moved by ended transfers, failed ones included.");
  for (size_t i = 0; i < core::kProtos; ++i) {
    for (size_t d = 0; d < core::kDirections.size(); ++d) {
      p.sample(label("protocol", kMetricProtocols[i]) + "," + label("direction", core::kDirections[d]), m.Bytes[i][d]);
    }
  }
  p.family("tarnbay_refusals_total", "counter", "Connections refused before they were served, by reason.");
  // Each refusal kind is an int cast to the Refusal enum; its label comes from RefusalLabel.
  for (int i = 0; i < kRefusalKinds; ++i) p.sample(label("reason", RefusalLabel(static_cast<Refusal>(i))), m.Refusals[i]);
  p.family("tarnbay_bans_active", "gauge", "Addresses banned now after wrong passwords.");
  p.sample("", m.BansActive);
  p.family("tarnbay_log_events_total", "counter", "Activity log entries by level.");
  for (size_t l = 0; l < core::kLogLevels.size(); ++l) p.sample(label("level", core::kLogLevels[l]), m.LogEvents[l]);
  deliveries(&p, "tarnbay_webhook_deliveries_total", "Webhook deliveries by result.", m.Webhooks);
  deliveries(&p, "tarnbay_command_deliveries_total", "Event command runs by result.", m.Commands);

  // A negative figure means the system did not give it; the whole family is left out rather than
  // shown as zero.
  if (ps.CPUSeconds >= 0) {
    p.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    p.sample("", ps.CPUSeconds);
  }
  if (ps.ResidentBytes >= 0) {
    p.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    p.sample("", ps.ResidentBytes);
  }
  if (ps.VirtualBytes >= 0) {
    p.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    p.sample("", ps.VirtualBytes);
  }
  if (ps.OpenFds >= 0) {
    p.family("process_open_fds", "gauge", "Number of open file descriptors.");
    p.sample("", ps.OpenFds);
  }
  if (ps.MaxFds >= 0) {
    p.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    p.sample("", ps.MaxFds);
  }
  if (ps.Threads >= 0) {
    p.family("process_threads", "gauge", "Number of operating-system threads.");
    p.sample("", ps.Threads);
  }
  if (ps.StartTimeUnix >= 0) {
    p.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    p.sample("", ps.StartTimeUnix);
  }
  return p.take();
}

// Takes a new Metrics snapshot and reads the process figures on each request, so the page is never
// cached.
void Handler::metrics(const call&, Answer* ans) {
  ans->status = 200;
  ans->Set("Content-Type", kMetricsContentType);
  ans->body = renderMetrics(mgr_->Metrics(), platform::ReadProcStats());
}

}  // namespace tb::admin
