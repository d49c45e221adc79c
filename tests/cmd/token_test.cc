// The token command end to end on a configuration file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>

#include "base/crypto.h"
#include "cmd/run.h"

namespace tb::cmd {
namespace {

using testing::Outcome;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

// A configuration with the given "api_tokens" members.
std::string ConfigWith(const std::string& tokens) {
  // tokens goes between the brackets of "api_tokens", so "" gives an empty list.
  return R"({"root": "share", "servers": [{"protocol": "ftp", "port": 2121}], "api_tokens": [)" + tokens + "]}";
}

// The hash is 64 'a' characters, the length of a SHA-256 hex digest; extra goes before the closing
// brace and must begin with a comma.
std::string TokenJson(const std::string& id, const std::string& label, const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "label": ")" + label + R"(", "hash": ")" + std::string(64, 'a') +
         R"(", "scope": "read", "created": "2026-03-02T10:05:00Z")" + extra + "}";
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list shows local time: fix the zone.
    setenv("TZ", "UTC", 1);
    // The shared folder and a configuration with no tokens, which the program needs before any
    // sub-command.
    mkdir(dir_.File("share").c_str(), 0755);
    WriteFile(dir_.File("tarnbay.json"), ConfigWith(""));
  }
  void TearDown() override { unsetenv("TZ"); }
  // Prepends "token" and runs in dir_, where the default tarnbay.json is.
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), "token");
    return RunProgram(args, dir_.path());
  }
  TempDir dir_;
};

TEST_F(TokenTest, Refusals) {
  const std::string before = ReadFile(dir_.File("tarnbay.json"));
  struct Case {
    std::vector<std::string> args;
    int status;
    // Exit status 2 comes from flag parsing; the other refusals exit 1.
    std::string err;  // whole, or a part when partial
    // When set, err only has to occur somewhere in standard error.
    bool partial = false;
  } cases[] = {
      {{}, 1, "tarnbayd: usage: tarnbayd token create|list|revoke [-config file] ...\n"},
      {{"rename"}, 1, "tarnbayd: unknown token command \"rename\": use create, list or revoke\n"},
      // The file is read before the sub-command is looked at.
      {{"rename", "-config", "none.json"}, 1, "none.json", true},
      {{"create"}, 1, "tarnbayd: give the token a label\n"},
      {{"create", "-label", "  "}, 1, "tarnbayd: give the token a label\n"},
      {{"create", "-label", "backup", "-scope", "Full"}, 1, "tarnbayd: scope must be \"read\" or \"full\"\n"},
      {{"revoke"}, 1, "tarnbayd: usage: tarnbayd token revoke [-config file] <id>\n"},
      {{"revoke", "a", "b"}, 1, "tarnbayd: usage: tarnbayd token revoke [-config file] <id>\n"},
      {{"revoke", "a", "-config", "tarnbay.json"}, 1, "tarnbayd: usage: tarnbayd token revoke [-config file] <id>\n"},
      {{"revoke", "nope\"x"}, 1, "tarnbayd: no token with id \"nope\\\"x\"; see: tarnbayd token list\n"},
      {{"list", "-label", "x"}, 2, "token list", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.status, c.status);
    // Every refusal prints nothing on standard output.
    EXPECT_EQ(o.out, "");
    if (c.partial) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
  }
  // After all the refusals the configuration file must be unchanged.
  EXPECT_EQ(ReadFile(dir_.File("tarnbay.json")), before);
  const Outcome help = Run({"create", "-h"});
  EXPECT_EQ(help.status, 0);
  // Help may go to either stream, so both are searched for the -label description.
  EXPECT_NE((help.out + help.err).find("what the token is for (required)"), std::string::npos);
}

TEST_F(TokenTest, CreateListRevoke) {
  Outcome o = Run({"list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "No API tokens.\n");

  // The label is trimmed: " nightly backup " is shown as "nightly backup".
  o = Run({"create", "-label", " nightly backup ", "-scope", "full"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::smatch m;
  // The id is 8 hex digits and the secret is "tbk_" followed by 64 hex digits; m[1] and m[2]
  // capture them.
  ASSERT_TRUE(std::regex_match(o.out, m,
                               std::regex("Token ([0-9a-f]{8}) \\(nightly backup, full\\) created\\. Copy it now, it is "
                                          "not shown again:\n\n(tbk_[0-9a-f]{64})\n\n")))
      << o.out;
  const std::string id = m[1], text = m[2];
  const std::string file = ReadFile(dir_.File("tarnbay.json"));
  // The secret is shown once; the file keeps only its SHA-256 in hex.
  EXPECT_EQ(file.find(text), std::string::npos) << "the file keeps only the hash";
  EXPECT_NE(file.find(Sha256Hex(text)), std::string::npos);

  o = Run({"list"});
  ASSERT_EQ(o.status, 0);
  // The columns have fixed widths; the creation time is the current time, so only its shape is
  // matched, and the label comes last.
  std::regex row("ID         SCOPE  CREATED              LAST USED            LABEL\n" + id +
                 "   full   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d     never                nightly backup\n");
  EXPECT_TRUE(std::regex_match(o.out, row)) << o.out;

  o = Run({"revoke", id});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Revoked.\n");
  EXPECT_EQ(Run({"list"}).out, "No API tokens.\n");
}

TEST_F(TokenTest, ListFormatAndLimit) {
  WriteFile(dir_.File("tarnbay.json"),
            ConfigWith(TokenJson("0000000a", "ci") + "," +
                       TokenJson("0000000b", "a label that is long", R"(, "last_used": "2026-03-04T23:59:30+02:00")")));
  Outcome o = Run({"list"});
  // With TZ=UTC, a last use of 23:59:30 at +02:00 is shown as 21:59; seconds are dropped.
  EXPECT_EQ(o.out,
            "ID         SCOPE  CREATED              LAST USED            LABEL\n"
            "0000000a   read   2026-03-02 10:05     never                ci\n"
            "0000000b   read   2026-03-02 10:05     2026-03-04 21:59     a label that is long\n");

  std::string twenty;
  for (int i = 0; i < 20; ++i) {
    char id[9];
    // %08x gives ids 00000000 to 00000013 for 0 to 19.
    snprintf(id, sizeof id, "%08x", i);
    twenty += (i ? "," : "") + TokenJson(id, "t");
  }
  WriteFile(dir_.File("tarnbay.json"), ConfigWith(twenty));
  const std::string before = ReadFile(dir_.File("tarnbay.json"));
  // Twenty tokens is the limit, so a twenty-first is refused with the checking message and the
  // file stays as it was.
  o = Run({"create", "-label", "one too many"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("api_tokens: at most 20 are allowed"), std::string::npos) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(ReadFile(dir_.File("tarnbay.json")), before);
}

}  // namespace
}  // namespace tb::cmd
