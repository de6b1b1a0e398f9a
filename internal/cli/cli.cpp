#include "internal/cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "internal/cli/cli_sys.h"

namespace lv::cli {

namespace {

bool isValueName(std::string_view name, std::span<const std::string_view> valueNames) {
  return std::find(valueNames.begin(), valueNames.end(), name) != valueNames.end();
}

}  // namespace

std::vector<std::string> FlagsFirst(std::span<const std::string> args,
                                    std::span<const std::string_view> valueNames) {
  std::vector<std::string> options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      options.push_back(a);
      std::string_view name = a;
      name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
      // "-name=value" carries its value and never has the equals sign in a value name.
      if (isValueName(name, valueNames) && i + 1 < args.size()) {
        options.push_back(args[++i]);
      }
      continue;
    }
    positional.push_back(a);
  }
  options.insert(options.end(), std::make_move_iterator(positional.begin()),
                 std::make_move_iterator(positional.end()));
  return options;
}

std::vector<std::string> FlagsFirst(std::span<const std::string> args,
                                    std::initializer_list<std::string_view> valueNames) {
  return FlagsFirst(args, std::span<const std::string_view>(valueNames.begin(), valueNames.size()));
}

std::string MultiFlag::String() const {
  std::string out;
  for (std::size_t i = 0; i < Values.size(); ++i) {
    if (i > 0) out += ',';
    out += Values[i];
  }
  return out;
}

void FatalMessage(std::string_view message) {
  // Whatever the command printed before failing must reach its reader first.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::string text = "Erreur : ";
  text.append(message);
  text += '\n';
  sys::writeAll(sys::kStderr, text);
  std::_Exit(1);
}

Status LineReader::ReadLine(std::string& line) {
  std::lock_guard lock(mu_);
  std::size_t taken = 0;
  // Each turn either returns or refills the buffer with at least one byte, and the line is
  // capped, so the loop ends.
  while (true) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const char* stop = buf_.data() + end_;
      const char* nl = std::find(start, stop, '\n');
      const char* until = nl == stop ? stop : nl + 1;
      const auto n = static_cast<std::size_t>(until - start);
      line.append(start, n);
      taken += n;
      pos_ += n;
      if (nl != stop) return {};
    }
    if (taken > kMaxLine) return base::Fail("ligne trop longue");
    pos_ = end_ = 0;
    auto n = sys::readSome(fd_, buf_);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(base::EofError());
    end_ = *n;
  }
}

LineReader& Stdin() {
  static LineReader reader(sys::kStdin);
  return reader;
}

Result<std::string> ReadSecret(std::string_view prompt) {
  return ReadSecret(prompt, Stdin(), sys::kStderr);
}

Result<std::string> ReadSecret(std::string_view prompt, LineReader& in, int promptFd) {
  std::string line;
  Status st;
  {
    // Echo goes off before the prompt appears, so nothing typed after it can show.
    sys::EchoOff hidden(in.Fd());
    if (!hidden.Terminal()) {
      // Not a terminal: a plain line, no prompt, so that scripts can pipe the answers in.
      st = in.ReadLine(line);
      if (!st && line.empty()) return base::Fail(st.error());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return line;
    }
    sys::writeAll(promptFd, prompt);
    st = in.ReadLine(line);
  }
  sys::writeAll(promptFd, "\n");
  // End of input after some characters still gives them; nothing at all is an error.
  if (!st && (line.empty() || !st.error().Is(base::ErrorKind::eof))) return base::Fail(st.error());

  // Backspace characters that reach us erase the previous one; carriage returns are dropped.
  std::string secret;
  for (char c : line) {
    if (c == '\n') break;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!secret.empty()) secret.pop_back();
      continue;
    }
    secret += c;
  }
  return secret;
}

}  // namespace lv::cli
