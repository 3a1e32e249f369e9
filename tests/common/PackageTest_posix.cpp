// The resource packer round trip on a built program (zkres, a Linux tool, brands copies of a Linux
// driver and runs them).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "BuildSettings.h"
#include "ConfigTestUtil.h"
#include "common/WorkEnvironment.h"

namespace {

// Runs a shell command line and returns its standard output; `status` gets the exit status.
std::string RunCommand(const std::string& command, int* status = nullptr) {
  // Exit status is written only when popen succeeds; otherwise the caller's initial value stays
  // and the output is empty.
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // A child stopped by a signal reports -1, so it cannot be confused with a normal exit code.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

using zktest::ReadFile;
using zktest::TempFolder;
using zktest::Utf16Ini;
using zktest::WriteFile;

// Both binaries are found in the build's output folder.
const std::string kZkres = ZK_BIN_DIR "/zkres";
const std::string kDriver = ZK_BIN_DIR "/zk_config_driver";

// Returns the text after the first "name=" up to the end of that line. For example, in "title=X\n"
// with name "title", at becomes 6 and the result is "X". A key that is absent gives a marker
// string that names it.
std::string DriverLine(const std::string& output, const std::string& name) {
  std::size_t at = output.find(name + "=");
  if (at == std::string::npos) return "<missing " + name + ">";
  at += name.size() + 1;
  return output.substr(at, output.find('\n', at) - at);
}

class PackerTestOnLinux : public ::testing::Test {
 protected:
  // Each test changes its own copy of the driver; cp -p keeps the mode so the copy stays
  // executable.
  void SetUp() override {
    stub_ = dir_ / "stub.bin";
    int status = -1;
    RunCommand("cp -p '" + kDriver + "' '" + stub_ + "'", &status);
    ASSERT_EQ(status, 0);
  }
  std::string RunStub(const std::string& program, const std::string& locale, int* status = nullptr) {
    // The counter is shared by every test in the process, so each run gets a fresh work folder.
    static int runs = 0;
    std::string work = dir_ / ("work" + std::to_string(++runs) + "/");
    // LC_ALL selects the language the program picks; standard error is merged so failures appear
    // in the returned text.
    return RunCommand("LC_ALL=" + locale + " '" + program + "' '" + work + "' 2>&1", status);
  }
  std::string Zkres(const std::string& args, int* status) { return RunCommand(kZkres + " " + args + " 2>&1", status); }

  TempFolder dir_;
  std::string stub_;
};

TEST_F(PackerTestOnLinux, BrandsABuiltProgramWithAnotherProduct) {
  int status = -1;
  std::string out = RunStub(stub_, "C.UTF-8", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(DriverLine(out, "language"), "English");
  EXPECT_EQ(DriverLine(out, "title"), "Zorkan Notes Setup");
  // The expected text contains a no-break space (U+00A0) between the two words.
  EXPECT_EQ(DriverLine(out, "start"), "Start\u00A0Now");
  EXPECT_EQ(DriverLine(out, "custom"), "com_english");
  EXPECT_EQ(DriverLine(out, "licence"),
            "https://" ZK_API_HOST "/producturl?key=license_agreement&lang=english&pid=1001&custom=com_english");
  EXPECT_EQ(DriverLine(RunStub(stub_, "fr_FR.UTF-8"), "title"), "Installation de Zorkan Notes");
  EXPECT_EQ(DriverLine(RunStub(stub_, "ar_SA.UTF-8"), "title"), "إعداد Zorkan Notes");

  // Unpack the program's own package, rename the product, pack it and put it back.
  std::string listing = Zkres("list '" + stub_ + "'", &status);
  EXPECT_EQ(status, 0);
  for (const char* id : {"16\t", "101\t", "104\t", "105\t", "106\t", "107\t"})
    EXPECT_NE(listing.find(id), std::string::npos) << id;

  // The signer pins are replaced like any resource, and read back as written.
  const std::string pins = "# next signing CA\n" + std::string(64, 'b') + "\n";
  // The pins resource is replaced first and extracted to "-" (standard output) to show it is
  // stored exactly as written.
  WriteFile(dir_ / "pins.txt", pins);
  Zkres("replace '" + stub_ + "' 107 '" + (dir_ / "pins.txt") + "'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(Zkres("extract '" + stub_ + "' 107 -", &status), pins);
  Zkres("extract '" + stub_ + "' 105 '" + (dir_ / "config.zip") + "'", &status);
  ASSERT_EQ(status, 0);
  std::string zip = ReadFile(dir_ / "config.zip");
  // The extracted package is unpacked, its product file is rewritten as a UTF-16 ini, and then it
  // is packed and replaced as resource 105.
  ASSERT_TRUE(zk::UnzipResourceToFolder(zip.data(), zip.size(), zk::Utf8ToWide(dir_ / "pkg")));
  WriteFile(dir_ / "pkg/productInfo.ini",
            Utf16Ini("[PRODUCT]\nSTR_PRODUCT_NAME=Demo Tool\nSTR_EXE_NAME=demo-tool\nSTR_DIR1_NAME=Demo\n"));
  Zkres("pack-zip '" + (dir_ / "pkg") + "' '" + (dir_ / "new.zip") + "'", &status);
  ASSERT_EQ(status, 0);
  Zkres("replace '" + stub_ + "' 105 '" + (dir_ / "new.zip") + "'", &status);
  ASSERT_EQ(status, 0);

  out = RunStub(stub_, "C.UTF-8", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(DriverLine(out, "title"), "Demo Tool Setup");
  EXPECT_EQ(DriverLine(out, "exe"), "Demo/demo-tool");
  // Replacing a resource keeps the program's permission bits.
  EXPECT_EQ(std::filesystem::status(stub_).permissions(), std::filesystem::status(kDriver).permissions());

  // Reproducible: the same folder packs to the same bytes.
  Zkres("pack-zip '" + (dir_ / "pkg") + "' '" + (dir_ / "again.zip") + "'", &status);
  // Packing the same folder twice must give identical bytes.
  EXPECT_EQ(ReadFile(dir_ / "again.zip"), ReadFile(dir_ / "new.zip"));
}

TEST_F(PackerTestOnLinux, FailedChangesLeaveTheProgramAsItWas) {
  // Every failing case must exit non-zero, print a message starting "zkres: ", and leave the
  // program byte for byte as before.
  const std::string before = ReadFile(stub_);
  WriteFile(dir_ / "not.zip", "this is not an archive");
  WriteFile(dir_ / "bad-version.txt", "no equals sign here\n");
  WriteFile(dir_ / "bad-pins.txt", "sha256/not-a-pin\n");
  WriteFile(dir_ / "no-pins.txt", "# nothing pinned\n");
  struct Case {
    std::string args;
  } cases[] = {
      {"replace '" + stub_ + "' 105 '" + (dir_ / "not.zip") + "'"},
      {"replace '" + stub_ + "' 104 '" + (dir_ / "not.zip") + "'"},
      {"replace '" + stub_ + "' 16 '" + (dir_ / "bad-version.txt") + "'"},
      {"replace '" + stub_ + "' 107 '" + (dir_ / "bad-pins.txt") + "'"},
      {"replace '" + stub_ + "' 107 '" + (dir_ / "no-pins.txt") + "'"},
      {"replace '" + stub_ + "' 105 '" + (dir_ / "missing.zip") + "'"},
      {"replace '" + stub_ + "' twelve '" + (dir_ / "not.zip") + "'"},
      {"extract '" + stub_ + "' 999 '" + (dir_ / "out") + "'"},
      {"remove '" + stub_ + "' 999"},
      {"list '" + (dir_ / "missing-program") + "'"},
  };
  for (const Case& c : cases) {
    int status = 0;
    std::string message = Zkres(c.args, &status);
    EXPECT_NE(status, 0) << c.args;
    EXPECT_EQ(message.rfind("zkres: ", 0), 0u) << message;
    EXPECT_EQ(ReadFile(stub_), before) << c.args;
  }

  // A program whose block is damaged is refused rather than re-blocked.
  std::string damaged = before;
  // Flipping one bit 100 bytes before the end damages the resource block, so a later replace must
  // report a checksum error.
  damaged[damaged.size() - 100] = static_cast<char>(damaged[damaged.size() - 100] ^ 1);
  WriteFile(stub_, damaged);
  int status = 0;
  EXPECT_NE(Zkres("replace '" + stub_ + "' 106 '" + (dir_ / "not.zip") + "'", &status).find("checksum"),
            std::string::npos);
  EXPECT_NE(status, 0);
  EXPECT_EQ(ReadFile(stub_), damaged);
  // A failed replace must not leave temporary files with ".zkres-" in their names next to the
  // program.
  int leftovers = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_.path()))
    leftovers += e.path().filename().string().find(".zkres-") != std::string::npos;
  EXPECT_EQ(leftovers, 0);
}

TEST_F(PackerTestOnLinux, ProgramWithoutUsableBlockRunsOnBuiltInTexts) {
  const std::string full = ReadFile(stub_);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"truncated block", full.substr(0, full.size() - 7)},
      {"checksum wrong", [&] {
         std::string s = full;
         s[s.size() - 40] = static_cast<char>(s[s.size() - 40] ^ 0x10);
         return s;
       }()},
  };
  for (const Case& c : cases) {
    // &c - cases gives the case index (0 or 1), so each case writes its own file.
    std::string program = dir_ / (std::string("broken-") + std::to_string(&c - cases));
    WriteFile(program, c.bytes);
    // owner_all replaces the written file's mode so the owner can run it.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    int status = -1;
    std::string out = RunStub(program, "C.UTF-8", &status);
    EXPECT_EQ(status, 0) << c.what << "\n" << out;
    EXPECT_EQ(DriverLine(out, "language"), "English") << c.what;
    // With no usable block the product name is empty, so the title is just " Setup".
    EXPECT_EQ(DriverLine(out, "title"), " Setup") << c.what;
    EXPECT_EQ(DriverLine(out, "custom"), "") << c.what;
    EXPECT_EQ(DriverLine(out, "licence"), "") << c.what;
  }
}

}  // namespace
