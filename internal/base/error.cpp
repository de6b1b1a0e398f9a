/*
 * Builds the common stream errors and turns system error numbers into messages, each with a kind
 * that callers can test without reading the text.
 */
#include "internal/base/error.h"

#include <cerrno>

#include "internal/base/os.h"

namespace lv::base {

Error EofError() { return Error("fin de flux", ErrorKind::eof); }
Error UnexpectedEofError() { return Error("fin de flux inattendue", ErrorKind::unexpected_eof); }
Error TimeoutError() { return Error("délai d'attente dépassé", ErrorKind::timeout); }
Error ClosedError() { return Error("utilisation d'une connexion fermée", ErrorKind::closed); }
Error CanceledError() { return Error("opération annulée", ErrorKind::canceled); }
Error DeadlineExceededError() { return Error("délai dépassé", ErrorKind::timeout); }

Error SysError(int err, std::string_view what) {
  std::string msg;
  if (!what.empty()) {
    msg.append(what);
    msg.append(" : ");
  }
  msg.append(ErrnoText(err));
  ErrorKind kind = ErrorKind::other;
  // Other numbers, connection failures included, keep the kind other and can be told apart only by
  // their message.
  if (err == ETIMEDOUT) kind = ErrorKind::timeout;
  return Error(std::move(msg), kind);
}

}  // namespace lv::base
