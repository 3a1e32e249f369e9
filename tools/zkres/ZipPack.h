// Packs a folder into a zip archive that the program can read back (deflate), reproducibly:
// entries in byte order of their names, each folder entry ("name/") before what it holds, every
// time stamp 1980-01-01 00:00:00, no extra fields, fixed attributes.
#pragma once

#include <string>
#include <vector>

namespace zkres {

// Builds the archive of `folder` in memory. An empty or missing folder gives an archive without
// entries when `allowMissing`; otherwise that is an error. Only regular files and folders are packed
// (links to files are followed; links to folders and other kinds are an error). `warnings` collects
// notes such as empty files, which unpack as folders.
bool PackFolderToZip(const std::string& folder, bool allowMissing, std::string& zip, std::vector<std::string>& warnings,
                     std::string& error);

}  // namespace zkres
