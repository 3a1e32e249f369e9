/*
 * Keeps a download's byte ranges as a map from left end to right end. Add inserts into it without
 * merging. Each query first runs MergeLocked, which folds overlapping or touching entries
 * together, so FindFree, IsFull, ByteCount, ToBitmap and Ranges see sorted, disjoint ranges. Reset
 * must set the size before Add or FromBitmap, since Add checks against it and FromBitmap clips to
 * it. PieceBitmap is the packed one-bit-per-piece form that ToBitmap fills and FromBitmap reads.
 */
#include "download/RangeSet.h"

#include <algorithm>

PieceBitmap::PieceBitmap(const uint8_t* data, std::size_t length, int64_t bits) {
  Resize(bits);
  std::size_t n = std::min(length, bytes_.size());
  std::copy(data, data + n, bytes_.begin());
  // Clears the bits past `bits` in the last byte. For bits = 7 the mask is the low byte of 0xFF00
  // >> 7, which is 0xFE, so bits 0 to 6 are kept.
  if (bits_ % 8 != 0 && !bytes_.empty()) bytes_.back() &= static_cast<uint8_t>(0xFF00 >> (bits_ % 8));
}

void PieceBitmap::Resize(int64_t bits) {
  if (bits < 0) bits = 0;
  bytes_.resize(static_cast<std::size_t>((bits + 7) / 8), 0);
  // Only shrinking to a count that is not a whole number of bytes can leave stale bits in the new
  // last byte. Growing needs nothing, because the old tail bits are already zero and resize pads
  // new bytes with zero.
  if (bits < bits_ && bits % 8 != 0) bytes_.back() &= static_cast<uint8_t>(0xFF00 >> (bits % 8));
  bits_ = bits;
}

bool PieceBitmap::Get(int64_t i) const {
  if (i < 0 || i >= bits_) return false;
  return (bytes_[static_cast<std::size_t>(i / 8)] & (0x80 >> (i % 8))) != 0;
}

void PieceBitmap::Set(int64_t i, bool value) {
  if (i < 0 || i >= bits_) return;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
  uint8_t& b = bytes_[static_cast<std::size_t>(i / 8)];
  b = value ? (b | mask) : (b & ~mask);
}

std::string PieceBitmap::ToString() const {
  std::string s;
  for (int64_t i = 0; i < bits_; ++i) s += Get(i) ? '1' : '0';
  return s;
}

void RangeSet::Reset(int64_t size) {
  std::lock_guard<std::mutex> lk(lock_);
  size_ = size;
  ranges_.clear();
  needsMerge_ = false;
  mergeAt_ = kMergeThreshold;
}

bool RangeSet::Add(int64_t left, int64_t right) {
  std::lock_guard<std::mutex> lk(lock_);
  if (left < 0 || right > size_ || right <= left) return false;
  ranges_[left] = right;
  needsMerge_ = true;
  // Between two queries a fast download adds one range per read; merging once the map has grown
  // keeps its size bounded by the number of gaps instead of by the reads since the last query.
  // The next merge waits until the map has doubled, so that many genuine gaps cost amortised O(1).
  if (ranges_.size() > mergeAt_) {
    MergeLocked();
    // A merge that leaves 700 ranges moves the next trigger to 1400; one that leaves 300 keeps it
    // at 1024.
    mergeAt_ = std::max(kMergeThreshold, 2 * ranges_.size());
  }
  return true;
}

void RangeSet::MergeLocked() {
  if (!needsMerge_) return;
  std::map<int64_t, int64_t> merged;
  // curLeft = curRight = 0 doubles as "no range yet": the first entry either extends it (when it
  // starts at 0) or replaces it without being emitted. Touching ranges join, so [0,10), [10,20),
  // [30,40) become [0,20), [30,40).
  int64_t curLeft = 0, curRight = 0;
  for (const auto& [left, right] : ranges_) {
    if (left >= curLeft && right <= curRight) continue;  // inside the current range
    if (left <= curRight) {
      curRight = std::max(curRight, right);
      continue;
    }
    if (!(curLeft == 0 && curRight == 0)) merged.emplace(curLeft, curRight);
    curLeft = left;
    curRight = right;
  }
  // The current range stays whatever it is; an empty map leaves the degenerate [0, 0).
  merged[curLeft] = curRight;
  ranges_.swap(merged);
  needsMerge_ = false;
}

bool RangeSet::FindFree(int64_t offset, int64_t& left, int64_t& right) {
  std::lock_guard<std::mutex> lk(lock_);
  MergeLocked();
  std::vector<ByteRange> gaps;
  // Gaps are the stretches from 0 to size_ that no merged range covers. With size 100 and ranges
  // [0,20), [50,60), the gaps are [20,50) and [60,100). Offset 30 then yields [30,50), offset 55
  // yields [60,100), and offset 100 falls back to [20,50).
  int64_t cursor = 0;
  for (const auto& [l, r] : ranges_) {
    if (r <= l) continue;  // the degenerate [0, 0) covers nothing
    if (l > cursor) gaps.push_back({cursor, l});
    cursor = std::max(cursor, r);
  }
  if (cursor < size_) gaps.push_back({cursor, size_});
  if (gaps.empty()) return false;
  for (const auto& g : gaps) {
    if (g.left > offset) {
      left = g.left;
      right = g.right;
      return true;
    }
    if (g.left <= offset && offset < g.right) {
      left = offset;
      right = g.right;
      return true;
    }
  }
  left = gaps.front().left;
  right = gaps.front().right;
  return true;
}

bool RangeSet::IsFull() {
  std::lock_guard<std::mutex> lk(lock_);
  MergeLocked();
  return ranges_.size() == 1 && ranges_.begin()->first == 0 && ranges_.begin()->second == size_;
}

int64_t RangeSet::ByteCount() {
  std::lock_guard<std::mutex> lk(lock_);
  MergeLocked();
  int64_t n = 0;
  for (const auto& [l, r] : ranges_) n += r - l;
  return n;
}

int64_t RangeSet::Size() {
  std::lock_guard<std::mutex> lk(lock_);
  return size_;
}

void RangeSet::ToBitmap(PieceBitmap& bitmap, int32_t pieceSize) {
  std::lock_guard<std::mutex> lk(lock_);
  if (pieceSize <= 0) return;
  MergeLocked();
  // This is ceil(size_ / pieceSize): size 100 with pieces of 40 gives 3 pieces, the last being
  // [80,100).
  int64_t n = size_ / pieceSize + (size_ % pieceSize ? 1 : 0);
  bitmap.Resize(n);
  auto it = ranges_.begin();
  // One iterator walks the merged ranges alongside the pieces, and a piece is marked when the
  // current range covers it. When the current range ends before the piece does, or lies inside it,
  // the iterator moves once to the next range and tests that one.
  for (int64_t i = 0; i < n && it != ranges_.end(); ++i) {
    int64_t s = i * pieceSize;
    int64_t e = std::min(s + pieceSize, size_);
    if (it->first <= s && it->second >= e) {
      bitmap.Set(i);
    } else if (it->second < e || (it->first > s && it->second <= e)) {
      ++it;
      if (it != ranges_.end() && it->first <= s && it->second >= e) bitmap.Set(i);
    }
  }
}

void RangeSet::FromBitmap(const PieceBitmap& bitmap, int32_t pieceSize) {
  std::lock_guard<std::mutex> lk(lock_);
  ranges_.clear();
  if (pieceSize > 0) {
    int64_t n = bitmap.Bits();
    // Each maximal run of set bits becomes one range. With pieceSize 10, size_ 25 and bits 011,
    // the run i = 1, j = 2 gives [10,25). A run starting at or past size_ gets right <= left and
    // is dropped.
    for (int64_t i = 0; i < n;) {
      if (!bitmap.Get(i)) {
        ++i;
        continue;
      }
      int64_t j = i;
      while (j + 1 < n && bitmap.Get(j + 1)) ++j;
      int64_t left = i * pieceSize;
      int64_t right = std::min((j + 1) * static_cast<int64_t>(pieceSize), size_);
      if (right > left) ranges_[left] = right;
      i = j + 1;
    }
  }
  // The runs are already disjoint; the flag makes the next query pass the map through MergeLocked.
  needsMerge_ = true;
}

std::vector<ByteRange> RangeSet::Ranges() {
  std::lock_guard<std::mutex> lk(lock_);
  MergeLocked();
  std::vector<ByteRange> out;
  for (const auto& [l, r] : ranges_) out.push_back({l, r});
  return out;
}
