// Machine and file facts that read the same on every platform.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "support/server/TestCerts.h"
#include "system/SystemInfo.h"

namespace {

std::wstring Wide(const std::string& utf8) { return zk::Utf8ToWide(utf8); }

// Three small files pin the digest behaviour: the empty file, a three-byte file and one large
// enough to need more than a single read block, each compared with its lower-case hex MD5.
TEST(SystemInfo, Md5OfEmptyMissingAndKnownFiles) {
  std::string dir = zk::test::MakeTempFolder("zksysinfo");  // removed at exit
  // Making the stream and closing it at once leaves a zero-length file; the MD5 of no bytes is
  // still a digest, not the empty string.
  std::ofstream(dir + "/empty", std::ios::binary).close();
  std::ofstream(dir + "/abc", std::ios::binary) << "abc";
  std::ofstream(dir + "/big", std::ios::binary) << std::string(10000, 'x');  // more than one read block
  EXPECT_EQ(GetFileMd5(Wide(dir + "/empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileMd5(Wide(dir + "/abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GetFileMd5(Wide(dir + "/big")), "b567fcb68d8555227123ab87e255872e");
  // A missing file and a folder both give the empty string, so no real 32-digit result is ever
  // mistaken for a failure.
  EXPECT_EQ(GetFileMd5(Wide(dir + "/missing")), "");
  EXPECT_EQ(GetFileMd5(Wide(dir)), "") << "a folder has no digest";
  EXPECT_TRUE(FileExists(Wide(dir + "/empty")));
  EXPECT_FALSE(FileExists(Wide(dir + "/missing")));
}

TEST(SystemInfo, LocaleToWindowsLanguageId) {
  struct Case {
    const char* locale;
    int id;
  } cases[] = {
      {"en_US.UTF-8", 1033}, {"en_GB.UTF-8", 2057}, {"zh_CN.UTF-8", 2052}, {"zh_TW.UTF-8", 1028},
      {"nl_NL.UTF-8", 1043}, {"fr_FR.UTF-8", 1036}, {"de_DE.UTF-8", 1031}, {"it_IT", 1040},
      {"ja_JP.UTF-8", 1041}, {"es_ES.UTF-8", 3082}, {"pt_PT.UTF-8", 2070}, {"pt_BR.UTF-8", 1046},
      {"ar_SA.UTF-8", 1025}, {"de_AT@euro", 3079}, {"C", 1033},           {"POSIX", 1033},
      {"", 1033},            {"xx_YY.UTF-8", 1033}, {"C.UTF-8", 1033},
  };
  // Locales the table does not know, as well as "C", "POSIX", "C.UTF-8" and the empty string, all
  // fall back to 1033, the id en_US gets; the territory still counts, since de_AT@euro gives 3079
  // where de_DE gives 1031.
  for (const auto& c : cases) EXPECT_EQ(zk::WindowsLanguageIdForLocale(c.locale), c.id) << c.locale;
}

TEST(SystemInfo, FreeMegabytesRoundsDown) {
  // The product of the two arguments is divided by 1048576 and rounded down: 1048575 × 1 is one
  // byte short and gives 0, 256 × 4096 is exactly 1048576 and gives 1, and 255 × 4096 = 1044480
  // gives 0 again.
  EXPECT_EQ(zk::FreeMegabytes(1048575, 1), 0u);
  EXPECT_EQ(zk::FreeMegabytes(256, 4096), 1u);
  EXPECT_EQ(zk::FreeMegabytes(255, 4096), 0u);
}

TEST(SystemInfo, OsNameAndBitness) {
  EXPECT_FALSE(GetOsProductName().empty());
#if defined(__x86_64__)
  // Only a 64-bit x86 build can demand a 64-bit system; a 32-bit build may run on either kind, so
  // nothing is asserted there.
  EXPECT_TRUE(Is64BitWindows());
#endif
}

}  // namespace
