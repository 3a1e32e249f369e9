// CHttpHeader: the request-header set of one HTTP client, and the parser of a raw response header
// for the socket client.
//
// Names are unique and ordered by plain byte-wise comparison; inserting a name that is present keeps
// the old value; lookups are exact and case-sensitive. The builders first insert each default header
// that is missing (User-Agent, Accept, Connection, Accept-Language), so a header added before the
// first build wins over the default of the same name, and the defaults stay for later requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CHttpHeader {
 public:
  CHttpHeader() = default;
  virtual ~CHttpHeader() = default;
  CHttpHeader(const CHttpHeader&) = default;
  CHttpHeader& operator=(const CHttpHeader&) = default;

  // Inserts the pair unless either text is empty or the name is present.
  void AddHeader(const std::string& name, const std::string& value);
  // Sets the value whatever was there (the socket client's "Host").
  void SetHeader(const std::string& name, const std::string& value);
  // The value stored under exactly this name, or "".
  std::string GetHeader(const std::string& name) const;
  bool HasHeader(const std::string& name) const { return headers_.count(name) != 0; }

  // "GET <path> <version>\r\n", every header as "Name: value\r\n" in map order, then "\r\n".
  // Sets the version to "HTTP/1.1" when empty and fills the defaults first.
  std::string BuildRequest();
  // Fills the defaults, then every header as "Name: value\r\n" in map order (no request line and no
  // closing empty line).
  std::string BuildHeaderLines();
  // Fills status code, version, reason and headers from a raw response header (the bytes before the
  // empty line that ends it). Lines split at "\r\n"; the version is the first 8 characters of the
  // first line, the status the decimal text between its first and second blank, the reason what
  // follows the second blank; later lines are "Name: value" (first of repeated names wins).
  // Always true.
  bool ParseResponse(const std::string& headerBlock);

  int32_t StatusCode() const { return statusCode_; }
  const std::string& Version() const { return version_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Path() const { return path_; }
  void SetPath(const std::string& path) { path_ = path; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }

  static const char* const kDefaultUserAgent;

 private:
  void FillDefaults();

  int32_t statusCode_ = 0;
  std::string version_;
  std::string reason_;
  std::string path_;
  std::map<std::string, std::string> headers_;
};
