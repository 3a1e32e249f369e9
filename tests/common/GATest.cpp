// The analytics sender: its document, the redaction of its log, its client id, the opt-out, and
// sends to collectors that are unreachable or slow; the same on both platforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "GATestUtil.h"
#include "common/GA.h"
#include "common/GAJSONStruct.h"
#include "tool/RawServer.h"
#include "tool/ToolTestUtil.h"
#include "tool/http/IHttpBase.h"

// Addresses: 127.0.4.40 (plain, ephemeral port), 127.0.4.42 (nothing listens).
namespace {

using namespace gatest;

// Sets (or, with null, removes) an environment variable of this process.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  // With an empty value _putenv_s removes the variable, so a null value means "unset" on Windows
  // as it does on other platforms.
  _putenv_s(name, value ? value : "");
#else
  // The third argument 1 lets setenv overwrite a value already set; neither call's result is
  // checked.
  value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

}  // namespace

// The writer's output must equal ExpectedDocument character for character, including four-space
// indentation and newlines. The one id fills client_id, the uid value and event_label.
TEST(GATest, DocumentIsPrettyPrintedByteForByte) {
  GARequestInfo info{"C-1", "C-1", {GAEventInfo{"Downloader_Start_Install", "Zorkan Notes (Windows version)", "C-1"}}};
  EXPECT_EQ(BuildGARequestText(info),
            ExpectedDocument("C-1", "Downloader_Start_Install", "Zorkan Notes (Windows version)"));
}

TEST(GATest, DocumentEscapesTitleText) {
  struct Case {
    std::string title;
    std::string written;
  } cases[] = {
      {"Say \"Hi\"", "Say \\\"Hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"tab\tnl\ncr\rbs\bff\f", "tab\\tnl\\ncr\\rbs\\bff\\f"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
      {"caf\xC3\xA9 / \xE7\xAC\x94\xE8\xAE\xB0", "caf\xC3\xA9 / \xE7\xAC\x94\xE8\xAE\xB0"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The id and event are held fixed, so the title is the only part of the document that changes.
    GARequestInfo info{"", "", {GAEventInfo{"E", c.title, ""}}};
    EXPECT_EQ(BuildGARequestText(info), ExpectedDocument("", "E", c.written)) << c.written;
  }
}

// Only the value is dropped, up to the next & or #, and the name stays. The name matches in any
// case and at every occurrence, but only as a whole parameter name: my_api_secret keeps its value.
// URLs with no query, or an empty one, come back unchanged.
TEST(GATest, RedactApiSecretDropsOnlyTheSecretValue) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://h/mp/collect?measurement_id=G-1&api_secret=abc", "https://h/mp/collect?measurement_id=G-1&api_secret="},
      {"https://h/mp/collect?api_secret=abc&measurement_id=G-1", "https://h/mp/collect?api_secret=&measurement_id=G-1"},
      {"https://h/p?API_SECRET=abc#frag", "https://h/p?API_SECRET=#frag"},
      {"https://h/p?x=1&api_secret=a&api_secret=b", "https://h/p?x=1&api_secret=&api_secret="},
      {"https://h/p?my_api_secret=keep", "https://h/p?my_api_secret=keep"},
      {"https://h/p", "https://h/p"},
      {"https://h/p?", "https://h/p?"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactApiSecret(c.url), c.logged) << c.url;
}

TEST(GATest, ConstructorReadsOrCreatesTheClientId) {
  CGA kept(StoreWithId("stored-id-1"));
  EXPECT_EQ(kept.ClientId(), "stored-id-1");

  // A store that cannot be used does not make construction fail; it leaves the id empty.
  CGA unusable(zk::ValueStore(zktest::TestStore::Unusable()));
  EXPECT_EQ(unusable.ClientId(), "");
}

TEST(GATest, DefaultEndpointComesFromTheBuild) {
  std::string url = zk::WideToUtf8(CGA::DefaultEndpoint());
  std::size_t path = url.find("/mp/collect?measurement_id=");
  std::size_t secret = url.find("&api_secret=");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
  ASSERT_NE(path, std::string::npos) << url;
  ASSERT_NE(secret, std::string::npos) << url;
  // "/mp/collect?measurement_id=" is 27 characters, so the secret parameter must start at least
  // one character later: the measurement id is not empty.
  EXPECT_GT(secret, path + 27) << "a measurement id: " << url;
  // "&api_secret=" is 12 characters, so at least one character of secret must follow it.
  EXPECT_GT(url.size(), secret + 12) << "a secret: " << url;
}

TEST(GATest, NoHttpClientLogsOnlyTheFirstLine) {
  // The factory reports failure and yields no client, so the send stops right after its first
  // record.
  CGA ga(StoreWithId(kId), [](IHttpBase** out, int32_t) {
    *out = nullptr;
    return false;
  });
  ga.SetUrl(L"http://127.0.4.42/mp/collect?api_secret=x");
  // The log's size before the send, so LogSince returns only what this send wrote.
  std::size_t mark = ReadFileText(LogPath()).size();
  EXPECT_FALSE(ga.SendGACommon("Downloader_Start_Install"));
  std::string log = LogSince(mark);
  // One record ("<date> <time>,<ms> <message>\n "), and it is the first line of the send.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string(" tran code guid:") + kId + "\n"), std::string::npos) << log;
}

TEST(GATest, OptOutSendsNothingAndSaysSo) {
  struct Case {
    const char* env;     // DO_NOT_TRACK, null: unset
    const char* stored;  // the store's DoNotTrack value, null: none
    bool off;
  };
  // Either source switches analytics off. For the variable, surrounding whitespace and case are
  // ignored ("1", "true", " YES\n"). A variable of "0" does not override a stored "yes", and an
  // empty or unknown word leaves analytics on.
  const Case cases[] = {
      {"1", nullptr, true},      {"true", nullptr, true},  {" YES\n", nullptr, true}, {nullptr, "1", true},
      {"0", "yes", true},        {"0", nullptr, false},    {"", nullptr, false},       {nullptr, "0", false},
      {nullptr, nullptr, false}, {"please", nullptr, false},
  };
  // The value is copied at once, because later setenv calls may invalidate the pointer getenv
  // returned.
  const char* saved = std::getenv("DO_NOT_TRACK");
  const std::string savedValue = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "-") + "/" + (c.stored ? c.stored : "-"));
    SetEnv("DO_NOT_TRACK", c.env);
    // Each case gets a new store, so an id created by an earlier case cannot affect whether one is
    // created here.
    zk::ValueStore store = FreshStore();
    if (c.stored) {
      store.CreateKey(zk::kClientIdKey);
      store.WriteString(zk::kClientIdKey, zk::kDoNotTrackValueName, c.stored);
    }
    // Counts the calls to the client factory, which shows whether the send got as far as asking
    // for a client.
    int clients = 0;
    CGA ga(store, [&clients](IHttpBase** out, int32_t) {
      ++clients;
      *out = nullptr;
      return false;
    });
    std::size_t mark = ReadFileText(LogPath()).size();
    EXPECT_FALSE(ga.SendGACommon("Downloader_Start_Install"));
    std::string log = LogSince(mark);
    std::string id;
    // Reports whether the send wrote a client id into the store, which held none before.
    const bool idMade = store.ReadString(zk::kClientIdKey, zk::kClientIdValueName, id);
    if (c.off) {
      // When switched off, no client is asked for, one record names the reason and the unsent
      // event, and no id is created.
      EXPECT_EQ(clients, 0);
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
      EXPECT_NE(log.find("analytics switched off by "), std::string::npos) << log;
      EXPECT_NE(log.find(": Downloader_Start_Install not sent\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("tran code guid"), std::string::npos) << log;
      EXPECT_FALSE(idMade) << id;
      EXPECT_EQ(ga.ClientId(), "");
    } else {
      // When on, exactly one client is asked for, an id is created, and OptOut gives an empty
      // reason.
      EXPECT_EQ(clients, 1);
      EXPECT_TRUE(idMade);
      EXPECT_EQ(ga.OptOut(), "");
    }
  }
  // Puts back the value saved before the loop, or removes the variable if it was unset then.
  SetEnv("DO_NOT_TRACK", saved ? savedValue.c_str() : nullptr);
}

TEST(GATest, UnreachableServiceLogsStatusZero) {
  // Nothing listens on this address: the connection is refused at once.
  CGA ga(StoreWithId(kId));
  ga.SetUrl(L"http://127.0.4.42:9/mp/collect?measurement_id=G&api_secret=zzz");
  std::size_t mark = ReadFileText(LogPath()).size();
  // The call returns true even though no connection is made; the failure shows only as status 0 in
  // the log.
  EXPECT_TRUE(ga.SendInstalledSucceed());
  std::string log = LogSince(mark);
  EXPECT_NE(log.find("request ret Code: 0"), std::string::npos) << log;
  // The secret must not appear in any record this send wrote.
  EXPECT_EQ(log.find("zzz"), std::string::npos) << log;
}

TEST(GATest, ASlowCollectorIsCutOffByTheTotalDeadline) {
  // Wine's WinHTTP does not bound a header's reception as Windows does (see HttpClientsTest).
  if (zk::test::UnderWine()) GTEST_SKIP() << "a header sent line by line is not cut off under Wine";
  zk::test::RawServer slow;
  std::atomic<bool> stop{false};
  // After the status line the server sends one header line each second for up to 60 seconds. Bytes
  // keep arriving, so only a deadline on the whole request ends it.
  ASSERT_TRUE(slow.Start("127.0.4.40", 0, [&stop](zk::test::RawConn& c) {
    // An empty head means the client sent nothing usable, so the handler returns without
    // answering.
    if (c.ReadHead().empty()) return;
    c.Send("HTTP/1.1 200 OK\r\n");
    // stop lets the handler leave its loop early once the test has its timing.
    for (int i = 0; i < 60 && !stop; ++i) {
      c.Send("X-Wait: " + std::to_string(i) + "\r\n");
      c.Hold(1000);
    }
  }));
  CGA ga(StoreWithId(kId));
  ga.SetUrl(slow.WUrl("/mp/collect?measurement_id=G&api_secret=x"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ga.SendInstalledSucceed());
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  // Exactly one connection means the sender did not retry after being cut off.
  EXPECT_EQ(slow.Connections(), 1);
  // 40 seconds is well short of the 60 the server would take to finish.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 40);
}
