// Typing text through the X11 desktop's Text on a private Xvfb, with an application that has the
// keyboard focus and reads every key press as it arrives (so each text is also checked on
// arrival). Characters the keyboard map lacks are typed through borrowed keycodes; the cases:
//   - 2,000 distinct CJK ideographs, none of them in the map;
//   - 64 KiB of mixed text (ASCII and accented words, CJK runs, emoji and other astral
//     characters), the largest text a viewer may send;
//   - 64 KiB of ASCII, every character already in the map: the cost of the key events alone,
//     the ceiling the other cases are compared with.
// Prints seconds, characters per second, the keyboard map changes the application saw, and the
// rate of each case against the ceiling.
//
//   typing_bench
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/base/utf8.h"
#include "internal/platform/desktop_x11.h"
#include "internal/platform/x11_test_support.h"

namespace {

using lv::platform::X11Desktop;
using lv::platform::testing::TypingClient;
using lv::platform::testing::Xvfb;

constexpr std::size_t kMaxText = 65536;  // the largest text a viewer may send, in bytes

void appendUtf8(std::string& out, char32_t cp) { lv::base::AppendRune(out, cp); }

std::string distinctCjk(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) appendUtf8(s, U'\u4E00' + static_cast<char32_t>(i));
  return s;
}

// Deterministic mixed text of at most kMaxText bytes: words of each kind drawn from a small
// linear congruential generator, twelve to a line.
std::string mixedText() {
  static const char* const ascii[] = {"le",     "texte", "remote", "clavier", "session", "agent",
                                      "viewer", "input", "frame",  "copier",  "coller",  "Hello,"};
  static const char* const latin[] = {"éléphant", "garçon", "Ærøskøbing", "Łódź",  "Ölçü", "naïve",
                                      "señor",    "Dvořák", "Şişli",      "Ğüzel", "Þórr", "Ĳssel"};
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  std::string s, word;
  for (int w = 0; w < 1'000'000; ++w) {
    word.clear();
    const std::uint32_t kind = next(100);
    if (kind < 40) {
      word = ascii[next(12)];
    } else if (kind < 60) {
      word = latin[next(12)];
    } else if (kind < 93) {
      const std::uint32_t len = 2 + next(5);
      for (std::uint32_t i = 0; i < len; ++i) appendUtf8(word, U'\u4E00' + next(3000));
    } else if (kind < 97) {
      appendUtf8(word, U'\U0001F600' + next(80));  // emoticons
    } else {
      appendUtf8(word, U'\U00020000' + next(200));  // CJK extension B
    }
    word += (w % 12 == 11) ? '\n' : ' ';
    if (s.size() + word.size() > kMaxText) break;
    s += word;
  }
  return s;
}

std::size_t codePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::size_t distinctNonAscii(const std::string& s) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    if (len > 1) seen.insert(s.substr(i, len));
    i += len;
  }
  return seen.size();
}

}  // namespace

int main() {
  auto x = Xvfb::Start();
  if (!x) {
    std::fprintf(stderr, "Xvfb : %s\n", x.error().Message().c_str());
    return 1;
  }
  auto client = TypingClient::Start((*x)->Display());
  if (!client) {
    std::fprintf(stderr, "application de saisie : %s\n", client.error().Message().c_str());
    return 1;
  }
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"2 000 idéogrammes CJK distincts", distinctCjk(2000)},
      {"64 Kio de texte mêlé", mixedText()},
      {"64 Kio d'ASCII (plafond)", std::string(kMaxText, 'a')},
  };
  std::printf("Text du bureau X11 sur Xvfb, une application lit chaque touche à son arrivée\n");
  int failures = 0;
  std::vector<double> rates;
  for (const Case& c : cases) {
    // A fresh desktop per case: no keycode borrowed by the previous one.
    auto d = X11Desktop::Open((*x)->Display());
    if (!d) {
      std::fprintf(stderr, "bureau : %s\n", d.error().Message().c_str());
      return 1;
    }
    (*client)->Reset();
    const std::size_t chars = codePoints(c.text);
    const auto t0 = std::chrono::steady_clock::now();
    auto st = (*d)->Input().Text(c.text);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string got = (*client)->WaitFor(chars, std::chrono::seconds(60));
    const bool intact = st && got == c.text;
    failures += intact ? 0 : 1;
    std::printf("%-34s %6zu caractères (%5zu octets, %4zu distincts hors ASCII)  %8.3f s  %9.0f caractères/s  "
                "%5d changements de clavier vus  %s\n",
                c.name, chars, c.text.size(), distinctNonAscii(c.text), secs, static_cast<double>(chars) / secs,
                (*client)->MapChanges(), intact ? "reçu intact" : "REÇU DIFFÉRENT");
    if (!st) std::printf("  Text : %s\n", st.error().Message().c_str());
    rates.push_back(static_cast<double>(chars) / secs);
    (void)(*d)->Close();
  }
  std::printf("\npar rapport au plafond (caractères/s) : %s %.3f, %s %.3f\n", cases[0].name, rates[0] / rates[2],
              cases[1].name, rates[1] / rates[2]);
  return failures == 0 ? 0 : 1;
}
