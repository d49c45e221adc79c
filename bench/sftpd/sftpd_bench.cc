// Transfer throughput of the SFTP front end, side by side with OpenSSH's
// sshd + internal-sftp started here on another loopback port with its own
// configuration (skipped when /usr/sbin/sshd is missing).
//
// Every figure is one whole transfer of a TB_BENCH_MB (default 1024) MiB
// file by a real client (OpenSSH sftp with a forced cipher, or curl),
// timed by the wall clock; the counter "MB/s" is the throughput.
#include <benchmark/benchmark.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sftpd/proc.h"
#include "sftpd/server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tb::sftpd::testing::Proc;
using tb::sftpd::testing::RunProgram;

// Builds one World on first use: the program's SFTP server on its own thread and, when
// /usr/sbin/sshd exists, an sshd child process with a generated configuration and generated keys,
// both serving the same folder with a FileMB MiB test file. The registered lambda adds each
// pairing of cipher, direction and server at static initialisation, plus one curl download for
// each server. Each benchmark runs a single iteration that starts a real client through RunProgram
// with a 600-second limit, times only that client with the steady clock and hands the time over as
// manual time. The package's own server authenticates alice by password through sshpass, and sshd
// authenticates root with a generated key.
int64_t FileMB() {
  const char* v = std::getenv("TB_BENCH_MB");
  return v != nullptr ? std::atoll(v) : 1024;
}

// Binding port 0 lets the kernel choose a free loopback port; the socket is closed again and the
// port comes back in host byte order.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Exports the private key with no passphrase, writes the public key as one "ssh-ed25519 <base64>"
// line to path.pub, then restricts the private file to mode 0600 for the clients that load it.
void WriteKeyPair(const std::string& path) {
  ssh_key key = nullptr;
  ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key);
  ssh_pki_export_privkey_file(key, nullptr, nullptr, nullptr, path.c_str());
  char* b64 = nullptr;
  ssh_pki_export_pubkey_base64(key, &b64);
  std::ofstream(path + ".pub") << "ssh-ed25519 " << b64 << "\n";
  ssh_string_free_char(b64);
  ssh_key_free(key);
  ::chmod(path.c_str(), 0600);
}

// Both servers over one folder with the test file.
struct World {
  std::string base, root, big;
  std::unique_ptr<tb::sftpd::Server> ours;
  std::thread serving;
  int our_port = 0;
  std::unique_ptr<Proc> sshd;
  int sshd_port = 0;

  World() {
    char tmpl[] = "/tmp/tb-sftpd-bench-XXXXXX";
    base = ::mkdtemp(tmpl);
    root = base + "/root";
    fs::create_directories(root + "/alice");
    big = root + "/alice/big.bin";
    {
      std::ofstream out(big, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      // Each byte comes from a fixed arithmetic pattern of its index, and the same 1 MiB chunk is
      // written FileMB times.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 2654435761u >> 13);
      for (int64_t i = 0; i < FileMB(); ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    tb::config::UserConfig u;
    u.Username = "alice";
    u.Password = "s3cret";
    u.Home = "alice";
    u.Permissions = tb::config::List<std::string>({"read", "write", "delete", "list"});
    tb::sftpd::Options o;
    o.Config.Protocol = "sftp";
    o.Config.Bind = "127.0.0.1";
    o.RootDir = root;
    o.Users = tb::auth::NewStore({u}).value();
    // The host key lives under base/data.
    o.HostKey = tb::keys::HostKey(base + "/data", "").value();
    ours = tb::sftpd::Server::New(std::move(o));
    if (!ours->Listen().ok()) std::abort();
    std::string a = ours->Addr();
    our_port = std::stoi(a.substr(a.rfind(':') + 1));
    serving = std::thread([this] { (void)ours->Serve(); });

    // sshd needs /run/sshd to exist. StrictModes no lets it accept the files in the temporary
    // folder, and internal-sftp serves SFTP inside sshd itself.
    if (fs::exists("/usr/sbin/sshd")) {
      fs::create_directories("/run/sshd");
      WriteKeyPair(base + "/sshd_host");
      WriteKeyPair(base + "/client");
      // The client's public key is the only authorized key.
      fs::copy_file(base + "/client.pub", base + "/authorized_keys");
      sshd_port = FreePort();
      std::ofstream(base + "/sshd_config")
          << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << base << "/sshd_host\n"
          << "AuthorizedKeysFile " << base << "/authorized_keys\nStrictModes no\nPermitRootLogin yes\n"
          << "UsePAM no\nPasswordAuthentication no\nPidFile none\nSubsystem sftp internal-sftp\n";
      // -D keeps sshd in the foreground as Proc's child, and -e sends its log to standard error.
      sshd = std::make_unique<Proc>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", base + "/sshd_config"});
      // There is no readiness check: the 500 ms wait is all the time sshd gets to start listening.
      std::this_thread::sleep_for(500ms);
    }
  }
  ~World() {
    (void)ours->Stop();
    serving.join();
    // sshd receives SIGTERM before its Proc is released.
    if (sshd) sshd->Signal(SIGTERM);
    sshd.reset();
    fs::remove_all(base);
  }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

std::vector<std::string> SftpArgs(bool openssh_server, const std::string& cipher, const std::string& batch) {
  World& w = TheWorld();
  std::vector<std::string> argv;
  // Only the package's own server uses a password, which sshpass types; BatchMode=no lets sftp ask
  // for it.
  if (!openssh_server) argv = {"/usr/bin/sshpass", "-p", "s3cret"};
  // -F /dev/null and a null known-hosts file keep the user's ssh settings and host keys out of the
  // run.
  for (std::string a : {"/usr/bin/sftp", "-o", "BatchMode=no", "-o", "StrictHostKeyChecking=no", "-o",
                        "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null", "-c"}) {
    argv.push_back(a);
  }
  argv.push_back(cipher);
  if (openssh_server) {
    for (std::string a : {std::string("-i"), w.base + "/client", std::string("-o"), std::string("IdentitiesOnly=yes")}) {
      argv.push_back(a);
    }
  } else {
    // With public keys off, the client goes straight to the password.
    argv.push_back("-o");
    argv.push_back("PubkeyAuthentication=no");
  }
  argv.push_back("-P");
  argv.push_back(std::to_string(openssh_server ? w.sshd_port : w.our_port));
  argv.push_back("-b");
  argv.push_back(batch);
  argv.push_back(std::string(openssh_server ? "root" : "alice") + "@127.0.0.1");
  return argv;
}

void Transfer(benchmark::State& state, bool openssh_server, const std::string& cipher, bool upload) {
  World& w = TheWorld();
  if (openssh_server && !w.sshd) {
    state.SkipWithError("no /usr/sbin/sshd");
    return;
  }
  std::string batch = w.base + "/batch";
  // The package's own server resolves bare names within alice's home. sshd, logged in as root,
  // needs the absolute path to the same file, so an upload through either server writes
  // root/alice/up.bin.
  std::string remote = openssh_server ? w.root + "/alice/" : "";
  std::ofstream(batch) << (upload ? "put " + w.big + " " + remote + "up.bin\n" : "get " + remote + "big.bin /dev/null\n");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    int rc = RunProgram(SftpArgs(openssh_server, cipher, batch), &out, 600s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError(out.c_str());
      return;
    }
    state.SetIterationTime(secs);
    // Decimal megabytes from MiB: 1024 MiB in 8 s gives 1073741824 / 8 / 1e6 ≈ 134.2.
    state.counters["MB/s"] = static_cast<double>(FileMB()) * 1048576 / secs / 1e6;
  }
}

void CurlDownload(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    // For sftp URLs, -k skips the known-hosts check, and /big.bin resolves within alice's home.
    int rc = RunProgram({"/usr/bin/curl", "-sS", "-k", "-u", "alice:s3cret", "-o", "/dev/null",
                         "sftp://127.0.0.1:" + std::to_string(w.our_port) + "/big.bin"},
                        &out, 600s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError(out.c_str());
      return;
    }
    state.SetIterationTime(secs);
    state.counters["MB/s"] = static_cast<double>(FileMB()) * 1048576 / secs / 1e6;
  }
}

void CurlDownloadOpenSsh(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.sshd) {
    state.SkipWithError("no /usr/sbin/sshd");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string out;
    // An empty password with the generated key pair. The URL carries the absolute path, because
    // sshd shows root the whole file system.
    int rc = RunProgram({"/usr/bin/curl", "-sS", "-k", "-u", "root:", "--key", w.base + "/client", "--pubkey",
                         w.base + "/client.pub", "-o", "/dev/null",
                         "sftp://127.0.0.1:" + std::to_string(w.sshd_port) + w.root + "/alice/big.bin"},
                        &out, 600s);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      state.SkipWithError(out.c_str());
      return;
    }
    state.SetIterationTime(secs);
    state.counters["MB/s"] = static_cast<double>(FileMB()) * 1048576 / secs / 1e6;
  }
}

const bool registered = [] {
  // This registers 2 ciphers × 2 directions × 2 servers = 8 transfers, each named
  // server/direction/cipher. The lambda captures by value because the loop variables end with each
  // pass.
  for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    for (bool upload : {false, true}) {
      for (bool openssh : {false, true}) {
        std::string name = std::string(openssh ? "openssh/" : "tarnbay/") + (upload ? "upload/" : "download/") + cipher;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Transfer(s, openssh, cipher, upload); })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  // The two curl downloads come last.
  benchmark::RegisterBenchmark("tarnbay/curl_download", CurlDownload)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("openssh/curl_download", CurlDownloadOpenSsh)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

// TheWorld is built inside the first benchmark to run. Manual timing covers only the client
// process, so writing the test file and starting the servers are never in a figure.
BENCHMARK_MAIN();
