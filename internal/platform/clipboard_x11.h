// The X11 clipboard: the CLIPBOARD selection as UTF-8 text, served and read through a hidden
// window that belongs to a thread (and a connection) of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/platform.h"
#include "internal/platform/worker.h"

namespace lv::platform {

class X11Clipboard final : public Clipboard {
 public:
  // nullptr when the thread, its connection or its window cannot be set up: the desktop then
  // has no clipboard.
  static std::unique_ptr<X11Clipboard> Start(const std::string& display);
  ~X11Clipboard() override;

  // The clipboard's text: empty when nobody owns the selection or it holds no text; cut at
  // the first NUL and to kMaxClipboardText bytes (whole characters). "presse-papiers occupé"
  // when the owner does not answer in time.
  Result<std::string> Get() override;
  // Advances on every change of the selection's owner, ours included; readable from any
  // thread, also after Close.
  std::uint32_t Seq() override { return seq_.load(); }
  // Takes the selection and serves `text` until another program takes it. "texte trop long"
  // beyond kMaxClipboardText bytes. Seq has advanced when it returns.
  Status Set(std::string_view text) override;

  // Gives the selection up, destroys the window and stops the thread; Get and Set then fail
  // with "bureau fermé".
  void Close();

  struct State;  // what lives on the clipboard's thread

 private:
  X11Clipboard();
  std::atomic<std::uint32_t> seq_{0};
  std::unique_ptr<State> st_;
  Worker worker_;  // last: stopped before the state goes away
};

}  // namespace lv::platform
