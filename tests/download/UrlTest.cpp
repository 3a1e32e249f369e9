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

// A Location is absolute only when "://" comes before its first "/", "?" or "#": an address inside
// a relative reference's query or fragment (a sign-in page's return address) keeps it relative.
TEST(UrlTest, RelativeLocationsResolveAgainstTheRequest) {
  ParsedUrl base;
  ASSERT_TRUE(ParseUrl("https://user@dl.example.test:8443/files/setup.exe?x=1", base));
  struct Case {
    const char* location;
    const char* resolved;  // null: refused
  } cases[] = {
      {"http://other.test/a", "http://other.test/a"},
      {"//cdn.test/b", "https://cdn.test/b"},
      {"/next", "https://user@dl.example.test:8443/next"},
      {"/next?to=https://127.0.0.1/x", "https://user@dl.example.test:8443/next?to=https://127.0.0.1/x"},
      {"next?to=http://127.0.0.1/", "https://user@dl.example.test:8443/files/next?to=http://127.0.0.1/"},
      {"?to=https://127.0.0.1/", "https://user@dl.example.test:8443/files/setup.exe?to=https://127.0.0.1/"},
      {"other.exe#https://127.0.0.1", "https://user@dl.example.test:8443/files/other.exe#https://127.0.0.1"},
      {"mirror.exe", "https://user@dl.example.test:8443/files/mirror.exe"},
      {"https://", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    ParsedUrl out;
    const bool resolved = ResolveLocation(base, c.location, out);
    EXPECT_EQ(resolved, c.resolved != nullptr);
    if (resolved && c.resolved) {
      EXPECT_EQ(out.ToString(), c.resolved);
    }
  }
}
