// Errors as values: a French message for the user, a kind that survives wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace lv::base {

enum class ErrorKind {
  other,
  eof,             // the stream ended cleanly
  unexpected_eof,  // the stream ended in the middle of something
  timeout,         // a deadline passed
  canceled,        // a Context was cancelled
  closed,          // the object was closed (possibly by another thread)
  refused,         // the other side said no; Code() may carry its reason
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other, std::string code = {})
      : message_(std::move(message)), kind_(kind), code_(std::move(code)) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  // A short reason code for programs (a refusal's); empty when there is none.
  const std::string& Code() const { return code_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

  // Prefixes words to the message and keeps kind and code: Wrap("lecture : ") gives
  // "lecture : <message>".
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_.insert(0, prefix);
    return e;
  }
  // Formats with "{}" standing for the cause's message, e.g. Wrapf("poignée de main : {}").
  template <typename... Args>
  Error Wrapf(fmt::format_string<std::string_view, Args...> f, Args&&... args) const {
    Error e = *this;
    e.message_ = fmt::format(f, std::string_view(message_), std::forward<Args>(args)...);
    return e;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.code_ == b.code_;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  std::string code_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The errors every stream speaks.
Error EofError();            // "fin de flux"
Error UnexpectedEofError();  // "fin de flux inattendue"
Error TimeoutError();        // "délai d'attente dépassé"
Error ClosedError();         // "utilisation d'une connexion fermée"
Error CanceledError();       // "opération annulée"
Error DeadlineExceededError();  // "délai dépassé" (a Context's deadline), kind timeout
// An operating-system error number, as text with the given prefix ("lecture : ...").
Error SysError(int err, std::string_view what = {});

}  // namespace lv::base
