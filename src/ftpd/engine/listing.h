// Listing lines and time stamps as FTP clients read them: the `ls -l` form
// of LIST, the fact lines of MLSD/MLST (RFC 3659) and the YYYYMMDDHHMMSS
// times of MDTM/MFMT. Pure functions; all times in UTC.
#ifndef TB_FTPD_ENGINE_LISTING_H_
#define TB_FTPD_ENGINE_LISTING_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "ftpd/engine/driver.h"

namespace tb::ftpd::engine {

// "-rw-r--r-- 1 ftp ftp 1234 Dec 16 12:00 name" (a year instead of the time
// for dates more than six months from now). No line end.
std::string ListLine(const FileInfo& fi, SysTime now);
// "type=file;size=1234;modify=20261216120000;perm=adfrw;unix.mode=0644; name"
std::string FactsLine(const FileInfo& fi);
// Entries read from a folder and sent per batch of a listing: a listing
// holds one batch at a time, however large the folder.
inline constexpr size_t kListBatch = 256;

// How a listing shows each entry: LIST's ls -l lines, NLST's names, MLSD's
// fact lines.
enum class ListFormat { kLong, kNames, kFacts };
// One listing line without its line end. prefix goes in front of an NLST
// name (the folder as the client named it, with a trailing slash, or empty).
std::string EntryLine(const FileInfo& fi, ListFormat format, std::string_view prefix, SysTime now);
// Sorts one batch of a listing by name (bytes).
void SortByName(std::vector<FileInfo>* batch);
// "20261216120000"
std::string FtpTime(SysTime t);
// Parses FtpTime's form, with an optional fraction of seconds.
std::optional<SysTime> ParseFtpTime(std::string_view s);

}  // namespace tb::ftpd::engine

#endif  // TB_FTPD_ENGINE_LISTING_H_
