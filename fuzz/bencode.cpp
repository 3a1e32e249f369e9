// Bencoding: any bytes either fail to decode or decode to a value whose encoding decodes back to
// the same encoding (keys sorted, so the encoding is canonical).
#include "FuzzCheck.h"
#include "download/ResumeData.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  bencode::Value v;
  std::size_t consumed = 0;
  if (!bencode::Decode(reinterpret_cast<const char*>(data), size, v, &consumed)) return 0;
  ZK_FUZZ_CHECK(consumed > 0 && consumed <= size);
  std::string encoded = bencode::Encode(v);
  bencode::Value again;
  std::size_t again_consumed = 0;
  ZK_FUZZ_CHECK(bencode::Decode(encoded.data(), encoded.size(), again, &again_consumed));
  ZK_FUZZ_CHECK(again_consumed == encoded.size());
  ZK_FUZZ_CHECK(bencode::Encode(again) == encoded);
  return 0;
}
