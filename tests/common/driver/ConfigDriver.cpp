// Test driver: a program that carries the default resource block like zkstub and prints what the
// configuration gives it. Usage: zk_config_driver WORK_FOLDER (ending in "/"). The interface
// language comes from the environment (LC_ALL / LC_MESSAGES / LANG), as in the program.
#include <cstdio>

#include "base/TextConvert.h"
#include "common/LanguageManager.h"
#include "common/WorkEnvironment.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zk_config_driver WORK_FOLDER\n");
    return 2;
  }
  LanguageManager lang;
  zk::PrepareWorkEnvironment(zk::Utf8ToWide(argv[1]), zk::ResourceBlock::Self(), lang);
  lang.SetCustom(zk::LoadDomainToken());
  auto print = [](const char* name, const std::wstring& value) {
    std::printf("%s=%s\n", name, zk::WideToUtf8(value).c_str());
  };
  print("language", lang.GetLanguageName());
  print("title", lang.GetText(L"STR_MESSAGEBOX_TITLE"));
  print("start", lang.GetText(L"STR_START"));
  print("licence", lang.GetLicenceUrl());
  print("exe", lang.GetProductExePath());
  print("custom", lang.GetCustom());
  return 0;
}
