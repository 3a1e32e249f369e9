// Range books of the segmented download: thread-safe sets of half-open byte ranges [left, right)
// over a file of known size, merged lazily, able to name the first free gap, and convertible to and
// from a bitmap of fixed-size pieces (the form saved in the resume metadata file).
//
// Threads: every RangeSet operation takes the set's own mutex; any thread may call any operation.
// No operation calls out while holding the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct ByteRange {
  int64_t left = 0;
  int64_t right = 0;
};

// n bits, most significant bit first: bit i lives in byte i / 8 under the mask 0x80 >> (i % 8).
// Bits beyond n in the last byte are always zero.
class PieceBitmap {
 public:
  PieceBitmap() = default;
  // Copies ceil(bits / 8) bytes (missing bytes read as zero) and clears the unused low bits.
  PieceBitmap(const uint8_t* data, std::size_t length, int64_t bits);

  void Resize(int64_t bits);  // new bits are zero, existing bits kept
  bool Get(int64_t i) const;
  void Set(int64_t i, bool value = true);
  int64_t Bits() const { return bits_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::string ToString() const;  // "1111000", for diagnostics and tests

 private:
  int64_t bits_ = 0;
  std::vector<uint8_t> bytes_;
};

class RangeSet {
 public:
  // Covers `size` bytes and holds no range.
  void Reset(int64_t size);
  // Records [left, right). False (nothing changes) unless 0 <= left < right <= size. A range with
  // the same left as a recorded one replaces it.
  bool Add(int64_t left, int64_t right);
  // The free gap to hand out next: the first gap that begins after offset whole, or the rest of
  // the gap containing offset; when every gap ends at or before offset, the first gap. False when
  // nothing is free.
  bool FindFree(int64_t offset, int64_t& left, int64_t& right);
  bool IsFull();
  int64_t ByteCount();
  int64_t Size();
  // Marks every piece that lies wholly inside one merged range; bits of other pieces are kept.
  // The bitmap is resized to ceil(size / pieceSize) bits.
  void ToBitmap(PieceBitmap& bitmap, int32_t pieceSize);
  // Replaces the ranges by the runs of set bits (the last piece clipped to size).
  void FromBitmap(const PieceBitmap& bitmap, int32_t pieceSize);
  // The merged ranges, in order (tests and diagnostics).
  std::vector<ByteRange> Ranges();

 private:
  void MergeLocked();

  static constexpr std::size_t kMergeThreshold = 1024;
  std::size_t mergeAt_ = kMergeThreshold;  // Add merges once the map holds more ranges than this

  std::mutex lock_;
  bool needsMerge_ = false;
  int64_t size_ = 0;
  std::map<int64_t, int64_t> ranges_;
};
