// IJSONStruct: the base of the JSON bindings. A binding is bound to one plain record that it does not
// own and translates between that record and a RapidJSON value: FromJson fills the record from a value,
// ToJson builds a value from the record. Values built by ToJson use the allocator given at construction
// (the document's), so they may be moved into that document.
//
// The key filter decides which members ToJson writes: in kExcludeListed mode every member except the
// listed names, in kOnlyListed mode only the listed names. The default (kExcludeListed, no names)
// writes every member.
//
// A binding is used on one thread; the record and the allocator must outlive it.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

// Parses JSON text from outside the program into `document` without recursion: at most `maxBytes`
// bytes and `maxDepth` levels of nested arrays and objects. False, with the reason in `why`, for
// text that is longer, nests deeper or is not valid JSON; `document` is then a null value.
bool ParseJsonBounded(rapidjson::Document& document, const std::string& text, std::size_t maxBytes, int maxDepth,
                      std::string* why);

class IJSONStruct {
 public:
  using Allocator = rapidjson::Document::AllocatorType;
  enum KeyFilterMode : int32_t { kExcludeListed = 0, kOnlyListed = 1 };

  IJSONStruct(Allocator& allocator, void* record) : m_allocator(allocator), m_pRecord(record) {}
  virtual ~IJSONStruct() = default;
  IJSONStruct(const IJSONStruct&) = delete;
  IJSONStruct& operator=(const IJSONStruct&) = delete;

  // Fills the bound record from `value`. Members that are missing or of another JSON type than the
  // binding expects are left as they are; a value that is not an object changes nothing. Never throws.
  virtual void FromJson(const rapidjson::Value& value) = 0;
  // Builds a JSON value from the bound record.
  virtual rapidjson::Value ToJson() = 0;

  void SetKeyFilter(KeyFilterMode mode, std::set<std::string> names) {
    m_nKeyFilterMode = mode;
    m_keyNames = std::move(names);
  }

 protected:
  // Whether ToJson writes the member `name` under the key filter.
  bool ShouldWrite(const char* name) const {
    bool listed = m_keyNames.count(name) != 0;
    return m_nKeyFilterMode == kOnlyListed ? listed : !listed;
  }
  // The member `name` of an object value when it exists and is a string / object / array; else null.
  static const rapidjson::Value* StringMember(const rapidjson::Value& value, const char* name);
  static const rapidjson::Value* ObjectMember(const rapidjson::Value& value, const char* name);
  static const rapidjson::Value* ArrayMember(const rapidjson::Value& value, const char* name);

  template <typename T>
  T& Record() const {
    return *static_cast<T*>(m_pRecord);
  }

  int32_t m_nKeyFilterMode = kExcludeListed;
  std::set<std::string> m_keyNames;
  Allocator& m_allocator;
  void* m_pRecord;
};
