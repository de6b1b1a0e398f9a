// The page that hands the link to the browser, the same on every platform.
#include <fmt/format.h>

#include "cmd/lumivantor-viewer/open.h"
#include "internal/base/file.h"
#include "internal/viewer/serverparts.h"

namespace lv::viewercmd {

namespace {

// Text for an HTML attribute or element.
std::string escapeHTML(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A JavaScript string literal that cannot end the script element.
std::string quoteJS(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

std::string OpenerPage(const std::string& link) {
  const std::string attr = escapeHTML(link);
  return fmt::format(
      "<!doctype html>\n"
      "<html lang=\"fr\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Lumivantor</title>\n"
      "<script>location.replace({1});</script>\n"
      "</head>\n"
      "<body><p>Ouverture de l'interface Lumivantor : <a href=\"{0}\">{0}</a></p></body>\n"
      "</html>\n",
      attr, quoteJS(link));
}

base::Result<std::string> WriteOpener(const std::string& dir, const std::string& link) {
  if (auto st = PrivateFolder(dir); !st) return base::Fail(st.error());
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  const std::string path = fmt::format("{}{}ouvrir-{}.html", dir, kSep, viewer::randomHex(8));
  // Written under a temporary name created readable by its owner alone, then renamed: the
  // link is never in a file that someone else could open.
  if (auto st = base::WriteFileAtomic(path, OpenerPage(link), 0600); !st) return base::Fail(st.error());
  return path;
}

}  // namespace lv::viewercmd
