// FTPS data connections that must resume their own control connection's
// TLS session: real clients that resume pass, clients that do not are
// refused with a plain reply, and a data connection that brings a fresh
// handshake or another client's session gets nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "ftpd/harness.h"

namespace tb::ftpd::testing {
namespace {

using ::testing::HasSubstr;
using engine::TLSRequirement;

// This is the exact message the server logs for each refused data connection. Count matches by
// equality, so the wording must stay identical.
constexpr char kRefused[] = "data connection refused: tls session not resumed";

engine::Settings ReuseSettings(TLSRequirement tls, bool require) {
  engine::Settings s = TestSettings(tls);
  s.require_tls_reuse = require;
  return s;
}

// Adds 0 or 1 per record, counting only records whose message equals msg exactly.
size_t Count(const log::CaptureHandler& logs, const std::string& msg) {
  size_t n = 0;
  for (const auto& r : logs.Records()) n += r.message == msg;
  return n;
}

// Counts only "data connection tls" records that carry a resumed attribute equal to the wanted
// value. Records without the attribute count on neither side.
size_t CountResumed(const log::CaptureHandler& logs, bool resumed) {
  size_t n = 0;
  for (const auto& r : logs.Records()) {
    const log::Value* v = log::FindAttr(r, "resumed");
    n += r.message == "data connection tls" && v != nullptr && v->bool_value() == resumed;
  }
  return n;
}

// Gives a deterministic byte pattern, so the uploaded and downloaded copies can be compared with
// the source byte for byte.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

struct ClientCase {
  const char* name;
  TLSRequirement tls;
  // A shell command; {port}, {local} and {dir} are filled in. It uploads
  // {local}/up.bin as /{dir}/up.bin and downloads it to {local}/down.bin.
  const char* cmd;
};

class ReuseClientsTest : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ReuseClientsTest, UploadAndDownload) {
  const ClientCase& c = GetParam();
  // Reuse is required here, so any client that failed to resume would be refused and its command
  // would exit nonzero.
  Harness h(ReuseSettings(c.tls, true));
  TempDir local;
  // 700 * 1024 = 716800 bytes.
  std::string data = Bytes(700 * 1024);
  local.Write("up.bin", data);
  std::string cmd = c.cmd;
  auto fill = [&](const std::string& key, const std::string& value) {
    // Replaces every occurrence, searching again from the front each time. A value must therefore
    // not contain its own key.
    for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), value);
  };
  fill("{port}", std::to_string(h.port()));
  fill("{local}", local.path());
  // The case name is used as the directory, so each client writes into a directory of its own
  // under the server root.
  fill("{dir}", c.name);
  auto r = RunShell(cmd);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h.root.Read(std::string(c.name) + "/up.bin"), data);
  EXPECT_EQ(local.Read("down.bin"), data);
  // The upload and the download each open at least one data connection, and every one of them must
  // be logged as resumed, with no fresh session and no refusal.
  EXPECT_GE(CountResumed(*h.logs, true), 2u);
  EXPECT_EQ(CountResumed(*h.logs, false), 0u);
  EXPECT_EQ(Count(*h.logs, kRefused), 0u);
}

const char kLftp[] =
    "lftp -c \"set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
    "set net:max-retries 1; set net:timeout 10; {mode}open -u alice,secret -p {port} 127.0.0.1; "
    "mkdir {dir}; put {local}/up.bin -o /{dir}/up.bin; get /{dir}/up.bin -o {local}/down.bin\"";

// The 6 in the replace call is the length of "{mode}". Only the first occurrence is replaced, and
// kLftp must contain it.
std::string Lftp(const std::string& mode) {
  std::string s = kLftp;
  s.replace(s.find("{mode}"), 6, mode);
  return s;
}

// These strings are kept at namespace scope so that the c_str() pointers stored in ClientCase stay
// valid while the parameterized tests run.
const std::string kLftpPassive = Lftp("");
const std::string kLftpActive = Lftp("set ftp:passive-mode false; ");

// Test names come from ClientCase::name, so each name must be a valid gtest name (letters, digits,
// underscore).
INSTANTIATE_TEST_SUITE_P(
    Clients, ReuseClientsTest,
    ::testing::Values(
        ClientCase{"curl_explicit", TLSRequirement::kMandatory,
                   "curl -sS -k --ssl-reqd --user alice:secret --ftp-create-dirs -T {local}/up.bin "
                   "ftp://127.0.0.1:{port}/{dir}/up.bin && curl -sS -k --ssl-reqd --user alice:secret "
                   "-o {local}/down.bin ftp://127.0.0.1:{port}/{dir}/up.bin"},
        // TLS 1.2 resumes through the session cache or a ticket.
        ClientCase{"curl_tls12", TLSRequirement::kMandatory,
                   "curl -sS -k --ssl-reqd --tls-max 1.2 --user alice:secret --ftp-create-dirs "
                   "-T {local}/up.bin ftp://127.0.0.1:{port}/{dir}/up.bin && curl -sS -k --ssl-reqd "
                   "--tls-max 1.2 --user alice:secret -o {local}/down.bin ftp://127.0.0.1:{port}/{dir}/up.bin"},
        ClientCase{"curl_implicit", TLSRequirement::kImplicit,
                   "curl -sS -k --user alice:secret --ftp-create-dirs -T {local}/up.bin "
                   "ftps://127.0.0.1:{port}/{dir}/up.bin && curl -sS -k --user alice:secret "
                   "-o {local}/down.bin ftps://127.0.0.1:{port}/{dir}/up.bin"},
        ClientCase{"lftp_passive", TLSRequirement::kMandatory, kLftpPassive.c_str()},
        ClientCase{"lftp_active", TLSRequirement::kMandatory, kLftpActive.c_str()}),
    [](const auto& info) { return std::string(info.param.name); });

// Python's ftplib makes a fresh TLS session on every data connection.
const char kFtplibScript[] = R"PY(
import ftplib, io, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ftp = ftplib.FTP_TLS(context=ctx)
ftp.connect("127.0.0.1", int(sys.argv[1]))
ftp.auth()
ftp.login("alice", "secret")
ftp.prot_p()
if sys.argv[2] == "stor":
    print(ftp.storbinary("STOR f.bin", io.BytesIO(b"fresh data")))
got = io.BytesIO()
try:
    print(ftp.retrbinary("RETR f.bin", got.write))
except ftplib.error_temp as e:
    print(e)
print("got", got.getvalue())
print(ftp.quit())
)PY";

// One script covers both settings. Without the requirement it uploads and then downloads; with the
// requirement it only tries the download.
TEST(ReuseFtplibTest, RefusedWhenRequiredWorksWhenNot) {
  struct Case {
    bool require;
    const char* want;
  } cases[] = {
      {false, "226 Transfer complete.\n226 Transfer complete.\ngot b'fresh data'\n221 Goodbye.\n"},
      {true, "425 TLS session of data connection not resumed.\ngot b''\n221 Goodbye.\n"},
  };
  TempDir local;
  std::string script = local.Write("no_reuse.py", kFtplibScript);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.require ? "required" : "not required");
    Harness h(ReuseSettings(TLSRequirement::kMandatory, c.require));
    // f.bin is written beforehand so the RETR has a file even in the required case, where the
    // script sends no STOR.
    h.root.Write("f.bin", "fresh data");
    auto r = RunShell("/usr/bin/python3 " + script + " " + std::to_string(h.port()) +
                      (c.require ? " retr" : " stor"));
    ASSERT_EQ(r.status, 0) << r.out;
    // The output is compared whole. In the required case the 425 reply is caught as error_temp,
    // and the payload stays empty.
    EXPECT_EQ(r.out, c.want);
    // Exactly one refusal is logged in the required case: the single RETR data connection.
    EXPECT_EQ(Count(*h.logs, kRefused), c.require ? 1u : 0u);
  }
}

// A raw TLS client on a data connection, resuming `session` if given.
struct DataTLS {
  // Builds the SSL object on the control connection's context. Setting a session before
  // SSL_connect makes the handshake offer to resume it; with nullptr the handshake is fresh.
  DataTLS(SSL_CTX* ctx, int fd, SSL_SESSION* session) : ssl(SSL_new(ctx)) {
    SSL_set_fd(ssl, fd);
    if (session != nullptr) SSL_set_session(ssl, session);
  }
  // Frees only the SSL object; the socket stays owned by the caller's UniqueFd.
  ~DataTLS() { SSL_free(ssl); }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    // Reads until SSL_read returns 0 or less, so a clean close and an error both simply end the
    // data.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  SSL* ssl;
};

// Runs AUTH TLS, the handshake capped at max_version, the login, PBSZ 0 and PROT P, in that order.
// The && chain stops at the first failure.
bool LoginTLS(FtpConn& c, int max_version) {
  return c.Cmd("AUTH TLS").code == 234 && c.StartTLS(max_version) && c.Login() && c.Cmd("PBSZ 0").code == 200 &&
         c.Cmd("PROT P").code == 200;
}

// TLS 1.3 resumes with tickets only; TLS 1.2 also by session id, which
// travels in clear.
class ReuseRawTest : public ::testing::TestWithParam<int> {};

// Two clients log in over TLS. The victim then issues three RETRs, each with a data connection
// that offers the victim's session, no session, or the other client's session.
TEST_P(ReuseRawTest, OnlyTheClientsOwnSessionGetsTheData) {
  enum class Session { kOwn, kFresh, kOtherClient };
  struct Case {
    const char* name;
    Session session;
    int want_code;
  } cases[] = {
      {"own session", Session::kOwn, 226},
      {"fresh handshake", Session::kFresh, 425},
      {"another client's session", Session::kOtherClient, 425},
  };
  Harness h(ReuseSettings(TLSRequirement::kMandatory, true));
  h.root.Write("secret.txt", "the secret");
  FtpConn victim(h.port());
  ASSERT_TRUE(LoginTLS(victim, GetParam()));
  FtpConn other(h.port());
  ASSERT_TRUE(LoginTLS(other, GetParam()));
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd data = victim.Pasv();
    ASSERT_TRUE(data.valid());
    ASSERT_EQ(victim.Cmd("RETR secret.txt").code, 150);
    // SSL_get1_session returns a counted reference. DataTLS's SSL_set_session takes its own, so
    // the reference is released right after.
    SSL_SESSION* session = c.session == Session::kOwn          ? SSL_get1_session(victim.ssl())
                           : c.session == Session::kOtherClient ? SSL_get1_session(other.ssl())
                                                                : nullptr;
    // Every case uses the victim's SSL_CTX, so only the offered session differs.
    DataTLS tls(SSL_get_SSL_CTX(victim.ssl()), data.get(), session);
    SSL_SESSION_free(session);
    // The TLS handshake succeeds even in refused cases. The refusal shows up afterwards as an
    // empty read and a 425 reply.
    ASSERT_EQ(SSL_connect(tls.ssl), 1);
    std::string got = tls.ReadAll();
    data.reset();  // the server waits for this close before its reply
    Reply r = victim.Read();
    EXPECT_EQ(r.code, c.want_code) << r.text;
    if (c.want_code == 226) {
      EXPECT_EQ(got, "the secret");
    } else {
      EXPECT_EQ(got, "");
      EXPECT_EQ(r.text, "425 TLS session of data connection not resumed.\r\n");
      // The count grows across cases: 1 after the fresh handshake, 2 after the other client's
      // session.
      EXPECT_EQ(Count(*h.logs, kRefused), ++refused);
    }
    // The control connection carries on either way.
    EXPECT_EQ(victim.Cmd("NOOP").code, 200);
  }
  // Each of the three RETRs leaves one closed-file record in the driver, in order. The first had
  // no transfer error and the second failed for lack of resumption.
  auto files = h.driver->files->Closed();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].transfer_error, "");
  EXPECT_THAT(files[1].transfer_error, HasSubstr("tls session not resumed"));
}

// Runs every raw case under TLS 1.3 and under TLS 1.2.
INSTANTIATE_TEST_SUITE_P(Versions, ReuseRawTest, ::testing::Values(TLS1_3_VERSION, TLS1_2_VERSION),
                         [](const auto& info) { return info.param == TLS1_2_VERSION ? "tls12" : "tls13"; });

}  // namespace
}  // namespace tb::ftpd::testing
