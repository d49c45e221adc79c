// The program under a descriptor limit of 256 (soft and hard, so it cannot
// raise it), against a hostile account that takes every handle and
// connection it can get from 127.0.0.2: one connection stops at its handle
// budget with a clear refusal, more connections stop when the process has no
// descriptor to spare for them, and meanwhile an honest client on 127.0.0.3
// logs in and transfers over SFTP and FTP, the activity log rotates, the
// administration API answers and a configuration is saved. The client side
// is scripts/descriptor_load.py.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "integration/daemon.h"
#include "integration/fixture.h"

namespace tb::integration {
namespace {

namespace fs = std::filesystem;
using cmd::testing::ReadFile;
using cmd::testing::TempDir;
using cmd::testing::WriteFile;
using json = nlohmann::json;

TEST(Exhaustion, HostileAccountCannotStarveTheRest) {
  TempDir dir;
  const int sftp = FreePort(), ftp = FreePort();
  AdminSpec admin{"127.0.0.1", FreePort()};
  WriteConfig(dir, {{"sftp", sftp}, {"ftp", ftp}}, &admin);
  json cfg = json::parse(ReadFile(dir.File("tarnbay.json")));
  const std::string full = "tbk_" + std::string(64, 'e');
  cfg["api_tokens"].push_back({{"id", "0000eeee"}, {"label", "writer"}, {"hash", Sha256Hex(full)},
                               {"scope", "full"}, {"created", "2026-01-01T00:00:00Z"}});
  WriteFile(dir.File("tarnbay.json"), cfg.dump(2));
  WriteFile(dir.File("share/alice/hog.bin"), "held open\n");

  Daemon d({"run"}, dir.path(), Daemon::Output::kRead, 256);
  ASSERT_TRUE(d.WaitEvent("admin_listening")) << d.Err();
  const json settings = {{"sftp", sftp}, {"ftp", ftp},       {"admin", admin.port}, {"token", full},
                         {"user", kUser}, {"password", kPassword}, {"pid", d.pid()}};
  WriteFile(dir.File("load.json"), settings.dump());
  const Ran r =
      RunTool({"/usr/bin/python3", SourceDir() + "/tests/integration/scripts/descriptor_load.py", dir.File("load.json")});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const json got = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(got.is_object()) << r.out << r.err;
  if (std::getenv("TB_VERBOSE")) std::cout << "descriptor load: " << got.dump() << "\n";

  // One connection: its budget, with the reason.
  EXPECT_EQ(got["first_handles"], 64);
  EXPECT_NE(got["first_refusal"].get<std::string>().find("too many open handles"), std::string::npos) << got;
  // More connections: the process refuses them handles before its
  // descriptors run short for everybody; each still got its first few.
  bool processRefused = false;
  for (const auto& h : got["more_handles"]) EXPECT_GE(h.get<int>(), 4) << got;
  for (const auto& why : got["more_refusals"]) {
    processRefused |= why.get<std::string>().find("server is out of file descriptors") != std::string::npos;
  }
  EXPECT_TRUE(processRefused) << got;
  // Plain connections until the guard refused one; the rest is idle.
  EXPECT_EQ(got["raw_refused"], 1) << got;
  EXPECT_LT(got["idle_cpu"].get<double>(), 0.3) << got;
  EXPECT_LE(got["fds_held"].get<int>(), 256 - 64) << got;  // the numbers kept back stay free

  // Meanwhile the honest client, the page and a save worked.
  EXPECT_EQ(got["honest_sftp"], true) << got;
  EXPECT_EQ(got["honest_ftp"], true) << got;
  EXPECT_EQ(got["status_code"], 200) << got;
  EXPECT_EQ(got["config_get"], 200) << got;
  EXPECT_EQ(got["config_put"], 200) << got;
  EXPECT_TRUE(d.WaitEvent("config_saved"));
  EXPECT_EQ(json::parse(ReadFile(dir.File("tarnbay.json")))["security"]["max_upload_mb"], 7);

  // The activity log rotated into a second file, which took the latest
  // events.
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir.File("tarnbay-data/logs"))) logs.push_back(e.path().string());
  std::sort(logs.begin(), logs.end());
  ASSERT_GE(logs.size(), 2u);
  EXPECT_NE(ReadFile(logs.back()).find("config_saved"), std::string::npos);

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");
}

}  // namespace
}  // namespace tb::integration
