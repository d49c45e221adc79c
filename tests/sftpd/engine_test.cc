// In-process tests of the SFTP engine: requests built as packets, replies
// decoded with the engine's own cursor, a plain folder or fakes behind it.
#include "sftpd/engine/engine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "sftpd/dir_handlers.h"

namespace tb::sftpd::engine {
namespace {

namespace fs = std::filesystem;
using Fields = std::function<void(PacketWriter&)>;

// Writes the type, the request id when given (INIT has none) and the fields from the callback,
// then Finish completes the frame.
std::string Frame(uint8_t type, std::optional<uint32_t> id, const Fields& f = {}) {
  std::string s;
  PacketWriter w(&s, type);
  if (id) w.U32(*id);
  if (f) f(w);
  w.Finish();
  return s;
}

// A 4-byte big-endian length before the body, with no type or id added. This builds frames
// PacketWriter would not, e.g. a body of 1 byte gets 00 00 00 01.
std::string RawFrame(std::string_view body) {
  std::string s;
  uint32_t n = static_cast<uint32_t>(body.size());
  s.push_back(static_cast<char>(n >> 24));
  s.push_back(static_cast<char>(n >> 16));
  s.push_back(static_cast<char>(n >> 8));
  s.push_back(static_cast<char>(n));
  s.append(body);
  return s;
}

// One decoded reply. A VERSION reply has no id, so its body starts with the version number.
struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string body;  // after type and id
  // The first u32 of the body, the status code for a STATUS reply; 0 when the body is too short.
  uint32_t code() const {
    Cursor c(body);
    uint32_t v = 0;
    c.U32(&v);
    return v;
  }
  std::string msg() const {  // the text of a status
    Cursor c(body);
    uint32_t code = 0;
    std::string_view s;
    c.U32(&code);
    c.String(&s);
    return std::string(s);
  }
  // Skips index strings. For HANDLE and DATA replies, str(0) is the handle or the data.
  std::string str(int index) const {  // index-th string after the id
    Cursor c(body);
    std::string_view s;
    for (int i = 0; i <= index; ++i) c.String(&s);
    return std::string(s);
  }
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tb-sftpd-engine-XXXXXX";
    // mkdtemp replaces the X's to make a fresh folder, which the destructor removes with its
    // content.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class Client {
 public:
  explicit Client(Handlers h, EngineOptions o = {}) : engine(std::move(h), o) {}

  // Feeds a frame (in pieces of `chunk` bytes when given) and serves it.
  Error Send(const std::string& frame, size_t chunk = 0) {
    // Chunk 0 sends the frame at once. Otherwise each piece is fed and processed on its own, so
    // the engine must carry a partial frame across calls.
    size_t step = chunk == 0 ? frame.size() : chunk;
    for (size_t i = 0; i < frame.size(); i += step) {
      std::string_view part = std::string_view(frame).substr(i, step);
      EXPECT_LE(part.size(), engine.InputRoom());
      engine.Feed(part);
      Error e = engine.Process();
      if (!e.ok()) return e;
    }
    return Error();
  }
  // Parses complete frames from the engine's output. It stops at a partial one and consumes only
  // the bytes parsed, so the rest waits for the next Take.
  std::vector<Reply> Take() {
    std::vector<Reply> out;
    std::string_view o = engine.Output();
    size_t used = 0;
    while (o.size() - used >= 4) {
      Cursor c(o.substr(used));
      uint32_t len = 0;
      c.U32(&len);
      if (o.size() - used - 4 < len) break;
      Cursor b(o.substr(used + 4, len));
      Reply r;
      b.U8(&r.type);
      if (r.type != SSH_FXP_VERSION) b.U32(&r.id);
      // len minus what remains is the header just read: 1 byte for VERSION, 5 otherwise.
      r.body = std::string(o.substr(used + 4 + (len - b.remaining()), b.remaining()));
      out.push_back(std::move(r));
      used += 4 + len;
    }
    engine.ConsumeOutput(used);
    return out;
  }
  Reply One(const std::string& frame) {
    Error e = Send(frame);
    EXPECT_TRUE(e.ok()) << e.message();
    auto r = Take();
    EXPECT_EQ(r.size(), 1u);
    // An empty Reply when nothing came back keeps callers from indexing an empty vector.
    return r.empty() ? Reply{} : r[0];
  }
  void Init() {
    // Protocol version 3.
    auto r = One(Frame(SSH_FXP_INIT, std::nullopt, [](PacketWriter& w) { w.U32(3); }));
    ASSERT_EQ(r.type, SSH_FXP_VERSION);
  }
  std::string Open(uint32_t id, const std::string& path, uint32_t pflags) {
    auto r = One(Frame(SSH_FXP_OPEN, id, [&](PacketWriter& w) {
      w.String(path);
      w.U32(pflags);
      // Attribute flags 0: the open carries no attributes.
      w.U32(0);
    }));
    // An empty string means the open got no HANDLE reply.
    return r.type == SSH_FXP_HANDLE ? r.str(0) : std::string();
  }
  Reply Write(uint32_t id, const std::string& h, uint64_t off, const std::string& data) {
    return One(Frame(SSH_FXP_WRITE, id, [&](PacketWriter& w) {
      w.String(h);
      w.U64(off);
      w.String(data);
    }));
  }
  Reply Read(uint32_t id, const std::string& h, uint64_t off, uint32_t len) {
    return One(Frame(SSH_FXP_READ, id, [&](PacketWriter& w) {
      w.String(h);
      w.U64(off);
      w.U32(len);
    }));
  }
  Reply Close(uint32_t id, const std::string& h) {
    return One(Frame(SSH_FXP_CLOSE, id, [&](PacketWriter& w) { w.String(h); }));
  }

  Engine engine;
};

class EngineTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<testing::DirHandlers> fs = std::make_shared<testing::DirHandlers>(dir.path());

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir.path() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(EngineTest, VersionAdvertisesExtensionsAndLimits) {
  Client c(fs->AsHandlers());
  // The client asks for version 6. The server answers 3, followed by extension name/value pairs.
  auto v = c.One(Frame(SSH_FXP_INIT, std::nullopt, [](PacketWriter& w) { w.U32(6); }));
  ASSERT_EQ(v.type, SSH_FXP_VERSION);
  Cursor cur(v.body);
  uint32_t version = 0;
  ASSERT_TRUE(cur.U32(&version));
  EXPECT_EQ(version, 3u);
  std::vector<std::string> ext;
  std::string_view s;
  while (cur.String(&s)) ext.emplace_back(s);
  EXPECT_EQ(ext, (std::vector<std::string>{"posix-rename@openssh.com", "1", "limits@openssh.com", "1"}));

  auto lim = c.One(Frame(SSH_FXP_EXTENDED, 7, [](PacketWriter& w) { w.String("limits@openssh.com"); }));
  ASSERT_EQ(lim.type, SSH_FXP_EXTENDED_REPLY);
  EXPECT_EQ(lim.id, 7u);
  Cursor lc(lim.body);
  uint64_t packet = 0, rd = 0, wr = 0, handles = 0;
  // The limits reply is four u64 values: packet, read, write and open handles. The packet limit
  // must leave at least 64 bytes beyond a full write.
  ASSERT_TRUE(lc.U64(&packet) && lc.U64(&rd) && lc.U64(&wr) && lc.U64(&handles));
  EXPECT_EQ(rd, 255u * 1024);
  EXPECT_EQ(wr, 255u * 1024);
  EXPECT_GE(packet, wr + 64);
  EXPECT_EQ(handles, kMaxHandles);

  // An extension not in the list gets OP_UNSUPPORTED with its standard text.
  auto unknown = c.One(Frame(SSH_FXP_EXTENDED, 8, [](PacketWriter& w) { w.String("statvfs@openssh.com"); }));
  EXPECT_EQ(unknown.code(), SSH_FX_OP_UNSUPPORTED);
  EXPECT_EQ(unknown.msg(), "operation unsupported");
}

TEST_F(EngineTest, BrokenStreamsEndTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    bool init_first;
  };
  // A length just above the cap, followed by a type byte.
  std::string huge_len = std::string("\x00\x04\x04\x01", 4) + std::string(1, SSH_FXP_WRITE);
  // Each case uses a fresh client, so one broken stream cannot affect the next. A failing Process
  // means the session is over.
  std::vector<Case> cases = {
      {"request before init", Frame(SSH_FXP_STAT, 1, [](PacketWriter& w) { w.String("/"); }), false},
      {"init without version", RawFrame(std::string(1, SSH_FXP_INIT)), false},
      {"zero length", std::string(4, '\0'), true},
      {"length above cap", huge_len, true},
      {"max length", std::string("\xff\xff\xff\xff", 4), true},
      {"no request id", RawFrame(std::string(1, SSH_FXP_STAT)), true},
      {"init again", Frame(SSH_FXP_INIT, std::nullopt, [](PacketWriter& w) { w.U32(3); }), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(fs->AsHandlers());
    if (tc.init_first) c.Init();
    c.engine.Feed(tc.bytes);
    EXPECT_FALSE(c.engine.Process().ok());
    // Nothing was allocated for the announced length.
    EXPECT_LT(c.engine.Output().size(), 64u);
  }
}

TEST_F(EngineTest, MalformedFieldsAnswerBadMessage) {
  // Each request is cut short or has a length pointing past the packet; the
  // answer is a status with the request's id and the session goes on.
  auto past_end = [](PacketWriter& w) { w.U32(0xfffffff0); w.U8('x'); };
  struct Case {
    const char* name;
    uint8_t type;
    Fields f;
  } cases[] = {
      {"open without flags", SSH_FXP_OPEN, [](PacketWriter& w) { w.String("/a"); }},
      {"open attrs cut", SSH_FXP_OPEN, [](PacketWriter& w) { w.String("/a"); w.U32(1); w.U32(SSH_FILEXFER_ATTR_SIZE); w.U32(1); }},
      {"open extended count huge", SSH_FXP_OPEN, [](PacketWriter& w) { w.String("/a"); w.U32(1); w.U32(SSH_FILEXFER_ATTR_EXTENDED); w.U32(0xffffffff); }},
      {"read without length", SSH_FXP_READ, [](PacketWriter& w) { w.String("1"); w.U64(0); }},
      {"write data past end", SSH_FXP_WRITE, [](PacketWriter& w) { w.String("1"); w.U64(0); w.U32(100); w.U8('x'); }},
      {"stat path past end", SSH_FXP_STAT, past_end},
      {"lstat empty", SSH_FXP_LSTAT, {}},
      {"setstat without attrs", SSH_FXP_SETSTAT, [](PacketWriter& w) { w.String("/a"); }},
      {"rename one path", SSH_FXP_RENAME, [](PacketWriter& w) { w.String("/a"); }},
      {"close past end", SSH_FXP_CLOSE, past_end},
      {"readdir empty", SSH_FXP_READDIR, {}},
      {"realpath past end", SSH_FXP_REALPATH, past_end},
      {"extended name past end", SSH_FXP_EXTENDED, past_end},
      {"posix-rename one path", SSH_FXP_EXTENDED, [](PacketWriter& w) { w.String("posix-rename@openssh.com"); w.String("/a"); }},
  };
  Client c(fs->AsHandlers());
  c.Init();
  // Ids start at 101 and rise, so each reply is matched to its own request.
  uint32_t id = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.One(Frame(tc.type, ++id, tc.f));
    EXPECT_EQ(r.type, SSH_FXP_STATUS);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.code(), SSH_FX_BAD_MESSAGE);
  }
  // No malformed open reached the handlers.
  EXPECT_EQ(fs->opens.load(), 0);
  // Still serving.
  EXPECT_EQ(c.One(Frame(SSH_FXP_STAT, 1, [](PacketWriter& w) { w.String("/"); })).type, SSH_FXP_ATTRS);
}

TEST_F(EngineTest, UnknownHandlesAndTypes) {
  Client c(fs->AsHandlers());
  c.Init();
  // "999", "nope" and "" are strings no open has returned here.
  auto h = [](PacketWriter& w) { w.String("999"); };
  struct Case {
    const char* name;
    uint8_t type;
    Fields f;
    uint32_t want;
  } cases[] = {
      {"read", SSH_FXP_READ, [](PacketWriter& w) { w.String("nope"); w.U64(0); w.U32(10); }, SSH_FX_FAILURE},
      {"write", SSH_FXP_WRITE, [](PacketWriter& w) { w.String(""); w.U64(0); w.String("x"); }, SSH_FX_FAILURE},
      {"close", SSH_FXP_CLOSE, h, SSH_FX_FAILURE},
      {"readdir", SSH_FXP_READDIR, h, SSH_FX_FAILURE},
      {"fstat", SSH_FXP_FSTAT, h, SSH_FX_FAILURE},
      {"fsetstat", SSH_FXP_FSETSTAT, [](PacketWriter& w) { w.String("999"); w.U32(0); }, SSH_FX_FAILURE},
      {"unknown type", 77, h, SSH_FX_OP_UNSUPPORTED},
      {"symlink", SSH_FXP_SYMLINK, [](PacketWriter& w) { w.String("/t"); w.String("/l"); }, SSH_FX_OP_UNSUPPORTED},
      {"readlink", SSH_FXP_READLINK, [](PacketWriter& w) { w.String("/l"); }, SSH_FX_OP_UNSUPPORTED},
      {"stat missing", SSH_FXP_STAT, [](PacketWriter& w) { w.String("/missing"); }, SSH_FX_NO_SUCH_FILE},
      {"open missing", SSH_FXP_OPEN, [](PacketWriter& w) { w.String("/missing"); w.U32(SSH_FXF_READ); w.U32(0); }, SSH_FX_NO_SUCH_FILE},
  };
  uint32_t id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.One(Frame(tc.type, ++id, tc.f));
    EXPECT_EQ(r.type, SSH_FXP_STATUS);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.code(), tc.want);
  }
}

TEST_F(EngineTest, ReadWriteAppendAndClose) {
  Client c(fs->AsHandlers());
  c.Init();
  std::string h = c.Open(1, "/up.bin", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
  ASSERT_FALSE(h.empty());
  // A full-size write followed by a tail at offset kMaxData, so the file ends up kMaxData + 4
  // bytes long.
  std::string big(kMaxData, 'a');
  EXPECT_EQ(c.Write(2, h, 0, big).code(), SSH_FX_OK);
  EXPECT_EQ(c.Write(3, h, kMaxData, "tail").code(), SSH_FX_OK);
  EXPECT_EQ(c.Close(4, h).code(), SSH_FX_OK);
  EXPECT_EQ(ReadFile("up.bin"), big + "tail");
  EXPECT_EQ(c.Close(5, h).code(), SSH_FX_FAILURE);  // handle is gone

  // Reads are capped at the advertised size; past the end is EOF.
  h = c.Open(6, "/up.bin", SSH_FXF_READ);
  // 1 MiB is asked for and kMaxData comes back.
  auto r = c.Read(7, h, 0, 1024 * 1024);
  ASSERT_EQ(r.type, SSH_FXP_DATA);
  EXPECT_EQ(r.str(0).size(), kMaxData);
  r = c.Read(8, h, kMaxData, 100);
  EXPECT_EQ(r.str(0), "tail");
  EXPECT_EQ(c.Read(9, h, kMaxData + 4, 100).code(), SSH_FX_EOF);
  // The largest u64 offset still answers EOF, not an error.
  EXPECT_EQ(c.Read(10, h, ~uint64_t{0}, 100).code(), SSH_FX_EOF);
  // A read-only handle refuses writes.
  EXPECT_EQ(c.Write(11, h, 0, "x").code(), SSH_FX_FAILURE);
  EXPECT_EQ(c.Close(12, h).code(), SSH_FX_OK);

  // Append lands at the end whatever offset the client sends.
  WriteFile("log.txt", "one\n");
  h = c.Open(13, "/log.txt", SSH_FXF_WRITE | SSH_FXF_APPEND);
  EXPECT_EQ(c.Write(14, h, 0, "two\n").code(), SSH_FX_OK);
  EXPECT_EQ(c.Close(15, h).code(), SSH_FX_OK);
  EXPECT_EQ(ReadFile("log.txt"), "one\ntwo\n");
  // Every handle that opened a file reached its Close.
  EXPECT_EQ(fs->opens.load(), fs->closes.load());
}

// A write the disk cannot store fails the upload for the handle's close; a
// write refused on a read handle does not fail the download.
TEST_F(EngineTest, UnstoredWriteFailsTheUpload) {
  Client c(fs->AsHandlers());
  c.Init();
  WriteFile("r.txt", "x");
  std::string h = c.Open(1, "/r.txt", SSH_FXF_READ);
  EXPECT_EQ(c.Write(2, h, 0, "y").code(), SSH_FX_FAILURE);
  EXPECT_EQ(c.Close(3, h).code(), SSH_FX_OK);
  EXPECT_EQ(fs->transfer_errors.load(), 0);

  h = c.Open(4, "/up.bin", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(c.Write(5, h, 0, "stored").code(), SSH_FX_OK);
  // A file size limit stands in for a full disk: the write fails (EFBIG).
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes the oversized write fail with an error instead of ending the process.
  // Both settings are restored right after the write, before any check can leave the test early.
  auto oldSig = signal(SIGXFSZ, SIG_IGN);
  rlimit small{1 << 20, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The offset 2 MiB lies beyond the 1 MiB limit set just above.
  const auto r = c.Write(6, h, 2 << 20, "beyond the limit");
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSig);
  EXPECT_EQ(r.code(), SSH_FX_FAILURE);
  EXPECT_EQ(c.Close(7, h).code(), SSH_FX_OK);
  // The failed write was reported to the handle once, so the upload counts as failed.
  EXPECT_EQ(fs->transfer_errors.load(), 1);
  // Nothing of the refused write reached the file.
  EXPECT_EQ(ReadFile("up.bin"), "stored");
}

TEST_F(EngineTest, CommandsAndSetstat) {
  Client c(fs->AsHandlers());
  c.Init();
  auto path = [](std::string p) { return [p](PacketWriter& w) { w.String(p); }; };
  EXPECT_EQ(c.One(Frame(SSH_FXP_MKDIR, 1, [](PacketWriter& w) { w.String("/d"); w.U32(0); })).code(), SSH_FX_OK);
  EXPECT_TRUE(fs::is_directory(dir.path() + "/d"));
  WriteFile("d/f", "12345");
  WriteFile("g", "x");
  auto two = [](std::string a, std::string b) { return [a, b](PacketWriter& w) { w.String(a); w.String(b); }; };
  // Plain rename refuses an existing target; posix-rename replaces it.
  EXPECT_EQ(c.One(Frame(SSH_FXP_RENAME, 2, two("/d/f", "/g"))).code(), SSH_FX_FAILURE);
  EXPECT_EQ(c.One(Frame(SSH_FXP_EXTENDED, 3, [](PacketWriter& w) {
              w.String("posix-rename@openssh.com");
              w.String("/d/f");
              w.String("/g");
            })).code(),
            SSH_FX_OK);
  EXPECT_EQ(ReadFile("g"), "12345");
  // A relative target with ".." is cleaned to "/h" before it reaches the handlers.
  EXPECT_EQ(c.One(Frame(SSH_FXP_RENAME, 4, two("/g", "d/../h"))).code(), SSH_FX_OK);
  EXPECT_EQ(ReadFile("h"), "12345");

  auto setstat = c.One(Frame(SSH_FXP_SETSTAT, 5, [](PacketWriter& w) {
    w.String("/h");
    // Size 2 and permissions 0100600. The last value is the modification time checked after the
    // call.
    w.Attrs(FileAttrs{SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME, 2, 0, 0,
                      0100600, 1000000000, 1200000000});
  }));
  EXPECT_EQ(setstat.code(), SSH_FX_OK);
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/h").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2);
  // The handlers apply only the 0777 bits, and stat reports the regular-file bits back in
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_mtime, 1200000000);

  auto attrs = c.One(Frame(SSH_FXP_STAT, 6, path("/h")));
  ASSERT_EQ(attrs.type, SSH_FXP_ATTRS);
  Cursor ac(attrs.body);
  FileAttrs a;
  ASSERT_TRUE(ac.Attrs(&a));
  EXPECT_EQ(a.size, 2u);
  EXPECT_EQ(a.mtime, 1200000000u);
  EXPECT_EQ(a.permissions, 0100600u);

  // The folder is empty once f has moved out, so rmdir succeeds.
  EXPECT_EQ(c.One(Frame(SSH_FXP_RMDIR, 7, path("/d"))).code(), SSH_FX_OK);
  EXPECT_EQ(c.One(Frame(SSH_FXP_REMOVE, 8, path("/h"))).code(), SSH_FX_OK);
  // The second remove finds nothing and maps to NO_SUCH_FILE.
  EXPECT_EQ(c.One(Frame(SSH_FXP_REMOVE, 9, path("/h"))).code(), SSH_FX_NO_SUCH_FILE);
}

// Realpath cleans paths: empty and "." become "/", ".." never climbs above the root, repeated and
// trailing slashes go away, and relative paths start from the root.
TEST_F(EngineTest, RealpathCleans) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "/"}, {".", "/"}, {"/", "/"}, {"a/b/../c", "/a/c"}, {"/../../etc/x", "/etc/x"},
               {"//a//./b/", "/a/b"}, {"..", "/"}};
  Client c(fs->AsHandlers());
  c.Init();
  uint32_t id = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    auto r = c.One(Frame(SSH_FXP_REALPATH, ++id, [&](PacketWriter& w) { w.String(tc.in); }));
    ASSERT_EQ(r.type, SSH_FXP_NAME);
    Cursor cur(r.body);
    uint32_t n = 0;
    std::string_view name;
    ASSERT_TRUE(cur.U32(&n) && cur.String(&name));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(name, tc.want);
  }
}

TEST_F(EngineTest, ReaddirBatchesWithLongnames) {
  const int kFiles = 300;
  // 300 files are more than one READDIR reply carries, so several batches are needed.
  for (int i = 0; i < kFiles; ++i) WriteFile("f" + std::to_string(1000 + i), "abc");
  Client c(fs->AsHandlers());
  c.Init();
  auto open = c.One(Frame(SSH_FXP_OPENDIR, 1, [](PacketWriter& w) { w.String("/"); }));
  ASSERT_EQ(open.type, SSH_FXP_HANDLE);
  std::string h = open.str(0);
  std::vector<std::string> names;
  int batches = 0;
  // The id bound ends the loop even if EOF never comes.
  for (uint32_t id = 2; id < 100; ++id) {
    auto r = c.One(Frame(SSH_FXP_READDIR, id, [&](PacketWriter& w) { w.String(h); }));
    if (r.type == SSH_FXP_STATUS) {
      EXPECT_EQ(r.code(), SSH_FX_EOF);
      break;
    }
    ASSERT_EQ(r.type, SSH_FXP_NAME);
    ++batches;
    Cursor cur(r.body);
    uint32_t n = 0;
    ASSERT_TRUE(cur.U32(&n));
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view name, longname;
      FileAttrs a;
      ASSERT_TRUE(cur.String(&name) && cur.String(&longname) && cur.Attrs(&a));
      names.emplace_back(name);
      EXPECT_EQ(longname.substr(0, 10), "-rw-r--r--") << longname;
      // The longname ends with the entry's name.
      EXPECT_EQ(longname.substr(longname.size() - name.size()), name);
      EXPECT_EQ(a.size, 3u);
    }
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_GT(batches, 1);
  // Sorted because DirHandlers sorts its listing.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(c.Close(200, h).code(), SSH_FX_OK);
}

// A lister that hands out batches only in order, as a folder read from the
// disk does, with names so long that one batch does not fit in one reply.
class StreamLister : public FileLister {
 public:
  // Answers only the offset that follows what it has already handed out. So the engine must keep
  // entries that did not fit in a reply, not ask for them again.
  class Lister : public ListerAt {
   public:
    explicit Lister(int total) : total_(total) {}
    Result<size_t> ListAt(std::span<FileInfo> out, int64_t offset, bool* end) override {
      if (offset != next_) return StatusError(SSH_FX_FAILURE, "out of order");
      size_t n = 0;
      for (; n < out.size() && next_ < total_; ++n, ++next_) {
        // A six-digit prefix from 100000 up lets the test recover each index. The 3000-letter tail
        // makes a batch overflow one reply.
        out[n].name = std::to_string(100000 + next_) + std::string(3000, 'n');
        out[n].mode = S_IFREG | 0644;
      }
      *end = next_ == total_;
      return n;
    }

   private:
    int total_;
    int next_ = 0;
  };
  Result<std::unique_ptr<ListerAt>> Filelist(const Request&) override {
    return std::unique_ptr<ListerAt>(new Lister(300));
  }
};

TEST_F(EngineTest, ReaddirKeepsWhatDoesNotFitForTheNextReply) {
  Handlers h = fs->AsHandlers();
  h.FileList = std::make_shared<StreamLister>();
  Client c(h);
  c.Init();
  auto open = c.One(Frame(SSH_FXP_OPENDIR, 1, [](PacketWriter& w) { w.String("/"); }));
  ASSERT_EQ(open.type, SSH_FXP_HANDLE);
  std::vector<std::string> names;
  for (uint32_t id = 2; id < 100; ++id) {
    auto r = c.One(Frame(SSH_FXP_READDIR, id, [&](PacketWriter& w) { w.String(open.str(0)); }));
    if (r.type == SSH_FXP_STATUS) {
      EXPECT_EQ(r.code(), SSH_FX_EOF);
      break;
    }
    ASSERT_EQ(r.type, SSH_FXP_NAME);
    // Each NAME reply must stay under 256 KiB even though the lister hands out more per batch.
    EXPECT_LT(r.body.size(), 256u * 1024);
    Cursor cur(r.body);
    uint32_t n = 0;
    ASSERT_TRUE(cur.U32(&n));
    for (uint32_t i = 0; i < n; ++i) {
      std::string_view name, longname;
      FileAttrs a;
      ASSERT_TRUE(cur.String(&name) && cur.String(&longname) && cur.Attrs(&a));
      names.emplace_back(name.substr(0, 6));
    }
  }
  // Every entry once, in the lister's order.
  ASSERT_EQ(names.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(names[static_cast<size_t>(i)], std::to_string(100000 + i));
}

TEST_F(EngineTest, HandleLimitAndCleanupOnShutdown) {
  WriteFile("f", "x");
  Client c(fs->AsHandlers(), EngineOptions{.max_handles = 1024});
  c.Init();
  int ok = 0, refused = 0;
  for (uint32_t id = 1; id <= 3000; ++id) {
    // Odd ids open the file and even ids open the folder, so handles of both kinds count against
    // the limit.
    auto r = c.One(Frame(id % 2 ? SSH_FXP_OPEN : SSH_FXP_OPENDIR, id, [&](PacketWriter& w) {
      if (id % 2) {
        w.String("/f");
        w.U32(SSH_FXF_READ);
        w.U32(0);
      } else {
        w.String("/");
      }
    }));
    if (r.type == SSH_FXP_HANDLE) {
      ++ok;
    } else {
      EXPECT_EQ(r.code(), SSH_FX_FAILURE);
      ++refused;
    }
  }
  EXPECT_EQ(ok, 1024);
  // Of 3000 requests, 1024 get handles and 1976 are refused.
  EXPECT_EQ(refused, 3000 - 1024);
  EXPECT_EQ(c.engine.OpenHandles(), 1024u);
  c.engine.Shutdown(Error::New("connection lost"));
  EXPECT_EQ(c.engine.OpenHandles(), 0u);
  EXPECT_EQ(fs->opens.load(), fs->closes.load());
  // opens counts only file handles: 512 of the first 1024 requests. Shutdown with an error reports
  // a transfer error on each of them while closing.
  EXPECT_EQ(fs->transfer_errors.load(), fs->opens.load());
  // After Shutdown the engine refuses to go on.
  EXPECT_FALSE(c.engine.Process().ok());
}

// The channels of one connection share one budget: what one holds, the
// other cannot open. Beyond the first few, a handle also needs the
// process's consent; a refused open opens nothing.
TEST_F(EngineTest, ChannelsShareTheConnectionsBudget) {
  WriteFile("f", "x");
  bool room = true;
  auto budget = std::make_shared<HandleBudget>(6, [&] { return room; });
  Client a(fs->AsHandlers(), EngineOptions{.budget = budget});
  Client b(fs->AsHandlers(), EngineOptions{.budget = budget});
  a.Init();
  b.Init();
  auto opendir = [](Client& c, uint32_t id) {
    return c.One(Frame(SSH_FXP_OPENDIR, id, [](PacketWriter& w) { w.String("/"); }));
  };
  std::vector<std::string> held;
  // Client a holds four of the six places.
  for (uint32_t id = 1; id <= 4; ++id) held.push_back(a.Open(id, "/f", SSH_FXF_READ));
  for (const auto& h : held) ASSERT_FALSE(h.empty());

  room = false;  // the process has no descriptor to spare
  const int opens = fs->opens.load();
  Reply r = b.One(Frame(SSH_FXP_OPEN, 5, [](PacketWriter& w) {
    w.String("/f");
    w.U32(SSH_FXF_READ);
    w.U32(0);
  }));
  EXPECT_EQ(r.code(), SSH_FX_FAILURE);
  EXPECT_EQ(r.msg(), "server is out of file descriptors");
  EXPECT_EQ(opendir(b, 6).msg(), "server is out of file descriptors");
  // A refused open never reached the handlers.
  EXPECT_EQ(fs->opens.load(), opens);

  room = true;
  EXPECT_FALSE(b.Open(7, "/f", SSH_FXF_READ).empty());
  EXPECT_EQ(opendir(b, 8).type, SSH_FXP_HANDLE);
  // Four held by a plus two by b fill the budget, so a's next open is refused for a different
  // reason.
  EXPECT_EQ(budget->open(), 6u);
  r = opendir(a, 9);
  EXPECT_EQ(r.code(), SSH_FX_FAILURE);
  EXPECT_EQ(r.msg(), "too many open handles");

  // A close on one channel frees a place for the other; an ended channel
  // gives back all it held.
  EXPECT_EQ(a.Close(10, held[0]).code(), SSH_FX_OK);
  EXPECT_FALSE(b.Open(11, "/f", SSH_FXF_READ).empty());
  a.engine.Shutdown(Error());
  // Client a held three after its close and Shutdown returned them. What is left are b's three
  // handles from ids 7, 8 and 11.
  EXPECT_EQ(budget->open(), 3u);

  // A failed open gives its place back.
  EXPECT_EQ(b.Open(12, "/missing", SSH_FXF_READ), "");
  EXPECT_EQ(budget->open(), 3u);
}

TEST_F(EngineTest, FloodWithoutReadingIsHeldBack) {
  WriteFile("big", std::string(kMaxData, 'z'));
  // Input is capped at 64 KiB and output is held back above 256 KiB. Each read asks for 16 KiB.
  EngineOptions opts{.max_input = 64 * 1024, .output_high_water = 256 * 1024};
  const uint32_t kChunk = 16 * 1024;
  Client c(fs->AsHandlers(), opts);
  c.Init();
  std::string h = c.Open(1, "/big", SSH_FXF_READ);
  ASSERT_FALSE(h.empty());
  // The client keeps sending reads and never takes a reply.
  uint32_t sent = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string f = Frame(SSH_FXP_READ, 1000 + sent, [&](PacketWriter& w) {
      w.String(h);
      w.U64(0);
      w.U32(kChunk);
    });
    // The loop stops once the engine will not take another frame.
    if (c.engine.InputRoom() < f.size()) break;
    c.engine.Feed(f);
    ++sent;
    ASSERT_TRUE(c.engine.Process().ok());
  }
  EXPECT_LT(sent, 100000u);  // held back
  EXPECT_EQ(c.engine.InputRoom() < 64, true);
  // Output may exceed the high-water mark only by the reply that crossed it: one chunk plus header
  // room.
  EXPECT_LE(c.engine.Output().size(), opts.output_high_water + kChunk + 64);
  // Once the client reads, every request is answered in order.
  uint32_t next = 1000;
  // Take drains output, and Process then serves the requests that were held back.
  while (next < 1000 + sent) {
    auto replies = c.Take();
    for (auto& r : replies) {
      ASSERT_EQ(r.type, SSH_FXP_DATA);
      ASSERT_EQ(r.id, next++);
    }
    ASSERT_TRUE(c.engine.Process().ok());
  }
}

TEST_F(EngineTest, ByteByByteEqualsWhole) {
  WriteFile("f", "hello");
  // The script uses handle "1", the string the first open is expected to return.
  std::string script = Frame(SSH_FXP_INIT, std::nullopt, [](PacketWriter& w) { w.U32(3); }) +
                       Frame(SSH_FXP_OPEN, 1, [](PacketWriter& w) {
                         w.String("/f");
                         w.U32(SSH_FXF_READ);
                         w.U32(0);
                       }) +
                       Frame(SSH_FXP_READ, 2, [](PacketWriter& w) {
                         w.String("1");
                         w.U64(0);
                         w.U32(100);
                       }) +
                       Frame(SSH_FXP_CLOSE, 3, [](PacketWriter& w) { w.String("1"); });
  Client whole(fs->AsHandlers()), bytes(fs->AsHandlers());
  ASSERT_TRUE(whole.Send(script).ok());
  ASSERT_TRUE(bytes.Send(script, 1).ok());
  // Byte-by-byte feeding must give exactly the same output as feeding the whole script.
  EXPECT_EQ(std::string(whole.engine.Output()), std::string(bytes.engine.Output()));
  EXPECT_NE(whole.engine.Output().find("hello"), std::string::npos);
}

TEST_F(EngineTest, RandomInputNeverCrashes) {
  WriteFile("f", "data");
  // A fixed seed makes every failure repeat.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    Client c(fs->AsHandlers());
    c.Init();
    for (int p = 0; p < 20; ++p) {
      // Plausible headers with random bodies reach the field decoders.
      std::string body(1 + rng() % 64, '\0');
      for (auto& ch : body) ch = static_cast<char>(rng());
      // The first body byte is kept in a small range of type values, so most frames get past the
      // type check into field decoding.
      body[0] = static_cast<char>(1 + rng() % 21);
      std::string f = RawFrame(body);
      if (f.size() > c.engine.InputRoom()) break;
      c.engine.Feed(f);
      if (!c.engine.Process().ok()) break;
      c.Take();
    }
  }
  // Every file that random input opened was closed by the end.
  EXPECT_EQ(fs->opens.load(), fs->closes.load());
}

TEST(StatusMapping, KindsBecomeCodes) {
  struct Case {
    Error err;
    uint32_t want;
  } cases[] = {
      {Error(), SSH_FX_OK},
      {Error::New(ErrorKind::kNotFound, "x").Wrap("open /a"), SSH_FX_NO_SUCH_FILE},
      {Error::New(ErrorKind::kPermission, "permission denied").Wrap("open /a"), SSH_FX_PERMISSION_DENIED},
      {StatusError(SSH_FX_OP_UNSUPPORTED), SSH_FX_OP_UNSUPPORTED},
      {StatusError(SSH_FX_FAILURE), SSH_FX_FAILURE},
      {Error::New(ErrorKind::kTooLarge, "file is larger than the upload limit"), SSH_FX_FAILURE},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err.message());
    // The kind survives Wrap. A kind with no code of its own, such as kTooLarge, becomes
    // SSH_FX_FAILURE.
    EXPECT_EQ(StatusCodeOf(tc.err), tc.want);
  }
}

}  // namespace
}  // namespace tb::sftpd::engine
