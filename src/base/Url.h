// The one URL parser of the program. Two readings of the same text:
//  - ParseUrl: a strict parse of an absolute URL into all its parts, for the download engine, its
//    HTTP stream and its resume data (ParsedUrl renders the URL back).
//  - SplitLooseUrl: the loose split the HTTP clients and the configured addresses use (host, port
//    text and path after the scheme marker), which accepts any text and never fails.
// Pure functions of their arguments; any thread.
#pragma once

#include <string>

struct ParsedUrl {
  std::string scheme;    // lower case: "http" or "https" (others parse but cannot be opened)
  std::string userInfo;  // without the "@"; empty when absent
  std::string host;      // IPv6 addresses without the brackets
  std::string port;      // as written; empty when the URL names none
  std::string path;      // "/" when empty
  std::string query;     // without the "?"; hasQuery tells an empty query from none
  std::string fragment;  // without the "#"
  bool hasQuery = false;
  bool hasFragment = false;

  // The port to connect to: the named one, else 80 / 443 by scheme.
  std::string EffectivePort() const;
  // The request target: path plus "?" query.
  std::string Target() const;
  // scheme "://" [userinfo "@"] host [":" port] path ["?" query] ["#" fragment]
  std::string ToString() const;
};

// Parses an absolute URL ("scheme://authority/path?query#fragment"). False on anything else
// (no scheme, empty host, a port that is not a number in 1..65535).
bool ParseUrl(const std::string& text, ParsedUrl& out);

// Resolves a Location value against the URL it came from: absolute URLs parse as they are,
// "//host/…" takes the scheme, "/path" takes scheme and authority, other relative references are
// resolved against the base path's folder. False when the result does not parse.
bool ResolveLocation(const ParsedUrl& base, const std::string& location, ParsedUrl& out);

// The loose split. The scheme marker is the earliest "http://" or "https://" in the text; what
// comes before it is dropped (text without a marker is taken whole). `authority` is what follows the
// marker up to the first "/", `path` the rest from that "/" on (empty when there is none).
struct LooseUrl {
  bool hasScheme = false;
  bool https = false;     // the marker is "https://"
  std::string authority;  // host, and ":" port when the text names one
  bool hasPath = false;
  std::string path;       // with its leading "/"
};
LooseUrl SplitLooseUrl(const std::string& text);

// For an address with a scheme marker (above): host = the authority, path = the path without its
// leading "/"; false, with host and path untouched, when no "/" follows the authority. An address
// without a marker leaves host and path untouched and yields true. Wide text is read as UTF-8.
bool SplitUrl(const std::wstring& url, std::wstring& host, std::wstring& path);
