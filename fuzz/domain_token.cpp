// The domain token (resource 106): any bytes give a token of at most 254 bytes of UTF-8 without
// CR LF pairs.
#include "FuzzCheck.h"
#include "base/TextConvert.h"
#include "common/WorkEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  zk::ResourceBlock block;
  block.Set(zk::kResDomain, zk::fuzz::Bytes(data, size));
  std::wstring token = zk::LoadDomainToken(block);
  ZK_FUZZ_CHECK(token.find(L"\r\n") == std::wstring::npos);
  ZK_FUZZ_CHECK(token.size() <= 254);
  ZK_FUZZ_CHECK(token.find(L'\0') == std::wstring::npos);
  return 0;
}
