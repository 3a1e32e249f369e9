/*
 * Tests an in-memory zip reader: the fixture builder makes archives in the forms different writers
 * produce, and ReadAll walks each one with ForEach, calling ReadCurrent from inside the callback.
 * Good archives must read back whole, entry by entry. Copies damaged one field at a time must
 * either refuse the affected entry with a matching reason while the walk goes on, or refuse the
 * directory so that the archive does not open or the walk stops. VerifyZip is checked against the
 * same archives.
 */
#include "common/MemZip.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZipFixture.h"

namespace {

using zktest::BuildZip;
using zktest::Put16;
using zktest::Put32;
using zktest::Put64;
using zktest::ZipFixtureEntry;
using zktest::ZipFixtureOptions;
using zktest::ZipLayout;

// The outcome of one visited entry: name and size come from the directory; then either `data` or
// `error` is filled, and the other stays empty.
struct Read {
  std::string name;
  std::uint64_t size = 0;
  std::string data;   // when it read
  std::string error;  // when it did not
};

// Every entry visited, each read with `maxBytes`; `complete` is what ForEach returned.
std::vector<Read> ReadAll(const std::string& zip, bool* complete = nullptr, std::uint64_t maxBytes = 1 << 20) {
  // Each call opens its own reader over the caller's bytes. The callback always returns true, so
  // `done` is false only when the reader itself stops the walk.
  zk::MemZipReader reader(zip.data(), zip.size());
  std::vector<Read> out;
  bool done = reader.ForEach([&](const zk::ZipEntryInfo& info) {
    Read r{info.name, info.size, {}, {}};
    std::string data;
    // The read happens inside the callback because an entry can be read only while it is being
    // visited.
    if (reader.ReadCurrent(info, data, maxBytes, &r.error)) {
      r.data = data;
    } else {
      // A failed read must also clear the output string, not leave partial bytes in it.
      EXPECT_TRUE(data.empty()) << info.name << ": a refused entry leaves nothing behind";
    }
    out.push_back(r);
    return true;
  });
  if (complete) *complete = done;
  return out;
}

// This makes deterministic letters that do not repeat every 26 bytes. For example, i=0 gives 'a',
// i=1 gives 7919%26=15 ('p'), and i=2 gives 15838%26=4 ('e'); the i/13 term shifts the pattern
// every 13 bytes.
std::string Varied(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919 + i / 13) % 26);
  return s;
}

// Archives as different writers make them: every entry reads back whole.
TEST(MemZipTest, ReadsTheFormsWritersUse) {
  const std::string text = Varied(70000);
  struct Case {
    const char* what;
    std::vector<ZipFixtureEntry> entries;
    ZipFixtureOptions options;
  } cases[] = {
      {"deflated and stored", {{"a.txt", text}, {"b.bin", "stored bytes", 0}}, {}},
      {"folders and empty files", {{"dir/", "", 0}, {"dir/empty", "", 8}, {"dir/one", "1", 8}}, {}},
      {"zip64 fields in each entry", {{"big.txt", text, 8, true}, {"s", "stored", 0, true}}, {}},
      {"zip64 end records", {{"a.txt", text}}, {"", "", true}},
      {"data descriptors", {{"a.txt", text, 8, false, true}, {"b", "bb", 0, false, true}}, {}},
      {"bytes before the archive and a comment",
       {{"a.txt", text}},
       {std::string(5000, 'X'), "made by hand", false}},
      {"bytes before a zip64 archive", {{"a.txt", text, 8, true}}, {"MZ program code", "", true}},
      {"no entries", {}, {}},
      {"a name of 65535 bytes", {{std::string(65535, 'n'), "x"}}, {}},
  };
  // Each case's fixture entries are built, opened twice (once here and once inside ReadAll), and
  // compared field by field with what was written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = BuildZip(c.entries, c.options);
    zk::MemZipReader reader(zip.data(), zip.size());
    // This is an ASSERT, so a failed open ends the whole test; later cases are not tried.
    ASSERT_TRUE(reader.IsOpen());
    // The count comes from the directory and must match what was built, including zero for "no
    // entries".
    EXPECT_EQ(reader.EntryCount(), c.entries.size());
    bool complete = false;
    std::vector<Read> got = ReadAll(zip, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(got.size(), c.entries.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.entries[i].name);
      EXPECT_EQ(got[i].size, c.entries[i].data.size());
      EXPECT_EQ(got[i].error, "");
      // Using == rather than EXPECT_EQ means a mismatch prints only the entry name, not two
      // strings of up to 70000 bytes.
      EXPECT_TRUE(got[i].data == c.entries[i].data) << got[i].name;
    }
    std::string error;
    EXPECT_TRUE(zk::VerifyZip(zip, &error)) << error;
  }
}

// One damaged field of a good archive at a time: the entry is refused with its reason, or the
// directory is, never read as something else.
TEST(MemZipTest, RefusesDamagedEntries) {
  const std::string text = Varied(5000);
  // Records where the builder put each structure. central[i], local[i] and data[i] are the offsets
  // of entry i's directory header, local header and data; the layout also gives the start of the
  // directory and the end record.
  ZipLayout at;
  const std::string good = BuildZip({{"a.txt", text}, {"b.txt", "stored", 0}}, {}, &at);
  // Damage is written at standard zip offsets from these central headers: +8 flags, +10 method,
  // +16 CRC, +20 compressed size, +24 uncompressed size, +42 local header offset.
  const std::size_t a = at.central[0], b = at.central[1];
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    const char* error;  // of the first entry
  } cases[] = {
      {"CRC", [&](std::string& z) { Put32(z, a + 16, 0x12345678); }, "CRC"},
      {"announced size too large", [&](std::string& z) { Put32(z, a + 24, 5001); }, "shorter than announced"},
      {"announced size too small", [&](std::string& z) { Put32(z, a + 24, 4999); }, "longer than announced"},
      {"gigabytes announced", [&](std::string& z) { Put32(z, a + 24, 0x7FFFFFFF); }, "shorter than announced"},
      {"deflate stream cut",
       [&](std::string& z) { Put32(z, a + 20, zktest::Get32(z, a + 20) / 2); },
       "shorter than announced"},
      {"invalid deflate block", [&](std::string& z) { z[at.data[0]] = '\xFF'; }, "does not inflate"},
      {"another method",
       [&](std::string& z) {
         // The method is changed in both headers so they still agree; this way the
         // unsupported-method check is what refuses the entry, not the header-mismatch check.
         Put16(z, a + 10, 12);
         Put16(z, at.local[0] + 8, 12);
       },
       "unsupported compression method"},
      {"encrypted", [&](std::string& z) { Put16(z, a + 8, 1); }, "encrypted"},
      {"local header signature", [&](std::string& z) { z[at.local[0]] = 'Q'; }, "local header is damaged"},
      {"local method differs", [&](std::string& z) { Put16(z, at.local[0] + 8, 0); }, "does not match"},
      {"local name length differs", [&](std::string& z) { Put16(z, at.local[0] + 26, 4); }, "does not match"},
      {"data reaching into the directory", [&](std::string& z) { Put32(z, a + 20, 0x10000); }, "outside the archive"},
      {"local header past the directory",
       [&](std::string& z) { Put32(z, a + 42, static_cast<std::uint32_t>(at.directory)); },
       "outside the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = good;
    c.damage(zip);
    bool complete = false;
    // The limit 2^31 lets "gigabytes announced" (0x7FFFFFFF, which is 2^31−1) get past the
    // caller's limit, so the check against the actual data is what refuses it.
    std::vector<Read> got = ReadAll(zip, &complete, std::uint64_t(1) << 31);
    // Damage to one entry never stops the walk; the second entry is still visited.
    EXPECT_TRUE(complete);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].error.find(c.error), std::string::npos) << got[0].error;
    // The other entry is unharmed.
    EXPECT_EQ(got[1].data, "stored");
    std::string error;
    EXPECT_FALSE(zk::VerifyZip(zip, &error));
    // rfind(prefix, 0) == 0 tests for a prefix: the verifier must blame a.txt by name.
    EXPECT_EQ(error.rfind("a.txt: ", 0), 0u) << error;
  }
  // Stored entries: the bytes are the data, so sizes must agree.
  for (std::uint32_t size : {5u, 7u}) {
    std::string zip = good;
    // "stored" is 6 bytes. Announcing 5 leaves data longer than announced, and announcing 7 leaves
    // it shorter.
    Put32(zip, b + 24, size);
    std::vector<Read> got = ReadAll(zip);
    EXPECT_NE(got[1].error.find(size < 6 ? "longer" : "shorter"), std::string::npos) << got[1].error;
  }
  // The caller's limit comes before any inflating.
  std::vector<Read> got = ReadAll(good, nullptr, 4999);
  EXPECT_EQ(got[0].error, "entry is larger than allowed");
  EXPECT_EQ(got[1].data, "stored");
}

// Damage to the end record or the directory: the archive does not open, or the walk stops there.
TEST(MemZipTest, RefusesDamagedDirectories) {
  ZipLayout at;
  const std::string good = BuildZip({{"a.txt", "aaaa"}, {"b.txt", "bbbb"}}, {}, &at);
  ZipLayout at64;
  // The zip64 variant is used for damage to the zip64 end record and extra field. Its entry name
  // "a.txt" takes the 5 bytes from central+46, so the extra field starts at +51 and its size field
  // is at +53.
  const std::string good64 = BuildZip({{"a.txt", "aaaa", 8, true}}, {"", "", true}, &at64);
  enum Outcome { kNotOpen, kStopsAtFirst, kStopsAtSecond };
  struct Case {
    const char* what;
    const std::string* base;
    std::function<void(std::string&)> damage;
    Outcome outcome;
  } cases[] = {
      {"more entries than the directory holds", &good, [&](std::string& z) {
         // Both counts are set to 3 so they agree with each other; only the directory itself holds
         // fewer entries.
         Put16(z, at.end + 8, 3);
         Put16(z, at.end + 10, 3);
       }, kNotOpen},
      {"entries on several disks", &good, [&](std::string& z) { Put16(z, at.end + 4, 1); }, kNotOpen},
      {"entry counts disagree", &good, [&](std::string& z) { Put16(z, at.end + 8, 1); }, kNotOpen},
      {"directory larger than the file", &good, [&](std::string& z) { Put32(z, at.end + 12, 0x7FFFFFFF); }, kNotOpen},
      {"directory offset past the end record", &good,
       [&](std::string& z) { Put32(z, at.end + 16, 0xFFFFFF00); }, kNotOpen},
      {"comment longer than the file", &good, [&](std::string& z) { Put16(z, at.end + 20, 1); }, kNotOpen},
      {"end record signature", &good, [&](std::string& z) { z[at.end] = 'Q'; }, kNotOpen},
      {"zip64 record missing", &good64, [&](std::string& z) { z[at64.end64] = 'Q'; }, kNotOpen},
      {"zip64 record on another disk", &good64, [&](std::string& z) { Put32(z, at64.end64 + 16, 2); }, kNotOpen},
      {"zip64 directory past the buffer", &good64,
       [&](std::string& z) { Put64(z, at64.end64 + 48, std::uint64_t(1) << 62); }, kNotOpen},
      {"local header past the buffer", &good, [&](std::string& z) { Put32(z, at.central[0] + 42, 0xFFFFFF00); },
       kStopsAtFirst},
      {"first header signature", &good, [&](std::string& z) { z[at.central[0]] = 'Q'; }, kStopsAtFirst},
      {"second header signature", &good, [&](std::string& z) { z[at.central[1]] = 'Q'; }, kStopsAtSecond},
      {"name past the directory", &good, [&](std::string& z) { Put16(z, at.central[1] + 28, 500); }, kStopsAtSecond},
      {"comment past the directory", &good,
       [&](std::string& z) { Put16(z, at.central[1] + 32, 40000); }, kStopsAtSecond},
      {"zip64 extra field missing", &good64, [&](std::string& z) { Put16(z, at64.central[0] + 30, 0); },
       kStopsAtFirst},
      {"zip64 extra field too short", &good64,
       [&](std::string& z) { Put16(z, at64.central[0] + 46 + 5 + 2, 8); }, kStopsAtFirst},
  };
  // The outcome says how far damage to the end record or directory lets the reader get: kNotOpen
  // means the archive is refused before any walk. The stop cases mean it opens but ForEach stops
  // at the first or second header.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string zip = *c.base;
    c.damage(zip);
    zk::MemZipReader reader(zip.data(), zip.size());
    EXPECT_EQ(reader.IsOpen(), c.outcome != kNotOpen);
    // `complete` starts as true, so the later EXPECT_FALSE shows that ForEach really reported the
    // stop.
    bool complete = true;
    std::vector<Read> got = ReadAll(zip, &complete);
    EXPECT_FALSE(complete);
    // With kStopsAtSecond, the first entry was already visited and read before the walk hit the
    // damaged second header.
    EXPECT_EQ(got.size(), c.outcome == kStopsAtSecond ? 1u : 0u);
    std::string error;
    EXPECT_FALSE(zk::VerifyZip(zip, &error));
    EXPECT_FALSE(error.empty());
  }
  // The inputs are an empty buffer, 21 zero bytes (one short of the 22-byte end record), a bare
  // end signature, and a good archive with its first byte cut off.
  for (const std::string& bad : {std::string(), std::string(21, '\0'), std::string("PK\x05\x06", 4), good.substr(1, 40)}) {
    zk::MemZipReader reader(bad.data(), bad.size());
    EXPECT_FALSE(reader.IsOpen());
  }
  // A null pointer with a non-zero size must not open.
  zk::MemZipReader none(nullptr, 100);
  EXPECT_FALSE(none.IsOpen());
}

// A name ends at its first zero byte; an entry is read only while it is being visited.
TEST(MemZipTest, NamesEndAtZeroAndReadsNeedAVisit) {
  // The stored name is 10 bytes with a zero at index 4; the reader keeps only "evil", and the data
  // still reads.
  std::string zip = BuildZip({{std::string("evil\0/../x", 10), "data"}});
  std::vector<Read> got = ReadAll(zip);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "evil");
  EXPECT_EQ(got[0].data, "data");

  zk::MemZipReader reader(zip.data(), zip.size());
  // `out` is pre-filled so the test can show that a refused read clears it.
  std::string out = "left over", why;
  // This call is made outside ForEach with a hand-made info, so no entry is being visited and the
  // read is refused.
  EXPECT_FALSE(reader.ReadCurrent(zk::ZipEntryInfo{"evil", 4, 6}, out, 100, &why));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(why.empty());
}

}  // namespace
