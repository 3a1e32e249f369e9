// The analytics report records and their JSON binding.
//
// A report document, members in this order:
//   {"client_id": C, "user_properties": {"uid": {"value": U}},
//    "events": [{"name": N, "params": {"event_category": T, "event_label": L}}, ...]}
// written as text by RapidJSON's pretty writer with its defaults (four-blank indentation).
#pragma once

#include <string>
#include <vector>

#include "common/JSONStruct.h"

struct GAEventInfo {
  std::string name;      // event name
  std::string category;  // event category: the product's analytics title, UTF-8
  std::string label;     // the client id
};

struct GARequestInfo {
  std::string clientId;
  std::string uid;  // the client id again, as the user property "uid"
  std::vector<GAEventInfo> events;
};

// Bound to one GARequestInfo. ToJson builds the report document above; FromJson does nothing (the
// service's answers are never read back into a report).
class CDownloaderGAJSONStruct : public IJSONStruct {
 public:
  CDownloaderGAJSONStruct(Allocator& allocator, GARequestInfo* record) : IJSONStruct(allocator, record) {}
  void FromJson(const rapidjson::Value& value) override {}
  rapidjson::Value ToJson() override;
};

// The report document of `info` as pretty-printed text, byte for byte as it is sent.
std::string BuildGARequestText(const GARequestInfo& info);
