// The arithmetic and file rules of the install session, free of any window, so that they can be
// checked on their own. All functions are pure or read one file; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zk {

// The install path as the session stores it: the edit's text with one trailing separator added when
// missing ("/" on Linux, "\" on Windows, where "/" also counts as one).
std::wstring NormaliseInstallPath(const std::wstring& text);

// Whether an install path can be used by the installing user. Valid when the folder exists and this
// process may create files in it, or when only its last component is missing (the installer stage
// creates it) and this process may create it in its parent. Invalid otherwise: a parent folder
// missing, not a folder or not reachable, or a folder this process cannot write or create; and, when
// this process runs as root, a folder that breaks zk::IsFolderSafeForRoot (logged).
//
// On Windows the rule is the folder probe of GetFileAttributesW("<path>\."): invalid only when the
// path's parent is missing (ERROR_PATH_NOT_FOUND); and, elevated, a folder that breaks
// zk::IsFolderSafeForRoot.
bool IsInstallPathValid(const std::wstring& path);

// Whether this process runs as root (Linux) or elevated (Windows): the install folder then has to
// pass zk::IsFolderSafeForRoot, and the folders made in it must be closed to others.
bool RunningElevated();

// Whether `probed`, the address a redirect probe over plain HTTP answered, may replace `configured`,
// the download address of the configuration. Anyone on the path can answer a plain-HTTP probe, so
// only an https address on the configured download host may come from it: same host (case aside),
// the port https has there (the configured one for an https address, else 443), no user info.
// False, with `why`, for anything else, an empty or unparsable answer included.
bool IsProbedUrlAcceptable(const std::wstring& configured, const std::wstring& probed, std::string& why);

// The bar value while the download is at `percent` % (integer arithmetic, truncated toward zero).
int DownloadProgressValue(int downloadRatio, int percent);
// The bar value while the installer reports `percent` % (not clamped).
int InstallProgressValue(int downloadRatio, int percent);

// Free space the installer needs, in MB: three times its size in whole MB.
std::int64_t RequiredSpaceMB(std::int64_t installerBytes);

// The installer's percentage from the first bytes of its progress file: the leading decimal integer
// (optional white space, optional sign, digits), 0 when there is none. Only the first 10 bytes count.
int ParseProgressPercent(const char* bytes, std::size_t size);
// Reads at most 10 bytes of the progress file. False when it cannot be opened.
bool ReadProgressFile(const std::wstring& path, int& percent);
// Removes the file at `path` when there is one. False only when one is there and stays.
bool RemoveFileIfAny(const std::wstring& path);

}  // namespace zk
