// The activity log as CSV for download: one record per entry with its time,
// level, event, the common attributes in columns of their own and the rest
// as one JSON object; every field made inert for spreadsheets.
//
// Pure functions; writeCSV streams from the buffer without holding the whole
// log. Thread-safe.
#ifndef TB_ADMIN_CSV_H_
#define TB_ADMIN_CSV_H_

#include <array>
#include <string>
#include <string_view>

#include "admin/message.h"
#include "base/timefmt.h"
#include "logbuf/buffer.h"
#include "logbuf/entry.h"

namespace tb::admin {

// The attributes that get a column of their own, in this order.
inline constexpr std::array<std::string_view, 7> csvColumns = {"proto", "user",  "remote", "path",
                                                               "target", "bytes", "error"};

// A field beginning with =, +, -, @, a tab or a carriage return, with "'"
// put in front; any other field unchanged.
std::string inertCell(std::string_view field);
// Appends the field, in double quotes (inner ones doubled) when it holds a
// comma, a double quote, CR or LF, or begins with white space.
void appendField(std::string* out, std::string_view field);
// Appends one entry's record, line feed included.
void appendRecord(std::string* out, const logbuf::Entry& e);
// The header record, line feed included.
std::string csvHeader();
// Writes the header and every entry the buffer's Each visits through w, in
// pieces of about 64 KiB. Stops when w gives false; gives Each's outcome.
Error writeCSV(const logbuf::Buffer& logs, const BodyWriter& w);
// "tarnbay-log-YYYYMMDD-HHMMSS.csv" in local time.
std::string logFileName(SysTime t);

}  // namespace tb::admin

#endif  // TB_ADMIN_CSV_H_
