// Listings of a folder of thousands of entries through real clients of both
// protocols (the server reads and sends such a folder batch by batch: every
// entry must arrive once, with its size, across the batch boundaries), and
// an SFTP client that breaks the server's limits beside an honest one.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

namespace fs = std::filesystem;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;

constexpr int kEntries = 5000;

// "name<TAB>size" ("dir" for folders) of every entry the folder holds.
using Listing = std::vector<std::string>;

// Fills <home>/many: files of varied name lengths (some with blanks) and
// sizes, and a few folders. Returns the listing every client must show.
Listing Populate(const std::string& home) {
  const std::string dir = home + "/many";
  fs::create_directories(dir);
  Listing want;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = "entry-" + std::to_string(i);
    if (i % 7 == 0) name += "-" + std::string(120, 'L');
    if (i % 11 == 0) name += " with blanks";
    if (i % 500 == 0) {
      fs::create_directory(dir + "/" + name);
      want.push_back(name + "\tdir");
      continue;
    }
    WriteFile(dir + "/" + name, std::string(static_cast<size_t>(i % 97), 'x'));
    want.push_back(name + "\t" + std::to_string(i % 97));
  }
  std::sort(want.begin(), want.end());
  return want;
}

// The lines of one "== NAME" block of the script's output, sorted.
Listing Block(const std::string& out, const std::string& name) {
  Listing got;
  std::istringstream in(out);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("== ", 0) == 0) {
      inside = line == "== " + name;
      continue;
    }
    if (inside) got.push_back(line);
  }
  std::sort(got.begin(), got.end());
  return got;
}

// Names only, sorted.
Listing Names(const Listing& l) {
  Listing out;
  for (const auto& e : l) out.push_back(e.substr(0, e.find('\t')));
  std::sort(out.begin(), out.end());
  return out;
}

// Output lines, sorted, with a prefix taken off where it is there.
Listing Lines(const std::string& out, const std::string& strip = "") {
  Listing got;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!strip.empty() && line.rfind(strip, 0) == 0) line = line.substr(strip.size());
    got.push_back(line);
  }
  std::sort(got.begin(), got.end());
  return got;
}

class BigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteConfig(dir_, {{"ftp", ftp_}, {"sftp", sftp_}}, nullptr);
    want_ = Populate(dir_.File("share/alice"));
    daemon_ = std::make_unique<Daemon>(std::vector<std::string>{"run"}, dir_.path());
    ASSERT_TRUE(daemon_->WaitEvent("listening")) << daemon_->Err();
  }
  void TearDown() override {
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->Wait(), 0);
    EXPECT_EQ(daemon_->Err(), "");
  }
  Ran Script(const std::string& mode) {
    return RunTool({"/usr/bin/python3", SourceDir() + "/tests/integration/scripts/listing_client.py", mode,
                    std::to_string(mode == "ftp" ? ftp_ : sftp_), kUser, kPassword, "many"});
  }

  TempDir dir_;
  const int ftp_ = FreePort();
  const int sftp_ = FreePort();
  Listing want_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(BigFolder, FtpListingsHoldEveryEntryOnce) {
  const Ran py = Script("ftp");
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(Block(py.out, "MLSD"), want_);
  EXPECT_EQ(Block(py.out, "LIST"), want_);
  EXPECT_EQ(Block(py.out, "NLST"), Lines([&] {
              std::string s;
              for (const auto& n : Names(want_)) s += "many/" + n + "\n";
              return s;
            }()));

  const std::string url = "ftp://127.0.0.1:" + std::to_string(ftp_) + "/many/";
  const std::string login = std::string(kUser) + ":" + kPassword;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"curl NLST", {"/usr/bin/curl", "-sS", "-l", "-u", login, url}},
      {"lftp MLSD", {"/usr/bin/lftp", "-u", login, "-e", "set ftp:use-mlsd true; cls -1 many/; quit",
                     "ftp://127.0.0.1:" + std::to_string(ftp_)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = RunTool(c.argv);
    ASSERT_EQ(r.status, 0) << r.err;
    Listing got = Lines(r.out, "many/");
    // lftp may mark folders with a trailing slash.
    for (auto& n : got) {
      if (!n.empty() && n.back() == '/') n.pop_back();
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, Names(want_));
  }
  // curl's LIST: the ls -l lines, each ending with the name.
  const Ran list = RunTool({"/usr/bin/curl", "-sS", "-u", login, url});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(Lines(list.out).size(), want_.size());
}

TEST_F(BigFolder, SftpListingsHoldEveryEntryOnce) {
  const Ran py = Script("sftp");
  ASSERT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(Block(py.out, "READDIR"), want_);

  const std::string port = std::to_string(sftp_);
  const Ran curl = RunTool({"/usr/bin/curl", "-sS", "-k", "-l", "-u", std::string(kUser) + ":" + kPassword,
                            "sftp://127.0.0.1:" + port + "/many/"});
  ASSERT_EQ(curl.status, 0) << curl.err;
  Listing withDots = Names(want_);
  withDots.push_back(".");
  withDots.push_back("..");
  std::sort(withDots.begin(), withDots.end());
  Listing got = Lines(curl.out);
  // curl may or may not show the folder's own entries.
  if (got.size() == want_.size()) {
    EXPECT_EQ(got, Names(want_));
  } else {
    EXPECT_EQ(got, withDots);
  }

  const Ran sftp = RunTool({"/usr/bin/sshpass", "-p", kPassword, "/usr/bin/sftp", "-q", "-F", "/dev/null", "-o",
                            "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                            "UserKnownHostsFile=/dev/null", "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                            "PubkeyAuthentication=no", "-o", "LogLevel=ERROR", "-P", port, "-b", "-",
                            std::string(kUser) + "@127.0.0.1"},
                           "ls -1 many\n");
  ASSERT_EQ(sftp.status, 0) << sftp.err;
  Listing lines = Lines(sftp.out, "many/");
  lines.erase(std::remove(lines.begin(), lines.end(), "sftp> ls -1 many"), lines.end());
  EXPECT_EQ(lines, Names(want_));
}

// A client that opens more channels than allowed is refused those, and one
// that sends past its window while never reading is disconnected; an honest
// client on another address logs in and moves a file meanwhile.
TEST(SftpLimits, HostileClientIsRefusedWhileAnHonestOneWorks) {
  TempDir dir;
  const int port = FreePort();
  WriteConfig(dir, {{"sftp", port}}, nullptr);
  {
    std::ofstream big(dir.File("share/alice/big.bin"), std::ios::binary);
    big.seekp((16 << 20) - 1);
    big.put('\0');
  }
  Daemon d({"run"}, dir.path());
  ASSERT_TRUE(d.WaitEvent("listening")) << d.Err();
  const Ran r = RunTool({"/usr/bin/python3", SourceDir() + "/tests/integration/scripts/listing_client.py", "limits",
                         std::to_string(port), kUser, kPassword});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Both refusals are in the activity log with their reason.
  std::map<std::string, bool> reasons;
  for (const auto& line : d.Lines()) {
    if (line.find("\"sftp_limit\"") == std::string::npos) continue;
    for (const char* reason : {"too many channels", "client sent past its window"}) {
      if (line.find(reason) != std::string::npos) reasons[reason] = true;
    }
  }
  EXPECT_TRUE(reasons["too many channels"]);
  EXPECT_TRUE(reasons["client sent past its window"]);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

}  // namespace
}  // namespace tb::integration
