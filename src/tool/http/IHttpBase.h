// The HTTP client family: three interchangeable clients behind one interface.
//
//   type 0  CHttpSocket   (ISocketHttp)   HTTP/1.1 over a blocking POSIX socket, no TLS
//   type 1  CWininetHttp  (IWininetHttp)  libcurl, agent "Http-connect", no time-outs of its own
//   type 2  CWinHttp      (IWinHttp)      libcurl, agent "Microsoft Internet Explorer", 5000 ms time-outs
//
// Create one with CreateHttpInstance and end it with FreeInstance(). An instance is used by one
// thread at a time and holds no lock. Every operation catches its own failures: a download returns
// false, Request returns an empty string, and the cause is read with GetErrorCode() (an
// HttpInterfaceError; success never clears it). Wide text is std::wstring/wchar_t (UTF-32), narrow
// text is UTF-8.
//
// URLs are split by ParseUrl; a client decides on TLS by the scheme alone: an https:// address is
// TLS on whatever port it names, anything else is plain HTTP.
#pragma once

#include <cstdint>
#include <string>

// Error codes of the family; values are fixed because callers log and compare them.
enum HttpInterfaceError : int32_t {
  OpenFailed = 1,        // session/request cannot be opened, or the response cannot be received
  ConnectFailed = 2,     // the connection to the server fails
  SendFailed = 3,        // the request cannot be sent
  QueryFailed = 4,       // no readable "Content-Length", or available data cannot be reported
  NotFound = 5,          // status 404 (library clients) or 400 (socket client)
  EmptyUrl = 6,          // a download of the WinINet-style client gets a null or empty URL
  FileOpenFailed = 7,    // the output file cannot be created
  ReadFailed = 8,        // reading the body fails, or the bytes received differ from "Content-Length"
  ResolveFailed = 9,     // the host name does not resolve
  SocketFailed = 10,     // a socket cannot be created, or receiving fails (time-out included)
  Cancelled = 11,        // IHttpCallback::IsNeedStop answered true
  TooLarge = 12,         // an in-memory body would exceed 8388608 bytes, or its length is out of range
  BadHeader = 13,        // the socket client finds no end of the response header
  EmptyRequestUrl = 14,  // Request of the WinINet-style client gets a null or empty URL
  WriteFailed = 15,      // writing the output file fails
};

// The factory's type number.
enum HttpClientType : int32_t {
  Socket = 0,
  WinInet = 1,
  WinHttp = 2,
};

// Largest body an in-memory download holds.
constexpr int32_t kHttpMaxMemBody = 8388608;

// Download progress receiver, implemented by the caller; never owned by a client. Called on the
// thread that runs the download.
class IHttpCallback {
 public:
  // state: 0 progress, 1 failed (both sizes 0), 2 finished. Sizes are byte counts.
  virtual void OnDownloadCallback(int32_t userParam, int32_t state, double totalSize, double downloadedSize) = 0;
  // True asks the running download to stop (polled by the socket client before each receive).
  virtual bool IsNeedStop() = 0;

 protected:
  ~IHttpCallback() = default;
};

class IHttpBase {
 public:
  // Stores both; a null callback switches progress reporting off.
  virtual void SetDownloadCallback(IHttpCallback* callback, int32_t userParam) = 0;
  // GET url, body into filePath. True on success.
  virtual bool DownloadFile(const wchar_t* url, const wchar_t* filePath) = 0;
  // GET url; on success *buffer holds a malloc'ed, unterminated block with the whole body (free it
  // with free()) and *length its size. On failure see the client for what happens to the outputs.
  virtual bool DownloadToMem(const wchar_t* url, char** buffer, int32_t* length) = 0;
  // Destroys the object (closes every handle and socket it holds).
  virtual void FreeInstance() = 0;
  // The HttpInterfaceError of the last failure (0 when none yet).
  virtual int32_t GetErrorCode() = 0;
  // Inserts the pair when both are non-null and non-empty; an existing name keeps its value.
  virtual void AddHeader(const char* name, const char* value) = 0;
  // HTTP status of the last response whose status was read (0 before).
  virtual int32_t GetHttpCode() = 0;

 protected:
  virtual ~IHttpBase() = default;
};

class ISocketHttp : public IHttpBase {
 public:
  // Dotted IPv4 address of the last connection; empty before the first one.
  virtual std::wstring GetIpAddr() = 0;
};

class IWininetHttp : public IHttpBase {
 public:
  // method 0 = GET, any other value = POST. postData: NUL-terminated body or null. extraHeaders:
  // NUL-terminated "Name: value\r\n" lines or null. Returns the response body (any bytes); a
  // failure returns "" with its code recorded, a successful empty body returns "" too: tell them
  // apart with GetErrorCode() and GetHttpCode().
  virtual std::string Request(const wchar_t* url, int32_t method, const char* postData,
                              const wchar_t* extraHeaders) = 0;
  virtual std::string Request(const char* url, int32_t method, const char* postData,
                              const char* extraHeaders) = 0;
};

class IWinHttp : public IWininetHttp {
 public:
  // Connect, send and receive time-outs in milliseconds, used from the next operation on.
  virtual void SetTimeOut(uint32_t connectMs, uint32_t sendMs, uint32_t receiveMs) = 0;
};

// Creates a client of the given HttpClientType on the heap and stores it in *out; any other type
// stores null. True when an object was created. The caller ends it with FreeInstance().
bool CreateHttpInstance(IHttpBase** out, int32_t type);

// Splits a URL into host, path and port:
//   port 80; "http://" (first occurrence) and everything before it is dropped, else "https://"
//   is dropped and the port becomes 443; the host is the text before the first "/" (all of it when
//   there is none); "host:port" sets the port to the decimal number after the first ":" (0 when it
//   is not a number); the path is the text from the first "/" on, or "/" when there is none.
// `https` (when given) tells whether the URL's scheme is "https": the scheme alone decides whether a
// request goes over TLS, never the port.
void ParseUrl(const std::wstring& url, std::wstring& host, std::wstring& path, uint16_t& port, bool* https = nullptr);
void ParseUrl(const std::string& url, std::string& host, std::string& path, uint16_t& port, bool* https = nullptr);
