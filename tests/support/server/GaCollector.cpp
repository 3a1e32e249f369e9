/*
 * Receives Measurement Protocol payloads on a TestServer at /mp/collect and /debug/mp/collect. It
 * checks them against name, length, count and reserved-word rules and, when credentials are set,
 * against the query's measurement_id and api_secret. ParseReport drives the check: a Checker
 * appends each problem as a GaValidationMessage while the client id, events and user properties
 * are copied into a GaReport, so even a rejected payload keeps what could be read. The debug path
 * answers with the messages as JSON. The other path answers 204 and files the report as accepted
 * or rejected under mutex_, printing one line per event of an accepted report.
 */
#include "support/server/GaCollector.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zk::test {
namespace {

// Counts above these limits add EXCEEDED_MAX_ENTITIES, and lengths above them, measured in
// characters, add VALUE_OUT_OF_BOUNDS. Checking goes on after either message.
constexpr std::size_t kMaxEvents = 25;
constexpr std::size_t kMaxParams = 25;
constexpr std::size_t kMaxUserProperties = 25;
constexpr std::size_t kMaxEventNameLength = 40;
constexpr std::size_t kMaxParamNameLength = 40;
constexpr std::size_t kMaxParamValueLength = 100;
constexpr std::size_t kMaxUserPropertyNameLength = 24;
constexpr std::size_t kMaxUserPropertyValueLength = 36;

const char* const kReservedEventNames[] = {
    "ad_activeview", "ad_click", "ad_exposure", "ad_impression", "ad_query", "ad_reward", "adunit_exposure",
    "app_background", "app_clear_data", "app_exception", "app_remove", "app_store_refund",
    "app_store_subscription_cancel", "app_store_subscription_convert", "app_store_subscription_renew",
    "app_update", "app_upgrade", "dynamic_link_app_open", "dynamic_link_app_update", "dynamic_link_first_open",
    "error", "firebase_campaign", "firebase_in_app_message_action", "firebase_in_app_message_dismiss",
    "firebase_in_app_message_impression", "first_open", "first_visit", "in_app_purchase", "notification_dismiss",
    "notification_foreground", "notification_open", "notification_receive", "os_update", "session_start",
    "session_start_with_rollout", "user_engagement"};
const char* const kReservedUserPropertyNames[] = {"first_open_time", "first_visit_time", "last_deep_link_referrer",
                                                  "user_id", "first_open_after_install"};
// A name starting with any of these is reserved for events, params and user properties alike,
// because Name checks the prefixes whatever its reserved flag says.
const char* const kReservedPrefixes[] = {"_", "firebase_", "ga_", "google_", "gtag."};

// compare(0, len, p) takes at most len leading characters of name, so "ga" does not match "ga_"
// but "ga_x" does.
bool HasReservedPrefix(const std::string& name) {
  for (const char* p : kReservedPrefixes)
    if (name.compare(0, std::strlen(p), p) == 0) return true;
  return false;
}

bool InList(const std::string& name, const char* const* begin, const char* const* end) {
  return std::any_of(begin, end, [&](const char* n) { return name == n; });
}

// Letters, digits and underscores, starting with a letter (ASCII only).
bool WellFormedName(const std::string& name) {
  // The first byte must be a letter, so "1st" and "_x" fail. Casting to unsigned char keeps bytes
  // above 0x7F from reaching isalpha as negative values.
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '_');
  });
}

// Length in characters of UTF-8 text (the protocol counts characters, not bytes).
std::size_t CharCount(const std::string& s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", which takes two
  // bytes, counts as one character.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Strings come back unquoted; any other value is written as compact JSON, so 3 gives "3", true
// gives "true" and an array gives its JSON text.
std::string Text(const rapidjson::Value& v) {
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  v.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Holds a reference to the caller's message vector, which must outlive it. Add only appends, so
// messages keep the order in which the checks ran.
class Checker {
 public:
  explicit Checker(std::vector<GaValidationMessage>& out) : out_(out) {}
  void Add(std::string path, std::string description, const char* code) {
    out_.push_back(GaValidationMessage{std::move(path), std::move(description), code});
  }

  // Name rules shared by events, parameters and user properties. True when the name passed.
  bool Name(const std::string& path, const std::string& name, const char* what, std::size_t maxLength,
            bool reserved) {
    // The checks stop at the first failure, so one name yields at most one message, tested in this
    // order: form, then length, then reserved word or prefix.
    if (!WellFormedName(name)) {
      Add(path, std::string(what) + " name '" + name +
                    "' is invalid. Names must start with a letter and use only letters, digits and underscores.",
          "NAME_INVALID");
      return false;
    }
    if (CharCount(name) > maxLength) {
      Add(path, std::string(what) + " name '" + name + "' exceeds the maximum length of " +
                    std::to_string(maxLength) + " characters.",
          "VALUE_OUT_OF_BOUNDS");
      return false;
    }
    if (reserved || HasReservedPrefix(name)) {
      Add(path, std::string(what) + " name '" + name + "' is reserved.", "NAME_RESERVED");
      return false;
    }
    return true;
  }

 private:
  std::vector<GaValidationMessage>& out_;
};

// The event is added to the report even when it has errors, with an empty name if none was usable.
// Its params are recorded in member order as their Text form.
void CheckEvent(Checker& check, const rapidjson::Value& event, const std::string& path, GaReport& report) {
  if (!event.IsObject()) {
    check.Add(path, "An event must be an object.", "VALUE_INVALID");
    return;
  }
  GaEvent record;
  auto name = event.FindMember("name");
  if (name == event.MemberEnd()) {
    check.Add(path + ".name", "An event requires a name.", "VALUE_REQUIRED");
  } else if (!name->value.IsString()) {
    check.Add(path + ".name", "An event name must be a string.", "VALUE_INVALID");
  } else {
    record.name = Text(name->value);
    check.Name(path + ".name", record.name, "Event", kMaxEventNameLength,
               InList(record.name, std::begin(kReservedEventNames), std::end(kReservedEventNames)));
  }
  auto params = event.FindMember("params");
  if (params != event.MemberEnd()) {
    if (!params->value.IsObject()) {
      check.Add(path + ".params", "Event params must be an object.", "VALUE_INVALID");
    } else {
      if (params->value.MemberCount() > kMaxParams) {
        check.Add(path + ".params", "An event must not have more than 25 params.", "EXCEEDED_MAX_ENTITIES");
      }
      for (const auto& p : params->value.GetObject()) {
        std::string pname(p.name.GetString(), p.name.GetStringLength());
        std::string ppath = path + ".params." + pname;
        check.Name(ppath, pname, "Param", kMaxParamNameLength, false);
        const rapidjson::Value& v = p.value;
        // A string over 100 characters gets only the length message. Otherwise any value that is
        // not a string, number or boolean is invalid, except an array named "items", so objects
        // and null fail.
        if (v.IsString() && CharCount(Text(v)) > kMaxParamValueLength) {
          check.Add(ppath, "Param value exceeds the maximum length of 100 characters.", "VALUE_OUT_OF_BOUNDS");
        } else if (!(v.IsString() || v.IsNumber() || v.IsBool() || (pname == "items" && v.IsArray()))) {
          check.Add(ppath, "Param value must be a string or a number.", "VALUE_INVALID");
        }
        record.params.emplace_back(pname, Text(v));
      }
    }
  }
  report.events.push_back(std::move(record));
}

// Each property must be an object holding a "value" member; for example {"tier":{"value":"gold"}}
// records ("tier","gold"). A property without that value still has its name checked but is not
// recorded.
void CheckUserProperties(Checker& check, const rapidjson::Value& props, GaReport& report) {
  if (!props.IsObject()) {
    check.Add("user_properties", "user_properties must be an object.", "VALUE_INVALID");
    return;
  }
  if (props.MemberCount() > kMaxUserProperties) {
    check.Add("user_properties", "A measurement must not have more than 25 user properties.",
              "EXCEEDED_MAX_ENTITIES");
  }
  for (const auto& p : props.GetObject()) {
    std::string name(p.name.GetString(), p.name.GetStringLength());
    std::string path = "user_properties." + name;
    check.Name(path, name, "User property", kMaxUserPropertyNameLength,
               InList(name, std::begin(kReservedUserPropertyNames), std::end(kReservedUserPropertyNames)));
    if (!p.value.IsObject()) {
      check.Add(path, "A user property must be an object with a value.", "VALUE_INVALID");
      continue;
    }
    auto value = p.value.FindMember("value");
    if (value == p.value.MemberEnd()) {
      check.Add(path + ".value", "A user property requires a value.", "VALUE_REQUIRED");
      continue;
    }
    if (value->value.IsString() && CharCount(Text(value->value)) > kMaxUserPropertyValueLength) {
      check.Add(path + ".value", "User property value exceeds the maximum length of 36 characters.",
                "VALUE_OUT_OF_BOUNDS");
    } else if (!(value->value.IsString() || value->value.IsNumber() || value->value.IsBool())) {
      check.Add(path + ".value", "User property value must be a string or a number.", "VALUE_INVALID");
    }
    report.userProperties.emplace_back(name, Text(value->value));
  }
}

// Returns early only when the body is not JSON or not an object. Otherwise client_id,
// user_properties and events are checked independently, so one payload can yield several messages.
std::vector<GaValidationMessage> ParseReport(const std::string& body, GaReport& report) {
  std::vector<GaValidationMessage> messages;
  Checker check(messages);
  rapidjson::Document doc;
  doc.Parse(body.data(), body.size());
  if (doc.HasParseError()) {
    check.Add("", std::string("Unable to parse Measurement Protocol JSON payload. ") +
                      rapidjson::GetParseError_En(doc.GetParseError()),
              "VALUE_INVALID");
    return messages;
  }
  if (!doc.IsObject()) {
    check.Add("", "The Measurement Protocol payload must be a JSON object.", "VALUE_INVALID");
    return messages;
  }
  auto clientId = doc.FindMember("client_id");
  if (clientId == doc.MemberEnd()) {
    check.Add("client_id", "Measurement requires a client_id.", "VALUE_REQUIRED");
  } else if (!clientId->value.IsString()) {
    check.Add("client_id", "client_id must be a string.", "VALUE_INVALID");
  } else {
    report.clientId = Text(clientId->value);
  }
  auto props = doc.FindMember("user_properties");
  if (props != doc.MemberEnd()) CheckUserProperties(check, props->value, report);
  auto events = doc.FindMember("events");
  if (events == doc.MemberEnd()) {
    check.Add("events", "Measurement requires an events element.", "VALUE_REQUIRED");
  } else if (!events->value.IsArray()) {
    check.Add("events", "events must be an array.", "VALUE_INVALID");
  } else {
    if (events->value.Size() > kMaxEvents) {
      check.Add("events", "A measurement must not contain more than 25 events.", "EXCEEDED_MAX_ENTITIES");
    }
    for (rapidjson::SizeType i = 0; i < events->value.Size(); ++i) {
      // Paths carry the event's index, so a bad name in the second event is reported at
      // "events[1].name".
      CheckEvent(check, events->value[i], "events[" + std::to_string(i) + "]", report);
    }
  }
  return messages;
}

// The raw value of a query parameter (no decoding); `found` tells whether it was there.
std::string QueryParam(const std::string& target, const std::string& name, bool& found) {
  // Scans the "&"-separated items after the first "?". An item without "=" matches with an empty
  // value: for "/mp/collect?measurement_id=G-1&x" and the name "x", it returns "" and sets found
  // to true.
  found = false;
  std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::size_t pos = q + 1;
  while (pos <= target.size()) {
    std::size_t amp = target.find('&', pos);
    if (amp == std::string::npos) amp = target.size();
    std::string item = target.substr(pos, amp - pos);
    std::size_t eq = item.find('=');
    if (item.substr(0, eq) == name) {
      found = true;
      return eq == std::string::npos ? std::string() : item.substr(eq + 1);
    }
    pos = amp + 1;
  }
  return {};
}

}  // namespace

// Parses into a throwaway report and keeps only the messages; credentials are not checked here.
std::vector<GaValidationMessage> GaCollector::Validate(const std::string& body) {
  GaReport scratch;
  return ParseReport(body, scratch);
}

// Writes {"validationMessages":[...]} with fieldPath, description and validationCode for each
// message; an empty list gives {"validationMessages":[]}.
std::string GaCollector::ValidationResponse(const std::vector<GaValidationMessage>& messages) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
  w.StartObject();
  w.Key("validationMessages");
  w.StartArray();
  for (const GaValidationMessage& m : messages) {
    w.StartObject();
    w.Key("fieldPath");
    w.String(m.fieldPath.c_str(), static_cast<rapidjson::SizeType>(m.fieldPath.size()));
    w.Key("description");
    w.String(m.description.c_str(), static_cast<rapidjson::SizeType>(m.description.size()));
    w.Key("validationCode");
    w.String(m.validationCode.c_str(), static_cast<rapidjson::SizeType>(m.validationCode.size()));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void GaCollector::SetCredentials(const std::string& measurementId, const std::string& apiSecret) {
  std::lock_guard<std::mutex> lock(mutex_);
  measurementId_ = measurementId;
  apiSecret_ = apiSecret;
}

void GaCollector::SetEventPrinter(std::function<void(const std::string&)> printer) {
  std::lock_guard<std::mutex> lock(mutex_);
  printer_ = std::move(printer);
}

// Both paths share one handler, which tells them apart by request.path. The lambda captures this,
// so the collector must outlive the server's use of it.
void GaCollector::Install(TestServer& server) {
  Handler h = [this](const Request& r) { return Handle(r); };
  server.AddHandler("/mp/collect", h);
  server.AddHandler("/debug/mp/collect", h);
}

// Credentials are copied under the lock and then compared without it. An empty stored id or secret
// turns that check off; otherwise an absent parameter gives VALUE_REQUIRED and a different value
// gives VALUE_INVALID.
std::vector<GaValidationMessage> GaCollector::ValidateRequest(const Request& request, GaReport& report) const {
  std::vector<GaValidationMessage> messages = ParseReport(request.body, report);
  std::string id, secret;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = measurementId_;
    secret = apiSecret_;
  }
  bool found = false;
  if (!id.empty() && QueryParam(request.target, "measurement_id", found) != id) {
    messages.push_back({"measurement_id", found ? "Unknown measurement_id." : "A measurement_id is required.",
                        found ? "VALUE_INVALID" : "VALUE_REQUIRED"});
  }
  // The secret is never echoed back or recorded in a message.
  if (!secret.empty() && QueryParam(request.target, "api_secret", found) != secret) {
    messages.push_back({"api_secret", found ? "The api_secret is not valid for this stream." : "An api_secret is required.",
                        found ? "VALUE_INVALID" : "VALUE_REQUIRED"});
  }
  return messages;
}

Response GaCollector::Handle(const Request& request) {
  // Anything but POST gets 405 with "Allow: POST" and is neither validated nor recorded.
  if (request.method != "POST") {
    Response r;
    r.status = 405;
    r.headers.emplace_back("Allow", "POST");
    return r;
  }
  GaReport report;
  report.target = request.target;
  report.body = request.body;
  report.messages = ValidateRequest(request, report);

  // The debug path always answers 200 with the messages and records nothing, so its requests never
  // appear in Accepted or Rejected.
  if (request.path == "/debug/mp/collect") {
    Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = ValidationResponse(report.messages);
    return r;
  }
  std::function<void(const std::string&)> printer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The printer is copied under the lock and called after the lock is released, so a printer
    // that calls Accepted or another method that locks mutex_ cannot block on it.
    if (report.messages.empty()) {
      accepted_.push_back(report);
      printer = printer_;
    } else {
      rejected_.push_back(report);
    }
  }
  if (printer) {
    for (const GaEvent& e : report.events) printer(EventLine(report, e));
  }
  // Accepted and rejected reports both get 204, so a client learns of errors only through Rejected
  // or the debug path.
  Response r;
  r.status = 204;
  return r;
}

// Returns copies, so callers can keep them while more requests arrive.
std::vector<GaReport> GaCollector::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

std::vector<GaReport> GaCollector::Rejected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

void GaCollector::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  accepted_.clear();
  rejected_.clear();
}

// Joins the name, the client id and the params in recorded order, for example "login client_id=42
// method=pw"; a number param 3 shows as 3.
std::string GaCollector::EventLine(const GaReport& report, const GaEvent& event) {
  std::string line = event.name + " client_id=" + report.clientId;
  for (const auto& p : event.params) line += " " + p.first + "=" + p.second;
  return line;
}

}  // namespace zk::test
