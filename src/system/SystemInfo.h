// Small read-only facts about the machine and about files. Every function reports failure by an
// empty or false result, never by an exception, and none of them logs. Safe from any thread.
//
// The comments below describe the Linux build. On Windows: the Program Files folder as the shell gives
// it (the 32-bit one to the 32-bit build) ending in "\"; GetUserDefaultUILanguage in decimal; the
// registry's ProductName (HKEY_LOCAL_MACHINE, 64-bit view); the native processor architecture (AMD64
// or IA64); the version information of a program (GetFileVersion needs its translation table); the
// volume's total free bytes >> 20; the MD5 through BCrypt.
#pragma once

#include <cstdint>
#include <string>

// The folder products are installed into, ending in "/": "/opt/" when running as root, otherwise
// $XDG_DATA_HOME/ (default ~/.local/share/). "/" alone when no folder can be determined.
std::wstring GetProgFilesFolder();

// The user's interface language as a Windows language identifier in decimal ("1033", "2057", ...),
// from the POSIX locale (LC_ALL, then LC_MESSAGES, then LANG). Unknown or "C"/"POSIX" -> "1033".
std::wstring GetUiLanguageCode();

// PRETTY_NAME of /etc/os-release; empty when unreadable.
std::wstring GetOsProductName();

// True on x86_64 and ia64 machines; every other architecture (aarch64 included) is false.
bool Is64BitWindows();

// "a.b.c.d" from the version record of a program's resource block; empty when the file has no block,
// no version record, no translation table or no valid FileVersion.
std::wstring GetFileVersion(const std::wstring& path);
// The U.S. English (040904b0) FileDescription of the version record; empty on any failure.
std::wstring GetFileDescription(const std::wstring& path);

// Free bytes of the file system holding `path` (or its nearest existing parent) >> 20, as 32 bits.
// False on failure, with `megabytes` left untouched.
bool GetFreeSpaceMB(const std::wstring& path, std::uint32_t& megabytes);

// True when the file can be opened for reading.
bool FileExists(const std::wstring& path);

// 32 lower-case hexadecimal digits of the file's MD5; empty when the file cannot be opened. A read
// error part-way yields the digest of the bytes read so far.
std::string GetFileMd5(const std::wstring& path);

namespace zk {
// The mapping behind GetUiLanguageCode, for any locale name such as "en_GB.UTF-8" or "pt_BR".
int WindowsLanguageIdForLocale(const std::string& locale);
// The rule behind GetFreeSpaceMB: free blocks x fragment size, in whole mebibytes.
std::uint32_t FreeMegabytes(std::uint64_t freeBlocks, std::uint64_t fragmentSize);
// The version-record rules behind GetFileVersion / GetFileDescription, on the record's text.
std::wstring FileVersionFromRecord(const std::string& record);
std::wstring FileDescriptionFromRecord(const std::string& record);
}  // namespace zk
