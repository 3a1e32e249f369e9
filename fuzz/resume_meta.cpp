// The resume metadata file and its piece bitmap: a record that decodes encodes back to a record
// with the same fields, and its bitmap survives the trip through the engine's range book.
#include "FuzzCheck.h"
#include "download/RangeSet.h"
#include "download/ResponseRules.h"
#include "download/ResumeData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ResumeMeta meta;
  std::string why;
  if (!DecodeResumeMeta(zk::fuzz::Bytes(data, size), meta, &why)) {
    ZK_FUZZ_CHECK(!why.empty());
    return 0;
  }
  ZK_FUZZ_CHECK(meta.fileSize > 0 && meta.fileSize <= kMaxDownloadSize);
  ZK_FUZZ_CHECK(meta.pieceNum == PieceCount(meta.fileSize, meta.pieceSize));
  ZK_FUZZ_CHECK(static_cast<int64_t>(meta.bitfield.size()) * 8 >= meta.pieceNum);

  ResumeMeta again;
  ZK_FUZZ_CHECK(DecodeResumeMeta(EncodeResumeMeta(meta), again));
  ZK_FUZZ_CHECK(again.finalUrl == meta.finalUrl && again.fileSize == meta.fileSize &&
                again.pieceSize == meta.pieceSize && again.pieceNum == meta.pieceNum &&
                again.bitfield == meta.bitfield && again.etag == meta.etag &&
                again.lastModified == meta.lastModified && again.dataFile == meta.dataFile);

  PieceBitmap bits(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(), meta.pieceNum);
  RangeSet book;
  book.Reset(meta.fileSize);
  book.FromBitmap(bits, static_cast<int32_t>(meta.pieceSize));
  PieceBitmap back;
  book.ToBitmap(back, static_cast<int32_t>(meta.pieceSize));
  ZK_FUZZ_CHECK(back.Bits() == meta.pieceNum);
  for (int64_t i = 0; i < meta.pieceNum; ++i) ZK_FUZZ_CHECK(back.Get(i) == bits.Get(i));
  return 0;
}
