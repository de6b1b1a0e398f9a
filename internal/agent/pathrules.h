// How the file service reads the paths a viewer sends: which separator it shows, how a path is
// cleaned lexically, what counts as absolute, where a path's parent is and which top-level
// entries stand for "the whole machine". The agent uses the rules of the system it runs on;
// both sets are plain text logic, so either can be checked anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::agent {

class PathRules {
 public:
  virtual ~PathRules() = default;

  // The separator listings report ("\\" or "/").
  virtual std::string_view Sep() const = 0;
  // Lexical cleaning: separators normalised, repeats merged, "." and ".." resolved. Never
  // touches the file system. An empty result is ".".
  virtual std::string Clean(std::string_view path) const = 0;
  // Whether a cleaned path stands on its own (no current folder or current drive involved).
  virtual bool IsAbs(std::string_view cleaned) const = 0;
  // The folder containing a cleaned path; a root is its own folder.
  virtual std::string Dir(std::string_view cleaned) const = 0;
  // The last element of a path ("." for an empty one, the separator for a root).
  virtual std::string Base(std::string_view path) const = 0;
  // The top-level entries shown when the viewer asks for the empty path; none when nothing
  // is present.
  virtual std::vector<std::string> Roots() const = 0;
  // Names this system would not store as an ordinary file in a folder (devices), beyond the
  // separators and dot names every set of rules refuses.
  virtual bool Reserved(std::string_view /*name*/) const { return false; }

  // A viewer's path cleaned and checked: nullopt when it is not absolute. A path carrying a
  // zero byte is never accepted: the system calls would see only the text before it.
  std::optional<std::string> Absolute(std::string_view raw) const;
  // The parent shown in a listing: empty for a root (whose parent is itself).
  std::string Parent(std::string_view cleaned) const;
  // `name` inside the folder `dir`, cleaned.
  std::string Join(std::string_view dir, std::string_view name) const;
};

// Windows paths: "\" (or "/") separators, drive letters ("C:\...") and network shares
// ("\\server\share\..."). Device namespaces ("\\.\", "\\?\") are not shares and never absolute.
class WindowsPathRules final : public PathRules {
 public:
  // `present` says whether a drive root such as "C:\" can be examined.
  explicit WindowsPathRules(std::function<bool(const std::string& root)> present);

  std::string_view Sep() const override { return "\\"; }
  std::string Clean(std::string_view path) const override;
  bool IsAbs(std::string_view cleaned) const override;
  std::string Dir(std::string_view cleaned) const override;
  std::string Base(std::string_view path) const override;
  // "A:\" to "Z:\", each when present.
  std::vector<std::string> Roots() const override;
  // CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1–COM9, LPT1–LPT9, with or without an extension,
  // in any case.
  bool Reserved(std::string_view name) const override;

  // Length of the volume at the start of `path` ("C:" or "\\server\share"), 0 when none.
  static std::size_t VolumeLen(std::string_view path);

 private:
  std::function<bool(const std::string&)> present_;
};

// POSIX paths: "/" is the only separator and the single root.
class PosixPathRules final : public PathRules {
 public:
  std::string_view Sep() const override { return "/"; }
  std::string Clean(std::string_view path) const override;
  bool IsAbs(std::string_view cleaned) const override;
  std::string Dir(std::string_view cleaned) const override;
  std::string Base(std::string_view path) const override;
  std::vector<std::string> Roots() const override { return {"/"}; }
};

}  // namespace lv::agent
