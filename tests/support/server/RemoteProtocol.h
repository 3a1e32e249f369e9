// The wire form between a test program of the Windows build and the Linux program that hosts its test
// servers (zk_server_host): the test program runs under Wine and drives TestServer, TestCa and nginx
// objects that live in the host, over one loopback TCP connection.
//
// A message is one line of words separated by single spaces, each word percent-encoded (so that no
// word holds a space, a line break or a percent sign), then, when the line's last word is "+N", N
// bytes of payload. The test program sends a command ("start 3 127.0.1.30 0 - -"); the host answers
// "ok ..." or "err TEXT". Structured values (Faults, request lists, string lists) travel as payload in
// the line form below. Header-only so that both programs compile the same code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/server/GaCollector.h"
#include "support/server/TestServer.h"

namespace zk::test::remote {

inline std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (text.empty()) return "%";  // an empty word
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '%') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string Unescape(const std::string& word) {
  if (word == "%") return {};
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '%' && i + 2 < word.size()) {
      out += static_cast<char>(std::strtol(word.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += word[i];
    }
  }
  return out;
}

// One message: its words (unescaped) and its payload.
struct Message {
  std::vector<std::string> words;
  std::string payload;

  const std::string& Word(size_t i) const {
    static const std::string kNone;
    return i < words.size() ? words[i] : kNone;
  }
  int64_t Number(size_t i) const { return std::strtoll(Word(i).c_str(), nullptr, 10); }
};

// The line (and payload) of a message.
inline std::string Encode(const std::vector<std::string>& words, const std::string* payload = nullptr) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += Escape(w);
  }
  if (payload) line += (line.empty() ? "+" : " +") + std::to_string(payload->size());
  line += '\n';
  if (payload) line += *payload;
  return line;
}

// Splits a received line into words; `payloadSize` is set from a final "+N" word (else 0).
inline std::vector<std::string> SplitLine(const std::string& line, size_t& payloadSize) {
  std::vector<std::string> words;
  payloadSize = 0;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!words.empty() && words.back().size() > 1 && words.back()[0] == '+') {
    payloadSize = static_cast<size_t>(std::strtoull(words.back().c_str() + 1, nullptr, 10));
    words.pop_back();
  }
  for (auto& w : words) w = Unescape(w);
  return words;
}

// Lists of words, one list per line.
inline std::string JoinLines(const std::vector<std::vector<std::string>>& lines) {
  std::string out;
  for (const auto& l : lines) out += Encode(l);
  return out;
}

inline std::vector<std::vector<std::string>> SplitLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    size_t ignored = 0;
    out.push_back(SplitLine(text.substr(pos, end - pos), ignored));
    pos = end + 1;
  }
  return out;
}

// Faults as "name value" lines; fields missing from the text keep their defaults.
inline std::string EncodeFaults(const Faults& f) {
  auto n = [](int64_t v) { return std::to_string(v); };
  return JoinLines({{"ignoreRange", n(f.ignoreRange)},
                    {"keepAlive", n(f.keepAlive)},
                    {"sendConnectionHeader", n(f.sendConnectionHeader)},
                    {"stallAfterBytes", n(f.stallAfterBytes)},
                    {"stallTimes", n(f.stallTimes)},
                    {"resetAfterBytes", n(f.resetAfterBytes)},
                    {"resetTimes", n(f.resetTimes)},
                    {"failFromRequest", n(f.failFromRequest)},
                    {"failCount", n(f.failCount)},
                    {"failStatus", n(f.failStatus)},
                    {"omitContentLength", n(f.omitContentLength)},
                    {"contentLengthDelta", n(f.contentLengthDelta)},
                    {"rateBytesPerSecond", n(f.rateBytesPerSecond)},
                    {"latencyMs", n(f.latencyMs)},
                    {"silent", n(f.silent)},
                    {"sendValidators", n(f.sendValidators)},
                    {"weakETag", n(f.weakETag)},
                    {"sendETag", n(f.sendETag)},
                    {"sendLastModified", n(f.sendLastModified)},
                    {"steadyLastModified", n(f.steadyLastModified)},
                    {"announcedTotal", n(f.announcedTotal)},
                    {"laterTotalDelta", n(f.laterTotalDelta)},
                    {"laterOffsetDelta", n(f.laterOffsetDelta)},
                    {"ignoreRangeFirst", n(f.ignoreRangeFirst)},
                    {"ignoreRangeEvery", n(f.ignoreRangeEvery)},
                    {"otherRangeFirst", n(f.otherRangeFirst)},
                    {"otherRangeEvery", n(f.otherRangeEvery)},
                    {"headErrorStatus", n(f.headErrorStatus)},
                    {"chunked", n(f.chunked)},
                    {"endlessBody", n(f.endlessBody)},
                    {"endlessCeiling", n(f.endlessCeiling)},
                    {"changeEvery", n(f.changeEvery)}});
}

inline Faults DecodeFaults(const std::string& text) {
  Faults f;
  for (const auto& l : SplitLines(text)) {
    if (l.size() != 2) continue;
    const std::string& k = l[0];
    const int64_t v = std::strtoll(l[1].c_str(), nullptr, 10);
    const int i = static_cast<int>(v);
    if (k == "ignoreRange") f.ignoreRange = v != 0;
    else if (k == "keepAlive") f.keepAlive = v != 0;
    else if (k == "sendConnectionHeader") f.sendConnectionHeader = v != 0;
    else if (k == "stallAfterBytes") f.stallAfterBytes = v;
    else if (k == "stallTimes") f.stallTimes = i;
    else if (k == "resetAfterBytes") f.resetAfterBytes = v;
    else if (k == "resetTimes") f.resetTimes = i;
    else if (k == "failFromRequest") f.failFromRequest = i;
    else if (k == "failCount") f.failCount = i;
    else if (k == "failStatus") f.failStatus = i;
    else if (k == "omitContentLength") f.omitContentLength = v != 0;
    else if (k == "contentLengthDelta") f.contentLengthDelta = v;
    else if (k == "rateBytesPerSecond") f.rateBytesPerSecond = v;
    else if (k == "latencyMs") f.latencyMs = i;
    else if (k == "silent") f.silent = v != 0;
    else if (k == "sendValidators") f.sendValidators = v != 0;
    else if (k == "weakETag") f.weakETag = v != 0;
    else if (k == "sendETag") f.sendETag = v != 0;
    else if (k == "sendLastModified") f.sendLastModified = v != 0;
    else if (k == "steadyLastModified") f.steadyLastModified = v != 0;
    else if (k == "announcedTotal") f.announcedTotal = v;
    else if (k == "laterTotalDelta") f.laterTotalDelta = v;
    else if (k == "laterOffsetDelta") f.laterOffsetDelta = v;
    else if (k == "ignoreRangeFirst") f.ignoreRangeFirst = i;
    else if (k == "ignoreRangeEvery") f.ignoreRangeEvery = i;
    else if (k == "otherRangeFirst") f.otherRangeFirst = i;
    else if (k == "otherRangeEvery") f.otherRangeEvery = i;
    else if (k == "headErrorStatus") f.headErrorStatus = i;
    else if (k == "chunked") f.chunked = v != 0;
    else if (k == "endlessBody") f.endlessBody = v != 0;
    else if (k == "endlessCeiling") f.endlessCeiling = v;
    else if (k == "changeEvery") f.changeEvery = i;
  }
  return f;
}

// Requests: per request one line "method target path version connection body rawHead" and one line
// of header names and values in turn.
inline std::string EncodeRequests(const std::vector<Request>& requests) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& r : requests) {
    lines.push_back({r.method, r.target, r.path, r.version, std::to_string(r.connection), r.body, r.rawHead});
    std::vector<std::string> headers;
    for (const auto& h : r.headers) {
      headers.push_back(h.first);
      headers.push_back(h.second);
    }
    lines.push_back(headers);
  }
  return JoinLines(lines);
}

inline std::vector<Request> DecodeRequests(const std::string& text) {
  std::vector<Request> out;
  const auto lines = SplitLines(text);
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    const auto& l = lines[i];
    if (l.size() != 7) continue;
    Request r;
    r.method = l[0];
    r.target = l[1];
    r.path = l[2];
    r.version = l[3];
    r.connection = std::atoi(l[4].c_str());
    r.body = l[5];
    r.rawHead = l[6];
    const auto& h = lines[i + 1];
    for (size_t k = 0; k + 1 < h.size(); k += 2) r.headers.emplace_back(h[k], h[k + 1]);
    out.push_back(std::move(r));
  }
  return out;
}

// Analytics reports (GaCollector): per report a line "report target body clientId", then a line
// "user" with property names and values in turn, one line "event name" with parameter names and
// values in turn per event, and one line "message fieldPath description code" per validation message.
inline std::string EncodeGaReports(const std::vector<GaReport>& reports) {
  std::vector<std::vector<std::string>> lines;
  for (const auto& r : reports) {
    lines.push_back({"report", r.target, r.body, r.clientId});
    std::vector<std::string> user = {"user"};
    for (const auto& p : r.userProperties) {
      user.push_back(p.first);
      user.push_back(p.second);
    }
    lines.push_back(user);
    for (const auto& e : r.events) {
      std::vector<std::string> event = {"event", e.name};
      for (const auto& p : e.params) {
        event.push_back(p.first);
        event.push_back(p.second);
      }
      lines.push_back(event);
    }
    for (const auto& m : r.messages) lines.push_back({"message", m.fieldPath, m.description, m.validationCode});
  }
  return JoinLines(lines);
}

inline std::vector<GaReport> DecodeGaReports(const std::string& text) {
  std::vector<GaReport> out;
  for (const auto& l : SplitLines(text)) {
    if (l.empty()) continue;
    if (l[0] == "report" && l.size() == 4) {
      GaReport r;
      r.target = l[1];
      r.body = l[2];
      r.clientId = l[3];
      out.push_back(std::move(r));
      continue;
    }
    if (out.empty()) continue;
    GaReport& r = out.back();
    if (l[0] == "user") {
      for (size_t k = 1; k + 1 < l.size(); k += 2) r.userProperties.emplace_back(l[k], l[k + 1]);
    } else if (l[0] == "event" && l.size() >= 2) {
      GaEvent e;
      e.name = l[1];
      for (size_t k = 2; k + 1 < l.size(); k += 2) e.params.emplace_back(l[k], l[k + 1]);
      r.events.push_back(std::move(e));
    } else if (l[0] == "message" && l.size() == 4) {
      r.messages.push_back({l[1], l[2], l[3]});
    }
  }
  return out;
}

}  // namespace zk::test::remote
