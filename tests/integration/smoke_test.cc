// One run of the program serving every protocol at once: an FTP upload, an
// FTPS download of the same file, an SFTP listing and the API's status with
// a token, each seen in the activity events on standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;

TEST(SmokeTest, EveryProtocol) {
  TempDir dir;
  const int ftp = FreePort(), ftps = FreePort(), sftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"ftp", ftp}, {"ftps", ftps}, {"sftp", sftp}}, &admin);
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();

  const std::string user = std::string(kUser) + ":" + kPassword;
  const std::vector<std::string> curl = {"curl", "-sS", "--max-time", "30", "--noproxy", "*", "-u", user};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = curl;
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(args);
  };

  const std::string body = "hello over every protocol\n";
  WriteFile(dir.File("upload.txt"), body);
  Ran r = with({"-T", dir.File("upload.txt"), "ftp://127.0.0.1:" + std::to_string(ftp) + "/greeting.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("share/alice/greeting.txt")), body);

  r = with({"--ssl-reqd", "-k", "ftp://127.0.0.1:" + std::to_string(ftps) + "/greeting.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, body);

  r = with({"-k", "sftp://127.0.0.1:" + std::to_string(sftp) + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("greeting.txt"), std::string::npos) << r.out;

  r = RunTool({"curl", "-sS", "--max-time", "20", "--noproxy", "*", "-H", std::string("Authorization: Bearer ") + kToken,
               "http://127.0.0.1:" + std::to_string(admin.port) + "/api/status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto status = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(status.is_object()) << r.out;
  EXPECT_EQ(status.value("version", ""), "1.0.0");
  EXPECT_EQ(status.value("running", false), true);
  ASSERT_TRUE(status["servers"].is_array());
  EXPECT_EQ(status["servers"].size(), 3u);

  EXPECT_TRUE(d.WaitEvent("upload"));
  EXPECT_TRUE(d.WaitEvent("download"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

}  // namespace
}  // namespace tb::integration
