#include "download/multi_download.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <boost/asio/post.hpp>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include <zlib.h>

#include "base/TextConvert.h"
#include "download/DownloadErrors.h"
#include "download/ResponseRules.h"
#include "download/ResumeData.h"
#include "download/http_stream.h"
#include "log/Log.h"

using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {
// The most one read of one connection asks for (and the size of its buffer): a body of known length
// is read straight from the socket into it, so one read, one handler and one write per this much.
constexpr std::size_t kReadBuffer = 256 * 1024;
// Written bytes of one connection are recorded in the written book (a lock) once this many have
// gathered, at the end of each range, and at each tick, rather than once per read.
constexpr int64_t kCommitBytes = 1024 * 1024;
// A range is split for an idle connection only when both parts get at least this many bytes, and
// only when its owner is expected to need more than twice the time a request takes to be answered
// on the idle connection (kMinStealSeconds while that is unknown; a split costs the idle connection
// a request and the owner its connection), and at most kMinStealSeconds.
constexpr int64_t kMinSteal = 64 * 1024;
constexpr double kMinStealSeconds = 0.25;
constexpr double kLeastStealSeconds = 0.01;
// Unfit answers to ranged requests in a row after which a connection asks again only once a tick.
constexpr int kQuickRangeRetries = 3;
// Ticks in a row on which writes failed and nothing was stored before the download gives up.
constexpr int kStorageTries = 3;
// A resume file larger than this is not resume data (the bitmap is at most 128 KiB).
constexpr int64_t kMaxResumeFileBytes = 1 << 20;
// The fingerprint of the data file in its resume data: this many bytes at the start and at the end of
// the first and the last kFingerprintRuns runs of recorded pieces.
constexpr int64_t kFingerprintBytes = 4096;
constexpr std::size_t kFingerprintRuns = 32;

std::string Narrow(const std::wstring& w) { return zk::WideToUtf8(w); }

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}
}

// One connection of a download. Handlers of a stream that the tick has replaced complete on the
// record they were started with, so a replaced record never disturbs its successor. A connection
// has at most one operation pending: an open, a re-request, a read, or a wait for the rate limit.
struct http_stream_object {
  std::shared_ptr<http_stream> stream;
  std::unique_ptr<char[]> buffer{new char[kReadBuffer]};
  int64_t first = 0;  // the claimed range, inclusive
  int64_t last = -1;
  int64_t requestLast = -1;            // the last byte the current request asked for
  int64_t rangeBytes = 0;              // bytes of the current range received (and stored)
  std::atomic<int64_t> totalBytes{0};  // bytes received by this record in all (read by other threads)
  Clock::time_point lastActivity = Clock::now();
  Clock::time_point requestStart = Clock::now();  // when the current range was asked for
  double answerSeconds = -1;  // from asking for the last range to its answer's head; -1: unknown
  int64_t pendingLeft = 0;             // written bytes not yet recorded in the written book
  int64_t pendingRight = 0;
  std::size_t granted = 0;             // bytes of the pending read taken from the rate limit
  std::unique_ptr<boost::asio::steady_timer> rateTimer;
  error_code lastError;
  int failures = 0;        // attempts in a row that brought no byte
  bool progressed = false;  // bytes came since the last (re)start
  bool finished = false;
  bool needsNewRequest = false;
  bool idle = false;  // range done and nothing to fetch for now: the tick looks again (stream closed)
  // Set when the tick has put a fresh record in this one's place: completions still pending on it
  // are dropped, so that it can neither write nor claim a range nobody would fetch.
  bool replaced = false;

  int64_t Next() const { return first + rangeBytes; }
  int64_t Left() const { return last - Next() + 1; }
  // Bytes per second of the current range so far; 0 while unknown.
  double RangeRate(Clock::time_point now) const {
    double secs = std::chrono::duration<double>(now - requestStart).count();
    return secs > 0.05 && rangeBytes > 0 ? static_cast<double>(rangeBytes) / secs : 0.0;
  }
};

int32_t DefaultPieceSize(int64_t fileSize) {
  int64_t piece = 16384;
  while (piece < fileSize / 2048 && piece < 16777216) piece *= 2;
  return static_cast<int32_t>(piece);
}

std::string EscapeUrlBytes(const std::string& url) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c >= 0x7F || c < 0x20 || c == ' ' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

multi_download::multi_download(boost::asio::io_context& io)
    : io_(io), tick_(io), stats_(std::make_shared<download_stat>()) {}

multi_download::~multi_download() { CloseFiles(); }

void multi_download::Configure(http_stream& stream, const Headers& headers, int redirectLimit) const {
  stream.SetProxy(settings_.proxy);
  stream.SetRequestHeaders(headers);
  stream.SetVerifyCertificate(settings_.verifyCertificate);
  stream.SetRedirectLimit(redirectLimit);
}

Headers multi_download::RangedHeaders(bool keepAlive, const ByteRange& r, int64_t start) const {
  Headers h = settings_.requestHeaders;
  if (keepAlive) h.emplace_back("Connection", "keep-alive");
  char value[64];
  std::snprintf(value, sizeof value, "bytes=%lld-%lld", static_cast<long long>(start),
                static_cast<long long>(r.right));
  h.emplace_back("Range", value);
  if (!ifRange_.empty()) h.emplace_back("If-Range", ifRange_);
  return h;
}

error_code multi_download::Start(const std::string& url, const DownloadSettings& settings) {
  {
    std::lock_guard<std::mutex> lk(listLock_);
    connections_.clear();
  }
  fileSize_ = -1;
  settings_ = settings;
  {
    std::lock_guard<std::mutex> lk(nameLock_);
    fileName_.clear();
    savePath_ = settings.savePath;
  }
  claimed_.Reset(0);
  written_.Reset(0);
  stats_->tickBytes = 0;
  stats_->rate = 0;
  claimOffset_ = 0;
  {
    std::lock_guard<std::mutex> lk(claimLock_);
    returned_.clear();
  }
  badRangeAnswers_ = 0;
  lastSaved_.clear();
  identityRuns_.clear();
  identity_.clear();
  writeFailed_ = false;
  failedTicks_ = 0;
  {
    std::lock_guard<std::mutex> lk(failureLock_);
    failure_.clear();
    failureText_.clear();
  }

  // The narrow URL is UTF-8 already; only the bytes a request line cannot carry are escaped.
  ParsedUrl parsed;
  if (!ParseUrl(EscapeUrlBytes(url), parsed)) {
    LOG_INFO("multi_download: cannot parse the URL %s", url.c_str());
    return make_error_code(http_stream_errc::bad_url);
  }
  {
    std::lock_guard<std::mutex> lk(urlLock_);
    finalUrl_ = parsed;
  }

  auto first = std::make_shared<http_stream_object>();
  first->stream = std::make_shared<http_stream>(io_);
  Headers headers = settings_.requestHeaders;
  headers.emplace_back("Range", "bytes=0-");
  headers.emplace_back("Connection", "keep-alive");
  Configure(*first->stream, headers, http_stream::kDefaultRedirectLimit);
  // The first request is blocking; a server that accepts but never answers must not hold the task
  // for ever, so its head is awaited at most timeoutSeconds.
  first->stream->SetOpenTimeout(settings_.timeoutSeconds > 0 ? settings_.timeoutSeconds : 0);
  {
    std::lock_guard<std::mutex> lk(listLock_);
    opening_ = first->stream;
  }
  error_code ec = first->stream->Open(parsed);
  {
    std::lock_guard<std::mutex> lk(listLock_);
    opening_.reset();
  }
  first->stream->SetOpenTimeout(0);
  if (ec) {
    LOG_INFO("multi_download: the first request for %s failed: %s", url.c_str(), ec.message().c_str());
    return ec;
  }
  if (first->stream->Redirected()) {
    std::lock_guard<std::mutex> lk(urlLock_);
    finalUrl_ = first->stream->RedirectLocation();
  }

  FirstAnswer answer = ReadFirstAnswer(first->stream->StatusText(), first->stream->ResponseHeader("Content-Length"),
                                       first->stream->ResponseHeader("Content-Range"), settings_.singleConnectionOnly);
  if (answer.tooLarge)
    return Refuse(make_error_code(download_errc::size_too_large),
                  Printf("%s announces more than 1 TiB (Content-Length \"%s\", Content-Range \"%s\"): refused",
                         url.c_str(), first->stream->ResponseHeader("Content-Length").c_str(),
                         first->stream->ResponseHeader("Content-Range").c_str()));
  bool ranges = answer.ranges;
  if (answer.size >= 0) {
    fileSize_ = answer.size;
    claimed_.Reset(answer.size);
    written_.Reset(answer.size);
  }
  rangeSupport_ = ranges;

  // A size that cannot be right: not what the server announced before for the same file (the free
  // space was judged by that), or more pieces than a bitmap holds.
  const int64_t size = fileSize_;
  if (settings_.expectedSize > 0 && size >= 0 && size != settings_.expectedSize)
    return Refuse(make_error_code(download_errc::size_mismatch),
                  Printf("%s announced %lld bytes before and %lld now: refused", url.c_str(),
                         static_cast<long long>(settings_.expectedSize), static_cast<long long>(size)));
  if (settings_.expectedSize > 0 && size < 0)
    return Refuse(make_error_code(download_errc::length_missing),
                  Printf("%s announced %lld bytes before and now sends no size: refused", url.c_str(),
                         static_cast<long long>(settings_.expectedSize)));
  if (settings_.pieceSize == -1 && size >= 0) settings_.pieceSize = DefaultPieceSize(size);
  if (ranges && size > 0 && PieceCount(size, settings_.pieceSize) > kMaxPieceCount)
    return Refuse(make_error_code(download_errc::size_too_large),
                  Printf("%lld bytes in pieces of %d are more pieces than a bitmap holds: refused",
                         static_cast<long long>(size), settings_.pieceSize));

  etag_ = first->stream->ResponseHeader("ETag");
  lastModified_ = first->stream->ResponseHeader("Last-Modified");
  ifRange_ = !etag_.empty() && etag_.compare(0, 2, "W/") != 0 ? etag_ : lastModified_;
  if (settings_.metaFile.empty()) settings_.metaFile = FileName() + L".cfg";
  // An HTTP/1.1 response is persistent unless it says "close"; only HTTP/1.0 needs "keep-alive".
  if (ranges) keepAlive_ = first->stream->KeepAlive();
  ec = PrepareFiles();
  if (ec) return ec;
  if (!ranges && size < 0) UpdateUnknownBudget(0);
  if (ranges && written_.IsFull()) {
    LOG_INFO("multi_download: every piece of %s is on disk already", url.c_str());
    CloseFiles();  // seals the complete file
    return Failure();
  }

  rateTokens_ = 0;
  rateRefilled_ = Clock::now();
  if (settings_.connectionLimit == -1) settings_.connectionLimit = 5;
  // Each connection asks for its whole share of what is missing at once: a request costs a round
  // trip, so a few large ones keep a connection busy where many small ones leave it waiting. The
  // end of the download is balanced by splitting ranges for idle connections (StealRange).
  // The first connection goes on reading its "bytes=0-" answer when the first missing byte is byte
  // 0: it takes only the least range from it and then a share on a new connection, since the server
  // sends an open-ended answer as fast as the socket takes it, and what it has sent beyond the range
  // when the connection is closed is lost (the sooner, the less: the buffers grow with the transfer).
  int64_t gapLeft = -1, gapRight = 0;
  const bool firstReadsFromZero = ranges && claimed_.FindFree(claimOffset_, gapLeft, gapRight) && gapLeft == 0;
  const int64_t least = static_cast<int64_t>(settings_.piecesPerRequest) * settings_.pieceSize;
  shareBytes_ = 0;
  if (ranges && fileSize_ > 0 && settings_.connectionLimit > 0 && settings_.pieceSize > 0) {
    int64_t missing = fileSize_ - claimed_.ByteCount();
    if (firstReadsFromZero) missing = std::max<int64_t>(0, missing - least);
    const int64_t piece = settings_.pieceSize;
    const int64_t share = (missing + settings_.connectionLimit - 1) / settings_.connectionLimit;
    shareBytes_ = (share + piece - 1) / piece * piece;
  }

  abort_ = false;
  {
    std::lock_guard<std::mutex> lk(listLock_);
    connections_.push_back(first);
  }
  LOG_INFO("multi_download: %s, size %lld, ranges %d, keep-alive %d, piece %d, connections %d", url.c_str(),
           static_cast<long long>(fileSize_.load()), ranges ? 1 : 0, keepAlive_ ? 1 : 0, settings_.pieceSize,
           settings_.connectionLimit);

  if (!ranges) {
    IssueRead(0, first);
  } else {
    // "bytes=0-" answered with a 206 for bytes elsewhere: the size holds, those bytes do not.
    const bool firstFits =
        RangeAnswerMatches(first->stream->Status(), first->stream->ResponseHeader("Content-Range"), 0, size);
    if (!firstFits) {
      LOG_INFO("multi_download: the first answer, Content-Range \"%s\", is not the bytes asked for; asking again",
               first->stream->ResponseHeader("Content-Range").c_str());
      ++badRangeAnswers_;
    }
    ByteRange r;
    if (!ClaimRange(r, firstReadsFromZero)) {
      first->finished = true;
    } else {
      first->first = r.left;
      first->last = r.right;
      first->requestLast = r.left == 0 && firstFits ? fileSize_ - 1 : r.right;  // "bytes=0-" is open-ended
      first->lastActivity = Clock::now();
      first->requestStart = first->lastActivity;
      Configure(*first->stream, RangedHeaders(keepAlive_, r, r.left), 0);
      if (r.left == 0 && firstFits) {
        IssueRead(0, first);  // goes on reading the "bytes=0-" response
      } else {
        first->stream->Close();
        OpenAsync(0, first);
      }
    }
    for (int index = 1; index < settings_.connectionLimit; ++index) {
      auto conn = std::make_shared<http_stream_object>();
      conn->stream = std::make_shared<http_stream>(io_);
      if (!ClaimRange(r)) continue;
      conn->first = r.left;
      conn->last = r.right;
      conn->requestLast = r.right;
      Configure(*conn->stream, RangedHeaders(keepAlive_, r, r.left), 0);
      {
        std::lock_guard<std::mutex> lk(listLock_);
        connections_.push_back(conn);
      }
      conn->lastActivity = Clock::now();
      conn->requestStart = conn->lastActivity;
      OpenAsync(index, conn);
    }
  }
  ArmTick();
  return {};
}

void multi_download::OpenAsync(int index, const conn_ptr& conn) {
  ParsedUrl url;
  {
    std::lock_guard<std::mutex> lk(urlLock_);
    url = finalUrl_;
  }
  conn->stream->AsyncOpen(url, [this, index, conn](error_code ec) { OnOpened(index, conn, ec); });
}

void multi_download::ArmTick() {
  tick_.expires_after(std::chrono::seconds(1));
  tick_.async_wait([this](error_code ec) { OnTick(ec); });
}

bool multi_download::ClaimRange(ByteRange& range, bool least) {
  std::lock_guard<std::mutex> lk(claimLock_);
  if (!returned_.empty()) {
    // Claimed before, by a connection that has ended: what it left is fetched first.
    range = returned_.back();
    returned_.pop_back();
    return true;
  }
  int64_t request = static_cast<int64_t>(settings_.piecesPerRequest) * settings_.pieceSize;
  if (request <= 0) return false;
  request = std::min<int64_t>(request, INT32_MAX);
  if (!least) request = std::max(request, shareBytes_);
  for (int attempt = 0; attempt < 64; ++attempt) {
    int64_t left = 0, right = 0;
    if (!claimed_.FindFree(claimOffset_, left, right)) return false;
    right = std::min(right, left + request);
    if (!claimed_.Add(left, right) && !abort_) continue;
    range.left = left;
    range.right = right - 1;
    return right - 1 >= left;
  }
  return false;
}

std::size_t multi_download::RateGrant(std::size_t want) {
  if (settings_.rateLimit < 0) return want;
  const double rate = settings_.rateLimit;
  const double depth = std::max(rate / 4, 16384.0);
  const auto now = Clock::now();
  rateTokens_ = std::min(depth, rateTokens_ + rate * std::chrono::duration<double>(now - rateRefilled_).count());
  rateRefilled_ = now;
  if (rateTokens_ < 1) return 0;
  std::size_t n = std::min(want, static_cast<std::size_t>(rateTokens_));
  rateTokens_ -= static_cast<double>(n);
  return n;
}

void multi_download::RateRefund(std::size_t n) {
  if (settings_.rateLimit >= 0) rateTokens_ += static_cast<double>(n);
}

void multi_download::IssueRead(int index, const conn_ptr& conn) {
  std::size_t n = kReadBuffer;
  if (rangeSupport_) {
    // Never read past the claimed range: the first connection's open-ended response would
    // otherwise store bytes that belong to another connection's range.
    int64_t left = conn->Left();
    if (left > 0) n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(n)));
  }
  conn->granted = 0;
  if (settings_.rateLimit >= 0) {
    std::size_t granted = RateGrant(n);
    if (granted == 0) {
      // Out of tokens: wait until the bucket holds a useful read (or all it may hold).
      const double rate = std::max(settings_.rateLimit, 1);
      const double want = std::min<double>(static_cast<double>(n), std::max(rate / 4, 16384.0)) / 4;
      auto wait = std::chrono::duration<double>(std::max(want - rateTokens_, 1.0) / rate);
      if (!conn->rateTimer) conn->rateTimer = std::make_unique<boost::asio::steady_timer>(io_);
      conn->rateTimer->expires_after(std::chrono::duration_cast<Clock::duration>(wait));
      conn->rateTimer->async_wait([this, index, conn](error_code ec) {
        if (ec || conn->replaced || abort_) return;
        conn->lastActivity = Clock::now();  // waiting for the limit is not stalling
        IssueRead(index, conn);
      });
      return;
    }
    n = granted;
    conn->granted = granted;
  }
  conn->stream->AsyncReadSome(conn->buffer.get(), n,
                              [this, index, conn](error_code ec, std::size_t count) { OnData(index, conn, count, ec); });
}

void multi_download::OnOpened(int index, const conn_ptr& conn, error_code ec) {
  if (conn->replaced) return;
  if (!ec && !abort_) {
    conn->answerSeconds = std::chrono::duration<double>(Clock::now() - conn->requestStart).count();
    if (rangeSupport_ && !RangeAnswerMatches(conn->stream->Status(), conn->stream->ResponseHeader("Content-Range"),
                                             conn->Next(), fileSize_))
      return OnUnfitAnswer(index, conn, conn->Next(), "");
    if (rangeSupport_) badRangeAnswers_ = 0;
    if (!rangeSupport_ && fileSize_ >= 0 && !conn->stream->HasContentLength()) {
      // The whole file again after ranges were given up: without a length its end cannot be told.
      conn->stream->Close();
      Fail(make_error_code(download_errc::length_missing),
           Printf("%s named %lld bytes and now answers without a size: refused", FinalUrl().c_str(),
                  static_cast<long long>(fileSize_.load())));
      return;
    }
    if (!rangeSupport_ && conn->stream->HasContentLength() &&
        (conn->stream->ContentLength() < 0 || conn->stream->ContentLength() > kMaxDownloadSize)) {
      LOG_INFO("multi_download: connection %d announces a size above %lld bytes: refused", index,
               static_cast<long long>(kMaxDownloadSize));
      conn->lastError = boost::system::errc::make_error_code(boost::system::errc::file_too_large);
      conn->stream->Close();
      abort_ = true;
      tick_.cancel();
      return;
    }
    if (!rangeSupport_ && conn->stream->HasContentLength() && conn->stream->ContentLength() != fileSize_) {
      fileSize_ = conn->stream->ContentLength();
      claimed_.Reset(fileSize_);
      written_.Reset(fileSize_);
    }
    conn->lastActivity = Clock::now();
    IssueRead(index, conn);
    return;
  }
  OnFailure(index, conn, ec);
}

void multi_download::Commit(http_stream_object& conn) {
  if (conn.pendingRight > conn.pendingLeft && fileSize_ >= 0) written_.Add(conn.pendingLeft, conn.pendingRight);
  conn.pendingLeft = conn.pendingRight = 0;
}

void multi_download::CommitAll() {
  for (const auto& c : connections_) Commit(*c);
}

bool multi_download::EndIfComplete() {
  if (fileSize_ < 0 || !written_.IsFull()) return false;
  // Every byte is on disk: end now rather than at the next tick, so the task's result is known at once.
  abort_ = true;
  tick_.cancel();
  for (const auto& c : connections_) {
    c->stream->Close();
    if (c->rateTimer) c->rateTimer->cancel();
  }
  return true;
}

void multi_download::OnData(int index, const conn_ptr& conn, std::size_t count, error_code ec) {
  if (conn->replaced) return;
  if (conn->granted > count) RateRefund(conn->granted - count);
  conn->granted = 0;
  if (rangeSupport_) {
    // A split may have shortened the range while this read was pending: the bytes beyond it belong
    // to another connection, which fetches them itself.
    int64_t left = std::max<int64_t>(conn->Left(), 0);
    if (static_cast<int64_t>(count) > left) count = static_cast<std::size_t>(left);
  }
  // Bytes reported together with an error are not stored, so they must not count as received.
  if (ec && ec != boost::asio::error::eof) count = 0;
  if (!rangeSupport_ && fileSize_ < 0 && conn->totalBytes + static_cast<int64_t>(count) > unknownBudget_) {
    // A body without a size that would not stop: end before it fills the disk, and give the space
    // back (without a size the file can never be resumed).
    const std::string why =
        unknownBudget_ >= settings_.unknownSizeCeiling
            ? Printf("more than %lld MiB, the most taken without a size",
                     static_cast<long long>(settings_.unknownSizeCeiling >> 20))
            : Printf("so much that less than %lld MiB would stay free on the disk",
                     static_cast<long long>(settings_.freeSpaceReserve >> 20));
    conn->stream->Close();
    if (storage_) storage_->Resize(0);
    Fail(make_error_code(download_errc::unbounded_body),
         Printf("%s sends no size and %s: stopped after %lld bytes", FinalUrl().c_str(), why.c_str(),
                static_cast<long long>(conn->totalBytes.load())));
    return;
  }
  bool stored = true;
  if (storage_ && count != 0 && (!ec || ec == boost::asio::error::eof)) {
    int64_t offset = conn->Next();
    int64_t n = storage_->WriteAt(conn->buffer.get(), offset, static_cast<int32_t>(count));
    if (n != static_cast<int64_t>(count)) {
      // Bytes that did not reach the disk are neither counted nor recorded: the connection is
      // restarted at the next tick for the rest of its range, these bytes included.
      int err = errno;
      LOG_INFO("multi_download: writing %zu bytes at %lld failed: %s", count, static_cast<long long>(offset),
               std::strerror(err));
      stored = false;
      conn->lastError = error_code(err ? err : EIO, boost::system::system_category());
      writeFailed_ = true;
      writeError_ = err ? err : EIO;
    } else {
      // The rate shows what was stored, never bytes that were lost.
      stats_->tickBytes += static_cast<int64_t>(count);
      if (fileSize_ >= 0) {
        const int64_t end = offset + static_cast<int64_t>(count);
        if (conn->pendingRight != offset) {
          Commit(*conn);
          conn->pendingLeft = offset;
        }
        conn->pendingRight = end;
        if (conn->pendingRight - conn->pendingLeft >= kCommitBytes) Commit(*conn);
      }
    }
  }
  if (!stored) {
    if (!rangeSupport_) {
      // One response, no second chance for its bytes: the download fails with the storage's error.
      Fail(conn->lastError, "cannot write " + Narrow(FileName()) + ": " + std::strerror(writeError_));
    } else {
      Commit(*conn);
      conn->needsNewRequest = true;
    }
    return;
  }
  conn->rangeBytes += static_cast<int64_t>(count);
  conn->totalBytes += static_cast<int64_t>(count);
  if (count != 0) {
    conn->progressed = true;
    conn->failures = 0;
  }

  if (rangeSupport_ && !abort_ && conn->Left() <= 0) {
    // The range is complete, whatever else the read reported.
    Commit(*conn);
    if (EndIfComplete()) return;
    OnRangeDone(index, conn);
    return;
  }

  if (ec || abort_) {
    if (!rangeSupport_) {
      if (ec && ec != boost::asio::error::eof) conn->lastError = ec;
      Commit(*conn);
      abort_ = true;
      tick_.cancel();
      return;
    }
    if (abort_) return;
    OnFailure(index, conn, ec ? ec : boost::asio::error::eof);
    return;
  }

  if (!rangeSupport_ && fileSize_ >= 0 && conn->totalBytes == fileSize_) {
    Commit(*conn);
    abort_ = true;
    tick_.cancel();
    return;
  }
  conn->lastActivity = Clock::now();
  IssueRead(index, conn);
}

void multi_download::Retire(http_stream_object& conn) {
  conn.finished = true;
  if (!rangeSupport_ || conn.Left() <= 0) return;
  std::lock_guard<std::mutex> lk(claimLock_);
  returned_.push_back(ByteRange{conn.Next(), conn.last});
  conn.last = conn.Next() - 1;
}

int multi_download::RangeRefusalLimit() const { return std::max(4, 2 * settings_.connectionLimit); }

void multi_download::OnUnfitAnswer(int index, const conn_ptr& conn, int64_t start, const char* where) {
  const http_stream& s = *conn->stream;
  AnswerHeaders answer;
  answer.status = s.Status();
  answer.contentRange = s.ResponseHeader("Content-Range");
  answer.contentLength = s.ResponseHeader("Content-Length");
  answer.etag = s.ResponseHeader("ETag");
  answer.lastModified = s.ResponseHeader("Last-Modified");
  const bool changed = JudgeRangeAnswer(answer, start, fileSize_, etag_, lastModified_) == RangeAnswer::kChanged;
  LOG_INFO("multi_download: connection %d asked for bytes=%lld-%s and got status %d, Content-Range \"%s\": %s", index,
           static_cast<long long>(start), where, answer.status, answer.contentRange.c_str(),
           changed ? "the file has changed; the connection ends" : "not the bytes asked for; asking again");
  conn->stream->Close();
  conn->lastError = MakeHttpStatusError(answer.status);
  if (changed) return Retire(*conn);
  if (++badRangeAnswers_ >= RangeRefusalLimit()) return FallBackToOneConnection();
  conn->progressed = false;
  if (conn->failures < kQuickRangeRetries) {
    // Proxies that drop Range now and then answer the next request properly: ask again at once.
    ++conn->failures;
    return Reconnect(index, conn);
  }
  conn->needsNewRequest = true;  // then at most once a tick
}

void multi_download::FallBackToOneConnection() {
  LOG_INFO("multi_download: %d answers in a row to ranged requests were not the bytes asked for: ranges are not "
           "served on this path; %s is fetched again from its start over one connection",
           badRangeAnswers_, FinalUrl().c_str());
  std::lock_guard<std::mutex> lk(listLock_);
  for (const auto& c : connections_) {
    c->replaced = true;
    c->stream->Close();
    if (c->rateTimer) c->rateTimer->cancel();
  }
  connections_.clear();
  rangeSupport_ = false;
  {
    std::lock_guard<std::mutex> claim(claimLock_);
    returned_.clear();
  }
  claimed_.Reset(fileSize_);
  written_.Reset(fileSize_);
  // The resume data describes pieces of ranged answers; the one response now rewrites the file, and
  // a later run starts afresh.
  if (!RemoveStoredFile(settings_.metaFile))
    LOG_INFO("multi_download: cannot delete %s: %s", Narrow(settings_.metaFile).c_str(), std::strerror(errno));
  auto conn = std::make_shared<http_stream_object>();
  conn->stream = std::make_shared<http_stream>(io_);
  Configure(*conn->stream, settings_.requestHeaders, 0);
  connections_.push_back(conn);
  OpenAsync(0, conn);
}

void multi_download::UpdateUnknownBudget(int64_t received) {
  int64_t budget = settings_.unknownSizeCeiling;
  const int64_t free = storage_ ? storage_->FreeSpace() : -1;
  if (free >= 0) budget = std::min(budget, received + std::max<int64_t>(free - settings_.freeSpaceReserve, 0));
  unknownBudget_ = budget;
}

void multi_download::OnRangeDone(int index, const conn_ptr& conn) {
  // The same connection serves the next request when the server keeps it open and this response
  // has been read to its end (a range cut short by a split leaves the rest of its body unread).
  const bool reuse = keepAlive_ && conn->last == conn->requestLast && conn->stream->KeepAlive() &&
                     conn->stream->BodyDone();
  ByteRange r;
  if (!ClaimRange(r) && !StealRange(conn, r)) {
    // Nothing to fetch now: the tick looks again, and finishes the connection when nothing is left.
    conn->stream->Close();
    conn->idle = true;
    return;
  }
  conn->first = r.left;
  conn->last = r.right;
  conn->requestLast = r.right;
  conn->rangeBytes = 0;
  conn->progressed = false;
  conn->lastActivity = Clock::now();
  conn->requestStart = conn->lastActivity;
  if (!reuse) {
    Reconnect(index, conn);
    return;
  }
  Configure(*conn->stream, RangedHeaders(true, r, r.left), 0);
  conn->stream->AsyncRequest([this, index, conn](error_code e) { OnRequestSent(index, conn, e); });
}

void multi_download::OnRequestSent(int index, const conn_ptr& conn, error_code ec) {
  if (conn->replaced) return;
  if (!ec && !abort_) {
    conn->answerSeconds = std::chrono::duration<double>(Clock::now() - conn->requestStart).count();
    if (!RangeAnswerMatches(conn->stream->Status(), conn->stream->ResponseHeader("Content-Range"), conn->first,
                            fileSize_))
      return OnUnfitAnswer(index, conn, conn->first, " on a kept-alive connection");
    badRangeAnswers_ = 0;
    conn->lastActivity = Clock::now();
    IssueRead(index, conn);
    return;
  }
  if (!ec) return;  // stopped
  // A kept-alive connection the server closed between two requests: reconnect at once, once.
  if (!rangeSupport_ || abort_) return OnFailure(index, conn, ec);
  conn->lastError = ec;
  if (HttpStatusOf(ec) == 0 && conn->failures == 0) {
    conn->failures = 1;
    Reconnect(index, conn);
    return;
  }
  OnFailure(index, conn, ec);
}

void multi_download::OnFailure(int index, const conn_ptr& conn, error_code ec) {
  if (ec) conn->lastError = ec;
  if (!rangeSupport_) {
    abort_ = true;
    tick_.cancel();
    return;
  }
  if (abort_) return;
  Commit(*conn);
  conn->stream->Close();
  int status = HttpStatusOf(conn->lastError);
  if (status == 403 || status == 404 || status == 405) {
    Retire(*conn);
    return;
  }
  if (conn->progressed) {
    // It was bringing bytes: carry on at once for the rest of its range.
    conn->failures = 0;
    Reconnect(index, conn);
    return;
  }
  // Nothing came since the last start: try again at the next tick (at most one attempt a second).
  conn->needsNewRequest = true;
}

bool multi_download::MayRetry(int index, http_stream_object& conn) {
  if (settings_.maxTries <= 0 || conn.progressed) return true;
  if (++conn.failures < settings_.maxTries) return true;
  LOG_INFO("multi_download: connection %d gave up after %d attempts without data: %s", index, conn.failures,
           conn.lastError.message().c_str());
  Retire(conn);
  return false;
}

void multi_download::Reconnect(int index, const conn_ptr& conn) {
  conn->stream->Close();
  if (conn->Left() <= 0) {
    ByteRange r;
    if (!ClaimRange(r) && !StealRange(conn, r)) {
      conn->idle = true;
      return;
    }
    conn->first = r.left;
    conn->last = r.right;
    conn->rangeBytes = 0;
  }
  conn->requestLast = conn->last;
  conn->needsNewRequest = false;
  conn->progressed = false;
  conn->lastActivity = Clock::now();
  conn->requestStart = conn->lastActivity;
  if (conn->rangeBytes > 0) {
    // The rate of the rest is measured afresh; the bytes so far stay in the range.
    conn->first = conn->Next();
    conn->rangeBytes = 0;
  }
  Configure(*conn->stream, RangedHeaders(keepAlive_, ByteRange{conn->first, conn->last}, conn->first), 0);
  OpenAsync(index, conn);
}

bool multi_download::AnyRangeToSplit(const conn_ptr& except) const {
  for (const auto& c : connections_)
    if (c != except && !c->finished && !c->idle && c->Left() > 2 * kMinSteal) return true;
  return false;
}

bool multi_download::StealRange(const conn_ptr& thief, ByteRange& range) {
  // The connection expected to need the longest for the rest of its range; one that has brought
  // nothing for kMinStealSeconds counts as never finishing, and one whose range has only just begun
  // is expected to go as fast as the thief went (when the fast connections run out of work together,
  // each can split what the one before took, at once rather than a tick later).
  const auto now = Clock::now();
  const double thiefPace = thief->RangeRate(now);
  conn_ptr victim;
  double longest = 0;
  for (const auto& c : connections_) {
    if (c == thief || c->finished || c->idle || c->replaced || c->Left() <= 2 * kMinSteal) continue;
    const double rate = c->RangeRate(now);
    const double age = std::chrono::duration<double>(now - c->requestStart).count();
    double expected = 0;
    if (rate > 0) expected = static_cast<double>(c->Left()) / rate;
    else if (age >= kMinStealSeconds) expected = 1e9;
    else if (thiefPace > 0) expected = static_cast<double>(c->Left()) / thiefPace;
    if (expected > longest) {
      longest = expected;
      victim = c;
    }
  }
  // A connection about to finish keeps its range: a split would only cost it a new connection.
  const double worth = thief->answerSeconds >= 0
                           ? std::min(kMinStealSeconds, std::max(kLeastStealSeconds, 2 * thief->answerSeconds))
                           : kMinStealSeconds;
  if (!victim || longest < worth) return false;
  const int64_t left = victim->Left();
  const double victimRate = victim->RangeRate(now);
  const double thiefRate = thief->RangeRate(now);
  // The thief takes the far part, sized so that both are expected to end together.
  double share = 0.5;
  if (victimRate > 0 && thiefRate > 0) share = thiefRate / (victimRate + thiefRate);
  int64_t give = static_cast<int64_t>(static_cast<double>(left) * share);
  give = std::max(kMinSteal, std::min(give, left - kMinSteal));
  range.right = victim->last;
  range.left = victim->last - give + 1;
  victim->last = range.left - 1;
  return true;
}

void multi_download::OnTick(error_code ec) {
  if (rangeSupport_) {
    CommitAll();
    SaveResumeData(abort_ || ec);
  } else {
    CommitAll();
    if (fileSize_ < 0 && !abort_) {
      std::lock_guard<std::mutex> lk(listLock_);
      if (!connections_.empty()) UpdateUnknownBudget(connections_.front()->totalBytes);
    }
  }
  // Writes that keep failing (a full disk, a file-size limit, a lost device) end the download
  // after a few ticks: the connections would only fetch the same bytes again.
  if (writeFailed_) {
    writeFailed_ = false;
    if (stats_->tickBytes == 0 && ++failedTicks_ >= kStorageTries && !abort_)
      Fail(error_code(writeError_, boost::system::system_category()),
           "cannot write " + Narrow(FileName()) + ": " + std::strerror(writeError_));
  } else if (stats_->tickBytes > 0) {
    failedTicks_ = 0;
  }
  if (abort_ || ec) {
    CloseFiles();
    return;
  }
  const double smoothed = (stats_->rate * 7.0 + static_cast<double>(stats_->tickBytes.load())) * 0.125;
  const int32_t rate = static_cast<int32_t>(std::min<double>(smoothed, INT32_MAX));
  stats_->rate = rate;
  stats_->tickBytes = 0;

  std::lock_guard<std::mutex> lk(listLock_);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    conn_ptr conn = connections_[i];
    const int index = static_cast<int>(i);
    if (conn->finished) continue;
    if (conn->idle) {
      // Out of work: a range freed or a range worth splitting since, or else done when no other
      // connection has anything left to split.
      ByteRange r;
      if (ClaimRange(r) || StealRange(conn, r)) {
        conn->idle = false;
        conn->first = r.left;
        conn->last = r.right;
        conn->rangeBytes = 0;
        Reconnect(index, conn);
      } else if (!AnyRangeToSplit(conn)) {
        conn->finished = true;
      }
      continue;
    }
    bool timedOut = now - conn->lastActivity > std::chrono::seconds(settings_.timeoutSeconds);
    if (!timedOut && !conn->needsNewRequest) continue;
    conn->stream->Close();
    if (conn->rateTimer) conn->rateTimer->cancel();
    int status = HttpStatusOf(conn->lastError);
    if (status == 403 || status == 404 || status == 405) {
      Retire(*conn);
      continue;
    }
    if (!rangeSupport_) {
      abort_ = true;
      conn->finished = true;
      continue;
    }
    if (!MayRetry(index, *conn)) continue;
    auto fresh = std::make_shared<http_stream_object>();
    fresh->stream = std::make_shared<http_stream>(io_);
    fresh->first = conn->first;
    fresh->last = conn->last;
    fresh->rangeBytes = conn->rangeBytes;
    fresh->totalBytes = conn->totalBytes.load();
    fresh->lastError = conn->lastError;
    fresh->failures = conn->failures;
    conn->replaced = true;
    connections_[i] = fresh;

    if (fresh->Left() <= 0) {
      ByteRange r;
      if (!ClaimRange(r) && !StealRange(fresh, r)) {
        fresh->finished = true;
        continue;
      }
      fresh->first = r.left;
      fresh->last = r.right;
      fresh->rangeBytes = 0;
    }
    Reconnect(index, fresh);
  }
  std::size_t finished = 0;
  for (const auto& c : connections_)
    if (c->finished) ++finished;
  if (finished == connections_.size()) {
    abort_ = true;
    tick_.cancel();
    SaveResumeData(true);  // the save of this tick may have waited for the one before
    CloseFiles();
    LOG_INFO("multi_download: every connection has finished; %lld of %lld bytes written",
             static_cast<long long>(written_.ByteCount()), static_cast<long long>(fileSize_.load()));
    return;
  }
  ArmTick();
}

void multi_download::Stop() {
  abort_ = true;
  boost::asio::post(io_, [this] { StopOnLoop(); });
}

void multi_download::StopOnLoop() {
  abort_ = true;
  tick_.cancel();
  std::lock_guard<std::mutex> lk(listLock_);
  if (opening_) opening_->Close();
  for (const auto& c : connections_) {
    c->stream->Close();
    if (c->rateTimer) c->rateTimer->cancel();
  }
}

void multi_download::CloseFiles() {
  // A save on its way uses the storage: it ends first, and a failed sync still counts. The saving
  // thread is not kept for a download that has ended.
  saver_.Shutdown();
  TakeSaveOutcome();
  // A complete download leaves its data file whole on the disk for the rename.
  if (storage_ && fileSize_ >= 0 && !Failure() && written_.ByteCount() == fileSize_) SealStorage();
  storage_.reset();
}

bool multi_download::SealStorage() {
  if (!storage_ || Failure()) return false;
  if (storage_->Resize(fileSize_) && storage_->Sync()) return true;
  const int err = errno;
  Fail(error_code(err, boost::system::system_category()),
       "cannot complete " + Narrow(FileName()) + ": " + std::strerror(err));
  return false;
}

error_code multi_download::Failure() const {
  std::lock_guard<std::mutex> lk(failureLock_);
  return failure_;
}

std::string multi_download::FailureText() const {
  std::lock_guard<std::mutex> lk(failureLock_);
  return failureText_;
}

void multi_download::Fail(error_code ec, const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(failureLock_);
    if (failure_) return;
    failure_ = ec;
    failureText_ = text;
  }
  LOG_INFO("multi_download: %s", text.c_str());
  if (!abort_) StopOnLoop();
}

error_code multi_download::Refuse(error_code ec, const std::string& text) {
  {
    std::lock_guard<std::mutex> lk(failureLock_);
    failure_ = ec;
    failureText_ = text;
  }
  LOG_INFO("multi_download: %s", text.c_str());
  CloseFiles();
  return ec;
}

error_code multi_download::PrepareFiles() {
  const std::string name = Narrow(FileName());
  storage_ = settings_.storageFactory ? settings_.storageFactory() : std::make_unique<default_storge>();
  if (!storage_) storage_ = std::make_unique<default_storge>();
  // The data file first: its lock tells whether another download is writing it, before anything of
  // that download's is touched.
  error_code ec;
  storage_->Open(FileName(), ec);
  if (ec) {
    storage_.reset();
    if (ec.category() == boost::system::system_category() && IsInUseError(ec.value()))
      return Refuse(make_error_code(download_errc::file_in_use), name + " is in use by another download");
    return Refuse(ec, "cannot open " + name + ": " + ec.message());
  }

  // Resume data is bound to the data file it describes: it goes before that file is emptied, so
  // that no later run can take zeros for pieces written.
  if (!rangeSupport_ || !LoadResumeData(settings_.metaFile)) {
    if (!RemoveStoredFile(settings_.metaFile))
      return Refuse(error_code(errno, boost::system::system_category()),
                    "cannot delete " + Narrow(settings_.metaFile) + ": " + std::strerror(errno));
    claimed_.Reset(fileSize_);
    written_.Reset(fileSize_);
  }
  if (written_.ByteCount() == 0 && !storage_->Resize(0)) {
    // From empty books nothing of an earlier file may stay behind, however long it was.
    const int err = errno;
    return Refuse(error_code(err, boost::system::system_category()),
                  "cannot empty " + name + ": " + std::strerror(err));
  }
  if (fileSize_ > 0) {
    if (int err = storage_->Reserve(fileSize_))
      return Refuse(error_code(err, boost::system::system_category()),
                    Printf("cannot reserve %lld bytes for %s: %s", static_cast<long long>(fileSize_.load()),
                           name.c_str(), std::strerror(err)));
  }
  if (rangeSupport_) {
    // Resume data is replaced whole on every save; an empty file marks the download as begun. Made
    // only where nothing has the name yet, never through a link planted there (the storage file's rules).
    StorageFile meta;
    error_code ignored;
    meta.Open(settings_.metaFile, StorageFile::kReadWrite, ignored);
  }
  return {};
}

int64_t multi_download::BytesDownloaded() const {
  if (fileSize_ >= 0) return written_.ByteCount();
  std::lock_guard<std::mutex> lk(listLock_);
  int64_t sum = 0;
  for (const auto& c : connections_) sum += c->totalBytes;
  return sum;
}

int64_t multi_download::FileSize() const { return fileSize_; }

std::wstring multi_download::FileName() const {
  std::lock_guard<std::mutex> lk(nameLock_);
  if (fileName_.empty()) fileName_ = savePath_;
  return fileName_;
}

int32_t multi_download::Rate() const { return stats_->rate; }

std::string multi_download::FinalUrl() const {
  std::lock_guard<std::mutex> lk(urlLock_);
  return finalUrl_.ToString();
}

void multi_download::TakeSaveOutcome() {
  ResumeSaver::Outcome outcome;
  if (!saver_.Take(outcome)) return;
  if (!outcome.synced) {
    Fail(error_code(outcome.syncError, boost::system::system_category()),
         "cannot sync " + Narrow(FileName()) + ": " + std::strerror(outcome.syncError));
    return;
  }
  if (!outcome.replaced) {
    LOG_INFO("multi_download: saving the resume data failed: %s", outcome.why.c_str());  // the next tick tries again
    return;
  }
  lastSaved_ = std::move(outcome.bytes);
}

void multi_download::SaveResumeData(bool last) {
  TakeSaveOutcome();
  if (fileSize_ <= 0 || settings_.pieceSize <= 0 || !storage_ || Failure()) return;
  // A save still on its way: the next tick saves what is new by then.
  if (!last && saver_.Busy()) return;
  ResumeMeta meta;
  meta.finalUrl = FinalUrl();
  meta.fileSize = fileSize_;
  meta.pieceSize = settings_.pieceSize;
  meta.pieceNum = PieceCount(meta.fileSize, meta.pieceSize);
  meta.etag = etag_;
  meta.lastModified = lastModified_;
  PieceBitmap bits;
  written_.ToBitmap(bits, settings_.pieceSize);
  meta.bitfield.assign(bits.Bytes().begin(), bits.Bytes().end());
  meta.dataFile = DataFileIdentity(bits, meta.pieceSize, meta.fileSize);
  std::string bytes = EncodeResumeMeta(meta);
  if (!last) {
    // Every piece the record claims was written before the bitmap was taken; the saving thread
    // syncs them to the disk before it puts the record in place, while the connections go on.
    if (bytes != lastSaved_) saver_.Submit(storage_.get(), settings_.metaFile, std::move(bytes));
    return;
  }
  // The last save of a run: nothing else runs any more, so it is made here, after the one on its way.
  saver_.Wait();
  TakeSaveOutcome();
  if (Failure() || bytes == lastSaved_) return;
  if (!storage_->Sync()) {
    const int err = errno;
    Fail(error_code(err, boost::system::system_category()),
         "cannot sync " + Narrow(FileName()) + ": " + std::strerror(err));
    return;
  }
  std::string why;
  if (!storage_->ReplaceWholeFile(settings_.metaFile, bytes, why)) {
    LOG_INFO("multi_download: saving the resume data failed: %s", why.c_str());
    return;
  }
  lastSaved_ = std::move(bytes);
}

bool multi_download::LoadResumeData(const std::wstring& path) {
  const std::string narrow = Narrow(path);
  StorageFile file;
  error_code openError;
  if (!file.Open(path, StorageFile::kReadOnly, openError))
    return openError.value() == ENOENT;  // nothing recorded: empty books
  std::string bytes;
  const int64_t size = file.Size();
  bool read = size >= 0 && size <= kMaxResumeFileBytes;
  if (read && size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    read = file.ReadAt(&bytes[0], 0, size) == size;
  }
  file.Close();
  if (!read) {
    LOG_INFO("multi_download: cannot read the resume file %s", narrow.c_str());
    return false;
  }
  if (bytes.empty()) return true;
  ResumeMeta meta;
  std::string why;
  if (!DecodeResumeMeta(bytes, meta, &why)) {
    LOG_INFO("multi_download: the resume file %s is not usable: %s; starting afresh", narrow.c_str(), why.c_str());
    return false;
  }
  // The books belong to this download only when the server still has the same file ...
  if (meta.fileSize != fileSize_) {
    LOG_INFO("multi_download: %s records %lld bytes, the server now has %lld: the file has changed; starting afresh",
             narrow.c_str(), static_cast<long long>(meta.fileSize), static_cast<long long>(fileSize_.load()));
    return false;
  }
  if ((!meta.etag.empty() && meta.etag != etag_) || (!meta.lastModified.empty() && meta.lastModified != lastModified_)) {
    LOG_INFO("multi_download: the file on the server has changed (ETag %s -> %s, Last-Modified %s -> %s); "
             "starting afresh",
             meta.etag.c_str(), etag_.c_str(), meta.lastModified.c_str(), lastModified_.c_str());
    return false;
  }
  PieceBitmap bits(reinterpret_cast<const uint8_t*>(meta.bitfield.data()), meta.bitfield.size(), meta.pieceNum);
  RangeSet recorded;
  recorded.Reset(meta.fileSize);
  recorded.FromBitmap(bits, static_cast<int32_t>(meta.pieceSize));
  // ... and the data file still holds every piece claimed (a missing or replaced file does not).
  const std::vector<ByteRange> ranges = recorded.Ranges();
  const int64_t claimedEnd = ranges.empty() ? 0 : ranges.back().right;
  const int64_t have = storage_->Size();
  if (have < claimedEnd) {
    LOG_INFO("multi_download: %s has %lld bytes but its resume data claims bytes up to %lld; starting afresh",
             Narrow(FileName()).c_str(), static_cast<long long>(have), static_cast<long long>(claimedEnd));
    return false;
  }
  if (!meta.dataFile.empty()) {
    // Resume data of this writer names its data file: the same file, still holding the bytes it had.
    const std::string now = DataFileIdentity(bits, meta.pieceSize, meta.fileSize);
    const std::size_t cut = meta.dataFile.find('/');
    if (now.compare(0, now.find('/'), meta.dataFile, 0, cut) != 0) {
      LOG_INFO("multi_download: %s describes another data file (%s) than %s (%s); starting afresh", narrow.c_str(),
               meta.dataFile.substr(0, cut).c_str(), Narrow(FileName()).c_str(), now.substr(0, now.find('/')).c_str());
      return false;
    }
    if (now != meta.dataFile) {
      LOG_INFO("multi_download: %s no longer holds the bytes %s records as written (fingerprint %s, now %s); "
               "starting afresh",
               Narrow(FileName()).c_str(), narrow.c_str(), meta.dataFile.c_str(), now.c_str());
      return false;
    }
  }
  if (settings_.useStoredUrl && !meta.finalUrl.empty()) {
    ParsedUrl stored;
    if (!ParseUrl(meta.finalUrl, stored)) {
      LOG_INFO("multi_download: the resume file %s names an unusable URL", narrow.c_str());
      return false;
    }
    std::lock_guard<std::mutex> lk(urlLock_);
    finalUrl_ = stored;
  }
  claimed_.Reset(meta.fileSize);
  written_.Reset(meta.fileSize);
  settings_.pieceSize = static_cast<int32_t>(meta.pieceSize);
  written_.FromBitmap(bits, settings_.pieceSize);
  claimed_.FromBitmap(bits, settings_.pieceSize);
  return true;
}

std::string multi_download::DataFileIdentity(const PieceBitmap& bits, int64_t pieceSize, int64_t fileSize) {
  if (!storage_ || pieceSize <= 0) return {};
  const std::string file = storage_->Identity();
  if (file.empty()) return {};
  // The runs of recorded pieces, as byte ranges [left, right): the first and the last ones.
  std::vector<int64_t> runs;
  for (int64_t i = 0; i < bits.Bits(); ++i) {
    if (!bits.Get(i) || (i > 0 && bits.Get(i - 1))) continue;
    int64_t end = i + 1;
    while (end < bits.Bits() && bits.Get(end)) ++end;
    if (runs.size() >= 4 * kFingerprintRuns)  // keep the first runs and the latest ones
      runs.erase(runs.begin() + 2 * kFingerprintRuns, runs.begin() + 2 * kFingerprintRuns + 2);
    runs.push_back(i * pieceSize);
    runs.push_back(std::min(end * pieceSize, fileSize));
    i = end;
  }
  if (runs == identityRuns_ && !identity_.empty() && identity_.compare(0, file.size() + 1, file + "/") == 0)
    return identity_;  // the same bytes as last time: pieces once recorded are never rewritten
  // Both ends of every run: a file rewritten from its start over part of a run, or emptied, shows.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> block(static_cast<std::size_t>(kFingerprintBytes));
  for (std::size_t k = 0; k + 1 < runs.size(); k += 2) {
    const int64_t left = runs[k], right = runs[k + 1];
    for (const int64_t at : {left, std::max(left, right - kFingerprintBytes)}) {
      const int32_t n = static_cast<int32_t>(std::min(kFingerprintBytes, right - at));
      if (n <= 0 || storage_->ReadAt(block.data(), at, n) != n) return {};
      crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(n));
    }
  }
  identityRuns_ = std::move(runs);
  identity_ = Printf("%s/%08lx", file.c_str(), static_cast<unsigned long>(crc & 0xffffffffUL));
  return identity_;
}
