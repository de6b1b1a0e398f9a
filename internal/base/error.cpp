#include "internal/base/error.h"

#include <cstring>

namespace lv::base {

Error EofError() { return Error("fin de flux", ErrorKind::eof); }
Error UnexpectedEofError() { return Error("fin de flux inattendue", ErrorKind::unexpected_eof); }
Error TimeoutError() { return Error("délai d'attente dépassé", ErrorKind::timeout); }
Error ClosedError() { return Error("utilisation d'une connexion fermée", ErrorKind::closed); }
Error CanceledError() { return Error("opération annulée", ErrorKind::canceled); }
Error DeadlineExceededError() { return Error("délai dépassé", ErrorKind::timeout); }

Error SysError(int err, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string msg;
  if (!what.empty()) {
    msg.append(what);
    msg.append(" : ");
  }
  msg.append(text);
  ErrorKind kind = ErrorKind::other;
  if (err == ETIMEDOUT) kind = ErrorKind::timeout;
  return Error(std::move(msg), kind);
}

}  // namespace lv::base
