/*
 * Turns feed text into a code, a message and picture records: ParseImageConfig parses the text
 * within its bounds, reads "code" and "message", then binds "data" to ImageConfigInfoJSONStruct,
 * which fills one ImageInfo per list element through ImageInfoJSONStruct.
 */
#include "feed/ImageConfig.h"

namespace {

// Copies by length, so a string holding a NUL character is kept whole.
std::string Text(const rapidjson::Value& v) { return std::string(v.GetString(), v.GetStringLength()); }

}  // namespace

void ImageInfoJSONStruct::FromJson(const rapidjson::Value& value) {
  ImageInfo& info = Record<ImageInfo>();
  if (const rapidjson::Value* url = StringMember(value, "url")) info.url = Text(*url);
  if (const rapidjson::Value* md5 = StringMember(value, "md5")) info.md5 = Text(*md5);
}

void ImageConfigInfoJSONStruct::FromJson(const rapidjson::Value& value) {
  const rapidjson::Value* list = ArrayMember(value, "list");
  if (!list) return;
  std::vector<ImageInfo>& images = Record<std::vector<ImageInfo>>();
  for (const rapidjson::Value& element : list->GetArray()) {
    // The cap counts every record in the vector, including ones already there before this call.
    if (images.size() >= kMaxFeedImages) break;
    ImageInfo info;
    ImageInfoJSONStruct binding(m_allocator, &info);
    binding.FromJson(element);
    images.push_back(std::move(info));
  }
}

bool ParseImageConfig(ImageConfigResult& result, std::vector<ImageInfo>& images, const std::string& text,
                      std::string* why, std::size_t* dropped) {
  if (dropped) *dropped = 0;
  rapidjson::Document document;
  if (!ParseJsonBounded(document, text, kMaxFeedBytes, kMaxFeedDepth, why)) return false;
  // A top level that is not an object is still success, with nothing stored.
  if (!document.IsObject()) return true;

  auto code = document.FindMember("code");
  if (code != document.MemberEnd() && code->value.IsInt()) result.code = code->value.GetInt();
  auto message = document.FindMember("message");
  if (message != document.MemberEnd() && message->value.IsString()) result.message = Text(message->value);
  auto data = document.FindMember("data");
  if (data != document.MemberEnd() && data->value.IsObject()) {
    std::size_t before = images.size();
    ImageConfigInfoJSONStruct binding(document.GetAllocator(), &images);
    binding.FromJson(data->value);
    const rapidjson::Value* list = data->value.HasMember("list") ? &data->value["list"] : nullptr;
    // Example: a list of 25 and 5 records already present gives 15 appended and 10 dropped.
    if (dropped && list && list->IsArray() && list->Size() > images.size() - before) {
      *dropped = list->Size() - (images.size() - before);
    }
  }
  return true;
}
