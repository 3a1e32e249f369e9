// Shared helpers of the analytics sender's tests: the log in a private folder, value stores of their
// own, the exact report document.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestStore.h"
#include "base/TextConvert.h"
#include "common/ClientId.h"
#include "log/Log.h"
#include "support/server/TestCerts.h"
#include "system/ValueStore.h"

namespace gatest {

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log is process-wide: the first test that needs it opens it in a private folder.
inline const std::string& LogPath() {
  static std::string path = [] {
    std::string dir = zk::test::MakeTempFolder("zkgalog");
    InitLogger(L"ga.log", zk::Utf8ToWide(dir).c_str());
    return dir + "/ga.log";
  }();
  return path;
}

// Opens the log in its private folder before any test of this program writes to it.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogPath(); }
};
inline ::testing::Environment* const g_logEnvironment = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// What the log gained since `mark` (a size taken before).
inline std::string LogSince(std::size_t mark) { return ReadFileText(LogPath()).substr(mark); }

// A value store of its own (kept until the program ends), optionally holding the given client id.
inline zk::ValueStore FreshStore() {
  static std::vector<std::unique_ptr<zktest::TestStore>> stores;  // removed at exit
  stores.push_back(std::make_unique<zktest::TestStore>());
  return zk::ValueStore(stores.back()->Root());
}

inline zk::ValueStore StoreWithId(const std::string& id) {
  zk::ValueStore store = FreshStore();
  store.CreateKey(zk::kClientIdKey);
  store.WriteString(zk::kClientIdKey, zk::kClientIdValueName, id);
  return store;
}

inline std::string ExpectedDocument(const std::string& id, const std::string& event, const std::string& title) {
  return "{\n"
         "    \"client_id\": \"" + id + "\",\n"
         "    \"user_properties\": {\n"
         "        \"uid\": {\n"
         "            \"value\": \"" + id + "\"\n"
         "        }\n"
         "    },\n"
         "    \"events\": [\n"
         "        {\n"
         "            \"name\": \"" + event + "\",\n"
         "            \"params\": {\n"
         "                \"event_category\": \"" + title + "\",\n"
         "                \"event_label\": \"" + id + "\"\n"
         "            }\n"
         "        }\n"
         "    ]\n"
         "}";
}

inline const char* kId = "0A1B2C3D-4E5F-4a7b-8C9D-0E1F2A3B4C5D";
inline const char* kSecret = "s3cretKEY-0123456789ab";

}  // namespace gatest
