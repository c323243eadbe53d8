#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "kel_host.h"
#include "kel_test_env.h"
#include "svc_cert.h"

namespace {

using kel::test::ReadFile;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CertTest : public kel::test::TempBase {
 protected:
  void SetUp() override {
    TempBase::SetUp();
    ssl_ = root_ + "/ssl";
    std::filesystem::create_directories(ssl_);
    GetLocalHostName(host_, sizeof host_);
  }
  std::string Ssl(const char* name) { return ssl_ + "/" + name; }

  // A certificate for cn with the issuer's unit ou, signed by signer (or
  // itself) with md, and its key.
  static void Make(const char* cn, const char* ou, int bits, const EVP_MD* md, X509Ptr* certOut, EvpPkeyPtr* keyOut,
                   X509* signer = nullptr, EVP_PKEY* signerKey = nullptr) {
    EvpPkeyPtr key(EVP_RSA_gen(bits));
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(ou), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), signer ? X509_get_subject_name(signer) : name);
    X509_sign(cert.get(), signerKey ? signerKey : key.get(), md);
    *certOut = std::move(cert);
    *keyOut = std::move(key);
  }
  void Write(X509* cert, EVP_PKEY* key) {
    if (cert) {
      FILE* f = fopen(Ssl("cert.pem").c_str(), "w");
      PEM_write_X509(f, cert);
      fclose(f);
    }
    if (key) {
      FILE* f = fopen(Ssl("file.pem").c_str(), "w");
      PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
      fclose(f);
    }
  }
  X509Ptr Cert() {
    FILE* f = fopen(Ssl("cert.pem").c_str(), "r");
    if (!f) return nullptr;
    X509Ptr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
    fclose(f);
    return c;
  }
  std::string Subject() {
    X509Ptr c = Cert();
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(c.get()), buf, sizeof buf);
    return buf;
  }
  // A pair this program made would pass: the new cert.pem names this host.
  bool Renewed() { return Subject().find("/CN=" + std::string(host_)) != std::string::npos; }

  std::string ssl_;
  char host_[64];
};

constexpr const char* kCopyCert = "The problematic certificate was renamed certmm.pem";
constexpr const char* kCopyKey = "The problematic private key was renamed filemm.pem";

TEST_F(CertTest, NoFilesGiveANewPairInTheStoredFormat) {
  ASSERT_EQ(CheckServerCertificate(), 1);
  std::string log = Log();
  EXPECT_EQ(Count(log, "INFORMATION LOG (severity=0)  "), 5) << log;
  EXPECT_EQ(Count(log, "Unable to load certificate file during SSL Server Initialization\n"), 1);
  EXPECT_EQ(Count(log, "renamed"), 0);
  EXPECT_EQ(Count(log, "A new self signed certificate was generated.\n"), 1);
  EXPECT_EQ(Count(log, "A new private key was generated.\n"), 1);
  EXPECT_EQ(Count(log, "Certificate was successfully secured via the file system protection.\n"), 1);
  EXPECT_EQ(Count(log, "Private key was successfully secured via the file system protection.\n"), 1);

  std::string certPem = ReadFile(Ssl("cert.pem"));
  std::string keyPem = ReadFile(Ssl("file.pem"));
  EXPECT_EQ(Count(certPem, "-----BEGIN CERTIFICATE-----\n"), 1);
  EXPECT_EQ(certPem.find("-----BEGIN CERTIFICATE-----\n"), 0u);
  EXPECT_EQ(keyPem.find("-----BEGIN RSA PRIVATE KEY-----\n"), 0u);
  EXPECT_EQ(Count(keyPem, "-----BEGIN"), 1);
  EXPECT_EQ(keyPem.find("ENCRYPTED"), std::string::npos);

  X509Ptr cert = Cert();
  ASSERT_TRUE(cert);
  EXPECT_EQ(Subject(), "/C=US/ST=Vendria/L=Tolsburg/O=Varnholt Company/OU=Varnholt Network Management Software "
                       "(KEL)/CN=" + std::string(host_));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_version(cert.get()), 2);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_sha256WithRSAEncryption);
  long serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert.get()));
  EXPECT_NEAR(serial, time(nullptr), 60);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get()));
  EXPECT_EQ(days, 3652);
  EXPECT_EQ(secs, 0);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pub, "e", &e);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  // One extension only: the names a client checks.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(dns, (std::vector<std::string>{host_, "localhost"}));

  // The pair is kept at the next check.
  std::filesystem::remove(Path("logs/kel.log"));
  EXPECT_EQ(CheckServerCertificate(), 1);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(ReadFile(Ssl("cert.pem")), certPem);
}

TEST_F(CertTest, KeyAloneIsCopiedBeforeANewPair) {
  X509Ptr c;
  EvpPkeyPtr k;
  Make("x", "elsewhere", 2048, EVP_sha256(), &c, &k);
  Write(nullptr, k.get());
  std::string oldKey = ReadFile(Ssl("file.pem"));
  ASSERT_EQ(CheckServerCertificate(), 1);
  std::string log = Log();
  EXPECT_EQ(Count(log, kCopyKey), 1);
  EXPECT_EQ(Count(log, kCopyCert), 0);
  EXPECT_EQ(ReadFile(Ssl("filemm.pem")), oldKey);
  EXPECT_FALSE(std::filesystem::exists(Ssl("certmm.pem")));
  EXPECT_TRUE(Renewed());
}

TEST_F(CertTest, MismatchedPairIsCopiedAndReplaced) {
  X509Ptr c1, c2;
  EvpPkeyPtr k1, k2;
  Make(host_, "elsewhere", 2048, EVP_sha256(), &c1, &k1);
  Make(host_, "elsewhere", 2048, EVP_sha256(), &c2, &k2);
  Write(c1.get(), k2.get());
  std::string oldCert = ReadFile(Ssl("cert.pem")), oldKey = ReadFile(Ssl("file.pem"));
  ASSERT_EQ(CheckServerCertificate(), 1);
  std::string log = Log();
  EXPECT_EQ(Count(log, "ERROR LOG (severity=2)  "), 3) << log;
  EXPECT_EQ(Count(log, "The SSL certificate and private key did not match during SSL Server Initialization\n"), 1);
  EXPECT_EQ(Count(log, "The server certificate did not match the private key and has been regenerated.\n" +
                           std::string(kCopyCert) + " and is in the \"..\\qx\\sslshare\" subdirectory.\n"),
            1);
  EXPECT_EQ(Count(log, "The private key did not match the server certificate and has been regenerated.\n" +
                           std::string(kCopyKey) + " and is in the \"..\\qx\\sslshare\"  subdirectory.\n"),
            1);
  EXPECT_EQ(ReadFile(Ssl("certmm.pem")), oldCert);
  EXPECT_EQ(ReadFile(Ssl("filemm.pem")), oldKey);
  EXPECT_NE(ReadFile(Ssl("cert.pem")), oldCert);
  EXPECT_TRUE(Renewed());
}

TEST_F(CertTest, CommonNameRules) {
  struct {
    std::string cn;
    const char* unit;
    bool kept;
    int entries;
  } cases[] = {
      {"otherhost.example", "Outside CA Unit", true, 1},
      {"formername", kSelfSignedUnit, false, 1},
      {"", "", true, 0},  // filled below: this host in other letter case
  };
  std::string upper = host_;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  cases[2].cn = upper;
  for (const auto& c : cases) {
    std::filesystem::remove(Path("logs/kel.log"));
    X509Ptr cert;
    EvpPkeyPtr key;
    Make(c.cn.c_str(), c.unit, 2048, EVP_sha256(), &cert, &key);
    Write(cert.get(), key.get());
    std::string before = ReadFile(Ssl("cert.pem"));
    ASSERT_EQ(CheckServerCertificate(), 1) << c.cn;
    std::string log = Log();
    EXPECT_EQ(Count(log, "This certificate has a Common Name (CN) that doesn't match the server's name\n"), c.entries)
        << c.cn;
    EXPECT_EQ(ReadFile(Ssl("cert.pem")) == before, c.kept) << c.cn;
    if (c.kept) {
      EXPECT_EQ(Count(log, "LOG (severity="), c.entries) << log;
    }
  }
}

TEST_F(CertTest, PairsTheWebServerWouldRefuseAreReplaced) {
  X509Ptr ca, weak, sha1;
  EvpPkeyPtr caKey, weakKey, sha1Key;
  Make(host_, "Outside CA Unit", 1024, EVP_sha256(), &weak, &weakKey);
  Make("Outside CA", "Outside CA Unit", 2048, EVP_sha256(), &ca, &caKey);
  Make(host_, "Outside CA Unit", 2048, EVP_sha1(), &sha1, &sha1Key, ca.get(), caKey.get());
  for (auto [cert, key] : {std::pair{weak.get(), weakKey.get()}, std::pair{sha1.get(), sha1Key.get()}}) {
    std::filesystem::remove(Path("logs/kel.log"));
    Write(cert, key);
    ASSERT_EQ(CheckServerCertificate(), 1);
    std::string log = Log();
    EXPECT_EQ(Count(log, "Unable to load certificate file during SSL Server Initialization\n"), 1) << log;
    EXPECT_EQ(Count(log, kCopyCert), 1);
    EXPECT_EQ(Count(log, kCopyKey), 1);
    EXPECT_TRUE(Renewed());
  }
}

// Whether the account can open path for reading (in a child process).
bool CanRead(const std::string& path, uid_t uid, gid_t gid) {
  pid_t child = fork();
  if (child == 0) {
    setgroups(0, nullptr);
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    FILE* f = fopen(path.c_str(), "r");
    _exit(f ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Only the root parent reads the key; the workers own the certificate,
// which they replace after an import.
TEST_F(CertTest, NewKeyIsReadableByRootAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* qxkel = getpwnam("qxkel");
  ASSERT_NE(qxkel, nullptr) << "scripts/setup creates the qxkel account";
  chmod(root_.c_str(), 0755);
  chmod(ssl_.c_str(), 0755);
  // An older key that anyone could read does not lend the new one its mode.
  X509Ptr c;
  EvpPkeyPtr k;
  Make("x", "elsewhere", 2048, EVP_sha256(), &c, &k);
  Write(nullptr, k.get());
  chmod(Ssl("file.pem").c_str(), 0644);
  ASSERT_EQ(CheckServerCertificate(), 1);

  struct stat key, cert, copy;
  ASSERT_EQ(stat(Ssl("file.pem").c_str(), &key), 0);
  ASSERT_EQ(stat(Ssl("cert.pem").c_str(), &cert), 0);
  ASSERT_EQ(stat(Ssl("filemm.pem").c_str(), &copy), 0);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_uid, 0u);
  EXPECT_EQ(key.st_gid, 0u);
  EXPECT_EQ(cert.st_mode & 07777, 0660u);
  EXPECT_EQ(cert.st_uid, qxkel->pw_uid);
  EXPECT_EQ(cert.st_gid, qxkel->pw_gid);
  EXPECT_EQ(copy.st_mode & 07777, 0644u);  // the copy keeps its source's mode
  EXPECT_FALSE(CanRead(Ssl("file.pem"), qxkel->pw_uid, qxkel->pw_gid));
  EXPECT_FALSE(CanRead(Ssl("file.pem"), 65534, 65534));
  EXPECT_TRUE(CanRead(Ssl("cert.pem"), qxkel->pw_uid, qxkel->pw_gid));

  // A pair put in place by hand is protected the same way.
  chmod(Ssl("file.pem").c_str(), 0644);
  ASSERT_EQ(CheckServerCertificate(), 1);
  EXPECT_FALSE(CanRead(Ssl("file.pem"), qxkel->pw_uid, qxkel->pw_gid));
}

TEST(CertValidityTest, TenYearsButNotPastTheLastMoment) {
  const time_t last = 2144468992;
  EXPECT_EQ(CertificateValidity(1000000000), 315532800);
  EXPECT_EQ(CertificateValidity(last - 315532800), 315532800);
  EXPECT_EQ(CertificateValidity(last - 100), 100);
  EXPECT_EQ(CertificateValidity(last), 365L * 86400);
  EXPECT_EQ(CertificateValidity(last + 5), 365L * 86400);
}

TEST(SeedAndSerialTest, SerialIsTheCurrentSecond) {
  long before = time(nullptr);
  long serial = SeedAndSerial("host");
  EXPECT_GE(serial, before);
  EXPECT_LE(serial, time(nullptr));
}

}  // namespace
