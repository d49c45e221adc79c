// The engine driven by real clients: curl, lftp and Python's ftplib, plain,
// explicit and implicit FTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ftpd/harness.h"

namespace tb::ftpd::testing {
namespace {

using ::testing::HasSubstr;
using engine::TLSRequirement;

// Deterministic pseudo-random bytes. A linear congruential step runs on a wrapping 32-bit state,
// and its top byte is taken each time, so one seed always gives the same content for comparison.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Counts records with message msg whose resumed attribute equals resumed. A record without that
// attribute counts for neither value.
size_t Count(const log::CaptureHandler& logs, const std::string& msg, bool resumed) {
  size_t n = 0;
  for (const auto& r : logs.Records()) {
    if (r.message != msg) continue;
    const log::Value* v = log::FindAttr(r, "resumed");
    if (v != nullptr && v->bool_value() == resumed) ++n;
  }
  return n;
}

// One curl setup: the TLS requirement given to the server, the URL scheme and extra curl flags.
// name labels the instantiated test.
struct CurlMode {
  const char* name;
  TLSRequirement tls;
  const char* scheme;
  const char* flags;
};

class CurlTest : public ::testing::TestWithParam<CurlMode> {};

TEST_P(CurlTest, UploadDownloadListResumeQuote) {
  const CurlMode& m = GetParam();
  Harness h(TestSettings(m.tls));
  TempDir local;
  // 3 << 20 is 3,145,728 bytes, the size the LIST check looks for.
  std::string big = Bytes(3 << 20, 1);
  std::string src = local.Write("big file.bin", big);
  std::string curl = std::string("curl -sS --user alice:secret ") + m.flags + " ";
  std::string base = h.url(m.scheme);

  // Upload into a new folder (created by curl), then download it back.
  auto up = RunShell(curl + "--ftp-create-dirs -T '" + src + "' '" + base + "sub/big%20file.bin'");
  // --ftp-create-dirs lets curl create sub on the server. The space in the name travels as %20 in
  // the URL.
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_EQ(h.root.Read("sub/big file.bin"), big);
  auto down = RunShell(curl + "-o " + local.path() + "/back.bin '" + base + "sub/big%20file.bin'");
  ASSERT_EQ(down.status, 0) << down.out;
  EXPECT_EQ(local.Read("back.bin"), big);

  // Listings: LIST and NLST.
  auto list = RunShell(curl + "'" + base + "sub/'");
  ASSERT_EQ(list.status, 0) << list.out;
  EXPECT_THAT(list.out, HasSubstr(" 3145728 "));
  EXPECT_THAT(list.out, HasSubstr(" big file.bin\n"));  // curl turns CRLF into LF
  auto nlst = RunShell(curl + "-l '" + base + "sub/'");
  // NLST prints bare names only, one per line.
  EXPECT_EQ(nlst.out, "big file.bin\n");

  // Resume a download from a partial local file.
  local.Write("part.bin", big.substr(0, 1000000));
  // -C - makes curl take the offset from part.bin's size, so only the bytes past 1,000,000 are
  // fetched and appended.
  auto resume = RunShell(curl + "-C - -o " + local.path() + "/part.bin '" + base + "sub/big%20file.bin'");
  ASSERT_EQ(resume.status, 0) << resume.out;
  EXPECT_EQ(local.Read("part.bin"), big);

  // Resume an upload (SIZE, then APPE of the rest).
  h.root.Write("sub/half.bin", big.substr(0, 123457));
  // The server already holds the first 123,457 bytes, and curl sends only the rest.
  auto reup = RunShell(curl + "-C - -T '" + src + "' '" + base + "sub/half.bin'");
  ASSERT_EQ(reup.status, 0) << reup.out;
  EXPECT_EQ(h.root.Read("sub/half.bin"), big);

  // Quote commands around a transfer.
  auto quote = RunShell(curl + "-Q 'MKD made' -Q 'RNFR sub/half.bin' -Q 'RNTO made/moved.bin' '" + base + "'");
  ASSERT_EQ(quote.status, 0) << quote.out;
  EXPECT_TRUE(h.root.Exists("made/moved.bin"));
  EXPECT_FALSE(h.root.Exists("sub/half.bin"));

  // A refused command fails the run.
  auto bad = RunShell(curl + "-Q 'DELE nothing-here' '" + base + "'");
  // curl exits with an error when a quote command is refused, here DELE of a file that does not
  // exist.
  EXPECT_NE(bad.status, 0);

  // Only the TLS modes log data connection tls. At least one such record must exist, and each must
  // say resumed.
  if (m.tls != TLSRequirement::kNone) {
    // Every data connection resumed the control connection's session.
    EXPECT_GT(Count(*h.logs, "data connection tls", true), 0u);
    EXPECT_EQ(Count(*h.logs, "data connection tls", false), 0u);
  }
}

// Three modes: plain FTP, explicit TLS where --ssl-reqd makes curl demand it, and implicit TLS on
// the ftps scheme. -k skips certificate checks.
INSTANTIATE_TEST_SUITE_P(Modes, CurlTest,
                         ::testing::Values(CurlMode{"plain", TLSRequirement::kNone, "ftp", ""},
                                           CurlMode{"explicit", TLSRequirement::kMandatory, "ftp",
                                                    "--ssl-reqd -k"},
                                           CurlMode{"implicit", TLSRequirement::kImplicit, "ftps", "-k"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without --ssl-reqd, curl tries to log in without TLS. The server must refuse before the driver's
// authentication is ever called.
TEST(CurlRefusalTest, ExplicitServerRefusesPlainLogin) {
  Harness h(TestSettings(TLSRequirement::kMandatory));
  auto r = RunShell("curl -sS --user alice:secret " + h.url());
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(h.driver->auth_calls.load(), 0);
}

// TLS or not; active (PORT) or passive data connections.
class LftpTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// lftp uploads the local tree into /up with mirror -R, then downloads /up into down. Both copies
// must equal the source.
TEST_P(LftpTest, MirrorBothWays) {
  auto [tls, active] = GetParam();
  Harness h(TestSettings(tls ? TLSRequirement::kMandatory : TLSRequirement::kNone));
  TempDir local;
  // The tree covers a name with a space and non-ASCII letters, a nested 1 MiB file, a dot file and
  // an empty file.
  local.Write("tree/a.txt", "alpha");
  local.Write("tree/sub dir/ünï.txt", "unicode");
  local.Write("tree/sub dir/deeper/big.bin", Bytes(1 << 20, 2));
  local.Write("tree/.hidden", "dot");
  local.Write("tree/empty", "");
  // With TLS, lftp must protect both control and data; without it, TLS is switched off so lftp
  // never tries AUTH.
  std::string settings = tls ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                               "set ssl:verify-certificate no; "
                             : "set ftp:ssl-allow false; ";
  std::string open = "open -u alice,secret -p " + std::to_string(h.port()) + " 127.0.0.1; ";
  if (active) settings += "set ftp:passive-mode false; ";
  // One retry and a 10 s timeout make a broken transfer fail the run instead of hanging it.
  std::string script = settings + "set net:max-retries 1; set net:timeout 10; " + open + "mirror -R " +
                       local.path() + "/tree /up; mirror /up " + local.path() + "/down";
  auto r = RunShell("lftp -c \"" + script + "\"");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* f : {"a.txt", "sub dir/ünï.txt", "sub dir/deeper/big.bin", ".hidden", "empty"}) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(h.root.Exists(std::string("up/") + f));
    EXPECT_EQ(h.root.Read(std::string("up/") + f), local.Read(std::string("tree/") + f));
    EXPECT_EQ(local.Read(std::string("down/") + f), local.Read(std::string("tree/") + f));
  }
}

// All four pairs of TLS on or off and active or passive, named as in tls_active.
INSTANTIATE_TEST_SUITE_P(Modes, LftpTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "tls" : "plain") +
                                  (std::get<1>(info.param) ? "_active" : "_passive");
                         });

// Python's ftplib checks exact replies; the script prints what it saw.
const char kPythonScript[] = R"PY(
import ftplib, io, ssl, sys
port, mode = int(sys.argv[1]), sys.argv[2]
class ReusingFTP_TLS(ftplib.FTP_TLS):
    """Resumes the control connection's TLS session on data connections,
    as clients that insist on session reuse do."""
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
            if not conn.session_reused:
                raise RuntimeError("data connection did not resume the session")
        return conn, size
if mode == "tls":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ftp = ReusingFTP_TLS(context=ctx)
else:
    ftp = ftplib.FTP()
print(ftp.connect("127.0.0.1", port))
if mode == "tls":
    print(ftp.auth())
print(ftp.login("alice", "secret"))
if mode == "tls":
    print(ftp.prot_p())
print(ftp.sendcmd("OPTS UTF8 ON"))
print(ftp.mkd('dir with "quotes"'))
ftp.cwd('dir with "quotes"')
print(ftp.pwd())
data = bytes(range(256)) * 4096
print(ftp.storbinary("STOR f.bin", io.BytesIO(data)))
got = io.BytesIO()
print(ftp.retrbinary("RETR f.bin", got.write))
print("same" if got.getvalue() == data else "different")
print(ftp.size("f.bin"))
for name, facts in ftp.mlsd(facts=["type", "size"]):
    print("mlsd", name, facts.get("type"), facts.get("size"))
lines = []
ftp.retrlines("LIST", lines.append)
print("list", len(lines), lines[0].split()[-1])
print(ftp.nlst())
print(ftp.sendcmd("MLST f.bin"))
print(ftp.rename("f.bin", "g.bin"))
print(ftp.delete("g.bin"))
ftp.cwd("..")
print(ftp.rmd('dir with "quotes"'))
try:
    ftp.sendcmd("SITE CHMOD 777 x")
except ftplib.error_perm as e:
    print("site", e)
print(ftp.quit())
)PY";

class PythonTest : public ::testing::TestWithParam<bool> {};

// The output must match exactly up to the MLST modify fact, since that fact holds a time that
// varies. The later replies are checked together as one block.
TEST_P(PythonTest, ExactReplies) {
  bool tls = GetParam();
  Harness h(TestSettings(tls ? TLSRequirement::kMandatory : TLSRequirement::kNone));
  TempDir local;
  std::string script = local.Write("client.py", kPythonScript);
  auto r = RunShell("/usr/bin/python3 " + script + " " + std::to_string(h.port()) + (tls ? " tls" : " plain"));
  ASSERT_EQ(r.status, 0) << r.out;
  // ftplib's mkd and pwd return the path parsed from the 257 reply, so the quotes printed intact
  // show the server's quoting parses back. 1048576 is 256 bytes times 4096.
  std::string want = std::string("220 Welcome\n") +
                     (tls ? "234 Proceed with negotiation.\n" : "") +
                     "230 Login successful.\n" +
                     (tls ? "200 PROT now Private.\n" : "") +
                     "200 Always in UTF8 mode.\n"
                     "/dir with \"quotes\"\n"
                     "/dir with \"quotes\"\n"
                     "226 Transfer complete.\n"
                     "226 Transfer complete.\n"
                     "same\n"
                     "1048576\n"
                     "mlsd f.bin file 1048576\n"
                     "list 1 f.bin\n"
                     "['f.bin']\n"
                     "250-Listing /dir with \"quotes\"/f.bin\n"
                     " type=file;size=1048576;modify=";
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_THAT(r.out, HasSubstr("250 Rename successful.\n"
                               "250 Delete operation successful.\n"
                               "250 Remove directory operation successful.\n"
                               "site 502 SITE commands are disabled.\n"
                               "221 Goodbye.\n"));
  if (tls) {
    EXPECT_GT(Count(*h.logs, "data connection tls", true), 0u);
    EXPECT_EQ(Count(*h.logs, "data connection tls", false), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PythonTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "plain"; });

// Many small uploads over TLS, ended the two ways clients end them: ftplib
// sends close_notify and waits for the server's before it reads the reply
// (unwrap); others just close. Files are small, so that each upload is a
// write or two that Nagle's algorithm holds until the server acknowledges.
const char kSmallUploadsScript[] = R"PY(
import ftplib, ssl, statistics, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ftp = ftplib.FTP_TLS(context=ctx, timeout=30)
ftp.connect("127.0.0.1", port)
ftp.login("alice", "secret")
ftp.prot_p()
ftp.voidcmd("TYPE I")
waits = []
for i in range(n):
    data = bytes((i + k) % 251 for k in range(1 + i * 397 % 8192))
    conn = ftp.transfercmd(f"STOR f{i}.bin")
    conn.sendall(data)
    if i % 2 == 0:
        t0 = time.monotonic()
        conn.unwrap()
        waits.append(time.monotonic() - t0)
    conn.close()
    print(ftp.voidresp())
print("unwrap median ms", int(statistics.median(waits) * 1000))
ftp.quit()
)PY";

// Runs 50 TLS uploads. Even-numbered ones unwrap and time the wait, odd ones just close, and every
// file must arrive whole.
TEST(PythonTLSUploads, SmallFilesWholeAndNoWaitForTheClosingHandshake) {
  constexpr int kFiles = 50;
  Harness h(TestSettings(TLSRequirement::kMandatory));
  TempDir local;
  std::string script = local.Write("uploads.py", kSmallUploadsScript);
  auto r = RunShell("/usr/bin/python3 " + script + " " + std::to_string(h.port()) + " " + std::to_string(kFiles));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string want;
  for (int i = 0; i < kFiles; ++i) want += "226 Transfer complete.\n";
  ASSERT_EQ(r.out.substr(0, want.size()), want);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    // Rebuilds the script's data. File i is 1 + (i*397 mod 8192) bytes, so file 49 is 1 + 3069 =
    // 3,070 bytes, and byte k is (i+k) mod 251.
    std::string data(1 + i * 397 % 8192, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((i + k) % 251);
    EXPECT_EQ(h.root.Read("f" + std::to_string(i) + ".bin"), data);
  }
  // A server that leaves the client's last write unacknowledged until its
  // delayed-ACK timer fires (40 ms at the least) makes every unwrap wait
  // that long; done right, it is one round trip through the server.
  int median_ms = -1;
  // The median line follows the 50 replies, and parsing it must yield exactly one number.
  ASSERT_EQ(std::sscanf(r.out.c_str() + want.size(), "unwrap median ms %d", &median_ms), 1) << r.out;
  // A median at or above 40 ms fails the test, so the test catches most unwraps sitting out a
  // delayed-ACK wait.
  EXPECT_LT(median_ms, 40);
}

}  // namespace
}  // namespace tb::ftpd::testing
