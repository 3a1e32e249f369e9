// Whole-file reads and crash-safe whole-file writes for the resource packer.
#pragma once

#include <sys/types.h>

#include <string>

namespace zkres {

// Reads the whole file. False with a reason in `error`.
bool ReadWholeFile(const std::string& path, std::string& out, std::string& error);

// Replaces (or creates) `path` with `data`: a new file in the same folder is written, flushed to
// disk, given `mode` (and, best effort, `uid`/`gid` when not -1), then renamed over `path`, and the
// folder is flushed. On failure `path` is as it was and the temporary file is removed.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, uid_t uid, gid_t gid,
                     std::string& error);

}  // namespace zkres
