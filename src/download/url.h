// A parsed absolute http/https URL, as the download engine and its HTTP stream use it.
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
