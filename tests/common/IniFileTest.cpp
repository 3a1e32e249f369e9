/*
 * Checks ReadIniSection and ReadIniValue on files the fixture writes into a temporary folder:
 * encodings, section and key matching, merging into a map, missing files and length limits.
 */
#include "common/IniFile.h"

#include <gtest/gtest.h>

#include "ConfigTestUtil.h"

namespace {

using zktest::TempFolder;
using zktest::Utf16Ini;
using zktest::WriteFile;

class IniFileTest : public ::testing::Test {
 protected:
  // Writes the bytes under the fixture's folder and returns the file's path as a wide string for
  // the functions under test.
  std::wstring File(const std::string& name, const std::string& bytes) {
    WriteFile(dir_ / name, bytes);
    return zk::Utf8ToWide(dir_ / name);
  }
  TempFolder dir_;
};

TEST_F(IniFileTest, ReadsUtf16AndNarrowFilesWithProfileRules) {
  // Section names match with surrounding spaces trimmed and in any case, and only the first
  // section of a name is read. Keys and values are trimmed, and a value is everything after the
  // first '='. A line without '=' becomes a key with an empty value.
  const std::string body =
      "; leading comment\n"
      "[Other]\n"
      "STR_A=other section\n"
      "[ Product ]\n"
      "  STR_A  =  spaced value  \n"
      "STR_B=a=b=c\n"
      "NOEQUALS\n"
      "STR_Q=\"quoted\"\n"
      "STR_NB=Start\u00A0Now\n"
      "\n"
      "[Product]\n"
      "STR_LATER=second section of the same name is not read\n";
  // The same text as UTF-16, as plain bytes and as UTF-8 with a byte-order mark must all read the
  // same, including the non-breaking space.
  for (const std::wstring& file : {File("utf16.ini", Utf16Ini(body)), File("ansi.ini", body),
                                   File("bom8.ini", "\xEF\xBB\xBF" + body)}) {
    SCOPED_TRACE(zk::WideToUtf8(file));
    std::map<std::wstring, std::wstring> values;
    EXPECT_TRUE(ReadIniSection(file, L"PRODUCT", values));
    std::map<std::wstring, std::wstring> expected = {{L"STR_A", L"spaced value"}, {L"STR_B", L"a=b=c"},
                                                     {L"NOEQUALS", L""},          {L"STR_Q", L"\"quoted\""},
                                                     {L"STR_NB", L"Start\u00A0Now"}};
    // ReadIniSection keeps the quotes around STR_Q.
    EXPECT_EQ(values, expected);

    EXPECT_EQ(ReadIniValue(file, L"product", L"str_a"), L"spaced value");  // any case
    EXPECT_EQ(ReadIniValue(file, L"PRODUCT", L"STR_Q"), L"quoted");        // quotes dropped here only
    EXPECT_EQ(ReadIniValue(file, L"PRODUCT", L"STR_LATER"), L"");
    EXPECT_EQ(ReadIniValue(file, L"Other", L"STR_A"), L"other section");
    EXPECT_EQ(ReadIniValue(file, L"Missing", L"STR_A"), L"");
  }
}

TEST_F(IniFileTest, SectionMergesIntoMapAndMissingFileChangesNothing) {
  // Keys are matched in any case on lookup, but the map keeps K1 and k1 as two entries.
  std::wstring file = File("a.ini", Utf16Ini("[S]\nK1=new\nk1=lower case is another key\n"));
  std::map<std::wstring, std::wstring> values = {{L"K1", L"old"}, {L"KEEP", L"kept"}};
  // Existing entries are overwritten only where the file has the same key; others such as KEEP
  // stay.
  EXPECT_TRUE(ReadIniSection(file, L"S", values));
  EXPECT_EQ(values[L"K1"], L"new");
  EXPECT_EQ(values[L"k1"], L"lower case is another key");
  EXPECT_EQ(values[L"KEEP"], L"kept");

  std::map<std::wstring, std::wstring> untouched = {{L"X", L"1"}};
  // A missing file still returns true and leaves the map as it was.
  EXPECT_TRUE(ReadIniSection(zk::Utf8ToWide(dir_ / "none.ini"), L"S", untouched));
  EXPECT_EQ(untouched.size(), 1u);
  EXPECT_EQ(ReadIniValue(zk::Utf8ToWide(dir_ / "none.ini"), L"S", L"X"), L"");
}

TEST_F(IniFileTest, SectionIsCutAtItsBufferAndValueAt255Characters) {
  // 40 lines of "K00=<95 x v>" are 100 characters each with their zero: 4000 characters, then
  // line 41 crosses the 4094-character limit and is cut, line 42 is lost.
  std::string body = "[S]\n";
  for (int i = 0; i < 42; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "K%02d", i);
    body += std::string(key) + "=" + std::string(95, 'v') + "\n";
  }
  body += "[V]\nLONG=" + std::string(300, 'x') + "\n";
  std::wstring file = File("long.ini", Utf16Ini(body));
  std::map<std::wstring, std::wstring> values;
  ReadIniSection(file, L"S", values);
  EXPECT_EQ(values.size(), 41u);
  EXPECT_EQ(values[L"K39"], std::wstring(95, L'v'));
  // "K40=" takes 4 of the 94 characters left after 4000, leaving 90 v's.
  EXPECT_EQ(values[L"K40"], std::wstring(4094 - 4000 - 4, L'v'));
  EXPECT_EQ(values.count(L"K41"), 0u);
  // A single value is cut at 255 characters.
  EXPECT_EQ(ReadIniValue(file, L"V", L"LONG"), std::wstring(255, L'x'));
}

}  // namespace
