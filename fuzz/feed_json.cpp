// The banner feed's JSON: any text parses or is refused without recursion, and never yields more
// pictures than the carousel has dots.
#include "FuzzCheck.h"
#include "feed/ImageConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  ImageConfigResult result;
  std::vector<ImageInfo> images;
  std::string why;
  std::size_t dropped = 0;
  bool ok = ParseImageConfig(result, images, zk::fuzz::Bytes(data, size), &why, &dropped);
  ZK_FUZZ_CHECK(images.size() <= kMaxFeedImages);
  if (!ok) ZK_FUZZ_CHECK(!why.empty() && images.empty() && result.code == -1 && dropped == 0);
  if (dropped) ZK_FUZZ_CHECK(images.size() == kMaxFeedImages);
  return 0;
}
