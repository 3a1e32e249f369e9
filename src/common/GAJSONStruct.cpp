/*
 * Turns an analytics report record into its JSON document and into the exact text that is sent.
 * ToJson builds the members of the bound GARequestInfo in a fixed order, each behind the key
 * filter. BuildGARequestText binds a copy of the record to a fresh document, builds the value and
 * prints it.
 */
#include "common/GAJSONStruct.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

// Copies the bytes into the allocator by length, so the value does not point into `s` and embedded
// zero bytes are kept.
rapidjson::Value Text(const std::string& s, rapidjson::Document::AllocatorType& allocator) {
  rapidjson::Value v;
  v.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
  return v;
}

}  // namespace

// AddMember and PushBack move their value arguments into the parent, so each child is complete
// before it is added; an empty event list still writes an empty "events" array.
rapidjson::Value CDownloaderGAJSONStruct::ToJson() {
  const GARequestInfo& info = Record<GARequestInfo>();
  rapidjson::Value root(rapidjson::kObjectType);
  if (ShouldWrite("client_id")) root.AddMember("client_id", Text(info.clientId, m_allocator), m_allocator);
  if (ShouldWrite("user_properties")) {
    rapidjson::Value uid(rapidjson::kObjectType);
    uid.AddMember("value", Text(info.uid, m_allocator), m_allocator);
    rapidjson::Value props(rapidjson::kObjectType);
    props.AddMember("uid", uid, m_allocator);
    root.AddMember("user_properties", props, m_allocator);
  }
  if (ShouldWrite("events")) {
    rapidjson::Value events(rapidjson::kArrayType);
    for (const GAEventInfo& e : info.events) {
      rapidjson::Value params(rapidjson::kObjectType);
      params.AddMember("event_category", Text(e.category, m_allocator), m_allocator);
      params.AddMember("event_label", Text(e.label, m_allocator), m_allocator);
      rapidjson::Value event(rapidjson::kObjectType);
      event.AddMember("name", Text(e.name, m_allocator), m_allocator);
      event.AddMember("params", params, m_allocator);
      events.PushBack(event, m_allocator);
    }
    root.AddMember("events", events, m_allocator);
  }
  return root;
}

std::string BuildGARequestText(const GARequestInfo& info) {
  rapidjson::Document document;
  GARequestInfo copy = info;  // the binding takes a mutable record
  CDownloaderGAJSONStruct binding(document.GetAllocator(), &copy);
  // The value's strings live in the document's allocator, so `document` must outlive the printing
  // below.
  rapidjson::Value value = binding.ToJson();
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}
