#include <gtest/gtest.h>

#include <string>

#include "base/Url.h"

// Found by fuzzing: "user@1:7A.0]2.!:.p:6" parsed to the host "1:7A.0]2.!:.p", which prints as
// "[1:7A.0]2.!:.p]:6" and names another host. A host holds no bracket, and a colon only in brackets.
TEST(UrlTest, HostsThatWouldPrintAsAnotherHostAreRefused) {
  struct Case {
    const char* text;
    bool parses;
  } cases[] = {
      {"https://user@1:7A.0]2.!:.p:6/", false}, {"http://a:b:80/", false}, {"http://a]b/", false},
      {"http://a[b/", false},                   {"http://[::1]:8080/a", true}, {"http://h:80/x", true},
  };
  for (const Case& c : cases) {
    ParsedUrl u, again;
    EXPECT_EQ(ParseUrl(c.text, u), c.parses) << c.text;
    if (c.parses) {
      ASSERT_TRUE(ParseUrl(u.ToString(), again)) << c.text;
      EXPECT_EQ(again.host, u.host);
    }
  }
}
