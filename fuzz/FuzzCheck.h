// Shared by the fuzz targets: a property check that stops the run with a message, a way to cut one
// input into several texts, and a log that goes nowhere (parsers log every refusal; millions of
// lines would only slow the run down).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A property that must hold for every input; a failure is reported as a crash with this input.
#define ZK_FUZZ_CHECK(cond)                                                                   \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);        \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

#include "log/Log.h"

namespace zk::fuzz {

// Opens the program's log on /dev/null before the first input is run.
inline const bool kLogSilenced = [] {
  InitLogger(L"null", L"/dev");
  return true;
}();

inline std::string Bytes(const uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at each NUL byte into exactly `parts` texts (missing ones empty; the last one keeps
// any further NUL bytes).
inline std::vector<std::string> Split(const uint8_t* data, std::size_t size, std::size_t parts) {
  std::vector<std::string> out;
  std::string text = Bytes(data, size);
  std::size_t pos = 0;
  while (out.size() + 1 < parts) {
    std::size_t nul = text.find('\0', pos);
    if (nul == std::string::npos) break;
    out.push_back(text.substr(pos, nul - pos));
    pos = nul + 1;
  }
  out.push_back(pos <= text.size() ? text.substr(pos) : std::string());
  while (out.size() < parts) out.emplace_back();
  return out;
}

}  // namespace zk::fuzz
