// The zkget command line: exit codes, messages, options, checksum, stop by signal and resume, TLS
// trust (addresses 127.0.2.5-7 and 127.0.2.9).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ZkgetProcess.h"
#include "support/server/TestCerts.h"
#include "support/TestFiles.h"
#include "support/server/TestServer.h"

namespace fs = std::filesystem;
using zk::test::Faults;
using zk::test::TestServer;
using zk::test::RandomBytes;
using zk::test::ReadAll;
using zk::test::ZkgetProcess;

namespace {

// Builds the lowercase hex SHA-256 of the bytes, 64 characters, two per digest byte with the high
// nibble first: a byte 0xA7 gives kHex[10] then kHex[7], "a7". The --checksum test uses it to pass
// the true digest and a changed one.
std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Gives every test a fresh temporary folder of its own, removed again in TearDown, so outputs,
// ".tmp" and ".cfg" files of one test never reach another.
class ZkgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zk::test::MakeTempFolder("zk-zkget");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  // Full path of a file in the test's folder; used for outputs and for the leftovers the tests
  // check.
  std::string Out(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

}  // namespace

TEST_F(ZkgetTest, CommandLineErrorsAndHelp) {
  ZkgetProcess help(dir_, {"--help"});
  ASSERT_EQ(help.Wait(10), 0);
  // The help must name the exit codes, including 130 and 143, which are 128 plus SIGINT and
  // SIGTERM, as the signal test expects, and every option the other tests use.
  for (const char* documented : {"usage: zkget", "  2 ", "  4 ", "  5 ", "130", "143", "SSL_CERT_FILE", "--output",
                                 "--checksum sha-256=", "--max-tries", "--timeout", "--limit-rate", "--header",
                                 "--user-agent", "--quiet"})
    EXPECT_NE(help.Stdout().find(documented), std::string::npos) << documented;

  const std::string url = "http://127.0.2.5/x";
  // Each argument list is a usage error: counts of 0 and 65, a checksum of another kind, too
  // short, or 64 characters with a non-hex one, a header without a colon or one setting Range, a
  // user agent with a newline, and an option left without its value.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"http://127.0.2.5/"},  // no FILE, and the URL names none
      {"-c", "0", url, Out("f")},
      {"-c", "65", url, Out("f")},
      {"-c", "many", url, Out("f")},
      {"--bogus", url, Out("f")},
      {url, Out("f"), "extra"},
      {"-o", Out("f"), url, Out("g")},
      {"--checksum", "md5=00", url, Out("f")},
      {"--checksum", "sha-256=abc", url, Out("f")},
      {"--checksum=sha-256=" + std::string(63, 'a') + "g", url, Out("f")},
      {"--max-tries", "-1", url, Out("f")},
      {"--timeout", "0", url, Out("f")},
      {"--limit-rate", "fast", url, Out("f")},
      {"--limit-rate", "0", url, Out("f")},
      {"--header", "NoColon", url, Out("f")},
      {"--header", "Range: bytes=0-1", url, Out("f")},
      {"--user-agent", "a\nb", url, Out("f")},
      {url, Out("f"), "--timeout"},
  };
  for (const auto& args : wrong) {
    ZkgetProcess p(dir_, args);
    // A usage error must end with exit code 64, whatever the mistake.
    EXPECT_EQ(p.Wait(10), 64) << ::testing::PrintToString(args);
    const std::string err = p.Stderr();
    // Exactly one newline: the message is a single line starting with "zkget: ", with nothing else
    // around it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("zkget: ", 0), 0u) << err;
  }
}

TEST_F(ZkgetTest, ExitCodeAndOneLineMessagePerResult) {
  const std::string body = RandomBytes(1 << 20, 5);
  TestServer srv;
  srv.AddBytes("/ok.bin", body);
  srv.AddBytes("/nosize.bin", body);
  // The server ignores Range, sends no Content-Length and closes each connection, so the size is
  // never known; the run must end with exit code 2, an incomplete download.
  Faults noSize;
  noSize.ignoreRange = true;
  noSize.omitContentLength = true;
  noSize.keepAlive = false;
  srv.SetRouteFaults("/nosize.bin", noSize);
  ASSERT_TRUE(srv.Start("127.0.2.5", 0));

  const struct {
    std::string url;
    int code;
    const char* message;
  } cases[] = {
      {srv.BaseUrl() + "/ok.bin", 0, "zkget: saved "},
      {srv.BaseUrl() + "/nosize.bin", 2, "zkget: download incomplete: "},
      {srv.BaseUrl() + "/missing.bin", 4, "zkget: download failed: "},
      {"http://127.0.2.5:1/refused.bin", 4, "zkget: download failed: "},
  };
  for (const auto& c : cases) {
    ZkgetProcess p(dir_, {"-c", "4", c.url, Out("out.bin")});
    ASSERT_EQ(p.Wait(30), c.code) << c.url << "\n" << p.Stderr();
    // Progress lines (not a terminal) may come first; the result is the last line, on its own.
    const std::string err = p.Stderr();
    ASSERT_FALSE(err.empty());
    // Searching from size-2 skips the final newline and finds the one before the last line. For
    // "a\nb\n" (size 4) the search starts at index 2, finds index 1, and the last line is "b\n";
    // with no earlier newline the whole text is the last line. The empty check above keeps size-2
    // from wrapping.
    const size_t lastLine = err.rfind('\n', err.size() - 2);
    const std::string last = err.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    EXPECT_EQ(last.rfind(c.message, 0), 0u) << err;
    // A failed run must leave no output file; the remove below keeps one case's output from
    // showing up in the next.
    if (c.code == 0) EXPECT_TRUE(ReadAll(Out("out.bin")) == body);
    else EXPECT_FALSE(fs::exists(Out("out.bin")));
    fs::remove(Out("out.bin"));
  }
}

TEST_F(ZkgetTest, SignalsStopCleanlyAndARerunResumes) {
  const std::string body = RandomBytes(3 << 20, 6);
  TestServer srv;
  srv.AddBytes("/file.bin", body);
  Faults slow;
  // 3 MiB at 128 KiB per second keeps the download running well past the 2.5 second sleep, so the
  // signal arrives mid-download.
  slow.rateBytesPerSecond = 128 << 10;
  srv.SetFaults(slow);
  ASSERT_TRUE(srv.Start("127.0.2.6", 0));
  const std::string url = srv.BaseUrl() + "/file.bin";

  for (int sig : {SIGINT, SIGTERM}) {
    ZkgetProcess p(dir_, {"-c", "4", url, Out("file.bin")});
    ASSERT_TRUE(p.Started());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the first request and a save
    p.Signal(sig);
    // A stop by signal exits with 128 plus the signal number, keeps ".tmp" and ".cfg" for a resume
    // and never leaves the final file.
    EXPECT_EQ(p.Wait(10), 128 + sig) << p.Stderr();
    EXPECT_NE(p.Stderr().find("run again to resume"), std::string::npos) << p.Stderr();
    EXPECT_TRUE(fs::exists(Out("file.bin.tmp")));
    EXPECT_TRUE(fs::exists(Out("file.bin.cfg")));
    EXPECT_FALSE(fs::exists(Out("file.bin")));
  }
  // Everything the server sent during both stopped runs, the baseline for what the rerun may still
  // fetch.
  const int64_t stoppedBytes = srv.TotalBodyBytesSent();

  // Still limited: an unlimited server would push most of the file into socket buffers in answer
  // to the open-ended first request before the client closes it, hiding what the resume saved.
  slow.rateBytesPerSecond = 1 << 20;
  srv.SetFaults(slow);
  ZkgetProcess last(dir_, {"-c", "4", url, Out("file.bin")});
  ASSERT_EQ(last.Wait(30), 0) << last.Stderr();
  EXPECT_TRUE(ReadAll(Out("file.bin")) == body);
  EXPECT_FALSE(fs::exists(Out("file.bin.tmp")));
  EXPECT_FALSE(fs::exists(Out("file.bin.cfg")));
  // The rerun must fetch less than the file minus half of what was sent before. With 1 MiB sent
  // before, it may send under 3 MiB − 0.5 MiB = 2.5 MiB. The half leaves room for bytes that were
  // sent but never stored.
  EXPECT_LT(srv.TotalBodyBytesSent() - stoppedBytes, static_cast<int64_t>(body.size()) - stoppedBytes / 2);
}

TEST_F(ZkgetTest, LeftoversOfAnotherUrlAreDiscardedNotResumed) {
  const std::string body = RandomBytes(1 << 20, 7);
  TestServer srv;
  srv.AddBytes("/new.bin", body);
  ASSERT_TRUE(srv.Start("127.0.2.7", 0));

  // Resume data of another URL claiming every piece of a same-sized file: resumed, it would make
  // the garbage ".tmp" the result.
  const std::string other = "http://127.0.2.7:1/old.bin";
  std::ofstream(Out("f.bin.tmp"), std::ios::binary) << std::string(body.size(), 'x');
  // The bencoded resume data claims 64 pieces, all bits of the eight 0xFF bytes set, of 16384
  // bytes each: 64 × 16384 = 1 MiB, the size of the new body. Only its final_url differs from the
  // URL asked for.
  std::ofstream(Out("f.bin.cfg"), std::ios::binary)
      << "d8:bitfield8:" << std::string(8, '\xFF') << "9:file_sizei" << body.size() << "e9:final_url"
      << other.size() << ":" << other << "9:piece_numi64e10:piece_sizei16384ee";

  ZkgetProcess p(dir_, {"-c", "4", srv.BaseUrl() + "/new.bin", Out("f.bin")});
  ASSERT_EQ(p.Wait(30), 0) << p.Stderr();
  // The run must name the URL the leftovers belong to and download afresh, so the result is the
  // server's body, not the "x" filler.
  EXPECT_NE(p.Stderr().find("belongs to " + other), std::string::npos) << p.Stderr();
  EXPECT_TRUE(ReadAll(Out("f.bin")) == body);
}

TEST_F(ZkgetTest, FilesBesideTheDownloadAreNeverMadeOrWrittenThroughALink) {
  // Someone who can write the output folder leaves links under the names the download uses: to a
  // file of value and to a name that does not exist yet. Neither may be created or changed through
  // the link, whichever name carries it.
  const std::string body = RandomBytes(1 << 20, 11);
  TestServer srv;
  srv.AddBytes("/f.bin", body);
  ASSERT_TRUE(srv.Start("127.0.2.7", 0));
  const std::string victim = Out("victim");
  // Three names times two link targets: six runs, each starting with only one link in place.
  for (const char* suffix : {".cfg", ".tmp", ""}) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string("link at f.bin") + suffix + (dangling ? " to a missing file" : " to a file"));
      fs::remove(victim);
      if (!dangling) std::ofstream(victim, std::ios::binary) << "keep me";
      // Clears whatever the previous run left under all three names, so only this iteration's link
      // is there.
      for (const char* s : {".cfg", ".tmp", ""}) fs::remove(Out(std::string("f.bin") + s));
      fs::create_symlink(victim, Out(std::string("f.bin") + suffix));

      ZkgetProcess p(dir_, {"-c", "4", srv.BaseUrl() + "/f.bin", Out("f.bin")});
      const int code = p.Wait(30);
      if (dangling) {
        // symlink_status also reports a link, so this holds only if nothing at all, file or link,
        // was made at the victim's path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << p.Stderr();
      } else {
        EXPECT_EQ(ReadAll(victim), "keep me") << p.Stderr();
      }
      // Either the download went through, into a file of its own, or it was refused with a message.
      if (code == 0) {
        // A successful run must have replaced a link at the output name with a file of its own.
        EXPECT_FALSE(fs::is_symlink(Out("f.bin")));
        EXPECT_TRUE(ReadAll(Out("f.bin")) == body);
      } else {
        EXPECT_NE(p.Stderr().find("zkget: "), std::string::npos);
      }
    }
  }
}

TEST_F(ZkgetTest, HttpsTrustsTheCaNamedBySslCertFile) {
  zk::test::TestCa ca;
  zk::test::CertFiles cert;
  ASSERT_TRUE(ca.Create(dir_ + "/ca"));
  ASSERT_TRUE(ca.Issue(dir_ + "/srv", {"127.0.2.9"}, cert));
  ASSERT_TRUE(zk::test::WriteCaBundle(dir_ + "/bundle.pem", {ca.CertPath()}));
  const std::string body = RandomBytes(256 << 10, 8);
  TestServer srv;
  srv.AddBytes("/tls.bin", body);
  ASSERT_TRUE(srv.Start("127.0.2.9", 0, cert.certPath, cert.keyPath));
  const std::string url = srv.BaseUrl() + "/tls.bin";
  ASSERT_EQ(url.rfind("https://", 0), 0u);

  // Without the test CA the server is not trusted: the first request fails.
  ZkgetProcess untrusted(dir_, {url, Out("untrusted.bin")}, {"SSL_CERT_FILE=" + dir_ + "/none.pem"});
  EXPECT_EQ(untrusted.Wait(30), 4) << untrusted.Stderr();
  EXPECT_FALSE(fs::exists(Out("untrusted.bin")));

  ZkgetProcess trusted(dir_, {url, Out("trusted.bin")}, {"SSL_CERT_FILE=" + dir_ + "/bundle.pem"});
  ASSERT_EQ(trusted.Wait(30), 0) << trusted.Stderr();
  EXPECT_TRUE(ReadAll(Out("trusted.bin")) == body);
}

TEST_F(ZkgetTest, OptionsReachTheServerAndNameTheFile) {
  const std::string body = RandomBytes(1 << 20, 9);
  TestServer srv;
  // The URL carries a percent-encoded space; the file saved into the folder must have the decoded
  // name "report v2.bin".
  srv.AddBytes("/files/report%20v2.bin", body);
  ASSERT_TRUE(srv.Start("127.0.2.6", 0));
  const std::string url = srv.BaseUrl() + "/files/report%20v2.bin";
  fs::create_directory(Out("folder"));

  // A folder as FILE takes the name from the URL; --quiet leaves standard error empty.
  ZkgetProcess p(dir_, {"-q", "-c", "2", "--header", "X-Token: abc", "--user-agent", "zk-test/1", "--timeout", "5",
                        "--max-tries", "3", "--limit-rate", "64m", url, Out("folder")});
  ASSERT_EQ(p.Wait(30), 0) << p.Stderr();
  EXPECT_EQ(p.Stderr(), "");
  EXPECT_TRUE(ReadAll(Out("folder/report v2.bin")) == body);
  const auto requests = srv.Requests();
  ASSERT_FALSE(requests.empty());
  // Every request, not only the first, must carry the extra header and the user agent.
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("X-Token"), "abc");
    EXPECT_EQ(r.Header("User-Agent"), "zk-test/1");
  }

  // --output names the file.
  ZkgetProcess o(dir_, {"-c", "2", "--output=" + Out("named.bin"), url});
  ASSERT_EQ(o.Wait(30), 0) << o.Stderr();
  EXPECT_TRUE(ReadAll(Out("named.bin")) == body);
}

TEST_F(ZkgetTest, ChecksumIsCheckedBeforeTheFileIsWrittenAndAMismatchKeepsNothing) {
  const std::string body = RandomBytes(300000, 11);
  TestServer srv;
  srv.AddBytes("/c.txt", body);
  ASSERT_TRUE(srv.Start("127.0.2.7", 0));
  const std::string url = srv.BaseUrl() + "/c.txt";

  const std::string actual = Sha256Hex(body);
  // The algorithm name is accepted in capitals here and in lower case below.
  ZkgetProcess ok(dir_, {"--checksum", "SHA-256=" + actual, url, Out("ok.txt")});
  ASSERT_EQ(ok.Wait(30), 0) << ok.Stderr();
  EXPECT_EQ(ReadAll(Out("ok.txt")), body);

  std::string wrong = actual;
  // Swaps the first digit for another hex digit, so the checksum is still well formed but cannot
  // match.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  ZkgetProcess bad(dir_, {"--checksum", "sha-256=" + wrong, url, Out("bad.txt")});
  ASSERT_EQ(bad.Wait(30), 4) << bad.Stderr();
  EXPECT_NE(bad.Stderr().find("SHA-256 mismatch"), std::string::npos) << bad.Stderr();
  // A mismatch leaves neither the file nor its ".tmp" and ".cfg" companions.
  for (const char* leftover : {"bad.txt", "bad.txt.tmp", "bad.txt.cfg"}) EXPECT_FALSE(fs::exists(Out(leftover))) << leftover;
}

TEST_F(ZkgetTest, MaxTriesRetriesAFailedFirstRequest) {
  const std::string body = RandomBytes(100000, 10);
  TestServer srv;
  srv.AddBytes("/flaky.bin", body);
  Faults once;
  once.failFromRequest = 1;  // the first request gets 503, later ones succeed
  once.failCount = 1;
  once.failStatus = 503;
  srv.SetRouteFaults("/flaky.bin", once);
  ASSERT_TRUE(srv.Start("127.0.2.9", 0));
  const std::string url = srv.BaseUrl() + "/flaky.bin";

  ZkgetProcess single(dir_, {url, Out("a.bin")});
  // Without --max-tries a single 503 on the first request ends the run with exit code 4.
  EXPECT_EQ(single.Wait(30), 4) << single.Stderr();

  srv.ClearObservations();  // the request count starts again: the next first request fails too
  // Two tries: the first gets the 503, the second succeeds and writes the full body.
  ZkgetProcess retried(dir_, {"--max-tries", "2", url, Out("b.bin")});
  ASSERT_EQ(retried.Wait(30), 0) << retried.Stderr();
  EXPECT_TRUE(ReadAll(Out("b.bin")) == body);
}
