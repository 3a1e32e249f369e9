// The carousel feed document and its JSON bindings.
//
// Feed: {"code": <int32>, "message": <string>, "data": {"list": [{"url": <string>, "md5": <hex>}, ...]}}
// Members not listed are ignored; a member of another JSON type than the one shown counts as absent,
// and so do the members of a top level or a list element that is not an object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/JSONStruct.h"

struct ImageConfigResult {
  int32_t code = -1;    // the feed's "code"; pictures are fetched only when it is 1
  std::string message;  // the feed's "message"; informative only
};

struct ImageInfo {
  std::string url;  // the picture's address, empty when absent
  std::string md5;  // MD5 of the picture in hexadecimal (either case), empty when absent
};

// Bound to one ImageInfo: FromJson reads "url" and "md5" of an element. ToJson yields an empty object.
class ImageInfoJSONStruct : public IJSONStruct {
 public:
  ImageInfoJSONStruct(Allocator& allocator, ImageInfo* record) : IJSONStruct(allocator, record) {}
  void FromJson(const rapidjson::Value& value) override;
  rapidjson::Value ToJson() override { return rapidjson::Value(rapidjson::kObjectType); }
};

// Bound to the sequence of ImageInfo: FromJson(data) appends one record per element of "list", in
// order (an element that is not an object gives a record with empty fields). ToJson yields an empty
// object.
class ImageConfigInfoJSONStruct : public IJSONStruct {
 public:
  ImageConfigInfoJSONStruct(Allocator& allocator, std::vector<ImageInfo>* record) : IJSONStruct(allocator, record) {}
  void FromJson(const rapidjson::Value& value) override;
  rapidjson::Value ToJson() override { return rapidjson::Value(rapidjson::kObjectType); }
};

// Parses feed text (strict JSON). False when the text is not valid JSON; `result` and `images` are
// then untouched. Otherwise true, with code and message stored when present and the list's records
// appended to `images`.
bool ParseImageConfig(ImageConfigResult& result, std::vector<ImageInfo>& images, const std::string& text);
