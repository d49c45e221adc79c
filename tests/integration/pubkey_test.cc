// SFTP logins with public keys in the running program: a key line in the
// configuration file, OpenSSH's sftp logging in with the key, the "login"
// event and the login metrics by method, the page's view with the key's
// fingerprint, and a key line with options that stops the start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;
using json = nlohmann::json;

// A key pair made by ssh-keygen at dir/name; the public line without its
// line break.
std::string MakeKey(const TempDir& dir, const std::string& name, const std::string& kind) {
  Ran r = RunTool({"ssh-keygen", "-q", "-t", kind, "-N", "", "-C", name, "-f", dir.File(name)});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string line = ReadFile(dir.File(name + ".pub"));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The configuration of WriteConfig with public key lines for its account.
void AddKeys(const TempDir& dir, const std::vector<std::string>& lines) {
  json cfg = json::parse(ReadFile(dir.File("tarnbay.json")));
  cfg["users"][0]["public_keys"] = lines;
  WriteFile(dir.File("tarnbay.json"), cfg.dump(2));
}

TEST(PublicKeyTest, KeyLoginEventMetricsAndFingerprint) {
  TempDir dir;
  const std::string line = MakeKey(dir, "key", "ecdsa");
  std::istringstream printed(RunTool({"ssh-keygen", "-lf", dir.File("key.pub")}).out);
  std::string bits, fingerprint;
  printed >> bits >> fingerprint;
  const int sftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"sftp", sftp}}, &admin);
  AddKeys(dir, {line});
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();

  WriteFile(dir.File("batch"), "mkdir by-key\n");
  Ran r = RunTool({"sftp", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "PreferredAuthentications=publickey",
                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F",
                   "/dev/null", "-i", dir.File("key"), "-P", std::to_string(sftp), "-b", dir.File("batch"),
                   std::string(kUser) + "@127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(d.WaitLine([](const std::string& l) {
    json e = json::parse(l, nullptr, false);
    return e.is_object() && e.value("msg", "") == "login" && e.value("method", "") == "publickey" &&
           e.value("user", "") == kUser && e.value("proto", "") == "sftp";
  })) << d.Err();

  const std::string base = "http://127.0.0.1:" + std::to_string(admin.port);
  const std::string bearer = std::string("Authorization: Bearer ") + kToken;
  const std::string series = R"(tarnbay_logins_total{protocol="sftp",result="success",method="publickey"} )";
  const auto logins = [&](const std::string& text) {
    const size_t at = text.find("\n" + series);
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + 1 + series.size()));
  };
  std::string metrics;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    metrics = RunTool({"curl", "-sS", "-f", "--noproxy", "*", "-H", bearer, base + "/metrics"}).out;
    if (logins(metrics) == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(logins(metrics), 1) << metrics;

  r = RunTool({"curl", "-sS", "-f", "--noproxy", "*", "-H", bearer, base + "/api/config"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json view = json::parse(r.out);
  const json& user = view["users"][0];
  EXPECT_EQ(user["public_keys"], json::array({line}));
  ASSERT_EQ(user["public_key_fingerprints"].size(), 1u) << r.out;
  EXPECT_EQ(user["public_key_fingerprints"][0]["type"], "ecdsa-sha2-nistp256");
  EXPECT_EQ(user["public_key_fingerprints"][0]["fingerprint"], fingerprint);
  EXPECT_EQ(user["public_key_fingerprints"][0]["comment"], "key");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(ReadFile(dir.File("tarnbay.json")).find("fingerprint"), std::string::npos);
}

TEST(PublicKeyTest, AKeyLineWithOptionsStopsTheStart) {
  TempDir dir;
  const std::string line = MakeKey(dir, "key", "ed25519");
  WriteConfig(dir, {{"sftp", FreePort()}}, nullptr);
  AddKeys(dir, {line, "no-pty " + line});
  Daemon d({"run"}, dir.path());
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_NE(d.Err().find("users[0].public_keys[1]: account \"alice\", line 2: options before the key type are not "
                         "accepted (no-pty); write the line without them"),
            std::string::npos)
      << d.Err();
}

}  // namespace
}  // namespace tb::integration
