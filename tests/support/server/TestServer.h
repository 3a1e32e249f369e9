// The project's own HTTP/1.1 server for tests and the demo service (Asio, optional TLS).
//
// One TestServer listens on one address and port and runs its own event-loop thread. Routes are
// looked up by the request target: first the exact target (with query), then the path without the
// query, then the fallback handler; no match answers 404.
//
//   zk::test::TestServer srv;
//   srv.AddBytes("/file.bin", data);                 // GET/HEAD, Range (one range: 206 / 416),
//                                                    // ETag and Last-Modified, If-Range
//   srv.AddRedirect("/old", "/file.bin", 302);       // absolute or relative Location
//   srv.AddHandler("/collect", [](const Request& r) { return Response{204}; });
//   srv.Start("127.0.1.5", 0);                       // 0: ephemeral port, read it with Port()
//
// Fault injection (Faults) is set for the whole server (SetFaults) or for one route
// (SetRouteFaults); a route's own faults replace the server's. Every setter and every observer may
// be called from any thread at any time; a change applies to responses that begin after it.
//
// Observation: every request head received (method, target, headers in order, the raw head bytes),
// request counts and body bytes sent per path, the Range values answered with 206, the number of
// accepted connections.
//
// Failure behaviour: Start() returns false (and logs to stderr) when the address cannot be bound or
// the certificate/key cannot be loaded. Malformed requests get 400 and the connection is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zk::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;   // as sent, with query
  std::string path;     // target without "?query" (and without "scheme://authority" in absolute form)
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order received, names as sent
  std::string body;     // by Content-Length (a chunked request body is refused with 501)
  std::string rawHead;  // the exact bytes of the request line and headers, final CRLF CRLF included
  int connection = 0;   // number of the connection it came on (1 = first accepted)

  // Value of the first header with this name (case-insensitive); empty when missing.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Response {
  int status = 200;
  HeaderList headers;  // Content-Length is added unless present (or suppressed by faults)
  std::string body;
  std::string reason;  // empty: the standard reason phrase
};

using Handler = std::function<Response(const Request&)>;

// Fault settings. Byte counts are body bytes of one response. "Times" fields say how many responses
// (counted per route, or per server for server-wide faults) get the fault: -1 every one.
struct Faults {
  bool ignoreRange = false;          // answer Range requests with 200 and the whole body
  bool keepAlive = true;             // false: "Connection: close" and close after each response
  bool sendConnectionHeader = true;  // false: no Connection header at all (keep-alive still applies)
  int64_t stallAfterBytes = -1;      // stop sending after N body bytes; the socket stays open
  int stallTimes = -1;
  int64_t resetAfterBytes = -1;      // after N body bytes reset the connection (TCP RST)
  int resetTimes = -1;
  int failFromRequest = 0;           // 1-based request number (per route) from which to fail ...
  int failCount = 1;                 // ... this many requests (-1: all later ones) ...
  int failStatus = 404;              // ... with this status
  bool omitContentLength = false;    // no Content-Length: the body ends when the connection closes
  int64_t contentLengthDelta = 0;    // announced Content-Length = real length + delta (body unchanged)
  int64_t rateBytesPerSecond = 0;    // per-connection send rate; 0 = unlimited
  int latencyMs = 0;                 // wait before each response head
  bool silent = false;               // read requests but never answer them
  // Validators: file answers carry ETag and Last-Modified and honour If-Range (a value that is not
  // the current one gets the whole file with 200). false: neither, and If-Range is ignored.
  bool sendValidators = true;
  // With validators: the ETag is weak ("W/..."); a weak tag never matches in If-Range (the
  // comparison there is strong), so a request naming it gets the whole file with 200.
  bool weakETag = false;
  bool sendETag = true;
  // With validators: no Last-Modified, or one that stays the same when the content changes (a
  // server that stamps the release time, or two versions within one second).
  bool sendLastModified = true;
  bool steadyLastModified = false;
  // A server that lies about the size: every Content-Range names this total (-1: the real size).
  int64_t announcedTotal = -1;
  // A server whose answers to ranges after byte 0 disagree with its first one: their Content-Range
  // total is off by this many bytes ...
  int64_t laterTotalDelta = 0;
  // ... or their bytes start this many bytes after the offset asked for (the Content-Range says so).
  int64_t laterOffsetDelta = 0;

  // Servers and middleboxes of the field. The range faults count the ranged GETs of the route (or
  // of the server, for server-wide faults): the first `...First` of them and every `...Every`-th
  // one get the fault (0: none).
  int ignoreRangeFirst = 0;  // answered 200 with the whole body, as if Range had not been sent
  int ignoreRangeEvery = 0;
  // Answered 206 for another range of the same length, which the Content-Range names truthfully:
  // from byte 0 when the range asked for starts later, else the bytes right after it.
  int otherRangeFirst = 0;
  int otherRangeEvery = 0;
  // HEAD answered with this status (405, 403...) and the Content-Length of its own HTML error page,
  // no Accept-Ranges and no validators; GET is unchanged. 0: HEAD answers like GET.
  int headErrorStatus = 0;
  bool chunked = false;      // body with Transfer-Encoding: chunked and no Content-Length
  // A body that does not end: the content repeated without a Content-Length (chunked or not), for
  // ever as far as the client can tell. Bounded all the same: after endlessCeiling body bytes the
  // server stops sending and holds the connection open, so a client that never gives up is stuck,
  // not the machine.
  bool endlessBody = false;
  int64_t endlessCeiling = int64_t(8) << 30;
  // A file replaced on the server: after every N-th request of a bytes route (counted per route from SetRouteFaults)
  // the route's content becomes a new version of the same size (some bytes changed, new ETag and
  // Last-Modified). Responses that have begun keep the old bytes. CurrentBytes() tells the new ones.
  int changeEvery = 0;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();  // Stop()
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds address:port (0 = ephemeral) and starts serving on a thread of its own. With certPem and
  // keyPem (PEM file paths) every connection is TLS. Returns false when already running or on error.
  bool Start(const std::string& address, uint16_t port, const std::string& certPem = {},
             const std::string& keyPem = {});
  // Closes the listener and every connection, joins the thread. Safe to call twice.
  void Stop();
  uint16_t Port() const;
  std::string Address() const;
  // "http://127.0.1.5:34567" (or https) – the base for building request URLs.
  std::string BaseUrl() const;

  // Routes. Adding a route for an existing path replaces it. Bytes given again for a path are a
  // changed file: new content, a new ETag and a later Last-Modified (any thread, also while a
  // download runs; a response that has begun keeps the old bytes).
  void AddBytes(const std::string& path, std::string bytes, const std::string& contentType = "application/octet-stream");
  void AddFile(const std::string& path, const std::string& filePath,
               const std::string& contentType = "application/octet-stream");
  void AddRedirect(const std::string& path, const std::string& location, int status = 302);
  void AddHandler(const std::string& path, Handler handler);
  void SetFallbackHandler(Handler handler);

  void SetFaults(const Faults& faults);
  void SetRouteFaults(const std::string& path, const Faults& faults);
  void ClearRouteFaults(const std::string& path);

  // Observation.
  std::vector<Request> Requests() const;
  int RequestCount(const std::string& path) const;
  int64_t BodyBytesSent(const std::string& path) const;
  int64_t TotalBodyBytesSent() const;
  std::vector<std::string> RangesServed(const std::string& path) const;
  // The content a bytes route serves now (empty for other routes).
  std::string CurrentBytes(const std::string& path) const;
  int ConnectionCount() const;
  void ClearObservations();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "bytes=a-b", "bytes=a-", "bytes=-n" against a size; false when unsatisfiable or malformed.
// first/last are inclusive.
bool ParseSingleRange(const std::string& value, int64_t size, int64_t& first, int64_t& last);

}  // namespace zk::test
