// Reading INI files with the semantics of the Windows profile functions that the configuration
// package was written for.
//
// Encoding: a file starting with the UTF-16LE byte-order mark (FF FE) is UTF-16LE; otherwise the
// bytes are narrow text (UTF-8; a UTF-8 byte-order mark is skipped). Lines end in CR LF, LF or CR.
// Sections are "[name]" lines; section names and keys compare without regard to case. Keys and
// values are trimmed of surrounding blanks and tabs (so a value never ends in a blank); lines that
// start with ';' are comments. Only the first section of a given name is read.
//
// Both functions read the file on every call, hold no state, and may be called from any thread.
// A missing or unreadable file (or one above 16 MiB) reads as an empty file; nothing is logged.
#pragma once

#include <map>
#include <string>

// Upper bounds of the profile functions: a section is read into 4096 characters (key=value lines
// each with its terminating zero plus the final zero), a value into 256 (255 characters and a zero).
constexpr std::size_t kIniSectionChars = 4096;
constexpr std::size_t kIniValueChars = 256;

// Reads every "key=value" line of `section` into `values` (existing keys are replaced, others kept).
// A line without "=" gives the whole line as key and an empty value; further "=" stay in the value.
// A section longer than the 4096-character buffer is cut there: lines beyond are lost and the line
// at the cut is shortened. Keys keep their case. Always returns true.
bool ReadIniSection(const std::wstring& file, const std::wstring& section,
                    std::map<std::wstring, std::wstring>& values);

// The value of `key` in `section` (first occurrence), at most 255 characters; a value enclosed in
// matching single or double quotes loses them. Empty text when the file, section or key is missing.
std::wstring ReadIniValue(const std::wstring& file, const std::wstring& section, const std::wstring& key);
