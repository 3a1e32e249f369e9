/*
 * Provides a bencode value type, an encoder that writes dictionary keys in sorted order, and a
 * decoder bounded in depth and value count. On top of these sits the resume record.
 * EncodeResumeMeta writes the five-key dictionary followed by a seal dictionary, whose CRC-32
 * covers the first dictionary's bytes and the validators. DecodeResumeMeta decodes the first
 * dictionary and checks that its values agree. Then, when the bytes after it begin like a seal, it
 * recomputes the same checksum against that seal. `out` is written only after every check passes.
 */
#include "download/ResumeData.h"

#include <zlib.h>

#include <algorithm>
#include <climits>


namespace bencode {

Value Value::Int(int64_t v) {
  Value r;
  r.type = Type::kInt;
  r.integer = v;
  return r;
}

Value Value::Str(std::string v) {
  Value r;
  r.type = Type::kString;
  r.string = std::move(v);
  return r;
}

Value Value::List() {
  Value r;
  r.type = Type::kList;
  return r;
}

Value Value::Dict() {
  Value r;
  r.type = Type::kDict;
  return r;
}

// This is a linear scan in stored order; the decoder uses it to reject a repeated key.
const Value* Value::Find(const std::string& key) const {
  if (type != Type::kDict) return nullptr;
  for (const auto& kv : dict)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

namespace {

void EncodeTo(const Value& v, std::string& out) {
  switch (v.type) {
    case Value::Type::kInt:
      out += 'i';
      out += std::to_string(v.integer);
      out += 'e';
      break;
    case Value::Type::kString:
      out += std::to_string(v.string.size());
      out += ':';
      out += v.string;
      break;
    case Value::Type::kList:
      out += 'l';
      for (const auto& e : v.list) EncodeTo(e, out);
      out += 'e';
      break;
    case Value::Type::kDict: {
      // Pairs are sorted through pointers, leaving the value untouched, so the output is in
      // ascending key order whatever order they were added in.
      std::vector<const std::pair<std::string, Value>*> sorted;
      for (const auto& kv : v.dict) sorted.push_back(&kv);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += 'd';
      for (const auto* kv : sorted) {
        out += std::to_string(kv->first.size());
        out += ':';
        out += kv->first;
        EncodeTo(kv->second, out);
      }
      out += 'e';
      break;
    }
  }
}

class Decoder {
 public:
  Decoder(const char* d, std::size_t n) : p_(d), end_(d + n), begin_(d) {}

  bool Parse(Value& out, int depth) {
    // Every value costs far more memory than its bytes; the record needs six.
    if (p_ >= end_ || depth > 64 || ++values_ > kMaxValues) return false;
    char c = *p_;
    if (c == 'i') {
      ++p_;
      out = Value::Int(0);
      return ParseInt('e', out.integer);
    }
    if (c >= '0' && c <= '9') {
      out = Value::Str({});
      return ParseString(out.string);
    }
    if (c == 'l') {
      ++p_;
      out = Value::List();
      // The loop stops at 'e' or at the end of the data. In the second case Expect fails, so a
      // truncated list or dictionary is rejected.
      while (p_ < end_ && *p_ != 'e') {
        out.list.emplace_back();
        if (!Parse(out.list.back(), depth + 1)) return false;
      }
      return Expect('e');
    }
    if (c == 'd') {
      ++p_;
      out = Value::Dict();
      while (p_ < end_ && *p_ != 'e') {
        if (*p_ < '0' || *p_ > '9') return false;  // keys are byte strings
        std::string key;
        if (!ParseString(key)) return false;
        if (out.Find(key)) return false;
        Value v;
        if (!Parse(v, depth + 1)) return false;
        out.dict.emplace_back(std::move(key), std::move(v));
      }
      return Expect('e');
    }
    return false;
  }

  std::size_t Consumed() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  bool Expect(char c) {
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Decimal digits with an optional "-", no leading zeros, no "-0", up to the terminator.
  bool ParseInt(char terminator, int64_t& out) {
    bool neg = false;
    if (p_ < end_ && *p_ == '-') {
      neg = true;
      ++p_;
    }
    const char* start = p_;
    uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // The overflow is tested before multiplying. The bound is INT64_MAX, or INT64_MAX + 1 for a
      // negative number, so -9223372036854775808 parses but 9223372036854775808 fails.
      if (v > (static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0) - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
    std::size_t digits = static_cast<std::size_t>(p_ - start);
    // This rejects an empty digit run, leading zeros such as 03, and -0, so each integer has a
    // single spelling.
    if (digits == 0 || (digits > 1 && *start == '0') || (neg && v == 0)) return false;
    if (!Expect(terminator)) return false;
    // The negation is done in unsigned arithmetic, so a magnitude of 2^63 needs no signed
    // overflow.
    out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    return true;
  }

  bool ParseString(std::string& out) {
    int64_t len = 0;
    if (p_ < end_ && *p_ == '-') return false;
    if (!ParseInt(':', len)) return false;
    // The unsigned comparison against the bytes left rejects a length that runs past the data
    // before anything is copied.
    if (static_cast<uint64_t>(len) > static_cast<uint64_t>(end_ - p_)) return false;
    out.assign(p_, static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  static constexpr std::size_t kMaxValues = 4096;
  const char* p_;
  const char* end_;
  const char* begin_;
  std::size_t values_ = 0;
};

}  // namespace

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(v, out);
  return out;
}

bool Decode(const char* data, std::size_t length, Value& out, std::size_t* consumed) {
  Decoder d(data, length);
  Value v;
  if (!d.Parse(v, 0)) return false;
  out = std::move(v);
  // DecodeResumeMeta uses this count to find where the seal would begin.
  if (consumed) *consumed = d.Consumed();
  return true;
}

}  // namespace bencode

int64_t PieceCount(int64_t fileSize, int64_t pieceSize) {
  if (pieceSize <= 0 || fileSize <= 0) return 0;
  // This is ceil without floating point: 100000 bytes in pieces of 16384 give 6 full pieces plus a
  // partial one, so 7.
  return fileSize / pieceSize + (fileSize % pieceSize ? 1 : 0);
}

namespace {

uint32_t SealChecksum(const char* dict, std::size_t length, const std::string& etag, const std::string& lastModified,
                      const std::string& dataFile) {
  uLong crc = crc32(0L, Z_NULL, 0);
  auto add = [&crc](const char* p, std::size_t n) { crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)); };
  add(dict, length);
  // The NULs keep field boundaries in the sum, so an ETag "ab" with Last-Modified "c" sums
  // differently from "a" with "bc".
  add("", 1);
  add(etag.data(), etag.size());
  add("", 1);
  add(lastModified.data(), lastModified.size());
  if (!dataFile.empty()) {  // seals without it keep the checksum of earlier writers
    add("", 1);
    add(dataFile.data(), dataFile.size());
  }
  return static_cast<uint32_t>(crc & 0xffffffffUL);
}

// An encoded seal always starts with these bytes, because crc32 sorts before data_file, etag and
// last_modified and its value is an integer.
const char kSealStart[] = "d5:crc32i";

}  // namespace

std::string EncodeResumeMeta(const ResumeMeta& meta) {
  bencode::Value d = bencode::Value::Dict();
  d.dict.emplace_back("bitfield", bencode::Value::Str(meta.bitfield));
  d.dict.emplace_back("file_size", bencode::Value::Int(meta.fileSize));
  d.dict.emplace_back("final_url", bencode::Value::Str(meta.finalUrl));
  d.dict.emplace_back("piece_num", bencode::Value::Int(meta.pieceNum));
  d.dict.emplace_back("piece_size", bencode::Value::Int(meta.pieceSize));
  // The checksum covers exactly these bytes. The decoder recomputes it over the bytes its first
  // Decode consumed, which are the same for a record written here.
  std::string out = bencode::Encode(d);
  bencode::Value seal = bencode::Value::Dict();
  const uint32_t crc = SealChecksum(out.data(), out.size(), meta.etag, meta.lastModified, meta.dataFile);
  seal.dict.emplace_back("crc32", bencode::Value::Int(crc));
  // An empty data file is left out, so the seal has the shape and checksum of one without it. For
  // the same reason the decoder rejects a data_file holding an empty string.
  if (!meta.dataFile.empty()) seal.dict.emplace_back("data_file", bencode::Value::Str(meta.dataFile));
  seal.dict.emplace_back("etag", bencode::Value::Str(meta.etag));
  seal.dict.emplace_back("last_modified", bencode::Value::Str(meta.lastModified));
  out += bencode::Encode(seal);
  return out;
}

bool DecodeResumeMeta(const std::string& bytes, ResumeMeta& out, std::string* why) {
  auto fail = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  bencode::Value root;
  std::size_t used = 0;
  if (!bencode::Decode(bytes.data(), bytes.size(), root, &used)) return fail("not a bencoded value");
  if (root.type != bencode::Value::Type::kDict) return fail("not a dictionary");
  const bencode::Value* bitfield = root.Find("bitfield");
  const bencode::Value* fileSize = root.Find("file_size");
  const bencode::Value* finalUrl = root.Find("final_url");
  const bencode::Value* pieceNum = root.Find("piece_num");
  const bencode::Value* pieceSize = root.Find("piece_size");
  if (!bitfield || !fileSize || !finalUrl || !pieceNum || !pieceSize) return fail("a key is missing");
  using T = bencode::Value::Type;
  if (bitfield->type != T::kString || finalUrl->type != T::kString || fileSize->type != T::kInt ||
      pieceNum->type != T::kInt || pieceSize->type != T::kInt)
    return fail("a value has the wrong type");
  // With file_size 100000 and piece_size 16384, piece_num must be 7 and the bitfield at least 1
  // byte long; a longer bitfield is accepted.
  if (fileSize->integer <= 0) return fail("file_size is not positive");
  if (fileSize->integer > kMaxDownloadSize) return fail("file_size is above 1 TiB");
  if (pieceSize->integer <= 0 || pieceSize->integer > INT32_MAX) return fail("piece_size is out of range");
  int64_t expected = PieceCount(fileSize->integer, pieceSize->integer);
  if (pieceNum->integer != expected) return fail("piece_num does not match the sizes");
  if (expected > kMaxPieceCount) return fail("piece_num is above the bitmap's limit");
  if (static_cast<int64_t>(bitfield->string.size()) < (expected + 7) / 8) return fail("bitfield is too short");

  // The seal, when this writer left one: what follows the dictionary begins with it.
  std::string etag, lastModified, dataFile;
  bool sealed = false;
  // compare is non-zero when fewer than nine bytes follow, so a record followed by nothing, or by
  // other bytes, reads as unsealed.
  if (bytes.compare(used, sizeof kSealStart - 1, kSealStart) == 0) {
    bencode::Value seal;
    if (!bencode::Decode(bytes.data() + used, bytes.size() - used, seal)) return fail("the seal is torn");
    const bencode::Value* crc = seal.Find("crc32");
    const bencode::Value* tag = seal.Find("etag");
    const bencode::Value* date = seal.Find("last_modified");
    const bencode::Value* data = seal.Find("data_file");
    if (!crc || !tag || !date || crc->type != T::kInt || tag->type != T::kString || date->type != T::kString ||
        (data && (data->type != T::kString || data->string.empty())))
      return fail("the seal is torn");
    const std::string named = data ? data->string : std::string();
    // The sum is recomputed over the first dictionary exactly as it stands in the file, together
    // with the seal's own strings. Any mismatch rejects the whole file.
    if (crc->integer != SealChecksum(bytes.data(), used, tag->string, date->string, named))
      return fail("the seal does not match the record (a torn or altered file)");
    etag = tag->string;
    lastModified = date->string;
    if (data) dataFile = data->string;
    sealed = true;
  }
  out.bitfield = bitfield->string;
  out.fileSize = fileSize->integer;
  out.finalUrl = finalUrl->string;
  out.pieceNum = pieceNum->integer;
  out.pieceSize = pieceSize->integer;
  out.etag = etag;
  out.lastModified = lastModified;
  out.dataFile = dataFile;
  out.sealed = sealed;
  return true;
}
