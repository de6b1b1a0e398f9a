// Pointer and keyboard injection of the X11 desktop, on its input thread.
#include "internal/platform/x11_headers.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "internal/platform/keymap.h"
#include "internal/platform/x11_parts.h"

namespace lv::platform {

namespace {

// Keycodes borrowed for characters the keyboard map lacks. Applications read a changed map
// lazily, when they look up the key event, so a keycode keeps its character until typing has
// been quiet for this long; only then is it given back.
constexpr auto kSpareQuiet = std::chrono::seconds(3);
constexpr std::size_t kMaxSpares = 64;
// A text with more unusual characters than spare keycodes reuses them; a keycode typed a
// moment ago may not have been looked up yet, so its reuse waits a little.
constexpr auto kRecentUse = std::chrono::milliseconds(200);
constexpr auto kReusePause = std::chrono::milliseconds(50);
// At most this many clicks per wheel call (the agent already limits amounts to 20 notches).
constexpr int kMaxWheelClicks = 100;

// The keysym of a character: Latin-1 characters are their own keysyms, every other one has
// the Unicode keysym 0x01000000 + code point.
KeySym keysymFor(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

}  // namespace

base::Result<std::unique_ptr<Injector>> Injector::Open(const std::string& display) {
  auto conn = XConn::Open(display);
  if (!conn) return base::Fail(conn.error());
  ::Display* d = (*conn)->dpy();
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    return base::Fail("le serveur X n'a pas l'extension XTEST (injection de saisie impossible)");
  }
  auto in = std::unique_ptr<Injector>(new Injector(std::move(*conn)));
  // Our own injected events must not be held back by another client's grab of the server.
  XTestGrabControl(d, True);
  XDisplayKeycodes(d, &in->min_keycode_, &in->max_keycode_);
  in->refreshMap();

  // Free keycodes: no symbol at all, not a key of our table, not a modifier.
  std::vector<bool> taken(256, false);
  for (const KeyDef& k : kKeyDefs) taken[X11Keycode(k) & 0xFF] = true;
  if (XModifierKeymap* mods = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * mods->max_keypermod; ++i) taken[mods->modifiermap[i]] = true;
    XFreeModifiermap(mods);
  }
  for (int kc = in->max_keycode_; kc >= in->min_keycode_ && in->spares_.size() < kMaxSpares; --kc) {
    if (taken[kc & 0xFF]) continue;
    bool empty = true;
    for (int i = 0; i < in->per_ && empty; ++i) empty = in->symAt(kc, i) == NoSymbol;
    if (empty) in->spares_.push_back(Spare{kc});
  }
  in->shift_keycode_ = XKeysymToKeycode(d, XK_Shift_L);
  if (in->shift_keycode_ == 0) in->shift_keycode_ = X11Keycode(*LookupKey("ShiftLeft"));
  return in;
}

Injector::~Injector() { Shutdown(); }

void Injector::Shutdown() {
  if (!conn_) return;
  if (!conn_->Lost()) restoreSpares(true);
  conn_.reset();
}

base::Status Injector::movePointer(int x, int y) {
  ::Window root_ret;
  int rx, ry;
  unsigned w, h, border, depth;
  ::Display* d = conn_->dpy();
  if (!XGetGeometry(d, conn_->root(), &root_ret, &rx, &ry, &w, &h, &border, &depth)) {
    if (conn_->Lost()) return base::Fail(XConn::LostError());
    return base::Fail("aucun écran");
  }
  x = std::clamp(x, 0, std::max(static_cast<int>(w) - 1, 0));
  y = std::clamp(y, 0, std::max(static_cast<int>(h) - 1, 0));
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  return {};
}

base::Status Injector::Move(int x, int y) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  if (auto st = movePointer(x, y); !st) return st;
  return conn_->Sync("XTest");
}

base::Status Injector::Button(unsigned xbutton, bool down, int x, int y) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  // The press or release happens where the viewer clicked, so the pointer goes there first.
  if (auto st = movePointer(x, y); !st) return st;
  XTestFakeButtonEvent(conn_->dpy(), xbutton, down ? True : False, CurrentTime);
  return conn_->Sync("XTest");
}

void Injector::clickRepeat(unsigned xbutton, int count) {
  for (int i = 0; i < std::min(count, kMaxWheelClicks); ++i) {
    XTestFakeButtonEvent(conn_->dpy(), xbutton, True, CurrentTime);
    XTestFakeButtonEvent(conn_->dpy(), xbutton, False, CurrentTime);
  }
}

base::Status Injector::Wheel(int dx, int dy) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  // X buttons 4 and 5 scroll up and down, 6 and 7 left and right.
  const int v = wheel_v_.Add(dy), h = wheel_h_.Add(dx);
  if (v == 0 && h == 0) return {};
  if (v != 0) clickRepeat(v > 0 ? 4 : 5, std::abs(v));
  if (h != 0) clickRepeat(h > 0 ? 7 : 6, std::abs(h));
  return conn_->Sync("XTest");
}

base::Status Injector::Key(int keycode, bool down) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  if (keycode < min_keycode_ || keycode > max_keycode_) return {};  // no such key on this server
  XTestFakeKeyEvent(conn_->dpy(), static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
  return conn_->Sync("XTest");
}

void Injector::refreshMap() {
  const int count = max_keycode_ - min_keycode_ + 1;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(conn_->dpy(), static_cast<KeyCode>(min_keycode_), count, &per);
  map_.clear();
  per_ = 0;
  if (syms == nullptr) return;
  per_ = per;
  map_.assign(syms, syms + static_cast<std::size_t>(count) * per);
  XFree(syms);
}

KeySym Injector::symAt(int keycode, int index) const {
  if (keycode < min_keycode_ || keycode > max_keycode_ || index >= per_) return NoSymbol;
  return map_[static_cast<std::size_t>(keycode - min_keycode_) * per_ + index];
}

// A key producing `sym` by itself (level 1) or with Shift (level 2) in the first group;
// plain keys win over shifted ones.
bool Injector::findKey(KeySym sym, int& keycode, bool& shift) const {
  for (int level = 0; level < std::min(per_, 2); ++level) {
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      if (symAt(kc, level) == sym) {
        keycode = kc;
        shift = level == 1;
        return true;
      }
    }
  }
  return false;
}

void Injector::mapSpare(Spare& s, KeySym sym) {
  KeySym pair[2] = {sym, sym};
  XChangeKeyboardMapping(conn_->dpy(), s.keycode, 2, pair, 1);
  s.sym = sym;
  if (per_ > 0) {
    const std::size_t at = static_cast<std::size_t>(s.keycode - min_keycode_) * per_;
    for (int i = 0; i < per_; ++i) map_[at + i] = sym == NoSymbol || i >= 2 ? NoSymbol : sym;
  }
}

// A spare keycode now carrying `sym`: the least recently used one. nullptr when none left.
Injector::Spare* Injector::borrowSpare(KeySym sym) {
  // Another client may have taken one of our spares meanwhile: forget those.
  std::erase_if(spares_, [&](const Spare& s) {
    const KeySym now = symAt(s.keycode, 0);
    return now != NoSymbol && now != s.sym;
  });
  Spare* best = nullptr;
  for (Spare& s : spares_) {
    if (best == nullptr || s.last_use < best->last_use) best = &s;
  }
  if (best == nullptr) return nullptr;
  if (best->sym != NoSymbol && base::Clock::now() - best->used_at < kRecentUse) {
    XSync(conn_->dpy(), False);
    std::this_thread::sleep_for(kReusePause);
  }
  mapSpare(*best, sym);
  return best;
}

void Injector::tap(int keycode, bool shift) {
  ::Display* d = conn_->dpy();
  if (shift) XTestFakeKeyEvent(d, static_cast<unsigned>(shift_keycode_), True, CurrentTime);
  XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
  XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, static_cast<unsigned>(shift_keycode_), False, CurrentTime);
}

bool Injector::capsLocked() {
  XkbStateRec st{};
  if (XkbGetState(conn_->dpy(), XkbUseCoreKbd, &st) != Success) return false;
  return (st.locked_mods & LockMask) != 0;
}

base::Status Injector::Text(std::u32string_view text) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  ::Display* d = conn_->dpy();
  refreshMap();
  // Caps Lock would turn the letters we type into capitals; lift it while typing.
  const bool caps = capsLocked();
  if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  const int enter = X11Keycode(*LookupKey("Enter"));
  const int tab = X11Keycode(*LookupKey("Tab"));
  base::Status result;
  for (char32_t cp : text) {
    if (cp == '\n') {
      tap(enter, false);
      continue;
    }
    if (cp == '\t') {
      tap(tab, false);
      continue;
    }
    // Carriage returns (a CR LF pair is one Enter), NUL and the other control characters
    // have no key to type.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) continue;
    const KeySym sym = keysymFor(cp);
    int keycode = 0;
    bool shift = false;
    Spare* spare = nullptr;
    if (!findKey(sym, keycode, shift)) {
      spare = borrowSpare(sym);
      if (spare == nullptr) {
        result = base::Failf("aucune touche libre pour taper U+{:04X}", static_cast<std::uint32_t>(cp));
        break;
      }
      keycode = spare->keycode;
    } else {
      for (Spare& s : spares_)
        if (s.keycode == keycode) spare = &s;
    }
    if (spare != nullptr) {
      spare->last_use = ++uses_;
      spare->used_at = base::Clock::now();
    }
    tap(keycode, shift);
  }
  if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  auto st = conn_->Sync("XTest");
  if (!result) return result;
  return st;
}

base::Result<Desktop::Locks> Injector::LockState() {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  ::Display* d = conn_->dpy();
  Desktop::Locks locks;
  Bool caps = False, num = False;
  // The keyboard's lights, as the user sees them.
  if (XkbGetNamedIndicator(d, conn_->Atom("Caps Lock"), nullptr, &caps, nullptr, nullptr) &&
      XkbGetNamedIndicator(d, conn_->Atom("Num Lock"), nullptr, &num, nullptr, nullptr)) {
    locks.Caps = caps;
    locks.Num = num;
    return locks;
  }
  // No named indicators: the locked modifiers say the same.
  XkbStateRec st{};
  if (XkbGetState(d, XkbUseCoreKbd, &st) == Success) {
    const unsigned num_mask = XkbKeysymToModifiers(d, XK_Num_Lock);
    locks.Caps = (st.locked_mods & LockMask) != 0;
    locks.Num = num_mask != 0 && (st.locked_mods & num_mask) != 0;
    return locks;
  }
  XKeyboardState ks{};
  XGetKeyboardControl(d, &ks);
  if (auto s = conn_->Check("XGetKeyboardControl"); !s) return base::Fail(s.error());
  locks.Caps = (ks.led_mask & 1) != 0;
  locks.Num = (ks.led_mask & 2) != 0;
  return locks;
}

void Injector::restoreSpares(bool all) {
  const auto now = base::Clock::now();
  bool changed = false;
  for (Spare& s : spares_) {
    if (s.sym == NoSymbol) continue;
    if (!all && now - s.used_at < kSpareQuiet) continue;
    mapSpare(s, NoSymbol);
    changed = true;
  }
  if (changed) XSync(conn_->dpy(), False);
}

void Injector::Idle() {
  if (conn_ && !conn_->Lost()) restoreSpares(false);
}

}  // namespace lv::platform
