// A small persistent value store: string values under slash- or backslash-separated key paths.
//
// On disk a key is a folder below the store's root and a value is a file in that folder holding the
// value's text as UTF-8, with no terminator. The machine-wide root is /var/lib/zorkan-registry when
// the program runs as root and $XDG_CONFIG_HOME/zorkan-registry (default ~/.config/zorkan-registry)
// otherwise, so other programs of the maker that know the key path and value name read the same text.
//
// On Windows the store is the registry: the root is a predefined key by name, "HKEY_LOCAL_MACHINE" or
// "HKEY_CURRENT_USER", optionally followed by "\" and a subkey; the machine-wide root is
// HKEY_LOCAL_MACHINE for an elevated process and HKEY_CURRENT_USER otherwise. Keys are opened in the
// 64-bit view, so a key path names the same key in the 32-bit and the 64-bit build
// ("SOFTWARE\WOW6432Node\..." is the 32-bit programs' branch); values are REG_SZ text, UTF-8 here,
// UTF-16 in the registry, and KeyFolder gives the key's full location ("HKEY_...\A\B").
//
// Writes replace the file atomically and durably (base/FileUtil.h: ReplaceFile), so a reader in
// another process sees either the old or the new text, never a mixture.
//
// Every operation reports failure by its result and never throws or logs. An object holds only its
// root path; concurrent use from several threads is safe as far as the file system is.
#pragma once

#include <cstddef>
#include <string>

namespace zk {

class ValueStore {
 public:
  enum class KeyDisposition { kFailed, kCreatedNew, kOpenedExisting };

  // The largest value read back, in bytes; longer files are cut there.
  static constexpr std::size_t kMaxValueBytes = 2048;

  // A store rooted at `root` (a folder; created on demand by CreateKey).
  explicit ValueStore(std::string root);
  // The machine-wide store (see above), or the root given to SetDefaultRoot.
  static ValueStore Default();
  // Replaces the machine-wide root for this process; an empty text restores the standard one.
  // Meant for tests, which must never touch the real store. Call before any thread uses Default().
  static void SetDefaultRoot(const std::string& root);
  // The standard machine-wide root for the current user (see above).
  static std::string StandardRoot();

  const std::string& Root() const { return root_; }

  // Creates the key and every missing parent. kOpenedExisting when the key folder existed already,
  // kCreatedNew when this call made it; kFailed when it cannot be created or is not writable (a key
  // that cannot be written is unusable, as a key opened for writing without the right to write).
  KeyDisposition CreateKey(const std::string& keyPath) const;
  // True when the key exists and can be read.
  bool KeyExists(const std::string& keyPath) const;
  // Reads a value: the text before the first NUL of at most kMaxValueBytes bytes. False when the key
  // or the value does not exist or cannot be read.
  bool ReadString(const std::string& keyPath, const std::string& valueName, std::string& value) const;
  // Writes a value into an existing key. False on any failure; the old value then stays as it was.
  bool WriteString(const std::string& keyPath, const std::string& valueName, const std::string& value) const;

  // The folder of a key: root + "/" + the key path with "\" turned into "/". Empty when the key path
  // is empty or holds an empty, "." or ".." component (a key path never leaves the root).
  std::string KeyFolder(const std::string& keyPath) const;

 private:
  // A key or value name: not empty, not "." or "..", no separator and no NUL.
  static bool ValidName(const std::string& name);
  // root + separator + each component of the key path ("\" or "/" between them), or empty when a
  // component is not a valid name.
  static std::string JoinKeyPath(const std::string& root, const std::string& keyPath, char separator);

  std::string root_;
};

}  // namespace zk
