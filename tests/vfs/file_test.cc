// File handles: the upload limit, the overwrite rule without Delete, the
// counters, the meter and the one event of each close.
#include "vfs/file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <string>
#include <thread>
#include <vector>

#include "vfs/testutil.h"

namespace tb::vfs {
namespace {

using testing::Attr;
using testing::Client;
using testing::Exists;
using testing::FakeMeter;
using testing::Get;
using testing::ParsePerms;
using testing::Put;
using testing::Scratch;

constexpr int64_t kMiB = 1 << 20;
constexpr int kUpload = kOpenWrite | kOpenCreate | kOpenTruncate;

struct Fixture {
  // Members initialize in declaration order, so Scratch s is built before Client c, which needs it
  // here; the default limit 0 is used by every test that writes without any limit being hit.
  explicit Fixture(const char* perms, int64_t limit = 0) : c(s, ParsePerms(perms)) {
    meter = std::make_shared<FakeMeter>();
    c.fs->SetMeter(meter);
    c.fs->SetMaxFileSize(limit);
  }
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void; a failed open records the failure and yields nullptr.
  std::shared_ptr<File> Open(const std::string& name, int flags) {
    auto f = c.fs->OpenFile(name, flags, 0644);
    EXPECT_TRUE(f.ok()) << f.error().message();
    return f.ok() ? *f : nullptr;
  }
  // Writes n bytes in chunks of 64 KiB; the first error ends it.
  Error Upload(File& f, int64_t n) {
    const std::string chunk(64 * 1024, 'u');
    while (n > 0) {
      // Each chunk is the smaller of what is left and 64 KiB; for kMiB + 1 bytes that is 16 full
      // chunks and then a 1-byte chunk, which the limit refuses.
      const size_t len = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(chunk.size())));
      auto r = f.Write(chunk.data(), len);
      // Stops at the first refused chunk, so later chunks are never tried and earlier ones stay
      // written and counted.
      if (!r.ok()) return r.error();
      n -= static_cast<int64_t>(len);
    }
    return Error();
  }
  Scratch s;
  Client c;
  std::shared_ptr<FakeMeter> meter;
};

TEST(FileLimit, ExactlyTheLimitFitsOneByteMoreFails) {
  // Two cases: exactly kMiB bytes (1048576) must fit, and kMiB + 1 must fail on the final 1-byte
  // write.
  for (int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Fixture fx("RWDL", kMiB);
    auto f = fx.Open("up.bin", kUpload);
    const Error e = fx.Upload(*f, kMiB + extra);
    // Close succeeds even after a refused write; the upload or upload_failed event is only emitted
    // when the handle closes.
    ASSERT_TRUE(f->Close().ok());
    if (extra == 0) {
      EXPECT_TRUE(e.ok()) << e.message();
      const log::Record* r = fx.c.capture->Find("upload");
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Attr(r, "bytes"), "1048576");
      EXPECT_EQ(Attr(r, "path"), "up.bin");
      // A completed upload adds one to the meter's file count; the failed case below adds none.
      EXPECT_EQ(fx.meter->files, 1);
      EXPECT_EQ(std::filesystem::file_size(fx.s.H("up.bin")), static_cast<uintmax_t>(kMiB));
    } else {
      EXPECT_TRUE(e.Is(ErrorKind::kTooLarge));
      EXPECT_EQ(e.message(), "write up.bin: file is larger than the upload limit");
      const log::Record* r = fx.c.capture->Find("upload_failed");
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->level, log::Level::kWarn);
      EXPECT_EQ(Attr(r, "error"), "file is larger than the upload limit");
      // 16 full chunks of 65536 bytes reached 1048576 before the 1-byte chunk was refused.
      EXPECT_EQ(Attr(r, "bytes"), "1048576");  // the refused chunk wrote nothing
      EXPECT_EQ(fx.meter->files, 0);
      EXPECT_FALSE(Exists(fx.s.H("up.bin")));  // the fresh partial file is gone
    }
    // One message per case: the close event alone, since the refused write logs no denied event.
    EXPECT_EQ(fx.c.capture->Messages().size(), 1u);
  }
}

// With a limit of 100, each case pushes the file to 110 bytes; close removes the file only if this
// open created it or truncated it, while older content opened for append or resume survives.
TEST(FileLimit, RemovalOnlyOfFilesThisOpenMadeOrEmptied) {
  struct Case {
    const char* name;
    int flags;
    bool existed;
    bool removed;
  };
  const Case cases[] = {
      {"overwrite with truncate", kUpload, true, true},
      {"new file", kUpload, false, true},
      {"create without truncate, new", kOpenWrite | kOpenCreate, false, true},
      {"append to older file", kOpenWrite | kOpenAppend, true, false},
      {"resume into older file", kOpenWrite, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture fx("RWDL", 100);
    // Existing files start with 60 'o' bytes.
    if (k.existed) Put(fx.s.H("f"), std::string(60, 'o'));
    auto f = fx.Open("f", k.flags);
    // New or truncated files get their first 60 bytes from this write, so the next 50 bytes would
    // end at 110 > 100.
    if (!k.existed || (k.flags & kOpenTruncate)) {
      ASSERT_TRUE(f->Write(std::string(60, 'n')).ok());
    } else if ((k.flags & kOpenAppend) == 0) {
      ASSERT_TRUE(f->Seek(60, platform::Whence::kStart).ok());
    }
    EXPECT_TRUE(f->Write(std::string(50, 'x')).error().Is(ErrorKind::kTooLarge));
    ASSERT_TRUE(f->Close().ok());
    EXPECT_EQ(fx.c.capture->Count("upload_failed"), 1u);
    // Where the file is kept it still holds exactly the old 60 bytes, so the refused write left
    // nothing behind.
    EXPECT_EQ(Exists(fx.s.H("f")), !k.removed);
    if (!k.removed) {
      EXPECT_EQ(Get(fx.s.H("f")), std::string(60, 'o'));
    }
  }
}

// The limit is checked against the end a call would reach: with limit 10 a file already at 10
// bytes takes an empty write but not one more byte.
TEST(FileLimit, AppendAtTheLimitPositionedWritesAndTruncation) {
  Fixture fx("RWDL", 10);
  Put(fx.s.H("full"), std::string(10, 'f'));
  auto app = fx.Open("full", kOpenWrite | kOpenAppend);
  EXPECT_TRUE(app->Write("", 0).ok());  // an empty write still fits
  EXPECT_TRUE(app->Write("x").error().Is(ErrorKind::kTooLarge));
  ASSERT_TRUE(app->Close().ok());
  EXPECT_EQ(Get(fx.s.H("full")), std::string(10, 'f'));

  auto small = fx.Open("small", kUpload);
  ASSERT_TRUE(small->Write("ab").ok());
  // WriteAt of 1 byte at offset 10 would end at 11 and is refused; at offset 9 it ends exactly at
  // 10 and is accepted.
  EXPECT_TRUE(small->WriteAt("z", 1, 10).error().Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(small->WriteAt("z", 1, 9).ok());
  // Truncate to a larger size is judged like a write against the limit: 11 is refused with the
  // write message, 10 is allowed.
  const Error tr = small->Truncate(11);
  EXPECT_EQ(tr.message(), "write small: file is larger than the upload limit");
  EXPECT_TRUE(small->Truncate(10).ok());
  // Refused calls changed neither the counters nor the position.
  EXPECT_EQ(small->BytesWritten(), 3);
  EXPECT_EQ(fx.meter->up, 3 + 0);
  // Position is still 2 after "ab", so WriteAt and Truncate leave it alone.
  EXPECT_EQ(*small->Seek(0, platform::Whence::kCurrent), 2);
  ASSERT_TRUE(small->Close().ok());
  // The refused calls mark the upload failed, so close removes this file, which this kUpload open
  // created.
  EXPECT_FALSE(Exists(fx.s.H("small")));
}

// Without Delete (RWL) an existing file may only be extended: any write whose range starts below
// the old size 10 is refused as a permission error and logged as denied.
TEST(FileOverwrite, WithoutDeleteOnlyBytesBeyondTheOldEnd) {
  Fixture fx("RWL");
  Put(fx.s.H("old"), "0123456789");
  auto f = fx.Open("old", kOpenWrite);
  // "XX" at offset 8 would overwrite bytes 8 and 9 of the old content.
  const Error below = f->WriteAt("XX", 2, 8).error();
  EXPECT_EQ(below.message(), "write old: permission denied");
  EXPECT_EQ(fx.c.capture->Count("denied"), 1u);
  EXPECT_TRUE(f->Write("Y").error().Is(ErrorKind::kPermission));  // position 0
  // Shrinking to 5 would drop old bytes, so it is refused like an overwrite.
  EXPECT_TRUE(f->Truncate(5).Is(ErrorKind::kPermission));
  ASSERT_TRUE(f->Seek(0, platform::Whence::kEnd).ok());
  // After seeking to 10, "ab" fills 10..11, WriteAt fills 12..13 and Truncate(20) grows the file
  // with zero bytes.
  EXPECT_TRUE(f->Write("ab").ok());                   // resume at the end
  EXPECT_TRUE(f->WriteAt("cd", 2, 12).ok());
  EXPECT_TRUE(f->Truncate(20).ok());
  ASSERT_TRUE(f->Close().ok());
  std::string want = "0123456789abcd";
  // 14 written bytes padded with 6 zero bytes to the truncated size 20.
  want.resize(20, '\0');
  EXPECT_EQ(Get(fx.s.H("old")), want);

  auto app = fx.Open("old", kOpenWrite | kOpenAppend);
  // In append mode the offset 0 is not used: the byte lands at the end, 20, so no old byte is
  // overwritten and nothing is denied.
  EXPECT_TRUE(app->WriteAt("e", 1, 0).ok());  // appending lands at the end
  ASSERT_TRUE(app->Close().ok());
  EXPECT_EQ(Get(fx.s.H("old")), want + "e");

  // A file this open made may be written anywhere.
  auto fresh = fx.Open("new", kOpenWrite | kOpenCreate);
  EXPECT_TRUE(fresh->Write("abc").ok());
  // Offset 0 of a file created by this open may be rewritten even without Delete, turning "abc"
  // into "Zbc".
  EXPECT_TRUE(fresh->WriteAt("Z", 1, 0).ok());
  ASSERT_TRUE(fresh->Close().ok());
  EXPECT_EQ(Get(fx.s.H("new")), "Zbc");

  // With Delete overwriting is allowed.
  Fixture del("RWDL");
  Put(del.s.H("old"), "0123456789");
  auto g = del.Open("old", kOpenWrite);
  // With D, the same overwrite at offset 0 that RWL refuses is allowed.
  EXPECT_TRUE(g->WriteAt("XX", 2, 0).ok());
  ASSERT_TRUE(g->Close().ok());
  EXPECT_EQ(Get(del.s.H("old")), "XX23456789");
}

// Each handle emits at most one event, at its first close; the full order is checked at the end.
TEST(FileEvents, OneEventPerCloseOfTheRightKind) {
  Fixture fx("RWDL");
  Put(fx.s.H("src"), std::string(2000, 's'));

  auto failed = fx.Open("src", kOpenRead);
  char buf[500];
  ASSERT_EQ(*failed->Read(buf, sizeof buf), 500u);
  // TransferError marks the transfer failed, so the close reports download_failed with that text
  // and the 500 bytes actually read.
  failed->TransferError(Error::New("data connection: broken pipe"));
  ASSERT_TRUE(failed->Close().ok());
  // A second Close succeeds and emits nothing; the final message list proves there is only one
  // download_failed.
  ASSERT_TRUE(failed->Close().ok());
  const log::Record* r = fx.c.capture->Find("download_failed");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(Attr(r, "bytes"), "500");
  EXPECT_EQ(Attr(r, "error"), "data connection: broken pipe");
  // The meter counts bytes read even for a failed download, but not the file.
  EXPECT_EQ(fx.meter->down, 500);
  EXPECT_EQ(fx.meter->files, 0);

  auto unread = fx.Open("src", kOpenRead);
  ASSERT_TRUE(unread->Close().ok());
  // A read handle closed without reading still logs a completed download of 0 bytes.
  EXPECT_EQ(Attr(fx.c.capture->Find("download"), "bytes"), "0");

  auto dir = fx.c.fs->OpenFile("/", kOpenRead, 0);
  ASSERT_TRUE(dir.ok());
  // Opening and closing the home folder emits no event, as the final message list shows.
  ASSERT_TRUE((*dir)->Close().ok());

  auto empty = fx.Open("empty", kUpload);
  ASSERT_TRUE(empty->Close().ok());
  EXPECT_EQ(Attr(fx.c.capture->Find("upload"), "bytes"), "0");
  // 2 = the unread download plus this empty upload; the failed download did not count.
  EXPECT_EQ(fx.meter->files, 2);

  auto kept = fx.Open("kept", kUpload);
  ASSERT_TRUE(kept->Write("part").ok());
  kept->TransferError(Error::New("first"));
  // When TransferError is called twice, the later error ("connection reset") is the one logged.
  kept->TransferError(Error::New("connection reset"));
  // Dropping the last shared_ptr runs the destructor, which closes the handle.
  kept.reset();  // the destructor closes
  EXPECT_EQ(Attr(fx.c.capture->Find("upload_failed"), "error"), "connection reset");
  // Unlike a limit failure, a transfer error does not remove the partial upload.
  EXPECT_EQ(Get(fx.s.H("kept")), "part");

  // Events appear in the order the handles were closed.
  EXPECT_EQ(fx.c.capture->Messages(),
            (std::vector<std::string>{"download_failed", "download", "upload", "upload_failed"}));
  // After Close every call fails without touching a reused descriptor.
  EXPECT_TRUE(unread->Read(buf, 1).error().Is(ErrorKind::kClosed));
}

// The meter knows how many files are open for transfers: folders do not
// count, and every way of closing counts once.
TEST(FileEvents, MeterCountsOpenFiles) {
  Fixture fx("RWDL");
  Put(fx.s.H("src"), "data");
  auto a = fx.Open("src", kOpenRead);
  auto b = fx.Open("up", kUpload);
  auto dir = fx.c.fs->OpenFile("/", kOpenRead, 0);
  ASSERT_TRUE(dir.ok());
  // Two transfer handles are open; the folder handle does not count.
  EXPECT_EQ(fx.meter->open, 2);
  ASSERT_TRUE(a->Close().ok());
  // The repeated Close does not decrement again, leaving 1.
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(fx.meter->open, 1);
  b.reset();  // the destructor closes
  ASSERT_TRUE((*dir)->Close().ok());
  EXPECT_EQ(fx.meter->open, 0);
  // A file opened as a folder listing is let go at once.
  EXPECT_FALSE(fx.c.fs->OpenDir("src").ok());
  EXPECT_EQ(fx.meter->open, 0);
}

TEST(FileEvents, LimitTakesPrecedenceOverEngineError) {
  Fixture fx("RWDL", 4);
  auto f = fx.Open("f", kUpload);
  EXPECT_FALSE(f->Write("12345").ok());
  // A later TransferError does not replace the limit's error, which close still reports.
  f->TransferError(Error::New("copy failed"));
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(Attr(fx.c.capture->Find("upload_failed"), "error"), "file is larger than the upload limit");
}

#ifndef _WIN32
// The engines' zero-copy send: the system copies from the native handle,
// the engine reports the bytes. (sendfile and descriptors are Linux's; the
// Windows copy belongs to the socket layer.)
TEST(FileFastPath, SendFromTheNativeHandleCountsBytes) {
  // sendfile bypasses the handle's Read, so the test reports every sent chunk with CountRead for
  // the meter and the download event.
  Fixture fx("RL");
  Put(fx.s.H("big"), std::string(100000, 'b'));
  auto f = fx.Open("big", kOpenRead);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  // The reader drains the other socket end concurrently, so sendfile never blocks on a full socket
  // buffer.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  off_t off = 0;
  for (;;) {
    // With a non-null offset pointer sendfile reads from off and advances it, up to 1 MiB per
    // call; 0 means end of file.
    const ssize_t n = sendfile(sv[0], f->Native(), &off, 1 << 20);
    ASSERT_GE(n, 0) << errno;
    if (n == 0) break;
    f->CountRead(n);
  }
  // Closing the sending end gives the reader end of file, so join can return.
  close(sv[0]);
  reader.join();
  close(sv[1]);
  EXPECT_EQ(got.size(), 100000u);
  EXPECT_EQ(fx.meter->down, 100000);
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(Attr(fx.c.capture->Find("download"), "bytes"), "100000");
}

TEST(FileFastPath, DescriptorFollowsTheHandlePosition) {
  Fixture fx("RWDL");
  Put(fx.s.H("f"), "0123456789");
  auto f = fx.Open("f", kOpenReadWrite);
  char buf[4];
  ASSERT_EQ(*f->Read(buf, 2), 2u);
  // The write goes to position 2, right after the 2 bytes read, giving "01ab456789" and position
  // 4.
  ASSERT_TRUE(f->Write("ab").ok());  // lands after what was read
  EXPECT_EQ(*f->Seek(0, platform::Whence::kCurrent), 4);
  // Seeking to 3 before the end of 10 bytes gives 7, and the raw descriptor reads from there, so
  // its offset follows the handle.
  ASSERT_EQ(*f->Seek(-3, platform::Whence::kEnd), 7);
  ASSERT_EQ(read(f->Native(), buf, sizeof buf), 3);  // what sendfile(fd, NULL) would send
  EXPECT_EQ(std::string(buf, 3), "789");
  // Bytes read straight from the descriptor are counted by hand, as the engines do.
  f->CountRead(3);
  ASSERT_TRUE(f->Close().ok());
  EXPECT_EQ(Get(fx.s.H("f")), "01ab456789");
  // After Close, Native reports kNoFile instead of the old descriptor number.
  EXPECT_EQ(f->Native(), platform::kNoFile);
}
#endif

// 8 threads each write 200 blocks of 1000 bytes at offsets (b*8+t)*1000, so the blocks tile
// 1,600,000 bytes without overlap, and the counters must add up every one exactly.
TEST(FileConcurrency, PositionedWritesAndCountersFromManyThreads) {
  Fixture fx("RWDL");
  auto f = fx.Open("par", kUpload);
  constexpr int kThreads = 8;
  constexpr int kBlocks = 200;
  constexpr size_t kBlock = 1000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      const std::string block(kBlock, static_cast<char>('a' + t));
      for (int b = 0; b < kBlocks; ++b) {
        const int64_t off = static_cast<int64_t>((b * kThreads + t) * kBlock);
        ASSERT_TRUE(f->WriteAt(block.data(), block.size(), off).ok());
        char back[kBlock];
        auto n = f->ReadAt(back, kBlock, off);
        // The upload handle was opened with kOpenWrite only, so a positioned read may fail with
        // EBADF; either outcome is accepted, since the read is there to run alongside the writes.
        ASSERT_TRUE(n.ok() || n.error().sys_errno() == EBADF);
      }
    });
  }
  for (auto& t : ts) t.join();
  const int64_t total = int64_t{kThreads} * kBlocks * static_cast<int64_t>(kBlock);
  EXPECT_EQ(f->BytesWritten(), total);
  EXPECT_EQ(fx.meter->up, total);
  ASSERT_TRUE(f->Close().ok());
  const std::string data = Get(fx.s.H("par"));
  ASSERT_EQ(static_cast<int64_t>(data.size()), total);
  for (size_t i = 0; i < data.size(); i += kBlock) {
    // Block i/1000 was written by thread (i/1000) % 8; e.g. i = 9000 is block 9, thread 1, 'b'.
    EXPECT_EQ(data[i], static_cast<char>('a' + (i / kBlock) % kThreads)) << i;
  }
}

// 8 threads try 20 writes of 100 bytes each (16000 bytes) against a limit of 10000, so the limit
// check and the write at the shared position must not interleave.
TEST(FileConcurrency, SequentialWritesNeverPassTheLimitTogether) {
  Fixture fx("RWDL", 10000);
  auto f = fx.Open("seq", kUpload);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      const std::string chunk(100, 'q');
      for (int i = 0; i < 20; ++i) {
        if (f->Write(chunk).ok()) ok++;
      }
    });
  }
  // Meanwhile the control task reports a failure and closes.
  for (auto& t : ts) t.join();
  // 100 accepted writes of 100 bytes fill the file to exactly 10000.
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(f->BytesWritten(), 10000);
  EXPECT_EQ(std::filesystem::file_size(fx.s.H("seq")), 10000u);
  ASSERT_TRUE(f->Close().ok());
}

// In each of 20 rounds a thread reads while the main thread reports a failure and closes; the
// reader stops on the first error or end of file.
TEST(FileConcurrency, CloseWhileTransferring) {
  Fixture fx("RWDL");
  Put(fx.s.H("src"), std::string(1 << 20, 'r'));
  for (int round = 0; round < 20; ++round) {
    auto f = fx.Open("src", kOpenRead);
    // The lambda holds its own copy of the shared_ptr, so the handle object outlives the main
    // thread's Close and join.
    std::thread reader([f] {
      char buf[4096];
      for (;;) {
        auto n = f->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
      }
    });
    f->TransferError(Error::New("aborted"));
    (void)f->Close();
    reader.join();
  }
  // Every round ends in exactly one download_failed, whichever thread was in the handle when it
  // closed.
  EXPECT_EQ(fx.c.capture->Count("download_failed"), 20u);
}

}  // namespace
}  // namespace tb::vfs
