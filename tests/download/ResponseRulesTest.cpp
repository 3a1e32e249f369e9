/*
 * Tests three header-judging functions with literal header strings and compares their results
 * field by field. ReadFirstAnswer turns the first response's status, Content-Length and
 * Content-Range into range support, a total size and a too-large flag. RangeAnswerMatches checks a
 * ranged response against the requested start and the known total. JudgeRangeAnswer sorts a later
 * answer into fits, refused or changed, using the length, total and validators kept from the first
 * answer.
 */
#include "download/ResponseRules.h"

#include <gtest/gtest.h>

#include <string>

TEST(ResponseRules, FirstAnswer) {
  struct Case {
    const char* name;
    const char* status;
    const char* length;
    const char* range;
    bool single;
    bool ranges;
    int64_t size;
    bool tooLarge;
  } cases[] = {
      {"206 names the total", "206", "100", "bytes 0-99/1000", false, true, 1000, false},
      {"206 on one connection", "206", "100", "bytes 0-99/1000", true, false, 1000, false},
      {"206 with an unknown total", "206", "100", "bytes 0-99/*", false, true, 100, false},
      {"206 without a size", "206", "", "", false, false, -1, false},
      {"200 takes Content-Length", "200", "1000", "", false, false, 1000, false},
      {"200 without a length takes the range total", "200", "", "bytes 0-99/500", false, false, 500, false},
      {"negative length", "200", "-5", "", false, false, -1, false},
      {"signed length", "206", "", "bytes 0-0/+5", false, false, -1, false},
      {"text after the digits", "200", "10abc", "", false, false, -1, false},
      {"1 TiB", "206", "", "bytes 0-0/1099511627776", false, true, int64_t(1) << 40, false},
      {"huge total", "206", "", "bytes 0-0/1099511627777", false, false, -1, true},
      {"total past 64 bits", "206", "", "bytes 0-0/99999999999999999999999", false, false, -1, true},
      {"huge length", "200", "9223372036854775808", "", false, false, -1, true},
  };
  // ranges is true only for a 206 with a numeric total when single is false; with single true the
  // size is still read. A "*" total falls back to Content-Length, so 100. Size -1 marks a value
  // that was not accepted: negative, signed with '+', or followed by text. 2^40 = 1099511627776 is
  // accepted, while one more, or anything past 64 bits, sets tooLarge instead of wrapping.
  for (const Case& c : cases) {
    FirstAnswer a = ReadFirstAnswer(c.status, c.length, c.range, c.single);
    EXPECT_EQ(a.ranges, c.ranges) << c.name;
    EXPECT_EQ(a.size, c.size) << c.name;
    EXPECT_EQ(a.tooLarge, c.tooLarge) << c.name;
  }
}

TEST(ResponseRules, RangedAnswerMustCarryTheBytesAskedFor) {
  struct Case {
    int status;
    const char* range;
    bool ok;
  } cases[] = {
      {206, "bytes 100-199/1000", true},
      {206, "bytes 100-999/1000", true},
      {200, "bytes 100-199/1000", false},
      {206, "bytes 101-199/1000", false},
      {206, "bytes 100-199/1001", false},
      {206, "bytes 100-99/1000", false},
      {206, "bytes 100-1000/1000", false},
      {206, "bytes 100-199/*", false},
      {206, "bytes  100-199/1000", false},
      {206, "bytes 100-199/1000x", false},
      {206, "items 100-199/1000", false},
      {206, "bytes 100-99999999999999999999999/1000", false},
      {206, "", false},
  };
  // Each case asks for start 100 of a 1000-byte file. Only a 206 whose range starts at 100, ends
  // within 0-999 and names total 1000 in exact "bytes a-b/t" form passes. A double space, trailing
  // text, another unit, an overflowing end or an empty header all fail.
  for (const Case& c : cases) EXPECT_EQ(RangeAnswerMatches(c.status, c.range, 100, 1000), c.ok) << c.range;
}

// An answer that is not the bytes asked for: the same file with the range ignored or misanswered
// (worth asking again), or another file (not worth it).
TEST(ResponseRules, UnfitRangedAnswerTellsARefusalFromAChangedFile) {
  struct Case {
    const char* name;
    AnswerHeaders answer;
    RangeAnswer expected;
  } cases[] = {
      {"the bytes asked for", {206, "bytes 100-199/1000", "100", "\"a\"", "d1"}, RangeAnswer::kFits},
      {"200 with the whole file", {200, "", "1000", "\"a\"", "d1"}, RangeAnswer::kRefused},
      {"200 without validators or length", {200, "", "", "", ""}, RangeAnswer::kRefused},
      {"206 for other bytes of the same file", {206, "bytes 0-99/1000", "100", "\"a\"", "d1"}, RangeAnswer::kRefused},
      {"206 with an unknown total", {206, "bytes 0-99/*", "100", "", ""}, RangeAnswer::kRefused},
      {"200 of another length", {200, "", "1001", "", ""}, RangeAnswer::kChanged},
      {"206 of another total", {206, "bytes 100-199/1001", "100", "", ""}, RangeAnswer::kChanged},
      {"another ETag", {200, "", "1000", "\"b\"", "d1"}, RangeAnswer::kChanged},
      {"another Last-Modified", {200, "", "1000", "", "d2"}, RangeAnswer::kChanged},
      {"a length that is no number", {200, "", "1e3", "", ""}, RangeAnswer::kChanged},
  };
  // The first answer carried length 1000, ETag "a" and Last-Modified d1. A mismatched length,
  // total or validator means changed. A 200 or a 206 for other bytes that agrees with those, or
  // that lacks them, means refused. A Content-Length that does not parse counts as changed.
  for (const Case& c : cases)
    EXPECT_EQ(JudgeRangeAnswer(c.answer, 100, 1000, "\"a\"", "d1"), c.expected) << c.name;
  // Validators the first answer did not carry cannot tell a change.
  EXPECT_EQ(JudgeRangeAnswer({200, "", "1000", "\"b\"", "d2"}, 100, 1000, "", ""), RangeAnswer::kRefused);
}
