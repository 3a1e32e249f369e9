// The segmented range download: one URL into one file over several HTTP connections at once.
//
// A first, blocking "bytes=0-" request learns whether the server serves ranges (206) and the file
// size. With ranges the file is split into claimed ranges of piecesPerRequest pieces; each
// connection fetches one range at a time and writes every block at its offset (positioned writes);
// two range books (claimed, written) track progress and are saved once a second into the resume
// metadata file (ResumeData.h). A connection whose range is complete asks for the next one at once,
// on the same connection while the server keeps it open (HTTP/1.1 by default), else on a new one;
// when no range is left it takes the far part of the range with the most bytes still to come
// (a slow connection does not hold the end of the download). A connection that fails after having
// brought bytes reconnects at once for the rest of its range. A one-second tick keeps statistics,
// saves, retries connections that failed without progress and restarts connections that stalled
// for more than timeoutSeconds, asking only for the rest of their range. The download ends as soon
// as the last byte is written. Without range support the one response is read from start to end on
// the first connection.
//
// Servers and proxies that do not always honour Range: an answer to a ranged request that is not
// the bytes asked for (a 200 with the whole file, a 206 for other bytes) is never written; its
// connection asks again for the same range (at once the first time, then once a tick), the others
// go on. When such answers come so often in a row that ranges are plainly not served on this path
// (RangeRefusalLimit()), the download starts again from byte 0 on one connection without Range.
// An answer that names another file (other validators, another size) ends its connection. A
// connection that ends for good with bytes of its range still missing hands them back: the next
// connection that looks for work takes them.
//
// Sizes: a first answer without a size when one was announced before (expectedSize) is refused. A
// body of unknown size is written only up to unknownSizeCeiling, and only while the file system
// keeps freeSpaceReserve bytes free; past either the download fails (download_errc::unbounded_body,
// FailureText() says which) and the data file is emptied: without a size it could never be resumed.
//
// Threads: Start() and every handler run on the thread that runs the io_context given to the
// constructor (the task thread). Stop(), BytesDownloaded(), FileSize(), FileName(), Rate(),
// LastError() may be called from any thread. Stop() posts the closing work onto the event loop;
// the loop then runs out of work. Lock order: list lock, claim lock, a range set's own lock.
//
// Failure: Start() returns the error of the first request (resolve, connect, TLS, HTTP status as
// http_error, too many redirects), a size it refuses (download_errc: above 1 TiB, beyond a piece
// bitmap, not the size announced before, none where one was announced), a data file another
// download holds (file_in_use), or
// the system error of opening or reserving the data file (ENOSPC when the space is missing);
// nothing is raised. Later network failures with ranges restart the connection (see above);
// 403/404/405 end a connection for good, and so do maxTries attempts in a row that brought no
// byte (the rest of its range goes to the others). Without ranges any network error ends the
// download. Storage failures (a write, a sync) end the download once writes have failed on three
// ticks, or at once when a sync fails: Failure() then holds the error and FailureText() one line
// naming the file. Otherwise the caller compares BytesDownloaded() with FileSize() once the event
// loop has run out of work.
//
// Files: the data file is cut to the file size when the download starts from empty books (and
// space for the whole file is reserved), and again once it is complete, when it is also synced.
// Resume data is taken only when it matches the server's answer (size, ETag, Last-Modified) and
// the data file: every piece it claims lies inside it, and, where the record names its data file
// (DataFileIdentity), it is the same file and still holds the bytes fingerprinted; otherwise it is
// discarded, logged, and the download starts afresh. The resume data is deleted before the data
// file is emptied for a download without ranges, and when ranges are given up. Every save of the
// resume data first syncs the data file, then replaces the resume file atomically: the pieces a
// resume file claims are on the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "download/RangeSet.h"
#include "download/storage.h"
#include "base/Url.h"

class http_stream;
struct http_stream_object;

// Proxy of every connection. type 0: the desktop's proxy settings for each URL (direct when they
// name none; the only kind the program uses); 1: the HTTP proxy host:port with optional basic
// authentication user/password; -1: always direct.
struct ProxyConfig {
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string password;
  int32_t type = 0;
};

struct DownloadSettings {
  int32_t rateLimit = -1;         // bytes/s for all connections together; -1: unlimited
  int32_t connectionLimit = 5;    // number of connections; -1 also means 5
  int32_t pieceSize = -1;         // bytes per piece; -1: chosen from the file size at start
  int32_t timeoutSeconds = 11;    // idle seconds after which a connection is restarted
  int32_t piecesPerRequest = 10;  // pieces per claimed range
  int32_t maxTries = 0;           // attempts in a row without a byte before a connection gives up; 0: no limit
  std::string sha256;             // expected SHA-256 of the whole file (lower-case hex); empty: not checked
  std::wstring metaFile;          // resume metadata; empty: FileName() + ".cfg"
  bool useStoredUrl = true;       // take the URL recorded in the metadata file
  bool singleConnectionOnly = false;
  std::wstring savePath;          // the (temporary) file the bytes are written to
  bool verifyCertificate = true;  // check the server certificate on TLS connections
  std::function<std::unique_ptr<storage_interface>()> storageFactory;  // none: a default_storge
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  ProxyConfig proxy;
  // The size announced before for the same URL (a HEAD request), bytes; <= 0: unknown. A different
  // size from the first request ends Start with download_errc::size_mismatch, no size at all with
  // download_errc::length_missing.
  int64_t expectedSize = -1;
  // A body of unknown size: the most bytes written, and the free space always left on the data
  // file's file system.
  int64_t unknownSizeCeiling = kUnknownSizeCeiling;
  int64_t freeSpaceReserve = kFreeSpaceReserve;

  static constexpr int64_t kUnknownSizeCeiling = int64_t{4} << 30;
  static constexpr int64_t kFreeSpaceReserve = int64_t{256} << 20;
};

struct download_stat {
  std::atomic<int64_t> tickBytes{0};  // bytes received since the last tick
  std::atomic<int32_t> rate{0};       // smoothed bytes per second
};

// The default piece size for a file of `fileSize` bytes: 16 KiB doubled while smaller than
// fileSize / 2048, at most 16 MiB.
int32_t DefaultPieceSize(int64_t fileSize);

// Escapes a URL for the request line: bytes >= 0x7F (DEL and every non-ASCII byte), < 0x20, space,
// ^ ` { | } become "%xx" (lower-case hexadecimal). The input is UTF-8.
std::string EscapeUrlBytes(const std::string& url);

class multi_download {
 public:
  explicit multi_download(boost::asio::io_context& io);
  ~multi_download();
  multi_download(const multi_download&) = delete;
  multi_download& operator=(const multi_download&) = delete;

  // Blocking for the first request; leaves the download running on the event loop. url: UTF-8.
  // Runs on the event-loop thread (with the loop not running, or from inside a handler).
  boost::system::error_code Start(const std::string& url, const DownloadSettings& settings);
  // Ends the download from any thread: the streams are closed on the event loop, pending
  // operations complete with errors, the last tick saves and closes the files.
  void Stop();

  int64_t BytesDownloaded() const;  // written bytes with a known size, else bytes received
  int64_t FileSize() const;         // -1 while unknown
  std::wstring FileName() const;    // the temporary file (settings.savePath)
  int32_t Rate() const;             // smoothed bytes per second
  bool RangeSupport() const { return rangeSupport_.load(); }
  // True once the download has ended or been stopped (and before Start launched connections).
  bool Aborted() const { return abort_.load(); }
  // The URL downloaded from, after the first request's redirects (rendered, UTF-8).
  std::string FinalUrl() const;
  // Why the last Start or run failed without a network reason (a refused size, a file in use, a
  // storage error); empty error when it did not. Any thread.
  boost::system::error_code Failure() const;
  std::string FailureText() const;  // one line, naming the file; empty when Failure() is empty

  // Closes the metadata file and deletes the storage. Event-loop thread (or with the loop idle).
  void CloseFiles();

 private:
  using conn_ptr = std::shared_ptr<http_stream_object>;

  void OnOpened(int index, const conn_ptr& conn, boost::system::error_code ec);
  void OnData(int index, const conn_ptr& conn, std::size_t count, boost::system::error_code ec);
  void OnRequestSent(int index, const conn_ptr& conn, boost::system::error_code ec);
  void OnTick(boost::system::error_code ec);
  void OnFailure(int index, const conn_ptr& conn, boost::system::error_code ec);
  void OnRangeDone(int index, const conn_ptr& conn);

  bool ClaimRange(ByteRange& range);
  // Ends a connection for good; bytes of its range still missing are handed back for others.
  void Retire(http_stream_object& conn);
  // A ranged answer that does not carry the bytes asked for (start): asks again, or falls back to
  // one connection, or ends the connection when the file has changed. Its stream is closed.
  void OnUnfitAnswer(int index, const conn_ptr& conn, int64_t start, const char* where);
  // Answers in a row to ranged requests that were not the bytes asked for before ranges are given up.
  int RangeRefusalLimit() const;
  // Every connection ends; one connection fetches the whole file from byte 0 without Range.
  void FallBackToOneConnection();
  // The bytes a body of unknown size may still bring: the ceiling and the free space's margin.
  void UpdateUnknownBudget(int64_t received);
  bool StealRange(const conn_ptr& thief, ByteRange& range);
  bool AnyRangeToSplit(const conn_ptr& except) const;
  void Commit(http_stream_object& conn);
  void CommitAll();
  bool EndIfComplete();
  // Reopens conn on a new connection for the rest of its range; no operation of its stream may be
  // pending.
  void Reconnect(int index, const conn_ptr& conn);
  // Whether the connection may try again after a failure without progress; false marks it finished.
  bool MayRetry(int index, http_stream_object& conn);
  std::size_t RateGrant(std::size_t want);
  void RateRefund(std::size_t n);
  void SaveResumeData();
  bool LoadResumeData(const std::wstring& path);
  // The data file as resume data names it: "<device>:<inode>/<CRC-32>", the CRC over the first and
  // the last bytes of each run of pieces the bitmap records (the first and the last runs of many),
  // read back from the file. Empty when the storage cannot tell which file it is or cannot read it.
  std::string DataFileIdentity(const PieceBitmap& bits, int64_t pieceSize, int64_t fileSize);
  // Opens the data file and, with ranges, takes the resume data when it fits; cuts the file when the
  // books are empty and reserves the space. An error (with FailureText() set) ends Start.
  boost::system::error_code PrepareFiles();
  // Records the failure (the first one of a run wins) and, with the download running, ends it.
  // Event-loop thread, without the list lock.
  void Fail(boost::system::error_code ec, const std::string& text);
  boost::system::error_code Refuse(boost::system::error_code ec, const std::string& text);
  // A complete download: the data file cut to the file size and synced. False after Fail().
  bool SealStorage();

  void IssueRead(int index, const conn_ptr& conn);
  void Configure(http_stream& stream, const std::vector<std::pair<std::string, std::string>>& headers,
                 int redirectLimit) const;
  std::vector<std::pair<std::string, std::string>> RangedHeaders(bool keepAlive, const ByteRange& r,
                                                                 int64_t start) const;
  void OpenAsync(int index, const conn_ptr& conn);
  void ArmTick();
  void EndDownload();
  void StopOnLoop();

  boost::asio::io_context& io_;
  mutable std::mutex listLock_;
  std::vector<conn_ptr> connections_;  // under listLock_
  ParsedUrl finalUrl_;
  mutable std::mutex urlLock_;         // guards finalUrl_ for FinalUrl() readers
  std::atomic<bool> rangeSupport_{false};
  bool keepAlive_ = false;
  std::atomic<int64_t> fileSize_{-1};
  mutable std::mutex nameLock_;
  mutable std::wstring fileName_;      // under nameLock_
  std::wstring savePath_;              // under nameLock_
  std::shared_ptr<http_stream> opening_;  // the first request's stream while Start waits on it; listLock_
  DownloadSettings settings_;
  boost::asio::steady_timer tick_;
  std::shared_ptr<download_stat> stats_;
  std::unique_ptr<storage_interface> storage_;
  std::string lastSaved_;   // the resume data bytes last saved by this run
  std::vector<int64_t> identityRuns_;  // the run starts the last DataFileIdentity was computed for ...
  std::string identity_;               // ... and its result
  // The server's validators from the first answer; ifRange_ is the one sent with ranged requests
  // (a strong ETag, else Last-Modified), so that a change during the download is not mixed in.
  std::string etag_;
  std::string lastModified_;
  std::string ifRange_;
  bool writeFailed_ = false;     // a write failed since the last tick
  int writeError_ = 0;           // its errno
  int failedTicks_ = 0;          // consecutive ticks with failed writes and nothing stored
  mutable std::mutex failureLock_;
  boost::system::error_code failure_;  // under failureLock_
  std::string failureText_;            // under failureLock_
  int64_t claimOffset_ = 0;
  std::vector<ByteRange> returned_;  // ranges handed back by retired connections; claimLock_
  int badRangeAnswers_ = 0;          // unfit answers to ranged requests in a row (event-loop thread)
  int64_t unknownBudget_ = 0;        // a body of unknown size ends in failure past this many bytes
  mutable RangeSet claimed_;
  mutable RangeSet written_;
  std::mutex claimLock_;
  // The rate limit's token bucket in bytes, refilled continuously (at most a quarter second deep).
  double rateTokens_ = 0;
  std::chrono::steady_clock::time_point rateRefilled_;
  std::atomic<bool> abort_{true};
};
