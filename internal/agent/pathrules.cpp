#include "internal/agent/pathrules.h"

#include <array>
#include <utility>

namespace lv::agent {

namespace {

// Resolves the elements of `rest` (separators already normalised to `sep`): empty and "."
// elements vanish, ".." removes the element before it; in a rooted path a ".." at the top
// stays at the root, in a relative one it is kept. The result keeps the leading separator of a
// rooted path and is "." when nothing is left of a relative one.
std::string cleanRest(std::string_view rest, char sep) {
  const bool rooted = !rest.empty() && rest.front() == sep;
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements kept in a relative path
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = rest.find(sep, i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view elem = rest.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back(sep);
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWinSep(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> PathRules::Absolute(std::string_view raw) const {
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  std::string cleaned = Clean(raw);
  if (!IsAbs(cleaned)) return std::nullopt;
  return cleaned;
}

std::string PathRules::Parent(std::string_view cleaned) const {
  std::string dir = Dir(cleaned);
  if (dir == cleaned) return {};
  return dir;
}

std::string PathRules::Join(std::string_view dir, std::string_view name) const {
  if (dir.empty()) return Clean(name);
  std::string s(dir);
  s.append(Sep());
  s.append(name);
  return Clean(s);
}

// ---- Windows

WindowsPathRules::WindowsPathRules(std::function<bool(const std::string&)> present)
    : present_(std::move(present)) {}

std::size_t WindowsPathRules::VolumeLen(std::string_view p) {
  if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') return 2;
  // A share: two separators, a server name, one separator, a share name. "\\." and "\\?"
  // open the device namespaces (raw disks, pipes), which are not places in a file system.
  if (p.size() < 5 || !isWinSep(p[0]) || !isWinSep(p[1]) || isWinSep(p[2])) return 0;
  std::size_t n = 2;
  while (n < p.size() && !isWinSep(p[n])) ++n;
  std::string_view server = p.substr(2, n - 2);
  if (server == "." || server == "?" || n >= p.size()) return 0;
  std::size_t start = n + 1;
  std::size_t end = start;
  while (end < p.size() && !isWinSep(p[end])) ++end;
  std::string_view share = p.substr(start, end - start);
  if (share.empty() || share == "." || share == "..") return 0;
  return end;
}

std::string WindowsPathRules::Clean(std::string_view path) const {
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  const std::size_t vol = VolumeLen(s);
  std::string_view rest = std::string_view(s).substr(vol);
  if (rest.empty()) {
    if (vol > 2) return s;  // a bare share is already clean
    return s + ".";
  }
  std::string out = s.substr(0, vol) + cleanRest(rest, '\\');
  // A relative path must stay relative: without this, ".\C:\x" would clean to "C:\x", a
  // drive's path. The ".\" put in front survives the next cleaning, which changes nothing.
  if (vol == 0 && VolumeLen(out) != 0) out.insert(0, ".\\");
  return out;
}

bool WindowsPathRules::IsAbs(std::string_view p) const {
  const std::size_t vol = VolumeLen(p);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a share
  return p.size() > vol && isWinSep(p[vol]);
}

std::string WindowsPathRules::Dir(std::string_view p) const {
  const std::size_t vol = VolumeLen(p);
  std::size_t i = p.size();
  while (i > vol && !isWinSep(p[i - 1])) --i;
  std::string volume(p.substr(0, vol));
  std::string dir = cleanRest(p.substr(vol, i - vol), '\\');
  if (dir == "." && vol > 2) return volume;
  return volume + dir;
}

std::string WindowsPathRules::Base(std::string_view p) const {
  if (p.empty()) return ".";
  while (!p.empty() && isWinSep(p.back())) p.remove_suffix(1);
  p.remove_prefix(VolumeLen(p));
  std::size_t i = p.size();
  while (i > 0 && !isWinSep(p[i - 1])) --i;
  p.remove_prefix(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::vector<std::string> WindowsPathRules::Roots() const {
  std::vector<std::string> out;
  for (char c = 'A'; c <= 'Z'; ++c) {
    std::string root{c, ':', '\\'};
    if (present_ && present_(root)) out.push_back(std::move(root));
  }
  return out;
}

bool WindowsPathRules::Reserved(std::string_view name) const {
  // The device names apply to the part before the first dot, trailing spaces ignored.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up;
  for (char c : stem) up.push_back(upper(c));
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$",
                                                             "CONOUT$"};
  for (auto d : kPlain) {
    if (up == d) return true;
  }
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
      up[3] <= '9') {
    return true;
  }
  return false;
}

// ---- POSIX

std::string PosixPathRules::Clean(std::string_view path) const { return cleanRest(path, '/'); }

bool PosixPathRules::IsAbs(std::string_view p) const { return !p.empty() && p.front() == '/'; }

std::string PosixPathRules::Dir(std::string_view p) const {
  std::size_t i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  return cleanRest(p.substr(0, i + 1), '/');
}

std::string PosixPathRules::Base(std::string_view p) const {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  std::size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

}  // namespace lv::agent
