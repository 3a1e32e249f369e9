// The probes made before a download: where a link really points, and how large the file is.
// Both block the calling thread for one request; they share nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <string>

// One GET of http://<host>/<path> on port 80, plain HTTP whatever the configured scheme was,
// the desktop's proxy (system/ProxyResolver.h), redirects never followed. host and path come from
// splitting the configured URL after its scheme at the first "/" (path without that "/").
// True when the request was made and, for a 302 to an https:// address, location holds its
// "Location" header; false when no usable answer came, the answer was not 302 (only 302 counts) or
// its Location is not an https:// address (logged); location is then untouched. A failure
// to receive the response is logged ("Error %d has occurred.\n") and yields true with location
// untouched. The whole request, answer included, ends after 10 s at the latest. The caller decides
// whether the address may be used: a plain-HTTP answer can come from anyone on the path.
bool GetRedirectUrl(const std::wstring& host, const std::wstring& path, std::wstring& location);

// The "Content-Length" of a HEAD request on url (CWinHttpRequest: 443 with TLS, then 80, each within
// its total deadline), or 0 when it cannot be obtained or the answer's status is not 2xx (an error
// page's length is not the file's; logged). Sizes are 64-bit: installers of 2 GiB and more are named
// as they are. The size is advisory: the download itself has the last word (InstallSession).
int64_t GetRemoteFileSize(const std::wstring& url);
