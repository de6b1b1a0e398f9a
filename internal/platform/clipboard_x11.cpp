#include "internal/platform/clipboard_x11.h"

#include "internal/platform/x11_headers.h"
#include <poll.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "internal/base/sync.h"
#include "internal/platform/utf8.h"
#include "internal/platform/xconn.h"

namespace lv::platform {

namespace {

using base::Clock;
using namespace std::chrono_literals;

constexpr auto kAnswerWait = 2s;      // for the owner to answer a request, or the server a stamp
constexpr auto kChunkWait = 5s;       // between two pieces of an incremental transfer
constexpr auto kTransferLimit = 30s;  // for a whole incremental transfer we read
constexpr auto kServeIdle = 10s;      // a reader silent this long has given up on our transfer
constexpr std::size_t kIncrChunk = 64 * 1024;
constexpr std::size_t kLargestProperty = 256 * 1024;  // larger texts go out incrementally

}  // namespace

struct X11Clipboard::State {
  explicit State(std::atomic<std::uint32_t>* s) : seq(s) {}

  std::atomic<std::uint32_t>* seq;
  std::unique_ptr<XConn> conn;
  ::Display* dpy = nullptr;
  ::Window win = None;
  ::Atom clipboard = None, targets = None, timestamp_target = None, utf8 = None, text = None, text_plain = None,
         incr = None, reply = None, stamp = None;
  int fixes_event = -1;  // first XFixes event code, -1 without XFixes
  std::size_t largest = kLargestProperty;

  // What we serve while we own the selection, and since when.
  std::shared_ptr<const std::string> owned;
  ::Time owned_time = CurrentTime;

  // Our incremental transfers in progress, one per reader's window and property.
  struct Outgoing {
    ::Window requestor;
    ::Atom property;
    ::Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    base::TimePoint last;
  };
  std::vector<Outgoing> outgoing;

  base::Status open(const std::string& display);
  void shutdown();
  int fd() const { return conn ? conn->fd() : -1; }

  void pump();
  void handle(XEvent& ev);
  void serve(const XSelectionRequestEvent& req);
  void send(::Window requestor, ::Atom property, ::Atom type, std::shared_ptr<const std::string> data);
  void continueOutgoing(const XPropertyEvent& ev);
  void expire();
  void forgetRequestor(::Window w);

  bool waitFor(base::TimePoint deadline, const std::function<bool(const XEvent&)>& want, XEvent& out);
  base::Result<::Time> serverTime();
  base::Result<std::string> get();
  base::Result<std::string> readReply(::Atom& type);
  base::Result<std::string> readIncremental(::Atom& type);
  base::Status set(std::string text);
};

base::Status X11Clipboard::State::open(const std::string& display) {
  auto c = XConn::Open(display);
  if (!c) return base::Fail(c.error());
  conn = std::move(*c);
  dpy = conn->dpy();
  clipboard = conn->Atom("CLIPBOARD");
  targets = conn->Atom("TARGETS");
  timestamp_target = conn->Atom("TIMESTAMP");
  utf8 = conn->Atom("UTF8_STRING");
  text = conn->Atom("TEXT");
  text_plain = conn->Atom("text/plain;charset=utf-8");
  incr = conn->Atom("INCR");
  reply = conn->Atom("LUMIVANTOR_SELECTION");
  stamp = conn->Atom("LUMIVANTOR_TIMESTAMP");

  // An unmapped window: nobody sees it, yet it can own a selection and receive replies.
  win = XCreateSimpleWindow(dpy, conn->root(), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, win, PropertyChangeMask);
  int ev = 0, err = 0;
  if (XFixesQueryExtension(dpy, &ev, &err)) {
    int major = 4, minor = 0;
    if (XFixesQueryVersion(dpy, &major, &minor) && major >= 1) {
      fixes_event = ev;
      XFixesSelectSelectionInput(dpy, win, clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
  }
  long max_units = XExtendedMaxRequestSize(dpy);
  if (max_units == 0) max_units = XMaxRequestSize(dpy);
  const long max_bytes = max_units * 4 - 1024;
  if (max_bytes > 0) largest = std::min(largest, static_cast<std::size_t>(max_bytes));
  if (auto st = conn->Sync("fenêtre du presse-papiers"); !st) {
    conn.reset();
    return st;
  }
  return {};
}

void X11Clipboard::State::shutdown() {
  if (!conn) return;
  if (!conn->Lost()) {
    for (const Outgoing& o : outgoing) XSelectInput(dpy, o.requestor, NoEventMask);
    XDestroyWindow(dpy, win);  // gives the selection up as well
    XSync(dpy, False);
  }
  outgoing.clear();
  owned.reset();
  conn.reset();
  dpy = nullptr;
}

void X11Clipboard::State::pump() {
  if (!conn || conn->Lost()) return;
  for (int i = 0; i < 10000 && XPending(dpy) > 0; ++i) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    handle(ev);
  }
}

void X11Clipboard::State::handle(XEvent& ev) {
  if (fixes_event >= 0 && ev.type == fixes_event + XFixesSelectionNotify) {
    const auto& fe = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
    if (fe.selection == clipboard) seq->fetch_add(1);
  }
  switch (ev.type) {
    case SelectionRequest:
      serve(ev.xselectionrequest);
      break;
    case SelectionClear:
      if (ev.xselectionclear.selection == clipboard && ev.xselectionclear.window == win) {
        owned.reset();  // transfers in progress keep their own copy
        if (fixes_event < 0) seq->fetch_add(1);
      }
      break;
    case PropertyNotify:
      if (ev.xproperty.state == PropertyDelete) continueOutgoing(ev.xproperty);
      break;
    default:
      break;
  }
  // Errors raised while serving (a reader's window destroyed under us) concern nobody.
  conn->ClearErrors();
}

void X11Clipboard::State::serve(const XSelectionRequestEvent& req) {
  XSelectionEvent answer{};
  answer.type = SelectionNotify;
  answer.display = dpy;
  answer.requestor = req.requestor;
  answer.selection = req.selection;
  answer.target = req.target;
  answer.time = req.time;
  answer.property = None;
  // Clients from before the property field existed leave it None: reply on the target.
  const ::Atom property = req.property != None ? req.property : req.target;
  const bool ours = req.selection == clipboard && req.owner == win && owned != nullptr &&
                    (req.time == CurrentTime || req.time >= owned_time);
  if (ours) {
    if (req.target == targets) {
      const ::Atom list[] = {targets, timestamp_target, utf8, text_plain, text, XA_STRING};
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), std::size(list));
      answer.property = property;
    } else if (req.target == timestamp_target) {
      const long t = static_cast<long>(owned_time);
      XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      answer.property = property;
    } else if (req.target == utf8 || req.target == text || req.target == text_plain) {
      send(req.requestor, property, req.target == text_plain ? text_plain : utf8, owned);
      answer.property = property;
    } else if (req.target == XA_STRING) {
      send(req.requestor, property, XA_STRING, std::make_shared<const std::string>(UTF8ToLatin1(*owned)));
      answer.property = property;
    }
  }
  XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
  XFlush(dpy);
}

void X11Clipboard::State::send(::Window requestor, ::Atom property, ::Atom type,
                               std::shared_ptr<const std::string> data) {
  std::erase_if(outgoing, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
  if (data->size() <= largest) {
    XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
    return;
  }
  // Too large for one request: announce the size with INCR, then hand out a piece each time
  // the reader deletes the property.
  XSelectInput(dpy, requestor, PropertyChangeMask);
  const long size = static_cast<long>(data->size());
  XChangeProperty(dpy, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                  1);
  outgoing.push_back(Outgoing{requestor, property, type, std::move(data), 0, Clock::now()});
}

void X11Clipboard::State::continueOutgoing(const XPropertyEvent& ev) {
  auto it = std::find_if(outgoing.begin(), outgoing.end(),
                         [&](const Outgoing& o) { return o.requestor == ev.window && o.property == ev.atom; });
  if (it == outgoing.end()) return;
  const std::size_t n = std::min(kIncrChunk, it->data->size() - it->offset);
  XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(n));
  it->offset += n;
  it->last = Clock::now();
  if (n == 0) {  // the empty piece that ends the transfer has been written
    const ::Window w = it->requestor;
    outgoing.erase(it);
    forgetRequestor(w);
  }
  XFlush(dpy);
}

void X11Clipboard::State::forgetRequestor(::Window w) {
  const bool busy = std::any_of(outgoing.begin(), outgoing.end(), [&](const Outgoing& o) { return o.requestor == w; });
  if (!busy) XSelectInput(dpy, w, NoEventMask);
}

void X11Clipboard::State::expire() {
  if (!conn || conn->Lost()) return;
  const auto now = Clock::now();
  std::vector<::Window> gone;
  std::erase_if(outgoing, [&](const Outgoing& o) {
    if (now - o.last < kServeIdle) return false;
    gone.push_back(o.requestor);
    return true;
  });
  for (::Window w : gone) forgetRequestor(w);
  XFlush(dpy);
  conn->ClearErrors();
}

bool X11Clipboard::State::waitFor(base::TimePoint deadline, const std::function<bool(const XEvent&)>& want,
                                  XEvent& out) {
  for (int round = 0; round < 100000; ++round) {
    if (conn->Lost()) return false;
    for (int i = 0; i < 10000 && XPending(dpy) > 0; ++i) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (want(ev)) {
        out = ev;
        return true;
      }
      handle(ev);  // keep serving our own selection meanwhile
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{conn->fd(), POLLIN, 0};
    if (p.fd < 0) return false;
    poll(&p, 1, static_cast<int>(left) + 1);
  }
  return false;
}

// A server time stamp, from the notification of an empty append to a property of ours;
// selections are taken and asked for at real times, not "now".
base::Result<::Time> X11Clipboard::State::serverTime() {
  XChangeProperty(dpy, win, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(dpy);
  XEvent ev;
  const bool ok = waitFor(Clock::now() + kAnswerWait, [&](const XEvent& e) {
    return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == stamp;
  }, ev);
  if (!ok) return base::Fail(conn->Lost() ? XConn::LostError() : base::Error("serveur X muet (horodatage)"));
  return ev.xproperty.time;
}

namespace {

// The text as the rest of the agent wants it: UTF-8, up to its first NUL, at most
// kMaxClipboardText bytes of whole characters.
std::string finishText(std::string bytes, bool latin1) {
  if (latin1) bytes = Latin1ToUTF8(bytes);
  if (auto nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
  bytes.resize(UTF8Prefix(bytes, kMaxClipboardText));
  return SanitizeUTF8(bytes);
}

// Property contents as bytes; only 8-bit formats carry text.
std::string propertyBytes(int format, unsigned long n, const unsigned char* data) {
  if (format != 8 || data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), n);
}

}  // namespace

base::Result<std::string> X11Clipboard::State::readReply(::Atom& type) {
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // Enough for the longest text we keep (in 32-bit units, plus a little to see a cut).
  const long units = static_cast<long>(kMaxClipboardText / 4 + 16);
  if (XGetWindowProperty(dpy, win, reply, 0, units, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
      Success) {
    return base::Fail("lecture du presse-papiers impossible");
  }
  if (type == incr) {
    // Deleting the INCR property (done by the read above) starts the transfer.
    if (data != nullptr) XFree(data);
    return readIncremental(type);
  }
  std::string bytes = propertyBytes(format, n, data);
  if (data != nullptr) XFree(data);
  if (after > 0) XDeleteProperty(dpy, win, reply);  // longer than we keep: not deleted by the read
  return bytes;
}

base::Result<std::string> X11Clipboard::State::readIncremental(::Atom& type) {
  std::string acc;
  const auto give_up = Clock::now() + kTransferLimit;
  for (int piece = 0; piece < 1'000'000; ++piece) {
    XEvent ev;
    const auto deadline = std::min(give_up, Clock::now() + kChunkWait);
    const bool ok = waitFor(deadline, [&](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == reply &&
             e.xproperty.state == PropertyNewValue;
    }, ev);
    if (!ok) {
      if (conn->Lost()) return base::Fail(XConn::LostError());
      return base::Fail("transfert du presse-papiers interrompu");
    }
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Atom piece_type = None;
    if (XGetWindowProperty(dpy, win, reply, 0, 1L << 28, True, AnyPropertyType, &piece_type, &format, &n, &after,
                           &data) != Success) {
      return base::Fail("lecture du presse-papiers impossible");
    }
    std::string bytes = propertyBytes(format, n, data);
    if (data != nullptr) XFree(data);
    if (n == 0) return acc;  // the empty piece ends the transfer
    type = piece_type;
    // Past what we keep, the pieces are still taken (the owner waits for each deletion) but
    // dropped.
    if (acc.size() < kMaxClipboardText + 4) acc.append(bytes, 0, kMaxClipboardText + 4 - acc.size());
  }
  return base::Fail("transfert du presse-papiers interrompu");
}

base::Result<std::string> X11Clipboard::State::get() {
  if (conn->Lost()) return base::Fail(XConn::LostError());
  const ::Window owner = XGetSelectionOwner(dpy, clipboard);
  if (owner == None) return std::string();
  if (owner == win && owned) return finishText(*owned, false);
  auto when = serverTime();
  if (!when) return base::Fail(when.error());
  for (const ::Atom target : {utf8, static_cast<::Atom>(XA_STRING)}) {
    XDeleteProperty(dpy, win, reply);
    XConvertSelection(dpy, clipboard, target, reply, win, *when);
    XFlush(dpy);
    XEvent ev;
    const bool answered = waitFor(Clock::now() + kAnswerWait, [&](const XEvent& e) {
      return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == clipboard &&
             e.xselection.target == target && (e.xselection.time == *when || e.xselection.time == CurrentTime);
    }, ev);
    if (!answered) return base::Fail(conn->Lost() ? XConn::LostError() : base::Error("presse-papiers occupé"));
    if (ev.xselection.property == None) continue;  // refused: try the next form
    ::Atom type = None;
    auto bytes = readReply(type);
    if (!bytes) return base::Fail(bytes.error());
    // Some owners answer every request with what they hold (an image, say): only text counts.
    if (type != utf8 && type != text_plain && type != text && type != XA_STRING) continue;
    return finishText(std::move(*bytes), type == XA_STRING);
  }
  return std::string();  // no text form: an image, files, ...
}

base::Status X11Clipboard::State::set(std::string text) {
  if (conn->Lost()) return base::Fail(XConn::LostError());
  auto when = serverTime();
  if (!when) return base::Fail(when.error());
  XSetSelectionOwner(dpy, clipboard, win, *when);
  if (XGetSelectionOwner(dpy, clipboard) != win) return base::Fail("impossible de prendre le presse-papiers");
  owned = std::make_shared<const std::string>(std::move(text));
  owned_time = *when;
  if (fixes_event < 0) seq->fetch_add(1);
  // The server has sent the notification of our own change by now: count it before
  // returning, so the caller reads the new Seq.
  XSync(dpy, False);
  pump();
  return {};
}

X11Clipboard::X11Clipboard() : st_(std::make_unique<State>(&seq_)) {}

X11Clipboard::~X11Clipboard() { Close(); }

std::unique_ptr<X11Clipboard> X11Clipboard::Start(const std::string& display) {
  auto c = std::unique_ptr<X11Clipboard>(new X11Clipboard());
  State* st = c->st_.get();
  Worker::Options o;
  o.start = [st, display] { return st->open(display); };
  o.finish = [st] { st->shutdown(); };
  o.watch = [st] { return st->fd(); };
  o.ready = [st] { st->pump(); };
  o.tick = std::chrono::seconds(1);
  o.on_tick = [st] { st->expire(); };
  if (!c->worker_.Start(std::move(o))) return nullptr;
  return c;
}

void X11Clipboard::Close() { worker_.Stop(); }

Result<std::string> X11Clipboard::Get() {
  return worker_.Call<std::string>([&] { return st_->get(); });
}

Status X11Clipboard::Set(std::string_view text) {
  if (text.size() > kMaxClipboardText) return base::Fail("texte trop long");
  if (text.find('\0') != std::string_view::npos) return base::Fail("texte invalide : caractère NUL");
  std::string copy = SanitizeUTF8(text);
  return worker_.Do([&] { return st_->set(std::move(copy)); });
}

}  // namespace lv::platform
