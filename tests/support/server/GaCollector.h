// The analytics collector of the test server and the demo service: a stand-in for the Measurement
// Protocol's collection endpoint and its validation endpoint.
//
//   zk::test::TestServer srv;
//   zk::test::GaCollector collector;
//   collector.Install(srv);                   // POST /mp/collect and /debug/mp/collect
//   ... the client under test posts its reports ...
//   collector.Accepted();                     // the valid reports received on /mp/collect
//
// Every report is validated by the protocol's published rules: a JSON object body; "client_id"
// present and a string; "events" present, an array of at most 25 objects; event names made of ASCII
// letters, digits and underscores, starting with a letter, at most 40 characters, not reserved;
// "params" an object of at most 25 parameters named by the same rules (reserved prefixes "_",
// "firebase_", "ga_", "google_", "gtag.") with string values of at most 100 characters;
// "user_properties" an object of at most 25 properties, names of at most 24 characters by the same
// rules and not reserved, each an object with a "value" of at most 36 characters when a string.
// When SetCredentials was called, "measurement_id" and "api_secret" of the query must match too.
//
// /mp/collect answers 204 with no body whatever the report holds, as the real endpoint does; a valid
// report is recorded as accepted, an invalid one as rejected. /debug/mp/collect answers 200 with
// {"validationMessages":[{"fieldPath":...,"description":...,"validationCode":...}, ...]} and records
// nothing. Other methods get 405.
//
// Thread safety: the handler runs on the server's thread; every observer may be called from any
// thread at any time.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/server/TestServer.h"

namespace zk::test {

struct GaValidationMessage {
  std::string fieldPath;
  std::string description;
  std::string validationCode;  // VALUE_INVALID, VALUE_REQUIRED, NAME_INVALID, NAME_RESERVED,
                               // VALUE_OUT_OF_BOUNDS, EXCEEDED_MAX_ENTITIES
};

struct GaEvent {
  std::string name;
  std::vector<std::pair<std::string, std::string>> params;  // in document order; values as text
};

struct GaReport {
  std::string target;    // request target, with query
  std::string body;      // exactly as received
  std::string clientId;
  std::vector<std::pair<std::string, std::string>> userProperties;  // name -> "value" as text
  std::vector<GaEvent> events;
  std::vector<GaValidationMessage> messages;  // empty for an accepted report
};

class GaCollector {
 public:
  // Validates one report body against the rules above (not the query). Empty: the report is valid.
  static std::vector<GaValidationMessage> Validate(const std::string& body);
  // The debug endpoint's answer for these messages.
  static std::string ValidationResponse(const std::vector<GaValidationMessage>& messages);

  // Requires these query values on both endpoints from now on (empty text: not checked).
  void SetCredentials(const std::string& measurementId, const std::string& apiSecret);
  // Called with one line per event of every accepted report, on the server's thread.
  void SetEventPrinter(std::function<void(const std::string& line)> printer);

  // Routes /mp/collect and /debug/mp/collect of `server` to this collector. The collector must
  // outlive the server's use of the routes.
  void Install(TestServer& server);
  // The handler behind both routes.
  Response Handle(const Request& request);

  std::vector<GaReport> Accepted() const;
  std::vector<GaReport> Rejected() const;
  void Clear();

  // "Downloader_Start_Install client_id=C event_category=T event_label=L": the printer's line.
  static std::string EventLine(const GaReport& report, const GaEvent& event);

 private:
  std::vector<GaValidationMessage> ValidateRequest(const Request& request, GaReport& report) const;

  mutable std::mutex mutex_;
  std::string measurementId_;
  std::string apiSecret_;
  std::function<void(const std::string&)> printer_;
  std::vector<GaReport> accepted_;
  std::vector<GaReport> rejected_;
};

}  // namespace zk::test
