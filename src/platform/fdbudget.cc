#include "platform/fdbudget.h"

#include "base/gate.h"

// The same on every system: how often a shed connection is reported.
namespace tb::platform {
namespace {
ReportGate shedGate;
}  // namespace

bool ShedReportDue() { return shedGate.Open(); }

void TEST_ResetShedReports() { shedGate.Reset(); }

}  // namespace tb::platform
