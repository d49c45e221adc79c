// The server set with the program's own FTP front end, driven by curl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "guard/listener.h"
#include "platform/password.h"
#include "server/fake_listener.h"
#include "server/server.h"

namespace tb::server {
namespace {

namespace fs = std::filesystem;

// Runs a command line; its exit status.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Uploads a local file over FTP with curl into a server set started from one FTP server entry. It
// then checks the stored bytes, the single "upload" log event and that the address can be bound
// again after Stop.
TEST(FrontEndsTest, FTPUploadThroughTheSet) {
  fs::path dir = fs::temp_directory_path() / ("tb-server-ftp-" + testing::uniqueName());
  // Clearing first keeps a folder left by an earlier run from feeding stale files into the content
  // check.
  fs::remove_all(dir);
  fs::create_directories(dir / "root");
  std::ofstream(dir / "local.txt") << "hello over ftp";

  config::Config c;
  c.Root = (dir / "root").string();
  c.DataDir = (dir / "data").string();
  c.Dir = dir.string();
  config::ServerConfig s;
  s.Protocol = "ftp";
  s.Bind = "127.0.0.1";
  s.Port = testing::freePort();
  s.PassivePorts = "";
  c.Servers.push_back(s);
  config::UserConfig u;
  u.Username = "alice";
  u.PasswordHash = *platform::BcryptHash("pw", 4);
  // With home at "." the client's /up.txt is expected directly under Root, which is where the file
  // is read back.
  u.Home = ".";
  u.Permissions = std::vector<std::string>{"read", "write", "delete", "list"};
  c.Users.push_back(u);

  auto capture = std::make_shared<log::CaptureHandler>(log::Level::kInfo);
  auto set = Server::Start(c, nullptr, log::Logger(capture));
  ASSERT_TRUE(set.ok()) << set.error().message();
  const std::string addr = (*set)->Addr(0);
  EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(s.Port));

  // Uploads with -T. The -s and -S flags hide progress but keep error text. --max-time stops a
  // stuck transfer after 20 seconds, so the test fails instead of hanging.
  EXPECT_EQ(run("curl -s -S --max-time 20 -T " + (dir / "local.txt").string() + " ftp://alice:pw@" + addr +
                "/up.txt"),
            0);
  std::ifstream in(dir / "root" / "up.txt");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "hello over ftp");
  EXPECT_EQ(capture->Count("upload"), 1u);

  EXPECT_TRUE((*set)->Stop().ok());
  EXPECT_EQ((*set)->Errors()->Size(), 0u);
  // The bind only succeeds if Stop released the listening port.
  EXPECT_TRUE(guard::ListenTCP(addr).ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tb::server
