// Bencoding and the resume metadata record of a ranged download.
//
// The metadata file holds one dictionary with exactly the keys "bitfield" (byte string: the piece
// bitmap of the written bytes, MSB first), "file_size", "final_url" (byte string), "piece_num" and
// "piece_size" (integers), written in that (ascending) key order, e.g.
//   d8:bitfield1:\xF09:file_sizei100000e9:final_url29:<url>9:piece_numi7e10:piece_sizei16384ee
// A decoder takes the first complete value and ignores whatever follows it (files of earlier writers
// were rewritten in place without truncation and may carry bytes of a longer earlier content).
//
// After the dictionary this writer appends a second dictionary, the seal, which readers of the five
// keys never look at:
//   d5:crc32i<CRC-32 of the first dictionary's bytes, a NUL, the ETag, a NUL, the Last-Modified
//             [, a NUL, the data file]>e
//    [9:data_file<string>]4:etag<string>13:last_modified<string>e
// It carries the server's validators of the file (empty when the server sent none), the data file
// the record describes (see ResumeMeta::dataFile; absent in seals of earlier writers), and lets a
// torn or patched file be told from a whole one. A file without a seal (an earlier writer's) is
// still read; one whose seal does not match is rejected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bencode {

struct Value {
  enum class Type { kInt, kString, kList, kDict };
  Type type = Type::kString;
  int64_t integer = 0;
  std::string string;
  std::vector<Value> list;
  std::vector<std::pair<std::string, Value>> dict;  // encoded in ascending key order

  static Value Int(int64_t v);
  static Value Str(std::string v);
  static Value List();
  static Value Dict();
  // Dictionary lookup; null when missing or when this is not a dictionary.
  const Value* Find(const std::string& key) const;
};

std::string Encode(const Value& v);
// Decodes the first complete value of data[0, length). False on malformed input (bad integer
// syntax or overflow, a string longer than the data, a non-string or repeated dictionary key,
// nesting deeper than 64, more than 4096 values in all, truncated input). `consumed` receives the bytes the value took.
bool Decode(const char* data, std::size_t length, Value& out, std::size_t* consumed = nullptr);

}  // namespace bencode

// The largest file the engine downloads (1 TiB), and the most pieces a bitmap may describe (with the
// default piece size a 1 TiB file has 65536; every bitmap stays at most 128 KiB).
constexpr int64_t kMaxDownloadSize = int64_t{1} << 40;
constexpr int64_t kMaxPieceCount = int64_t{1} << 20;

struct ResumeMeta {
  std::string finalUrl;
  int64_t fileSize = 0;
  int64_t pieceSize = 0;
  int64_t pieceNum = 0;
  std::string bitfield;  // ceil(pieceNum / 8) bytes
  // The server's validators of the file when it was first fetched; empty when it sent none or the
  // file has no seal.
  std::string etag;
  std::string lastModified;
  // The data file this record describes, in the download's own words (which file, and a fingerprint
  // of bytes the bitmap records as written); empty when not recorded (earlier writers) or no seal.
  std::string dataFile;
  bool sealed = false;  // read: the file carried a matching seal
};

// ceil(fileSize / pieceSize); 0 when pieceSize is not positive.
int64_t PieceCount(int64_t fileSize, int64_t pieceSize);

std::string EncodeResumeMeta(const ResumeMeta& meta);
// Decodes and checks a metadata file's bytes. False (with a reason for the log) when it does not
// decode, lacks a key, holds a value of another type, or holds inconsistent values: file_size or
// piece_size not positive, file_size above kMaxDownloadSize, piece_size above 2^31 - 1, piece_num
// not ceil(file_size / piece_size) or above kMaxPieceCount, a bitfield shorter than
// ceil(piece_num / 8) bytes; or when a seal follows that does not match (a torn file).
bool DecodeResumeMeta(const std::string& bytes, ResumeMeta& out, std::string* why = nullptr);
