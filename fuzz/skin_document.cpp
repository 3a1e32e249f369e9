// The skin document: any XML (as the top file, and as an included page) loads or fails with a
// message; a loaded tree nests within the bound.
#include "FuzzCheck.h"
#include "ui/SkinLoader.h"

namespace {

int Depth(const zk::ui::Control& c) {
  int deepest = 0;
  for (const auto& child : c.Children()) deepest = std::max(deepest, Depth(*child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> parts = zk::fuzz::Split(data, size, 2);
  zk::ui::SkinArchive archive;
  archive.Add("main.xml", parts[0]);
  archive.Add("page.xml", parts[1]);
  archive.Add("img/a.png", std::string("\x89PNG\r\n\x1a\n", 8));
  zk::ui::SkinDocument doc;
  std::string error;
  if (zk::ui::LoadSkinDocument(archive, "main.xml", doc, &error)) {
    ZK_FUZZ_CHECK(doc.root != nullptr);
    ZK_FUZZ_CHECK(Depth(*doc.root) <= 32);
  } else {
    ZK_FUZZ_CHECK(!error.empty());
  }
  return 0;
}
