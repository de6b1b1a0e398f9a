// The viewer's side of a connection to one machine: reaching it (directly or through the
// relays), proving who it is, greeting it, and then the live session with its reading and
// keep-alive tasks, its senders, its requests and its file transfers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"
#include "internal/net/stream.h"
#include "internal/proto/proto.h"
#include "internal/relay/endpoint.h"
#include "internal/secure/channel.h"
#include "internal/secure/identity.h"

namespace lv::viewer {

using namespace std::chrono_literals;

// Each relay after the first is dialled this much later than the one before it, so that a
// quick first relay wins alone and a dead one costs only a fraction of a second.
inline constexpr base::Duration kRelayStagger = 300ms;
inline constexpr base::Duration kWelcomeTimeout = 30s;
// The agent always says something within this time (it answers our pings).
inline constexpr base::Duration kSilenceLimit = 90s;
inline constexpr base::Duration kPingInterval = 20s;
// What may wait for one download before the reading task waits for it: this many messages,
// and this many bytes of them together (a peer's message may carry up to 32 MiB). A single
// larger message is still taken when nothing else waits, so that a download always moves on.
inline constexpr std::size_t kDownloadQueue = 64;
inline constexpr std::size_t kDownloadQueueBytes = std::size_t{4} << 20;
// File data per upload message.
inline constexpr std::size_t kUploadChunk = 131072;

// One request to connect to a machine.
struct Target {
  std::string ID;                       // as the user gave it; normalized by Connect
  std::vector<relay::Endpoint> Relays;  // in configuration order
  std::string Direct;                   // host:port; when set the relays are not used
  std::string Password;                 // empty: none sent
  secure::Keypair Keypair;              // ours
  std::string Client;                   // how we introduce ourselves (the host name)
  base::Bytes ExpectKey;                // the machine's key from an earlier connection, or empty
};

// The agent's refusal as an error: its text is the agent's message alone, its kind refused
// and its code the agent's reason code ("unauthorized", "bad_password", …).
base::Error AgentError(const proto::ErrorMsg& m);
// Whether `e` is such a refusal (and not a failure on the way to the agent).
inline bool IsAgentRefusal(const base::Error& e) { return e.Is(base::ErrorKind::refused); }

// Where downloaded bytes go (a file, an HTTP response): all of `data` is taken, or an error.
using WriteFunc = std::function<base::Status(std::span<const std::uint8_t> data)>;
// Where uploaded bytes come from: the count read into `buf` (0 at the end of the source; an
// error of kind eof is taken as the end too), or the read error.
using ReadFunc = std::function<base::Result<std::size_t>(std::span<std::uint8_t> buf)>;

class Session {
 public:
  using FrameFunc = std::function<void(base::Bytes payload)>;
  using NoticeFunc = std::function<void(const proto::ErrorMsg&)>;
  using ClipFunc = std::function<void(const std::string& text)>;
  using DispFunc = std::function<void(const proto::Displays&)>;
  using PongFunc = std::function<void()>;

  proto::Welcome Welcome;
  std::string ID;        // normalized machine identifier
  secure::Key PeerKey{};  // the machine's key, as the handshake authenticated it

  // Ends the session ("session fermée") and waits for its two tasks. When the last reference
  // goes while a callback runs, this runs on the reading task itself: that task is then left
  // to end on its own, touching nothing of the session once the callback has returned.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Callbacks run on the reading task, never under a lock of ours; an empty function clears
  // the slot. While no frame callback is set the session acknowledges every frame itself, so
  // that the agent keeps sending.
  void SetHandlers(FrameFunc onFrame, NoticeFunc onError);
  void SetClipboardHandler(ClipFunc onClip);
  void SetDisplaysHandler(DispFunc onDisp);
  // Called for every answer to a ping (the keep-alive's and Ping's alike).
  void SetPongHandler(PongFunc onPong);

  // Senders; each returns the write error. Safe from any number of tasks at once.
  base::Status Ack();
  base::Status Refresh();
  // A ping besides the keep-alive's: the page asks whether the machine still answers.
  base::Status Ping();
  // `codecs`: what the page decodes besides JPEG ("png"); `pace`: frames held back to what the
  // link carries. Neither leaves the message as it was.
  base::Status Settings(std::int64_t quality, std::int64_t fps, std::vector<std::string> codecs = {},
                        bool pace = false);
  base::Status SelectDisplay(std::int64_t display);
  base::Status Input(const proto::Input& in);
  base::Status SendClipboard(std::string_view text);

  // Lists a remote folder into `out`. When the agent reports a problem, `out` holds its reply
  // and the error carries its text.
  base::Status ListDir(const base::Context& ctx, std::string_view path, proto::ListDirResp& out);
  base::Status Mkdir(const base::Context& ctx, std::string_view path);

  // Streams the remote file into `dst`; `onInfo` (optional) receives its name and size first.
  base::Status Download(const base::Context& ctx, std::string_view path, const WriteFunc& dst,
                        const std::function<void(const proto::FileInfo&)>& onInfo = {});
  // Sends exactly `size` bytes of `src` as `name` in the remote folder `dir`; `progress`
  // (optional) receives the count sent so far after each piece. Returns where the agent wrote
  // the file.
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view dir, std::string_view name,
                                   std::int64_t size, bool overwrite, const ReadFunc& src,
                                   const std::function<void(std::int64_t sent)>& progress = {});

  // Why the session ended; nullopt while it runs.
  std::optional<base::Error> Err() const;
  // Given once, when the session ends.
  const base::Signal& Done() const { return done_; }
  // Ends the session with "session fermée"; the first reason of an ending always stays.
  base::Status Close();

 private:
  // ---- The tasks and their plumbing.
  struct dlEvent {
    proto::Type t{};
    base::Bytes p;        // the message's payload
    std::size_t off = 0;  // where the file data begins (after the identifier)
  };
  // Held by shared pointer: a wait's cancel hook keeps it alive while the hook runs on the
  // cancelling thread, which may still be inside it when the download has already returned.
  struct dlState : std::enable_shared_from_this<dlState> {
    explicit dlState(const base::Context& life) : quit(base::Context::WithCancel(life)) {}
    // Queues `ev` once there is room (see kDownloadQueue and kDownloadQueueBytes); false when
    // `quit` ended the wait first and the event was dropped.
    bool push(dlEvent ev);
    // The next event, or nothing once `ctx` has ended.
    std::optional<dlEvent> pop(const base::Context& ctx);

    // Cancelled when Download has returned (or with the session), so that the reading task
    // stops offering it messages.
    base::Context quit;

   private:
    std::mutex mu;  // guards q and bytes
    std::condition_variable room, ready;
    std::deque<dlEvent> q;
    std::size_t bytes = 0;  // payload bytes in q
  };
  using waiter = std::shared_ptr<base::BoundedQueue<base::Bytes>>;

  void readLoop();
  void pinger();
  void reply(base::Bytes payload);
  std::pair<std::uint32_t, waiter> newWaiter();
  void dropWaiter(std::uint32_t id);
  // Waits for the reply to request `id` and decodes it into `out`.
  template <typename R>
  base::Status wait(const base::Context& ctx, std::uint32_t id, const waiter& q, R& out);
  // Waits for the reply of `id` (or the end of `ctx` or of the session) and returns its payload.
  base::Result<base::Bytes> waitRaw(const base::Context& ctx, std::uint32_t id, const waiter& q);
  void fail(base::Error reason);
  // Hands a message to the download `id` (taking `payload`), waiting for room in its queue;
  // false when no such download runs (the payload is left alone).
  bool toDownload(std::uint32_t id, proto::Type t, base::Bytes& payload, std::size_t off);
  std::uint32_t nextRequestID() { return ++nextID_; }

  friend base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx, const Target& t);
  Session(std::unique_ptr<secure::Conn> conn, std::unique_ptr<proto::Writer> w);
  void start();

  std::unique_ptr<secure::Conn> conn_;
  std::unique_ptr<proto::Writer> w_;

  std::mutex frameMu_;  // guards the callbacks
  FrameFunc onFrame_;
  NoticeFunc onError_;
  ClipFunc onClip_;
  DispFunc onDisp_;
  PongFunc onPong_;

  std::atomic<std::uint32_t> nextID_{0};

  std::mutex mu_;  // guards waiters_ and downloads_
  std::map<std::uint32_t, waiter> waiters_;
  std::map<std::uint32_t, std::shared_ptr<dlState>> downloads_;

  base::Signal done_;
  // Cancelled together with done_: lets every wait of ours end with the session.
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  mutable std::mutex errMu_;
  std::optional<base::Error> err_;
  std::once_flag closeOn_;

  std::thread reader_, keepalive_;
};

using SessionPtr = std::shared_ptr<Session>;

// Reaches the machine, checks that it is the one asked for, greets it and returns the running
// session, or why not. `ctx` bounds the dialling; the handshake (20 s), a relay's answer
// (30 s) and the wait for the welcome (30 s) keep their own limits.
base::Result<SessionPtr> Connect(const base::Context& ctx, const Target& t);

// The raw stream to the agent for a target whose ID is already normalized: the direct address,
// the one relay, or the winner of a staggered race between several.
base::Result<net::StreamPtr> dialRaw(const base::Context& ctx, const Target& t);

}  // namespace lv::viewer
