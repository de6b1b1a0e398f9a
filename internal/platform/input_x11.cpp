// Pointer and keyboard injection of the X11 desktop, on its input thread.
#include "internal/platform/x11_headers.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/keymap.h"
#include "internal/platform/x11_parts.h"

namespace lv::platform {

namespace {

// Keycodes borrowed for characters the keyboard map lacks. Applications read a changed map
// lazily, when they look up the key event, so a keycode keeps its characters until typing has
// been quiet for this long; only then is it given back.
constexpr auto kSpareQuiet = std::chrono::seconds(3);
constexpr std::size_t kMaxSpares = 64;
// A text with more unusual characters than the spare keycodes hold is typed in rounds: the
// spares get the characters of the next stretch of text all at once, in one change of the map.
// An application may not have looked up a key typed a moment ago; when the previous round used
// a keycode that recently, the change waits a little first, so the key is read with the
// character it was typed with.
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

base::Result<std::unique_ptr<X11Input>> X11Input::Open(const std::string& display) {
  auto conn = XConn::Open(display);
  if (!conn) return base::Fail(conn.error());
  ::Display* d = (*conn)->dpy();
  int ev, err, major, minor;
  if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) {
    return base::Fail("le serveur X n'a pas l'extension XTEST (injection de saisie impossible)");
  }
  auto in = std::unique_ptr<X11Input>(new X11Input(std::move(*conn)));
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

X11Input::~X11Input() { Shutdown(); }

void X11Input::Shutdown() {
  if (!conn_) return;
  if (!conn_->Lost()) restoreSpares(true);
  conn_.reset();
}

base::Status X11Input::movePointer(int x, int y) {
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

base::Status X11Input::Move(int x, int y) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  if (auto st = movePointer(x, y); !st) return st;
  return conn_->Sync("XTest");
}

base::Status X11Input::Button(unsigned xbutton, bool down, int x, int y) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  // The press or release happens where the viewer clicked, so the pointer goes there first.
  if (auto st = movePointer(x, y); !st) return st;
  XTestFakeButtonEvent(conn_->dpy(), xbutton, down ? True : False, CurrentTime);
  return conn_->Sync("XTest");
}

void X11Input::clickRepeat(unsigned xbutton, int count) {
  for (int i = 0; i < std::min(count, kMaxWheelClicks); ++i) {
    XTestFakeButtonEvent(conn_->dpy(), xbutton, True, CurrentTime);
    XTestFakeButtonEvent(conn_->dpy(), xbutton, False, CurrentTime);
  }
}

base::Status X11Input::Wheel(int dx, int dy) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  // X buttons 4 and 5 scroll up and down, 6 and 7 left and right.
  const int v = wheel_v_.Add(dy), h = wheel_h_.Add(dx);
  if (v == 0 && h == 0) return {};
  if (v != 0) clickRepeat(v > 0 ? 4 : 5, std::abs(v));
  if (h != 0) clickRepeat(h > 0 ? 7 : 6, std::abs(h));
  return conn_->Sync("XTest");
}

base::Status X11Input::Key(int keycode, bool down) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  if (keycode < min_keycode_ || keycode > max_keycode_) return {};  // no such key on this server
  XTestFakeKeyEvent(conn_->dpy(), static_cast<unsigned>(keycode), down ? True : False, CurrentTime);
  return conn_->Sync("XTest");
}

void X11Input::refreshMap() {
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

KeySym X11Input::symAt(int keycode, int index) const {
  if (keycode < min_keycode_ || keycode > max_keycode_ || index >= per_) return NoSymbol;
  return map_[static_cast<std::size_t>(keycode - min_keycode_) * per_ + index];
}

// A key producing `sym` by itself (level 1) or with Shift (level 2) in the first group;
// plain keys win over shifted ones.
bool X11Input::findKey(KeySym sym, int& keycode, bool& shift) const {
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

// Another client may have changed one of our spares meanwhile: that keycode is its now.
void X11Input::forgetTakenSpares() {
  std::erase_if(spares_, [&](const Spare& s) {
    if (s.sym[0] == NoSymbol && s.sym[1] == NoSymbol) {
      return symAt(s.keycode, 0) != NoSymbol || symAt(s.keycode, 1) != NoSymbol;
    }
    return symAt(s.keycode, 0) != s.sym[0] || (s.sym[1] != NoSymbol && symAt(s.keycode, 1) != s.sym[1]);
  });
}

// Gives the spares in `changed` their symbols in one change of the keyboard map, so that
// applications hear of it once, however many keys it covers. The change spans every keycode
// from the first spare to the last: the keys in between are sent back exactly as the server
// has them, read just before. Without XKB, each key is changed on its own.
void X11Input::writeSpares(const std::vector<const Spare*>& changed) {
  if (changed.empty()) return;
  ::Display* d = conn_->dpy();
  int lo = max_keycode_, hi = min_keycode_;
  for (const Spare* s : changed) {
    lo = std::min(lo, s->keycode);
    hi = std::max(hi, s->keycode);
  }
  bool done = false;
  if (XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
    done = true;
    for (const Spare* s : changed) {
      const bool empty = s->sym[0] == NoSymbol && s->sym[1] == NoSymbol;
      int types[XkbNumKbdGroups] = {s->sym[1] == NoSymbol ? XkbOneLevelIndex : XkbTwoLevelIndex};
      if (XkbChangeTypesOfKey(xkb, s->keycode, empty ? 0 : 1, XkbGroup1Mask, types, nullptr) != Success) {
        done = false;
        break;
      }
      if (empty) continue;
      KeySym* syms = XkbKeySymsPtr(xkb, s->keycode);
      syms[0] = s->sym[0];
      if (s->sym[1] != NoSymbol) syms[1] = s->sym[1];
    }
    if (done) {
      XkbMapChangesRec ch{};
      ch.changed = XkbKeySymsMask;
      ch.first_key_sym = static_cast<KeyCode>(lo);
      ch.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
      done = XkbChangeMap(d, xkb, &ch);
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  if (!done) {
    for (const Spare* s : changed) {
      KeySym pair[2] = {s->sym[0], s->sym[1] != NoSymbol ? s->sym[1] : s->sym[0]};
      XChangeKeyboardMapping(d, s->keycode, 2, pair, 1);
    }
  }
}

// Maps onto the spares the missing characters of the longest stretch of `strokes` from `from`
// that they can hold together, with a single change of the map, and returns where that
// stretch ends. Characters already on a spare stay where they are; the new ones take free
// places first, then those of the characters this text needs again latest, or never.
std::size_t X11Input::mapBatch(const std::vector<Stroke>& strokes, std::size_t from) {
  const std::size_t places = 2 * spares_.size();
  std::unordered_map<KeySym, std::size_t> needed;  // character -> its first stroke here
  std::size_t end = from;
  for (; end < strokes.size(); ++end) {
    const KeySym sym = strokes[end].missing;
    if (sym == NoSymbol || needed.contains(sym)) continue;
    if (needed.size() == places) break;
    needed.emplace(sym, end);
  }
  struct Place {
    Spare* spare;
    int level;
  };
  std::vector<Place> open;
  for (Spare& s : spares_) {
    for (int level = 0; level < 2; ++level) {
      if (s.sym[level] != NoSymbol && needed.erase(s.sym[level]) > 0) continue;
      open.push_back(Place{&s, level});
    }
  }
  if (needed.empty()) return end;
  // Free places first, then the latest needed again; on a tie, the longest unused.
  std::ranges::stable_sort(open, [](const Place& a, const Place& b) {
    const bool fa = a.spare->sym[a.level] == NoSymbol, fb = b.spare->sym[b.level] == NoSymbol;
    if (fa != fb) return fa;
    const std::size_t na = a.spare->next_use[a.level], nb = b.spare->next_use[b.level];
    if (na != nb) return na > nb;
    return a.spare->used_at[a.level] < b.spare->used_at[b.level];
  });
  // Characters in the order the text needs them, so that a stretch cut short still works.
  std::vector<std::pair<std::size_t, KeySym>> fresh;
  for (auto [sym, first] : needed) fresh.emplace_back(first, sym);
  std::ranges::sort(fresh);
  const auto now = base::Clock::now();
  bool recent = false;
  std::vector<const Spare*> changed;
  for (std::size_t i = 0; i < fresh.size() && i < open.size(); ++i) {
    Spare& s = *open[i].spare;
    const int level = open[i].level;
    if (s.sym[level] != NoSymbol && now - s.used_at[level] < kRecentUse) recent = true;
    if (std::ranges::find(changed, &s) == changed.end()) changed.push_back(&s);
    s.sym[level] = fresh[i].second;
    s.next_use[level] = fresh[i].first;
  }
  if (recent) {
    XSync(conn_->dpy(), False);
    std::this_thread::sleep_for(kReusePause);
  }
  writeSpares(changed);
  return end;
}

void X11Input::tap(int keycode, bool shift) {
  ::Display* d = conn_->dpy();
  if (shift) XTestFakeKeyEvent(d, static_cast<unsigned>(shift_keycode_), True, CurrentTime);
  XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), True, CurrentTime);
  XTestFakeKeyEvent(d, static_cast<unsigned>(keycode), False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, static_cast<unsigned>(shift_keycode_), False, CurrentTime);
}

bool X11Input::capsLocked() {
  XkbStateRec st{};
  if (XkbGetState(conn_->dpy(), XkbUseCoreKbd, &st) != Success) return false;
  return (st.locked_mods & LockMask) != 0;
}

base::Status X11Input::Text(std::u32string_view text) {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  ::Display* d = conn_->dpy();
  refreshMap();
  forgetTakenSpares();
  // What our spares carry changes from one stretch of text to the next: they are not keys of
  // the map for this text.
  for (const Spare& s : spares_) {
    for (int i = 0; i < per_; ++i) map_[static_cast<std::size_t>(s.keycode - min_keycode_) * per_ + i] = NoSymbol;
  }
  const int enter = X11Keycode(*LookupKey("Enter"));
  const int tab = X11Keycode(*LookupKey("Tab"));
  std::vector<Stroke> strokes;
  strokes.reserve(text.size());
  for (char32_t cp : text) {
    if (cp == '\n') {
      strokes.push_back(Stroke{enter});
    } else if (cp == '\t') {
      strokes.push_back(Stroke{tab});
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
      // Carriage returns (a CR LF pair is one Enter), NUL and the other control characters
      // have no key to type.
    } else if (Stroke k; findKey(keysymFor(cp), k.keycode, k.shift)) {
      strokes.push_back(k);
    } else {
      strokes.push_back(Stroke{0, false, keysymFor(cp)});
    }
  }
  // Where each missing character comes again, and where the text first needs the characters
  // our spares still carry from before.
  std::unordered_map<KeySym, std::size_t> later;
  for (std::size_t i = strokes.size(); i-- > 0;) {
    if (strokes[i].missing == NoSymbol) continue;
    auto [it, fresh] = later.try_emplace(strokes[i].missing, i);
    if (!fresh) {
      strokes[i].again = it->second;
      it->second = i;
    }
  }
  for (Spare& s : spares_) {
    for (int level = 0; level < 2; ++level) {
      auto it = s.sym[level] == NoSymbol ? later.end() : later.find(s.sym[level]);
      s.next_use[level] = it != later.end() ? it->second : kNever;
    }
  }

  // Caps Lock would turn the letters we type into capitals; lift it while typing.
  const bool caps = capsLocked();
  if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  base::Status result;
  std::unordered_map<KeySym, std::pair<Spare*, int>> placed;
  for (std::size_t pos = 0; pos < strokes.size();) {
    const std::size_t end = mapBatch(strokes, pos);
    if (end == pos) {
      // A keysym of ours holds the code point in its low 24 bits.
      result = base::Failf("aucune touche libre pour taper U+{:04X}",
                           static_cast<std::uint32_t>(strokes[pos].missing & 0xFFFFFF));
      break;
    }
    placed.clear();
    for (Spare& s : spares_)
      for (int level = 0; level < 2; ++level)
        if (s.sym[level] != NoSymbol) placed[s.sym[level]] = {&s, level};
    const auto now = base::Clock::now();
    for (; pos < end; ++pos) {
      const Stroke& k = strokes[pos];
      if (k.missing == NoSymbol) {
        tap(k.keycode, k.shift);
        continue;
      }
      auto it = placed.find(k.missing);
      if (it == placed.end()) {  // cannot happen: the batch placed every character of its stretch
        result = base::Fail("touche de remplacement introuvable");
        pos = strokes.size();
        break;
      }
      auto [s, level] = it->second;
      s->used_at[level] = now;
      s->next_use[level] = k.again;
      tap(s->keycode, level == 1);
    }
  }
  if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  auto st = conn_->Sync("XTest");
  if (!result) return result;
  return st;
}

base::Result<Injector::Locks> X11Input::LockState() {
  if (conn_->Lost()) return base::Fail(XConn::LostError());
  ::Display* d = conn_->dpy();
  Injector::Locks locks;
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

void X11Input::restoreSpares(bool all) {
  const auto now = base::Clock::now();
  std::vector<const Spare*> changed;
  for (Spare& s : spares_) {
    if (s.sym[0] == NoSymbol && s.sym[1] == NoSymbol) continue;
    if (!all && (now - s.used_at[0] < kSpareQuiet || now - s.used_at[1] < kSpareQuiet)) continue;
    s.sym[0] = s.sym[1] = NoSymbol;
    changed.push_back(&s);
  }
  writeSpares(changed);
  if (!changed.empty()) XSync(conn_->dpy(), False);
}

void X11Input::Idle() {
  if (conn_ && !conn_->Lost()) restoreSpares(false);
}

}  // namespace lv::platform
