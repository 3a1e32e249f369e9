/*
 * Holds the parsing side of the JSON bindings. ParseJsonBounded runs RapidJSON's iterative reader
 * over the text through DepthLimitedHandler. The handler forwards every event to the document's
 * builder and refuses the first array or object past the depth limit. The Member helpers give the
 * bindings typed member access that yields null on a mismatch.
 */
#include "common/JSONStruct.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>

namespace {

// Forwards the reader's events to the document while counting the nesting; refuses the level past
// the limit, which ends the parse there.
class DepthLimitedHandler {
 public:
  // The handler only counts levels; values are built by the document it forwards to, the one that
  // Populate hands in.
  DepthLimitedHandler(rapidjson::Document& document, int maxDepth) : d_(document), max_(maxDepth) {}
  bool Null() { return d_.Null(); }
  bool Bool(bool b) { return d_.Bool(b); }
  bool Int(int i) { return d_.Int(i); }
  bool Uint(unsigned u) { return d_.Uint(u); }
  bool Int64(int64_t i) { return d_.Int64(i); }
  bool Uint64(uint64_t u) { return d_.Uint64(u); }
  bool Double(double v) { return d_.Double(v); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return d_.RawNumber(s, n, copy); }
  bool String(const char* s, rapidjson::SizeType n, bool copy) { return d_.String(s, n, copy); }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return d_.Key(s, n, copy); }
  bool StartObject() { return Enter() && d_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    // An end is reached only for a level that Enter accepted, since a refusal stops the parse, so
    // the count never goes below zero.
    --depth_;
    return d_.EndObject(n);
  }
  bool StartArray() { return Enter() && d_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return d_.EndArray(n);
  }
  bool TooDeep() const { return tooDeep_; }

 private:
  bool Enter() {
    // Once raised, the flag stays set; with maxDepth 2, the third '[' of [[[1]]] makes depth 3,
    // StartArray returns false and the reader stops with a termination error.
    if (++depth_ > max_) tooDeep_ = true;
    return !tooDeep_;
  }
  rapidjson::Document& d_;
  int max_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

// A non-object value, null included, yields nullptr before reaching FindMember, which requires an
// object.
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

bool ParseJsonBounded(rapidjson::Document& document, const std::string& text, std::size_t maxBytes, int maxDepth,
                      std::string* why) {
  // Cleared first, so that the length refusal also leaves a null document.
  document.SetNull();
  if (text.size() > maxBytes) {
    if (why) *why = std::to_string(text.size()) + " bytes, more than the " + std::to_string(maxBytes) + " allowed";
    return false;
  }
  bool tooDeep = false;
  rapidjson::ParseResult result;
  auto generate = [&](rapidjson::Document& d) {
    rapidjson::MemoryStream memory(text.data(), text.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
    DepthLimitedHandler handler(d, maxDepth);
    rapidjson::Reader reader;
    // The iterative flag keeps the reader from recursing, so deeply nested input cannot exhaust
    // the call stack.
    result = reader.Parse<rapidjson::kParseIterativeFlag>(in, handler);
    tooDeep = handler.TooDeep();
    return !result.IsError();
  };
  // When the generator returns false, Populate discards what was built and leaves the document as
  // it was: null here.
  document.Populate(generate);
  // A refused level also surfaces as a reader error, so the depth reason is checked first and
  // replaces the generic termination message.
  if (tooDeep) {
    if (why) *why = "nested deeper than " + std::to_string(maxDepth) + " levels";
  } else if (result.IsError()) {
    if (why) {
      *why = std::string("not valid JSON (") + rapidjson::GetParseError_En(result.Code()) + " at offset " +
             std::to_string(result.Offset()) + ")";
    }
  }
  // The reader's result decides the return value; the document is set null again so that no
  // partial value remains.
  if (result.IsError()) {
    document.SetNull();
    return false;
  }
  return true;
}
