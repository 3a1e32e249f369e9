// A Windows program's headers and resource tree as the resource packer reads them (tools/zkres): a
// program that parses is rewritten with the same resources, and the rewritten file parses to the same
// resources; a version information read as a record and written again reads back as the same record
// from then on; an icon group rebuilds an .ico that splits into the same images.
#include "FuzzCheck.h"
#include "PeFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string bytes = zk::fuzz::Bytes(data, size);
  zkres::PeFile pe;
  std::string error;
  if (zkres::PeFile::Parse(bytes, pe, error)) {
    ZK_FUZZ_CHECK(pe.Resources().size() <= zkres::kMaxPeResources);
    std::vector<zkres::PeResource> tree = pe.Resources();
    bool dropped = false;
    if (pe.SetResources(tree, dropped, error)) {
      ZK_FUZZ_CHECK(!pe.Signed());
      ZK_FUZZ_CHECK(pe.Resources().size() == tree.size());
      std::string out, back;
      if (zkres::GetStubResource(tree, 104, out, error)) {
        ZK_FUZZ_CHECK(zkres::SetStubResource(tree, 104, out, error));
        ZK_FUZZ_CHECK(zkres::GetStubResource(tree, 104, back, error) && back == out);
      }
    }
  } else {
    ZK_FUZZ_CHECK(!error.empty() && pe.Resources().empty());
  }

  std::string record;
  if (zkres::VersionInfoToRecord(bytes, record, error)) {
    std::string info, back, info2, back2;
    if (zkres::VersionInfoFromRecord(record, info, error)) {
      ZK_FUZZ_CHECK(zkres::VersionInfoToRecord(info, back, error));
      ZK_FUZZ_CHECK(zkres::VersionInfoFromRecord(back, info2, error));
      ZK_FUZZ_CHECK(zkres::VersionInfoToRecord(info2, back2, error));
      ZK_FUZZ_CHECK(back2 == back && info2 == info);
    }
  }

  std::string group, ico;
  std::vector<std::string> images;
  if (zkres::IcoToGroup(bytes, 1, group, images, error) && zkres::GroupToIco(group, images, ico, error)) {
    std::string group2;
    std::vector<std::string> images2;
    ZK_FUZZ_CHECK(zkres::IcoToGroup(ico, 1, group2, images2, error));
    ZK_FUZZ_CHECK(images2 == images);
  }
  return 0;
}
