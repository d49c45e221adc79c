#include "keys/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/pubkey.h"

namespace tb::keys {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/keys_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a shell command, returning its standard output (empty on failure).
std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

std::string SerialHex(X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::vector<std::string> AltNames(X509* x) {
  std::vector<std::string> out;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP:" + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + "bytes");
    }
  }
  GENERAL_NAMES_free(gens);
  return out;
}

std::string CommonName(X509* x) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(Certificate, CreatedOnFirstUseWithTheTabledProperties) {
  TempDir tmp;
  const std::string data = tmp / "data/nested";
  const time_t before = ::time(nullptr);
  auto cert = Certificate(data, "", "");
  ASSERT_TRUE(cert.ok()) << cert.error().message();

  EXPECT_EQ(Mode(data + "/ftps-key.pem"), 0600u);
  EXPECT_EQ(Mode(data + "/ftps-cert.pem"), 0644u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(Mode(tmp / "data"), 0700u);
  EXPECT_EQ(Slurp(data + "/ftps-key.pem").rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(Slurp(data + "/ftps-cert.pem").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);

  X509* x = cert->leaf.get();
  EXPECT_TRUE(cert->chain.empty());
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // Key: ECDSA P-256.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  EVP_PKEY_get_group_name(pub, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  // Self-signed: issuer is the subject and the signature verifies.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_verify(x, pub), 1);
  // Serial below 2^127.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  EXPECT_LE(BN_num_bits(serial), 127);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);
  // Validity: one hour back, five calendar years on.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  const int64_t span = int64_t{days} * 86400 + secs;
  EXPECT_GE(span, (365 * 5 + 1) * 86400LL + 3600 - 5);
  EXPECT_LE(span, (365 * 5 + 2) * 86400LL + 3600 + 5);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(x), nullptr), 0);
  time_t late = before - 3600 + 10;
  EXPECT_LT(X509_cmp_time(X509_get0_notBefore(x), &late), 0);
  // Extensions.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(x), 0);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr) << "basic constraints must be present";
  EXPECT_EQ(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);
  // Names: the host name when there is one.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::vector<std::string> want = {"DNS:localhost"};
  if (host[0] != '\0' && std::string(host) != "localhost") want.push_back(std::string("DNS:") + host);
  want.push_back("IP:4bytes");
  want.push_back("IP:16bytes");
  EXPECT_EQ(AltNames(x), want);
  EXPECT_EQ(CommonName(x), host[0] != '\0' ? std::string(host) : "localhost");

  // The openssl tool agrees.
  const std::string text = Shell("openssl x509 -noout -text -in " + data + "/ftps-cert.pem");
  EXPECT_THAT(text, HasSubstr("IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"));
  EXPECT_THAT(text, HasSubstr("TLS Web Server Authentication"));
  EXPECT_THAT(text, HasSubstr("CA:FALSE"));
}

TEST(Certificate, NamesForAHost) {
  struct Case {
    std::string host;
    std::string cn;
    std::vector<std::string> dns;
  } cases[] = {
      {"files01", "files01", {"DNS:localhost", "DNS:files01"}},
      {"", "localhost", {"DNS:localhost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto pem = selfSignedFor(c.host);
    ASSERT_TRUE(pem.ok()) << pem.error().message();
    auto pair = ParsePair(pem->cert, pem->key);
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    EXPECT_EQ(CommonName(pair->leaf.get()), c.cn);
    auto names = AltNames(pair->leaf.get());
    names.resize(c.dns.size());
    EXPECT_EQ(names, c.dns);
  }
}

TEST(Certificate, ReusedThenRegeneratedWhenEitherFileIsMissing) {
  TempDir tmp;
  auto first = Certificate(tmp.path(), "", "");
  ASSERT_TRUE(first.ok());
  const std::string serial = SerialHex(first->leaf.get());
  const std::string certText = Slurp(tmp / "ftps-cert.pem");

  auto again = Certificate(tmp.path(), "", "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(SerialHex(again->leaf.get()), serial);
  EXPECT_EQ(Slurp(tmp / "ftps-cert.pem"), certText);

  for (const char* missing : {"ftps-key.pem", "ftps-cert.pem"}) {
    SCOPED_TRACE(missing);
    const std::string before = SerialHex(Certificate(tmp.path(), "", "")->leaf.get());
    fs::remove(tmp / missing);
    auto regenerated = Certificate(tmp.path(), "", "");
    ASSERT_TRUE(regenerated.ok()) << regenerated.error().message();
    EXPECT_NE(SerialHex(regenerated->leaf.get()), before);
    auto reread = Certificate(tmp.path(), "", "");
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(SerialHex(reread->leaf.get()), SerialHex(regenerated->leaf.get()));
  }
}

TEST(Certificate, DamagedFilesAreReportedAndLeftAlone) {
  TempDir tmp;
  ASSERT_TRUE(Certificate(tmp.path(), "", "").ok());
  const std::string cert = Slurp(tmp / "ftps-cert.pem");
  const std::string key = Slurp(tmp / "ftps-key.pem");
  auto other = selfSignedFor("other");
  ASSERT_TRUE(other.ok());

  struct Case {
    const char* name;
    std::string cert, key;
    const char* want;
  } cases[] = {
      {"truncated certificate", cert.substr(0, cert.size() / 2), key, "tls: failed to parse certificate"},
      {"garbage certificate", "hello", key, "tls: failed to find any PEM data in certificate input"},
      {"empty certificate", "", key, "tls: failed to find any PEM data in certificate input"},
      {"key of another certificate", cert, other->key, "tls: private key does not match public key"},
      {"truncated key", cert, key.substr(0, 60), "tls: failed to parse private key"},
      {"certificate as key", cert, cert, "tls: found a certificate rather than a key in the PEM for the private key"},
      {"garbage key", cert, "nothing", "tls: failed to find any PEM data in key input"},
      {"binary noise", std::string("\0\xff\x01-----BEGIN CERTIFICATE-----\n\0\0", 33) + std::string(5000, '\xfe'), key,
       "tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(tmp / "ftps-cert.pem", c.cert);
    Spit(tmp / "ftps-key.pem", c.key);
    auto got = Certificate(tmp.path(), "", "");
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    EXPECT_EQ(Slurp(tmp / "ftps-cert.pem"), c.cert) << "never overwritten";
    EXPECT_EQ(Slurp(tmp / "ftps-key.pem"), c.key);
  }
}

TEST(Certificate, NamedFilesAreNeverGenerated) {
  TempDir tmp;
  auto missing = Certificate(tmp / "data", tmp / "none.pem", tmp / "none.key");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(missing.error().message(), HasSubstr(tmp / "none.pem"));
  EXPECT_FALSE(fs::exists(tmp / "data"));

  auto pem = selfSignedFor("named");
  ASSERT_TRUE(pem.ok());
  Spit(tmp / "c.pem", pem->cert + pem->cert);  // a chain of two
  Spit(tmp / "k.pem", pem->key);
  auto named = Certificate(tmp / "data", tmp / "c.pem", tmp / "k.pem");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(CommonName(named->leaf.get()), "named");
  EXPECT_EQ(named->chain.size(), 1u);

  auto nokey = Certificate(tmp / "data", tmp / "c.pem", tmp / "nokey.pem");
  EXPECT_TRUE(nokey.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(Certificate, UnwritableDataFolderGivesTheWriteError) {
  TempDir tmp;
  // The files do not exist, and the folder cannot be made: its parent is a
  // link to nowhere.
  fs::create_symlink("/nonexistent/x", tmp / "link");
  auto got = Certificate(tmp / "link/data", "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "mkdir " + (tmp / "link/data") + ": no such file or directory");

  // A path through a regular file is no missing file: its error is returned
  // and nothing is generated.
  Spit(tmp / "file", "x");
  got = Certificate(tmp / "file/data", "", "");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr("not a directory"));
}

// A TLS handshake in memory between a server context and a client limited
// to the given highest version (and TLS 1.2 suites, when named); true when
// it completes.
bool Handshake(SSL_CTX* server_ctx, int client_max, const char* ciphers = nullptr) {
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(cctx, client_max);
  SSL_CTX_set_security_level(cctx, 0);
  if (ciphers != nullptr) SSL_CTX_set_cipher_list(cctx, ciphers);
  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(server_ctx);
  BIO* a = nullptr;
  BIO* b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  bool done_c = false, done_s = false, failed = false;
  for (int i = 0; i < 100 && !(done_c && done_s) && !failed; ++i) {
    if (!done_c) {
      int r = SSL_do_handshake(client);
      done_c = r == 1;
      failed |= r <= 0 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ;
    }
    if (!done_s) {
      int r = SSL_do_handshake(server);
      done_s = r == 1;
      failed |= r <= 0 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ;
    }
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  ERR_clear_error();
  return done_c && done_s && !failed;
}

TEST(Certificate, ServerContextNeedsTls12) {
  TempDir tmp;
  auto cert = Certificate(tmp.path(), "", "");
  ASSERT_TRUE(cert.ok());
  auto ctx = NewServerContext(*cert);
  ASSERT_TRUE(ctx.ok()) << ctx.error().message();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(*ctx), TLS1_2_VERSION);
  EXPECT_TRUE(Handshake(*ctx, TLS1_3_VERSION));
  EXPECT_TRUE(Handshake(*ctx, TLS1_2_VERSION));
  EXPECT_FALSE(Handshake(*ctx, TLS1_1_VERSION));
  // TLS 1.2 without forward secrecy or with CBC is refused.
  EXPECT_TRUE(Handshake(*ctx, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_FALSE(Handshake(*ctx, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA"));
  SSL_CTX_free(*ctx);
  EXPECT_FALSE(NewServerContext(TlsCertificate{}).ok());
}

TEST(WritePrivate, CreatesFoldersAndOwnerOnlyFile) {
  TempDir tmp;
  const std::string path = tmp / "a/b/key";
  ASSERT_TRUE(writePrivate(path, "secret\n").ok());
  EXPECT_EQ(Slurp(path), "secret\n");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(tmp / "a"), 0700u);
  EXPECT_EQ(Mode(tmp / "a/b"), 0700u);
  // Overwriting replaces the content and leaves no temporary file behind.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writePrivate(path, "new").ok());
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "a/b"), fs::directory_iterator()), 1);
}

TEST(HostKey, CreatedOnceAsOpenSSHEd25519) {
  TempDir tmp;
  const std::string data = tmp / "data";
  auto key = HostKey(data, "");
  ASSERT_TRUE(key.ok()) << key.error().message();
  const std::string path = data + "/sftp-host-key";
  EXPECT_EQ(key->path(), path);
  EXPECT_EQ(key->type(), "ssh-ed25519");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(data), 0700u);

  const std::string text = Slurp(path);
  EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) EXPECT_LE(line.size(), 70u) << line;

  // OpenSSH reads it; the public key has no comment.
  int status = -1;
  const std::string pub = Shell("ssh-keygen -y -f " + path, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pub, key->PublicKey() + "\n");
  EXPECT_EQ(pub.find(' ', pub.find(' ') + 1), std::string::npos) << "comment must be empty: " << pub;

  auto again = HostKey(data, "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->PublicKey(), key->PublicKey());
  EXPECT_EQ(Slurp(path), text);

  // Every bind gets its own key object, and frees it with itself.
  for (int i = 0; i < 2; ++i) {
    auto k = again->NewKey();
    ASSERT_TRUE(k.ok());
    EXPECT_EQ(ssh_key_is_private(*k), 1);
    ssh_bind bind = ssh_bind_new();
    EXPECT_EQ(ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, *k), SSH_OK);
    ssh_bind_free(bind);
  }
}

TEST(HostKey, NamedFileIsNeverGenerated) {
  TempDir tmp;
  auto got = HostKey(tmp / "data", tmp / "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorKind::kNotFound));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  EXPECT_FALSE(fs::exists(tmp / "data/sftp-host-key"));
}

TEST(HostKey, ReadsTheUsualPemForms) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* make;  // shell command writing the key to $K
    const char* type;
  } cases[] = {
      {"openssh rsa", "ssh-keygen -q -t rsa -b 1024 -N '' -C x -f $K", "ssh-rsa"},
      {"openssh ecdsa", "ssh-keygen -q -t ecdsa -N '' -f $K", "ecdsa-sha2-nistp256"},
      {"pkcs1 rsa", "openssl genrsa -traditional -out $K 1024", "ssh-rsa"},
      {"sec1 ec", "openssl ecparam -name prime256v1 -genkey -noout -out $K", "ecdsa-sha2-nistp256"},
      {"pkcs8 rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out $K", "ssh-rsa"},
      {"pkcs8 ec", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $K", "ecdsa-sha2-nistp256"},
      {"pkcs8 ed25519", "openssl genpkey -algorithm ed25519 -out $K", "ssh-ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = tmp / (std::string(c.name).replace(std::string(c.name).find(' '), 1, "_"));
    int status = -1;
    Shell("K=" + k + "; " + c.make, &status);
    ASSERT_EQ(status, 0);
    auto key = HostKey(tmp / "data", k);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->type(), c.type);
    std::string pub = Shell("ssh-keygen -y -f " + k);
    pub = pub.substr(0, pub.find_first_of(" \n", pub.find(' ') + 1));
    EXPECT_EQ(pub, key->PublicKey());
  }
}

TEST(HostKey, UnusableFilesNameThePath) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* make;
    const char* want;
  } cases[] = {
      {"openssh with passphrase", "ssh-keygen -q -t ed25519 -N secret -f $K", "passphrase protected"},
      {"pkcs1 with passphrase", "openssl genrsa -traditional -aes128 -passout pass:secret -out $K 1024",
       "passphrase protected"},
      {"pkcs8 with passphrase",
       "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes128 -pass pass:secret -out $K",
       "passphrase protected"},
      {"garbage", "printf 'hello' > $K", "no key found"},
      {"empty", ": > $K", "no key found"},
      {"public key only", "ssh-keygen -q -t ed25519 -N '' -f $K.tmp && mv $K.tmp.pub $K", "no key found"},
      {"truncated", "ssh-keygen -q -t ed25519 -N '' -f $K.tmp && head -c 200 $K.tmp > $K", "cannot parse"},
      {"certificate", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=x "
                      "-keyout /dev/null -out $K",
       "cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k = tmp / ("k" + std::to_string(&c - cases));
    int status = -1;
    Shell("K=" + k + "; " + c.make, &status);
    ASSERT_EQ(status, 0);
    const std::string before = Slurp(k);
    auto key = HostKey(tmp / "data", k);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message().rfind(k + ": ", 0), 0u) << key.error().message();
    EXPECT_THAT(key.error().message(), HasSubstr(c.want));
    EXPECT_EQ(Slurp(k), before);
  }
  // The same at the default path: reported, never replaced.
  ASSERT_TRUE(fs::create_directories(tmp / "data"));
  Spit(tmp / "data/sftp-host-key", "damaged");
  auto dflt = HostKey(tmp / "data", "");
  ASSERT_FALSE(dflt.ok());
  EXPECT_EQ(dflt.error().message(), tmp / "data/sftp-host-key" + ": ssh: no key found");
  EXPECT_EQ(Slurp(tmp / "data/sftp-host-key"), "damaged");
}

// An account's key line as the server reads it: libssh's fingerprint is
// the one ssh-keygen prints, the configuration's reader gives the same size,
// and the comparison with a client's key tells keys apart.
TEST(PublicKeys, FingerprintsAndSizesAsSshKeygenSeesThem) {
  TempDir tmp;
  const char* kinds[] = {"-t ed25519", "-t ecdsa -b 256", "-t ecdsa -b 384", "-t ecdsa -b 521", "-t rsa -b 2048",
                         "-t rsa -b 3072"};
  ssh_key other = nullptr;
  int n = 0;
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string k = tmp / ("k" + std::to_string(n++));
    int status = -1;
    Shell("ssh-keygen -q " + std::string(kind) + " -N '' -C 'a comment' -f " + k, &status);
    ASSERT_EQ(status, 0);
    std::string line = Slurp(k + ".pub");
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    // "256 SHA256:... a comment (ED25519)"
    std::istringstream printed(Shell("ssh-keygen -lf " + k + ".pub"));
    std::string bits, fingerprint;
    printed >> bits >> fingerprint;
    auto parsed = config::ParseAuthorizedKey(line);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(std::to_string(parsed->bits), bits);
    EXPECT_EQ(parsed->comment, "a comment");
    auto info = DescribePublicKey(parsed->type, parsed->base64);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->fingerprint, fingerprint);
    EXPECT_EQ(info->type, parsed->type);

    ssh_key offered = nullptr;
    ASSERT_EQ(ssh_pki_import_pubkey_file((k + ".pub").c_str(), &offered), SSH_OK);
    EXPECT_TRUE(SamePublicKey(offered, parsed->type, parsed->base64));
    if (other != nullptr) {
      EXPECT_FALSE(SamePublicKey(other, parsed->type, parsed->base64));
    }
    ssh_key_free(other);
    other = offered;
  }
  ssh_key_free(other);
  // A line naming another type than its key is not read.
  EXPECT_FALSE(DescribePublicKey("ssh-rsa", "AAAAC3NzaC1lZDI1NTE5AAAAIEcV4ijYLxF28GndVqnmtBiHUQFTy8zXWZUtOYEL58K5").ok());
}

}  // namespace
}  // namespace tb::keys
