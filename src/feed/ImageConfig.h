// The carousel feed document and its JSON bindings.
//
// Feed: {"code": <int32>, "message": <string>, "data": {"list": [{"url": <string>, "md5": <hex>}, ...]}}
// Members not listed are ignored; a member of another JSON type than the one shown counts as absent,
// and so do the members of a top level or a list element that is not an object.
#pragma once

#include <cstddef>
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
// order, up to kMaxFeedImages records in the sequence (an element that is not an object gives a
// record with empty fields). ToJson yields an empty object.
class ImageConfigInfoJSONStruct : public IJSONStruct {
 public:
  ImageConfigInfoJSONStruct(Allocator& allocator, std::vector<ImageInfo>* record) : IJSONStruct(allocator, record) {}
  void FromJson(const rapidjson::Value& value) override;
  rapidjson::Value ToJson() override { return rapidjson::Value(rapidjson::kObjectType); }
};

// Bounds of a feed: the text is at most kMaxFeedBytes long and nests at most kMaxFeedDepth arrays
// and objects; at most kMaxFeedImages pictures are taken from its list (the carousel has that many
// dots), the rest are dropped.
constexpr std::size_t kMaxFeedBytes = 64 * 1024;
constexpr int kMaxFeedDepth = 16;
constexpr std::size_t kMaxFeedImages = 20;

// Parses feed text (strict JSON, parsed without recursion). False when the text is not valid JSON
// or passes the size or depth bound (`why`, optional, says which); `result` and `images` are then
// untouched. Otherwise true, with code and message stored when present and the list's first
// kMaxFeedImages records appended to `images` (`dropped`, optional, receives how many more the list
// held).
bool ParseImageConfig(ImageConfigResult& result, std::vector<ImageInfo>& images, const std::string& text,
                      std::string* why = nullptr, std::size_t* dropped = nullptr);
