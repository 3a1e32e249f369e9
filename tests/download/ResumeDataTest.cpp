// Bencoding, the resume metadata record and the file storage under it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "base/TextConvert.h"
#include "download/RangeSet.h"
#include "download/ResumeData.h"
#include "download/storage.h"
#include "support/server/TestCerts.h"

namespace {


TEST(ResumeData, TheExampleRoundTripsByteForByte) {
  const std::string url = "https://127.0.1.9/zorkan.bin1";
  ASSERT_EQ(url.size(), 29u);
  const std::string bytes = "d8:bitfield1:\xF0" "9:file_sizei100000e9:final_url29:" + url +
                            "9:piece_numi7e10:piece_sizei16384ee";
  ASSERT_EQ(bytes.size(), 111u);

  ResumeMeta meta;
  ASSERT_TRUE(DecodeResumeMeta(bytes, meta));
  EXPECT_EQ(meta.finalUrl, url);
  EXPECT_EQ(meta.fileSize, 100000);
  EXPECT_EQ(meta.pieceSize, 16384);
  EXPECT_EQ(meta.pieceNum, 7);
  EXPECT_EQ(meta.bitfield, "\xF0");
  EXPECT_FALSE(meta.sealed) << "a file of an earlier writer has no seal and is still read";
  // The five keys come first, exactly as every reader of the format expects; the seal follows.
  const std::string encoded = EncodeResumeMeta(meta);
  EXPECT_EQ(encoded.substr(0, bytes.size()), bytes);
  ASSERT_TRUE(DecodeResumeMeta(encoded, meta));
  EXPECT_TRUE(meta.sealed);

  RangeSet written;
  written.Reset(meta.fileSize);
  written.FromBitmap(PieceBitmap(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(),
                                 meta.pieceNum),
                     static_cast<int32_t>(meta.pieceSize));
  auto ranges = written.Ranges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].left, 0);
  EXPECT_EQ(ranges[0].right, 65536);

  // Bytes of a longer earlier content after the dictionary are ignored.
  EXPECT_TRUE(DecodeResumeMeta(bytes + "ece_sizei16384ee", meta));
}

TEST(ResumeData, RejectsFilesThatDoNotDescribeADownload) {
  auto make = [](const std::string& bitfield, const std::string& fileSize, const std::string& pieceNum,
                 const std::string& pieceSize) {
    return "d8:bitfield" + bitfield + "9:file_size" + fileSize + "9:final_url3:u:/9:piece_num" + pieceNum +
           "10:piece_size" + pieceSize + "e";
  };
  struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"consistent", make("1:\xF0", "i100000e", "i7e", "i16384e"), true},
      {"longer bitfield is fine", make(std::string("2:\xF0\0", 4), "i100000e", "i7e", "i16384e"), true},
      {"empty file", "", false},
      {"truncated", make("1:\xF0", "i100000e", "i7e", "i16384e").substr(0, 60), false},
      {"not a dictionary", "li1ee", false},
      {"missing key", "d8:bitfield1:\xF0" "9:file_sizei100000e9:piece_numi7e10:piece_sizei16384ee", false},
      {"wrong type", make("i5e", "i100000e", "i7e", "i16384e"), false},
      {"size as string", make("1:\xF0", "6:100000", "i7e", "i16384e"), false},
      {"zero file size", make("0:", "i0e", "i0e", "i16384e"), false},
      {"negative piece size", make("1:\xF0", "i100000e", "i7e", "i-16384e"), false},
      {"piece size over 32 bits", make("1:\xF0", "i100000e", "i1e", "i4294967296e"), false},
      {"piece count mismatch", make("1:\xF0", "i100000e", "i6e", "i16384e"), false},
      {"short bitfield", make("1:\xF0", "i100000e", "i9e", "i12000e"), false},
      {"leading zero", make("1:\xF0", "i0100000e", "i7e", "i16384e"), false},
      {"minus zero", make("1:\xF0", "i100000e", "i7e", "i-0e"), false},
      {"integer overflow", make("1:\xF0", "i99999999999999999999e", "i7e", "i16384e"), false},
      {"file above 1 TiB", make("8193:" + std::string(8193, '\0'), "i1099511627777e", "i65537e", "i16777216e"), false},
      {"more pieces than a bitmap holds", make("262144:" + std::string(262144, '\0'), "i1073741824e", "i2097152e", "i512e"),
       false},
      {"1 TiB in 16 MiB pieces", make("8192:" + std::string(8192, '\0'), "i1099511627776e", "i65536e", "i16777216e"), true},
      {"string longer than data", "d8:bitfield99:\xF0", false},
      {"duplicate key", "d1:ai1e1:ai2ee", false},
      {"deep nesting", std::string(100, 'l') + std::string(100, 'e'), false},
      {"1 TiB", make("8192:" + std::string(8192, '\xFF'), "i1099511627776e", "i65536e", "i16777216e"), true},
      {"huge total", make("8193:" + std::string(8193, '\xFF'), "i1099511627777e", "i65537e", "i16777216e"), false},
      {"too many values", "d8:bitfieldl" + [] {
         std::string v;
         for (int i = 0; i < 5000; ++i) v += "i1e";
         return v;
       }() + "e9:file_sizei100000e9:final_url3:u:/9:piece_numi7e10:piece_sizei16384ee", false},
  };
  for (const auto& c : cases) {
    ResumeMeta meta;
    std::string why;
    EXPECT_EQ(DecodeResumeMeta(c.bytes, meta, &why), c.ok) << c.name << ": " << why;
  }
}

TEST(ResumeData, TheSealCarriesTheValidatorsAndRevealsATornFile) {
  ResumeMeta meta;
  meta.finalUrl = "http://127.0.1.9/f.bin";
  meta.fileSize = 100000;
  meta.pieceSize = 16384;
  meta.pieceNum = 7;
  meta.bitfield = "\xF0";
  meta.etag = "\"5f3a-186a0\"";
  meta.lastModified = "Tue, 15 Dec 2026 06:00:00 GMT";
  const std::string sealed = EncodeResumeMeta(meta);
  const std::size_t dictEnd = sealed.find("ed5:crc32i") + 1;
  ASSERT_GT(dictEnd, 1u);

  ResumeMeta back;
  ASSERT_TRUE(DecodeResumeMeta(sealed, back));
  EXPECT_EQ(back.etag, meta.etag);
  EXPECT_EQ(back.lastModified, meta.lastModified);
  EXPECT_TRUE(back.sealed);

  std::string morePieces = sealed;
  morePieces[morePieces.find("1:\xF0") + 2] = '\xFE';  // a mix of an old and a new record
  std::string otherTag = sealed;
  otherTag[otherTag.find("5f3a")] = '6';
  struct {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"whole", sealed, true},
      {"bitfield changed under the seal", morePieces, false},
      {"validator changed under the seal", otherTag, false},
      {"seal cut short", sealed.substr(0, sealed.size() - 5), false},
      {"no seal", sealed.substr(0, dictEnd), true},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(DecodeResumeMeta(c.bytes, back, &why), c.ok) << c.name << ": " << why;
  }
}

// The data file a record describes goes into the seal, under its checksum; seals of earlier writers,
// which do not name it, are still read (and keep their checksum).
TEST(ResumeData, TheSealNamesTheDataFileAndEarlierSealsStillRead) {
  ResumeMeta meta;
  meta.finalUrl = "http://127.0.1.9/f.bin";
  meta.fileSize = 100000;
  meta.pieceSize = 16384;
  meta.pieceNum = 7;
  meta.bitfield = "\xF0";
  meta.etag = "\"e\"";
  const std::string earlier = EncodeResumeMeta(meta);
  meta.dataFile = "803:1a2b/0badf00d";
  const std::string named = EncodeResumeMeta(meta);
  EXPECT_EQ(named.substr(0, named.find("ed5:crc32i") + 1), earlier.substr(0, earlier.find("ed5:crc32i") + 1))
      << "the five keys come first, unchanged";
  EXPECT_NE(named.find("9:data_file17:803:1a2b/0badf00d4:etag"), std::string::npos) << named;

  std::string otherFile = named;
  otherFile[otherFile.find("1a2b")] = '2';
  std::string emptyName = earlier;
  emptyName.insert(emptyName.find("4:etag"), "9:data_file0:");
  struct {
    const char* name;
    std::string bytes;
    bool ok;
    const char* dataFile;
  } cases[] = {
      {"named", named, true, "803:1a2b/0badf00d"},
      {"an earlier writer's seal", earlier, true, ""},
      {"data file changed under the seal", otherFile, false, ""},
      {"an empty name", emptyName, false, ""},
  };
  for (const auto& c : cases) {
    ResumeMeta back;
    std::string why;
    EXPECT_EQ(DecodeResumeMeta(c.bytes, back, &why), c.ok) << c.name << ": " << why;
    if (c.ok) {
      EXPECT_EQ(back.dataFile, c.dataFile) << c.name;
    }
  }
}

TEST(Bencode, IntegersAndLengthsBeyondSixtyFourBitsAreRejected) {
  struct {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"i9223372036854775807e", true},
      {"i9223372036854775808e", false},
      {"i-9223372036854775808e", true},
      {"i-9223372036854775809e", false},
      {"i18446744073709551616e", false},  // wraps to 0 without the guard
      {"i18446744073709551623e", false},  // wraps to 7 without the guard
      {"18446744073709551617:x", false},  // a length that wraps to 1
  };
  for (const auto& c : cases) {
    bencode::Value v;
    EXPECT_EQ(bencode::Decode(c.bytes.data(), c.bytes.size(), v), c.ok) << c.bytes;
  }
  bencode::Value v;
  ASSERT_TRUE(bencode::Decode("i-9223372036854775808e", 22, v));
  EXPECT_EQ(v.integer, INT64_MIN);
}

TEST(Bencode, EncodesKeysInOrderAndNestedValues) {
  bencode::Value d = bencode::Value::Dict();
  d.dict.emplace_back("zz", bencode::Value::Int(-42));
  d.dict.emplace_back("a", bencode::Value::Str(std::string("x\0y", 3)));
  bencode::Value l = bencode::Value::List();
  l.list.push_back(bencode::Value::Int(0));
  d.dict.emplace_back("m", l);
  const std::string enc = bencode::Encode(d);
  EXPECT_EQ(enc, std::string("d1:a3:x\0y1:mli0ee2:zzi-42ee", 27));
  bencode::Value back;
  size_t used = 0;
  ASSERT_TRUE(bencode::Decode(enc.data(), enc.size(), back, &used));
  EXPECT_EQ(used, enc.size());
  EXPECT_EQ(bencode::Encode(back), enc);
  EXPECT_EQ(back.Find("zz")->integer, -42);
}

class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = zk::test::MakeTempFolder("zk-storage"); }
  void TearDown() override { zk::test::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(StorageFileTest, CreatesKeepsContentsAndLocksAgainstSecondWriter) {
  const std::string path = dir_ + "/part.tmp";
  {
    std::ofstream(path) << "0123456789";
  }
  StorageFile f;
  boost::system::error_code ec;
  ASSERT_TRUE(f.Open(zk::Utf8ToWide(path), StorageFile::kReadWrite, ec)) << ec.message();
  EXPECT_EQ(f.Size(), 10);  // never truncated
  EXPECT_EQ(f.WriteAt("AB", 2, 2), 2);
  EXPECT_EQ(f.WriteAt("Z", 20, 1), 1);  // positioned writes extend the file
  char buf[21] = {};
  EXPECT_EQ(f.ReadAt(buf, 0, 21), 21);
  EXPECT_EQ(std::string(buf, 4), "01AB");
  EXPECT_EQ(buf[20], 'Z');

  StorageFile second;
  EXPECT_FALSE(second.Open(zk::Utf8ToWide(path), StorageFile::kReadWrite, ec));
  EXPECT_TRUE(ec);
  StorageFile reader;
  EXPECT_TRUE(reader.Open(zk::Utf8ToWide(path), StorageFile::kReadOnly, ec)) << ec.message();
  f.Close();
  EXPECT_TRUE(second.Open(zk::Utf8ToWide(path), StorageFile::kReadWrite, ec)) << ec.message();

  default_storge fresh;
  fresh.Open(zk::Utf8ToWide(dir_ + "/new.tmp"), ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(fresh.AtEnd());
  EXPECT_EQ(fresh.Write("abc", 3), 3);
  EXPECT_TRUE(fresh.AtEnd());
  default_storge missingFolder;
  missingFolder.Open(zk::Utf8ToWide(dir_ + "/no/such/file"), ec);
  EXPECT_EQ(ec.value(), ENOENT);
  EXPECT_LT(missingFolder.WriteAt("x", 0, 1), 1);
}

// Reserve on a file system of 4 MiB (a tmpfs in a mount namespace of a child process): the space
// asked for is what the file does not hold yet. A resumed download reserves its whole size again,
// which on a nearly full disk fits only because most of it is already allocated. 0 when every step
// went as it should, else the number of the step that failed.
int ReserveOnASmallFileSystem(const std::string& folder) {
  if (::unshare(CLONE_NEWNS) != 0) return 2;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) return 4;
  constexpr int64_t kMiB = 1 << 20;
  boost::system::error_code ec;
  default_storge file;
  file.Open(zk::Utf8ToWide(folder + "/part.tmp"), ec);
  if (ec) return 5;
  if (file.Reserve(3 * kMiB) != 0 || file.Size() != 3 * kMiB) return 6;  // the first start
  if (file.WriteAt("data", kMiB, 4) != 4 || !file.Sync()) return 7;
  if (file.Reserve(3 * kMiB) != 0) return 8;                              // the resume: 1 MiB is free
  if (file.Size() != 3 * kMiB) return 9;
  if (file.Reserve(6 * kMiB) != ENOSPC || file.Size() != 3 * kMiB) return 10;  // nothing given for a refusal
  default_storge other;
  other.Open(zk::Utf8ToWide(folder + "/other.tmp"), ec);
  if (ec) return 11;
  if (other.Reserve(2 * kMiB) != ENOSPC) return 12;                            // another file: 1 MiB left
  char back[4] = {};
  if (file.ReadAt(back, kMiB, 4) != 4 || std::string(back, 4) != "data") return 13;  // kept what it held
  return 0;
}

TEST_F(StorageFileTest, ReserveAsksOnlyForTheBytesTheFileDoesNotHoldYet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (a small file system of its own)";
  const std::string folder = dir_ + "/small";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(ReserveOnASmallFileSystem(folder));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status)
                                    << " (8: a resume asked for the whole size again)";
}

}  // namespace
