// Whole downloads from nginx (a real third-party peer) over HTTP and HTTPS with 16 connections, and
// the certificate failures of the first request (127.0.1.50-59).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/TextConvert.h"
#include "download/multi_download.h"
#include "support/NginxFixture.h"
#include "support/server/TestCerts.h"
#include "support/server/TestServer.h"

namespace {

using boost::system::error_code;

// Reads the file in 1 MiB chunks and feeds each chunk's gcount to the digest, so the final short
// read adds only the bytes actually read. The SHA-256 digest is returned as lowercase hex, high
// nibble first and two characters per byte, so two files can be compared as plain strings.
std::string Sha256OfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The content comes from a 64-bit Mersenne Twister seeded with seed, written in blocks of 2^17
// words (1 MiB). Each write is clipped to the bytes still owed, so 64 MiB takes exactly 64 full
// blocks and the same seed always gives the same bytes.
void WriteRandomFile(const std::string& path, std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);
  for (std::size_t done = 0; done < size; done += block.size() * 8) {
    for (auto& v : block) v = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(size - done, block.size() * 8)));
  }
}

class NginxDownload : public ::testing::Test {
 protected:
  // Runs once for the suite. It creates the folder, the www root nginx serves, and the test CA,
  // then points SSL_CERT_FILE at a bundle built from that CA's certificate. A client using
  // OpenSSL's default verify paths then trusts certificates that ca_ issues.
  static void SetUpTestSuite() {
    dir_ = zk::test::MakeTempFolder("zk-nginx-dl");
    ASSERT_FALSE(dir_.empty());
    ::mkdir((dir_ + "/www").c_str(), 0755);
    ASSERT_TRUE(ca_.Create(dir_ + "/ca"));
    ASSERT_TRUE(zk::test::WriteCaBundle(dir_ + "/bundle.pem", {ca_.CertPath()}));
    // The overwrite flag 1 replaces any SSL_CERT_FILE inherited from the environment.
    setenv("SSL_CERT_FILE", (dir_ + "/bundle.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { zk::test::RemoveTree(dir_); }

  // Only the tests are skipped when nginx is missing; the suite setup above still runs.
  void SetUp() override {
    if (!zk::test::NginxAvailable()) GTEST_SKIP() << "nginx is not installed";
  }

  // Downloads url into dir/<name>.tmp with 16 connections; returns the start's error.
  error_code Download(const std::string& url, const std::string& name, multi_download& md,
                      boost::asio::io_context& io) {
    DownloadSettings s;
    s.connectionLimit = 16;
    s.piecesPerRequest = 8;
    s.timeoutSeconds = 20;
    s.useStoredUrl = false;
    // Both paths derive from name, so name "https" gives dir/https.tmp and dir/https.cfg; they are
    // converted to wide strings for the settings.
    s.savePath = zk::Utf8ToWide(dir_ + "/" + name + ".tmp");
    s.metaFile = zk::Utf8ToWide(dir_ + "/" + name + ".cfg");
    error_code ec = md.Start(url, s);
    // io.run() blocks until the io_context has no work left, so the download has finished or
    // failed by the time this returns. When Start fails, nothing runs and its error is returned at
    // once.
    if (!ec) io.run();
    return ec;
  }

  static std::string dir_;
  static zk::test::TestCa ca_;
};
std::string NginxDownload::dir_;
zk::test::TestCa NginxDownload::ca_;

// The same 64 MiB file (seed 64) is served by a fresh nginx, first plain and then over TLS. Each
// case checks range support, the size, the byte count and the saved file's hash against the
// source.
TEST_F(NginxDownload, SixtyFourMebibytesOverHttpAndHttpsWithSixteenConnections) {
  const std::string file = dir_ + "/www/big.bin";
  WriteRandomFile(file, 64u << 20, 64);
  const std::string expected = Sha256OfFile(file);

  zk::test::CertFiles cert;
  // The server certificate comes from the suite CA and names exactly the address the https case
  // listens on, so verification is expected to pass.
  ASSERT_TRUE(ca_.Issue(dir_ + "/srv", {"127.0.1.51"}, cert));
  struct {
    const char* name;
    const char* address;
    bool tls;
  } cases[] = {{"http", "127.0.1.50", false}, {"https", "127.0.1.51", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zk::test::NginxFixture nginx;
    zk::test::NginxFixture::Options o;
    o.address = c.address;
    o.root = dir_ + "/www";
    if (c.tls) {
      o.certPem = cert.certPath;
      o.keyPem = cert.keyPath;
    }
    ASSERT_TRUE(nginx.Start(o)) << nginx.ErrorLog();

    // A new io_context and downloader for each case keeps the http run from leaving state behind
    // for the https run.
    boost::asio::io_context io;
    multi_download md(io);
    error_code ec = Download(nginx.BaseUrl() + "/big.bin", c.name, md, io);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(md.RangeSupport());
    // 64 << 20 is 67108864 bytes.
    EXPECT_EQ(md.FileSize(), 64 << 20);
    EXPECT_EQ(md.BytesDownloaded(), md.FileSize());
    EXPECT_EQ(Sha256OfFile(dir_ + "/" + c.name + ".tmp"), expected);
    ::unlink((dir_ + "/" + c.name + ".tmp").c_str());
  }
  ::unlink(file.c_str());
}

// Each case serves a small file with a certificate the client must reject: one names another
// address, one is issued with the extra arguments -30 and -1, and one comes from a CA outside the
// trusted bundle.
TEST_F(NginxDownload, BadCertificatesFailTheFirstRequest) {
  zk::test::TestCa stranger;
  ASSERT_TRUE(stranger.Create(dir_ + "/stranger"));
  zk::test::CertFiles wrongHost, expired, unknownCa;
  ASSERT_TRUE(ca_.Issue(dir_ + "/wrong", {"127.0.1.99"}, wrongHost));
  ASSERT_TRUE(ca_.Issue(dir_ + "/expired", {"127.0.1.52"}, expired, -30, -1));
  ASSERT_TRUE(stranger.Issue(dir_ + "/unknown", {"127.0.1.52"}, unknownCa));
  {
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // five bytes before nginx starts.
    std::ofstream(dir_ + "/www/small.bin") << "small";
  }
  struct {
    const char* name;
    zk::test::CertFiles cert;
  } cases[] = {{"wrong host", wrongHost}, {"expired", expired}, {"unknown CA", unknownCa}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zk::test::NginxFixture nginx;
    zk::test::NginxFixture::Options o;
    o.address = "127.0.1.52";
    o.root = dir_ + "/www";
    o.certPem = c.cert.certPath;
    o.keyPem = c.cert.keyPath;
    ASSERT_TRUE(nginx.Start(o)) << nginx.ErrorLog();
    boost::asio::io_context io;
    multi_download md(io);
    error_code ec = Download(nginx.BaseUrl() + "/small.bin", "bad", md, io);
    // Download only runs the io_context when Start succeeds, so a nonzero code here means the
    // failure came from Start itself.
    EXPECT_TRUE(ec);
    EXPECT_EQ(ec.category(), boost::asio::error::get_ssl_category()) << ec.message();
    struct stat st {};
    // A nonzero result from stat means bad.tmp does not exist. All three cases share the name
    // "bad", so a file left behind by one case would also fail the later ones.
    EXPECT_NE(::stat((dir_ + "/bad.tmp").c_str(), &st), 0) << "nothing was written";
  }
}

}  // namespace
