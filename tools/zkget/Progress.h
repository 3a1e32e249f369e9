// Progress display of zkget: a one-line bar redrawn in place on a terminal, plain lines otherwise.
#pragma once

#include <cstdint>
#include <string>

namespace zkget {

struct ProgressSample {
  int percent = 0;            // whole percent from the session, 0..100
  int64_t bytes = 0;          // bytes on disk
  int64_t size = -1;          // total bytes; -1 while unknown
  int64_t bytesPerSecond = 0; // smoothed rate
};

// "512 B", "1.5 KiB", "12.3 MiB", "1.02 GiB".
std::string FormatBytes(int64_t bytes);
// "0:07", "12:34", "1:02:03"; "--:--" when the time cannot be estimated (no rate, unknown size).
std::string FormatEta(const ProgressSample& sample);
// The terminal line, at most `width` columns:
// " 45% [#########.........]  12.3 MiB/100.0 MiB  5.2 MiB/s  ETA 0:17"
std::string RenderBar(const ProgressSample& sample, int width);
// A plain line for logs and pipes: "45% 12345678/100000000 bytes 5.2 MiB/s ETA 0:17".
std::string RenderPlain(const ProgressSample& sample);

}  // namespace zkget
