// Bencoding and the resume metadata record (StorageTest.cpp: the file storage under it).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "download/RangeSet.h"
#include "download/ResumeData.h"

namespace {


// Decodes a hand-written record, encodes it again and turns its bitfield into written byte ranges;
// the keys appear in sorted order, as bencoded dictionaries require.
TEST(ResumeData, TheExampleRoundTripsByteForByte) {
  const std::string url = "https://127.0.1.9/zorkan.bin1";
  // The length prefix "29:" written into the bytes below must equal the URL's size, or the decoder
  // would end the URL string at the wrong byte.
  ASSERT_EQ(url.size(), 29u);
  const std::string bytes = "d8:bitfield1:\xF0" "9:file_sizei100000e9:final_url29:" + url +
                            "9:piece_numi7e10:piece_sizei16384ee";
  // The total size is pinned so that the prefix comparison after encoding covers exactly the
  // five-key dictionary and nothing more.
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
  // The encoder appends a seal after the dictionary, so only a prefix of the original length can
  // be compared.
  EXPECT_EQ(encoded.substr(0, bytes.size()), bytes);
  ASSERT_TRUE(DecodeResumeMeta(encoded, meta));
  // Decoding the encoder's own output finds the seal it added.
  EXPECT_TRUE(meta.sealed);

  RangeSet written;
  // The set is sized to the file before the bitmap is applied, and pieceSize turns the piece flags
  // into byte offsets.
  written.Reset(meta.fileSize);
  written.FromBitmap(PieceBitmap(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(),
                                 meta.pieceNum),
                     static_cast<int32_t>(meta.pieceSize));
  auto ranges = written.Ranges();
  // Worked: 0xF0 sets four bits, which here are the first four of the seven pieces, so 4 × 16384
  // gives one range from 0 to 65536.
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].left, 0);
  EXPECT_EQ(ranges[0].right, 65536);

  // Bytes of a longer earlier content after the dictionary are ignored.
  EXPECT_TRUE(DecodeResumeMeta(bytes + "ece_sizei16384ee", meta));
}

// Each case departs from a consistent record in one respect; `why` receives the decoder's reason
// and is printed when the result differs.
TEST(ResumeData, RejectsFilesThatDoNotDescribeADownload) {
  auto make = [](const std::string& bitfield, const std::string& fileSize, const std::string& pieceNum,
                 const std::string& pieceSize) {
    // Writes the keys in sorted order with a fixed three-byte URL; callers pass each value already
    // bencoded, so a wrong type or a malformed integer can be put into any one field.
    return "d8:bitfield" + bitfield + "9:file_size" + fileSize + "9:final_url3:u:/9:piece_num" + pieceNum +
           "10:piece_size" + pieceSize + "e";
  };
  // Worked: 100000 bytes in 16384-byte pieces need 7 pieces, so 6 is a mismatch; in 12000-byte
  // pieces they need 9, more than one bitfield byte holds; 1 TiB in 16 MiB pieces is 65536 pieces
  // in 8192 bytes and passes, while one byte more fails; 2097152 pieces of 512 bytes fail as too
  // many.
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
         // Puts 5000 integers in a list under the bitfield key, so a limit on the number of values
         // is reached although the nesting is shallow.
         std::string v;
         for (int i = 0; i < 5000; ++i) v += "i1e";
         return v;
       }() + "e9:file_sizei100000e9:final_url3:u:/9:piece_numi7e10:piece_sizei16384ee", false},
  };
  // A fresh record for each case, so no case sees fields left by a previous decode.
  for (const auto& c : cases) {
    ResumeMeta meta;
    std::string why;
    EXPECT_EQ(DecodeResumeMeta(c.bytes, meta, &why), c.ok) << c.name << ": " << why;
  }
}

// The seal after the five keys carries a crc32 and the validators; changing any byte it covers
// must fail decoding, while dropping the whole seal still passes.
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
  // "ed5:crc32i" is the end of the five-key dictionary followed by the start of the seal; adding 1
  // keeps the closing 'e'. If the text were absent, npos + 1 wraps to 0, which the next assertion
  // catches.
  const std::size_t dictEnd = sealed.find("ed5:crc32i") + 1;
  ASSERT_GT(dictEnd, 1u);

  ResumeMeta back;
  ASSERT_TRUE(DecodeResumeMeta(sealed, back));
  EXPECT_EQ(back.etag, meta.etag);
  EXPECT_EQ(back.lastModified, meta.lastModified);
  EXPECT_TRUE(back.sealed);

  std::string morePieces = sealed;
  // Adding 2 skips the length prefix "1:" and lands on the bitfield byte itself.
  morePieces[morePieces.find("1:\xF0") + 2] = '\xFE';  // a mix of an old and a new record
  std::string otherTag = sealed;
  // Changes one character inside the quoted ETag, which lies in the seal.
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
  // Encoded without a data file name, as an earlier writer would write it.
  const std::string earlier = EncodeResumeMeta(meta);
  meta.dataFile = "803:1a2b/0badf00d";
  const std::string named = EncodeResumeMeta(meta);
  // Everything up to the end of the five-key dictionary is identical, so naming the data file
  // changes only the seal.
  EXPECT_EQ(named.substr(0, named.find("ed5:crc32i") + 1), earlier.substr(0, earlier.find("ed5:crc32i") + 1))
      << "the five keys come first, unchanged";
  // Keys stay sorted within the seal, so data_file sits between crc32 and etag; 17 is the length
  // of the name.
  EXPECT_NE(named.find("9:data_file17:803:1a2b/0badf00d4:etag"), std::string::npos) << named;

  std::string otherFile = named;
  otherFile[otherFile.find("1a2b")] = '2';
  std::string emptyName = earlier;
  // Splices an empty data_file entry into the earlier record just before its etag key; this text
  // must be refused.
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
    // Only a decoded record's name is compared; the failing cases carry an empty placeholder.
    if (c.ok) {
      EXPECT_EQ(back.dataFile, c.dataFile) << c.name;
    }
  }
}

// INT64_MAX and INT64_MIN pass and one past either fails; values that would wrap modulo 2^64 in an
// unsigned accumulator are refused, and so is a string length that would.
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
  // 22 is the length of the literal: i, the minus sign, nineteen digits and e.
  ASSERT_TRUE(bencode::Decode("i-9223372036854775808e", 22, v));
  EXPECT_EQ(v.integer, INT64_MIN);
}

// Keys are inserted as zz, a, m, but the encoding lists them as a, m, zz, so Encode sorts them;
// the string holds an embedded NUL, which the explicit length 27 keeps.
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
  // used reports how many bytes the decode consumed; when it equals the whole encoding, nothing
  // was left over.
  ASSERT_TRUE(bencode::Decode(enc.data(), enc.size(), back, &used));
  EXPECT_EQ(used, enc.size());
  EXPECT_EQ(bencode::Encode(back), enc);
  EXPECT_EQ(back.Find("zz")->integer, -42);
}

}  // namespace
