/*
 * Turns a ProgressSample into text. FormatBytes and FormatEta build the pieces, RenderBar joins
 * them into the terminal line fitted to a column width, and RenderPlain builds the line for pipes
 * and logs. Unknown values (negative bytes or size, no rate) show as "?" or "--:--" rather than
 * failing.
 */
#include "Progress.h"

#include <cstdio>

namespace zkget {

std::string FormatBytes(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 0) return "?";
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Divides by 1024 until under 1024 or at TiB: 1536 gives 1.5, printed "1.50 KiB" because values
  // under 10 get two decimals, while 15360 gives "15.0 KiB".
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
  else std::snprintf(text, sizeof text, value < 10.0 ? "%.2f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string FormatEta(const ProgressSample& sample) {
  if (sample.size < 0 || sample.bytesPerSecond <= 0 || sample.bytes > sample.size) return "--:--";
  // Rounds the remaining time up: 10,000,001 bytes left at 1,000,000 B/s gives 11 s, shown as
  // "0:11".
  const int64_t seconds = (sample.size - sample.bytes + sample.bytesPerSecond - 1) / sample.bytesPerSecond;
  if (seconds >= 100 * 3600) return "--:--";
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

std::string RenderBar(const ProgressSample& sample, int width) {
  char head[8];
  std::snprintf(head, sizeof head, "%3d%% ", sample.percent);
  const std::string tail = "  " + FormatBytes(sample.bytes) + "/" + FormatBytes(sample.size) + "  " +
                           FormatBytes(sample.bytesPerSecond) + "/s  ETA " + FormatEta(sample);
  std::string line = head;
  // The brackets take 2 columns: width 79 with a 5-column head and a 50-column tail leaves 22, so
  // 45% fills 9; below 10 columns the bar is left out.
  const int barWidth = width - static_cast<int>(line.size() + tail.size()) - 2;
  if (barWidth >= 10) {
    const int filled = barWidth * (sample.percent < 0 ? 0 : sample.percent > 100 ? 100 : sample.percent) / 100;
    line += "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
  }
  line += tail;
  if (width > 0 && static_cast<int>(line.size()) > width) line.resize(width);
  return line;
}

std::string RenderPlain(const ProgressSample& sample) {
  char head[96];
  std::snprintf(head, sizeof head, "%d%% %lld/%lld bytes ", sample.percent, static_cast<long long>(sample.bytes),
                static_cast<long long>(sample.size));
  return head + FormatBytes(sample.bytesPerSecond) + "/s ETA " + FormatEta(sample);
}

}  // namespace zkget
