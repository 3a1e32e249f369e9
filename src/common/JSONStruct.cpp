#include "common/JSONStruct.h"

namespace {

const rapidjson::Value* Member(const rapidjson::Value& value, const char* name) {
  if (!value.IsObject()) return nullptr;
  auto it = value.FindMember(name);
  return it == value.MemberEnd() ? nullptr : &it->value;
}

}  // namespace

const rapidjson::Value* IJSONStruct::StringMember(const rapidjson::Value& value, const char* name) {
  const rapidjson::Value* m = Member(value, name);
  return m && m->IsString() ? m : nullptr;
}

const rapidjson::Value* IJSONStruct::ObjectMember(const rapidjson::Value& value, const char* name) {
  const rapidjson::Value* m = Member(value, name);
  return m && m->IsObject() ? m : nullptr;
}

const rapidjson::Value* IJSONStruct::ArrayMember(const rapidjson::Value& value, const char* name) {
  const rapidjson::Value* m = Member(value, name);
  return m && m->IsArray() ? m : nullptr;
}
