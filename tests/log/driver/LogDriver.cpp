// A tiny program for the log tests: writes records without calling InitLogger first, so the
// default file "<program folder>/Log/<module base name>.log" is used.
#include <clocale>
#include <cstdlib>

#include "log/Log.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  LOG_INFO("first record %d", 1);
  LOG_INFO_W(L"second record %ls", L"wide");
  if (argc > 1) InitLogger(L"ignored.log", nullptr);  // too late: the default file stays in use
  LOG_INFO("third record");
  return 0;
}
