// The raw socket client's response header parser: any header block parses, and the headers it
// finds, written back as a header block, parse to the same headers.
#include "FuzzCheck.h"
#include "tool/http/HttpHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CHttpHeader h;
  ZK_FUZZ_CHECK(h.ParseResponse(zk::fuzz::Bytes(data, size)));
  ZK_FUZZ_CHECK(h.Version().size() <= 8);
  std::string block = "HTTP/1.1 206 Partial Content";
  for (const auto& [name, value] : h.Headers()) {
    ZK_FUZZ_CHECK(h.GetHeader(name) == value);
    block += "\r\n" + name + ": " + value;
  }
  CHttpHeader again;
  ZK_FUZZ_CHECK(again.ParseResponse(block));
  ZK_FUZZ_CHECK(again.StatusCode() == 206 && again.Reason() == "Partial Content");
  ZK_FUZZ_CHECK(again.Headers() == h.Headers());
  return 0;
}
