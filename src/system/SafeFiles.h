// Creating files where someone else might have prepared a trap, and the folders root may install
// into. Used for the files the stub creates in its work folder and the install folder (the domain
// file, banner pictures); thread-safe, no state.
//
// On Windows "root" is an elevated process, a descriptor is one of the C runtime's over a Win32
// handle, the permission bits are not applied (a new file or folder takes its folder's access
// rules), links are every kind of reparse point (symbolic links, junctions), and the parts below a
// folder are made and opened relative to its handle (NtCreateFile), never through a reparse point.
#pragma once

#include <cstdint>
#include <string>

namespace zk {

// Opens `path` as a new file for writing: whatever entry has that name (a file, a link) is removed
// first, then the file is created exclusively and without following a link (O_CREAT | O_EXCL |
// O_NOFOLLOW), with `mode` (before the umask). An entry that appears in between makes the open fail
// rather than be written through. Returns the descriptor (close-on-exec), or -1 with errno set.
int CreateNewFile(const std::string& path, std::uint32_t mode);

// Writes `data` into a new file at `path` as CreateNewFile makes it. False (and `error` says which
// step failed) when it cannot; a partly written file is removed.
bool WriteNewFile(const std::string& path, const std::string& data, std::uint32_t mode, std::string& error);

// Whether root may install into `folder`, judged as typed: every part of the path that exists, from
// "/" down, must be a folder owned by root that no one else can write (no write bit for others, and
// none for the group unless the group is root's), or a link owned by root, whose target is judged the
// same way (and must exist). Above the deepest existing part a sticky folder such as /tmp is
// accepted, since others cannot move or replace root's entry in it; the deepest existing part, where
// root will create what is missing, must be closed. Otherwise another user could swap a part of the
// path for a link while root writes there, or make the missing part first. A relative path, or one
// with "..", is refused. False, with `reason`, when a part breaks the rule or cannot be examined.
bool IsFolderSafeForRoot(const std::string& folder, std::string& reason);

// Opens the install folder `folder` (absolute) once, making what is missing of it: as root only after
// IsFolderSafeForRoot, and the opened folder is checked again through its descriptor. The deepest
// existing part is opened by its path; every missing part is made below it with mkdirat (0755) and
// opened with openat without following a link, so no later lookup of the path can be redirected.
// As root each folder opened must be root's and closed to others. Returns the folder's descriptor
// (close-on-exec), or -1 with `reason`.
int OpenInstallFolder(const std::string& folder, std::string& reason);

// Makes and opens the folders of `relative` ("a/b/c", no "..") below the folder `dir`, each through
// the descriptor of the one above, never following a link; with `asRoot`, each must be root's and
// closed to others. Returns the deepest one's descriptor (close-on-exec; a duplicate of `dir` for an
// empty path), or -1 with `reason`.
int MakeFoldersAt(int dir, const std::string& relative, std::uint32_t mode, bool asRoot, std::string& reason);

// Whether `path` names the folder open as `fd` (same device and inode).
bool IsSameFolder(const std::string& path, int fd);

// WriteNewFile relative to the folder `dir`: `name` (one path part) is removed, then made exclusively
// without following a link.
bool WriteNewFileAt(int dir, const std::string& name, const std::string& data, std::uint32_t mode, std::string& error);

}  // namespace zk
