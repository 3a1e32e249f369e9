// Creating files where someone else might have prepared a trap, and the folders root may install
// into. Used for the files the stub creates in its work folder and the install folder (the domain
// file, banner pictures); thread-safe, no state.
#pragma once

#include <sys/types.h>

#include <string>

namespace zk {

// Opens `path` as a new file for writing: whatever entry has that name (a file, a link) is removed
// first, then the file is created exclusively and without following a link (O_CREAT | O_EXCL |
// O_NOFOLLOW), with `mode` (before the umask). An entry that appears in between makes the open fail
// rather than be written through. Returns the descriptor (close-on-exec), or -1 with errno set.
int CreateNewFile(const std::string& path, mode_t mode);

// Writes `data` into a new file at `path` as CreateNewFile makes it. False (and `error` says which
// step failed) when it cannot; a partly written file is removed.
bool WriteNewFile(const std::string& path, const std::string& data, mode_t mode, std::string& error);

// Whether root may install into `folder`: its deepest existing part (links resolved) and every folder
// above it up to "/" must be folders owned by root that no one else can write (no write bit for
// others, and none for the group unless the group is root's); above the deepest part a sticky folder
// such as /tmp is accepted, since others cannot move root's entry in it. Otherwise another user could
// swap a part of the path for a link while root writes there, or make the missing part first.
// False, with `reason`, when a part breaks the rule or cannot be examined.
bool IsFolderSafeForRoot(const std::string& folder, std::string& reason);

}  // namespace zk
