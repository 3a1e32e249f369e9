/*
 * Checks the test collector's report validation and its HTTP answers. Report, Repeat and Codes
 * build request bodies and flatten validation messages into one string, so each table row is a
 * body and its expected "path:code" list. Post builds a request whose path is the target cut at
 * '?'. The endpoint test sends all its requests to one collector, so its Accepted and Rejected
 * lists and printed lines build up across calls. Each assertion therefore depends on the requests
 * before it.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "support/server/GaCollector.h"

namespace {

// extra is placed between client_id and events, which is how rows add user_properties; events must
// already be JSON text.
std::string Report(const std::string& events, const std::string& extra = "") {
  return R"({"client_id":"C-1")" + extra + R"(,"events":)" + events + "}";
}

// Joins n copies with commas and no trailing comma: Repeat("x", 3) is "x,x,x", and n of 0 gives
// "".
std::string Repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

// Messages become "fieldPath:code" separated by single spaces, such as "client_id:VALUE_REQUIRED".
// No messages gives "", which the table uses for a valid body.
std::string Codes(const std::vector<zk::test::GaValidationMessage>& messages) {
  std::string out;
  for (const auto& m : messages) out += (out.empty() ? "" : " ") + m.fieldPath + ":" + m.validationCode;
  return out;
}

// With no '?' in the target, find returns npos and substr keeps the whole target as the path.
zk::test::Request Post(const std::string& target, const std::string& body) {
  zk::test::Request r;
  r.method = "POST";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  r.body = body;
  return r;
}

}  // namespace

// The rows set the limits. There are at most 25 events and 25 params, and an event name holds up
// to 40 characters with no leading digit or underscore and no '-'. Names such as session_start and
// the firebase_ and ga_ prefixes are reserved, and param values hold up to 100 characters. User
// property values hold up to 36 and names up to 24, and user_id is reserved. A body that is not a
// JSON object gives one message with an empty path.
TEST(GaCollectorTestOnLinux, ValidatesByProtocolRules) {
  std::string ev = R"({"name":"Downloader_Start_Install","params":{"event_category":"T","event_label":"C"}})";
  struct Case {
    std::string body;
    std::string codes;  // fieldPath:code of every message, in order; empty = valid
  } cases[] = {
      {Report("[" + ev + "]", R"(,"user_properties":{"uid":{"value":"C-1"}})"), ""},
      {"not json", ":VALUE_INVALID"},
      {"[1,2]", ":VALUE_INVALID"},
      {R"({"events":[{"name":"a"}]})", "client_id:VALUE_REQUIRED"},
      {R"({"client_id":7,"events":[{"name":"a"}]})", "client_id:VALUE_INVALID"},
      {R"({"client_id":"x"})", "events:VALUE_REQUIRED"},
      {Report("[" + Repeat(R"({"name":"e"})", 25) + "]"), ""},
      {Report("[" + Repeat(R"({"name":"e"})", 26) + "]"), "events:EXCEEDED_MAX_ENTITIES"},
      {Report(R"([{"params":{}}])"), "events[0].name:VALUE_REQUIRED"},
      {Report(R"([{"name":"1abc"}])"), "events[0].name:NAME_INVALID"},
      {Report(R"([{"name":"a-b"}])"), "events[0].name:NAME_INVALID"},
      {Report(R"([{"name":"_a"}])"), "events[0].name:NAME_INVALID"},
      {Report(R"([{"name":")" + std::string(40, 'a') + R"("}])"), ""},
      {Report(R"([{"name":")" + std::string(41, 'a') + R"("}])"), "events[0].name:VALUE_OUT_OF_BOUNDS"},
      {Report(R"([{"name":"session_start"}])"), "events[0].name:NAME_RESERVED"},
      {Report(R"([{"name":"firebase_x"}])"), "events[0].name:NAME_RESERVED"},
      {Report(R"([{"name":"a","params":{"ga_x":"1"}}])"), "events[0].params.ga_x:NAME_RESERVED"},
      {Report(R"([{"name":"a","params":{"p":")" + std::string(100, 'v') + R"("}}])"), ""},
      {Report(R"([{"name":"a","params":{"p":")" + std::string(101, 'v') + R"("}}])"),
       "events[0].params.p:VALUE_OUT_OF_BOUNDS"},
      {Report(R"([{"name":"a","params":{)" + Repeat(R"("p":1)", 26) + "}}]"), "events[0].params:EXCEEDED_MAX_ENTITIES"},
      {Report(R"([{"name":"a"}])", R"(,"user_properties":{"u":{"value":")" + std::string(37, 'v') + R"("}})"),
       "user_properties.u.value:VALUE_OUT_OF_BOUNDS"},
      {Report(R"([{"name":"a"}])", R"(,"user_properties":{")" + std::string(25, 'u') + R"(":{"value":"v"}})"),
       "user_properties." + std::string(25, 'u') + ":VALUE_OUT_OF_BOUNDS"},
      {Report(R"([{"name":"a"}])", R"(,"user_properties":{"user_id":{"value":"v"}})"),
       "user_properties.user_id:NAME_RESERVED"},
      {Report(R"([{"name":"a"}])", R"(,"user_properties":{"u":{}})"), "user_properties.u.value:VALUE_REQUIRED"},
  };
  // The params row repeats the key "p" 26 times, so it tests counting the members, not their
  // distinct names.
  for (const Case& c : cases) {
    EXPECT_EQ(Codes(zk::test::GaCollector::Validate(c.body)), c.codes) << c.body;
  }
}

TEST(GaCollectorTestOnLinux, EndpointsAnswerLikeTheService) {
  zk::test::GaCollector collector;
  collector.SetCredentials("G-1", "key");
  std::vector<std::string> printed;
  collector.SetEventPrinter([&](const std::string& line) { printed.push_back(line); });
  std::string good =
      R"({"client_id":"C","events":[{"name":"Installed_Succeed","params":{"event_category":"T","event_label":"C"}}]})";

  // Collection: 204 without a body for valid and invalid reports alike; only valid ones are kept.
  zk::test::Response r = collector.Handle(Post("/mp/collect?measurement_id=G-1&api_secret=key", good));
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  r = collector.Handle(Post("/mp/collect?measurement_id=G-1&api_secret=wrong", good));
  EXPECT_EQ(r.status, 204);
  r = collector.Handle(Post("/mp/collect?measurement_id=G-1&api_secret=key", "{}"));
  EXPECT_EQ(r.status, 204);
  ASSERT_EQ(collector.Accepted().size(), 1u);
  EXPECT_EQ(collector.Accepted()[0].body, good);
  EXPECT_EQ(collector.Rejected().size(), 2u);
  ASSERT_EQ(printed.size(), 1u);
  // A printed line is the event name, then client_id and each param as key=value.
  EXPECT_EQ(printed[0], "Installed_Succeed client_id=C event_category=T event_label=C");

  // Validation: 200 with the messages; nothing recorded; the secret is never echoed.
  r = collector.Handle(Post("/debug/mp/collect?measurement_id=G-1", R"({"events":[{"name":"1x"}]})"));
  EXPECT_EQ(r.status, 200);
  rapidjson::Document doc;
  doc.Parse(r.body.c_str());
  ASSERT_TRUE(doc.IsObject()) << r.body;
  const rapidjson::Value& messages = doc["validationMessages"];
  ASSERT_EQ(messages.Size(), 3u) << r.body;
  EXPECT_STREQ(messages[0]["fieldPath"].GetString(), "client_id");
  EXPECT_STREQ(messages[0]["validationCode"].GetString(), "VALUE_REQUIRED");
  EXPECT_TRUE(messages[0]["description"].IsString());
  EXPECT_STREQ(messages[1]["validationCode"].GetString(), "NAME_INVALID");
  EXPECT_STREQ(messages[2]["fieldPath"].GetString(), "api_secret");
  // A valid body with the right secret gives an empty list, and the debug path never adds to
  // Accepted.
  r = collector.Handle(Post("/debug/mp/collect?measurement_id=G-1&api_secret=key", good));
  EXPECT_EQ(r.body, R"({"validationMessages":[]})");
  EXPECT_EQ(collector.Accepted().size(), 1u);

  // Collection accepts POST only; the same path by GET answers 405.
  zk::test::Request get = Post("/mp/collect", "");
  get.method = "GET";
  EXPECT_EQ(collector.Handle(get).status, 405);
}
