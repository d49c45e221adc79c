// The cost of the confined file system against the plain system calls:
// one Stat and one OpenFile (with its Close) of a file two folders deep,
// and a Stat of a name directly in the home. BM_BeneathStat is the least a
// confined stat below the top folder can cost: the kernel resolves beneath
// a folder only in openat2, so it takes an open, an fstat and a close
// where a plain stat takes one call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vfs/fs.h"

namespace {

struct Tree {
  Tree() {
    char tmpl[] = "/tmp/tbvfsbenchXXXXXX";
    base = mkdtemp(tmpl);
    std::filesystem::create_directories(base + "/home/a/b");
    std::ofstream(base + "/home/a/b/file.txt") << "data";
    std::ofstream(base + "/home/top.txt") << "data";
    auto home = tb::vfs::OpenHome(base, "home");
    fs = tb::vfs::New(std::move(home).value(), tb::vfs::Perms{true, true, true, true}, tb::log::Logger());
  }
  ~Tree() { std::filesystem::remove_all(base); }
  std::string base;
  std::shared_ptr<tb::vfs::FS> fs;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_RawStat(benchmark::State& state) {
  const std::string path = tree().base + "/home/a/b/file.txt";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(path.c_str(), &st));
}
BENCHMARK(BM_RawStat);

void BM_FSStat(benchmark::State& state) {
  auto& fs = *tree().fs;
  for (auto _ : state) benchmark::DoNotOptimize(fs.Stat("/a/b/file.txt"));
}
BENCHMARK(BM_FSStat);

void BM_BeneathStat(benchmark::State& state) {
  const int home = open((tree().base + "/home").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  struct stat st;
  for (auto _ : state) {
    const int fd = static_cast<int>(syscall(SYS_openat2, home, "a/b/file.txt", &how, sizeof how));
    benchmark::DoNotOptimize(fstat(fd, &st));
    close(fd);
  }
  close(home);
}
BENCHMARK(BM_BeneathStat);

// A name directly in the home: the file system needs no parent folder.
void BM_RawStatTop(benchmark::State& state) {
  const std::string path = tree().base + "/home/top.txt";
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(path.c_str(), &st));
}
BENCHMARK(BM_RawStatTop);

void BM_FSStatTop(benchmark::State& state) {
  auto& fs = *tree().fs;
  for (auto _ : state) benchmark::DoNotOptimize(fs.Stat("top.txt"));
}
BENCHMARK(BM_FSStatTop);

void BM_RawOpenClose(benchmark::State& state) {
  const std::string path = tree().base + "/home/a/b/file.txt";
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(fd);
    close(fd);
  }
}
BENCHMARK(BM_RawOpenClose);

void BM_FSOpenFileClose(benchmark::State& state) {
  auto& fs = *tree().fs;
  for (auto _ : state) {
    auto f = fs.OpenFile("/a/b/file.txt", tb::vfs::kOpenRead, 0);
    benchmark::DoNotOptimize(f);
    (void)(*f)->Close();
  }
}
BENCHMARK(BM_FSOpenFileClose);

}  // namespace
