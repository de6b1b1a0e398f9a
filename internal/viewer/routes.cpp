// The page's routes for the machines' state and presence and for sessions: connecting,
// disconnecting, listing and creating folders.
#include <boost/asio/ip/host_name.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/viewer/client.h"
#include "internal/viewer/server.h"
#include "internal/viewer/serverparts.h"

namespace lv::viewer {

// ---- State and presence.

Reply UI::state(const Request&) {
  // With thousands of machines this is the largest reply the page asks for on every visit, so
  // it is written straight from the store's configuration rather than through a copy and a tree.
  Reply r;
  r.contentType = "application/json";
  std::string& out = r.body;
  JSONWriter w(out);
  w.BeginObject();
  w.Key("fingerprint");
  w.String(Store->Fingerprint());
  Store->Read([&](const Config& cfg) {
    // Room for about 256 bytes a machine, reserved here because the count is known only inside
    // Read: 1000 machines give 256,256 bytes.
    out.reserve(256 + cfg.Machines.size() * 256);
    w.Key("machines");
    w.BeginArray();
    for (const auto& mc : cfg.Machines) AppendJSON(w, mc, /*withKey=*/false);  // the page never needs the pinned keys
    w.EndArray();
    w.Key("pubkey");
    w.String(Store->PublicKey());
    w.Key("recent");
    w.BeginArray();
    for (const auto& rc : cfg.Recent) AppendJSON(w, rc);
    w.EndArray();
    w.Key("relays");
    w.BeginArray();
    for (const auto& e : cfg.Relays) {
      w.BeginObject();
      w.Key("addr");
      w.String(e.Addr);
      w.Key("pinned");
      // The page learns whether a relay has a pin, not the pin itself.
      w.Boolean(!e.Pin.empty());
      w.EndObject();
    }
    w.EndArray();
  });
  w.Key("version");
  w.String(Version);
  w.EndObject();
  out.push_back('\n');
  return r;
}

// Asks pres_ about the address book and the recent list together, through the ids that presenceIDs
// makes of both; a machine with a direct address also passes that along. Only the exact value
// force=1 counts as forced.
Reply UI::presence(const Request& r, const base::Context& ctx) {
  Config cfg = Store->Get();
  std::vector<std::string> mids, rids;
  std::map<std::string, std::string> direct;
  for (const auto& mc : cfg.Machines) {
    mids.push_back(mc.ID);
    if (!mc.Direct.empty()) direct[mc.ID] = mc.Direct;
  }
  for (const auto& rc : cfg.Recent) rids.push_back(rc.ID);
  auto ids = presenceIDs(mids, rids);
  return writeJSON(200, PresenceJSON(pres_.Answer(ctx, cfg.Relays, ids, direct, r.Query("force") == "1")));
}

// ---- Sessions.

Reply UI::connect(const Request& r, const base::Context& reqCtx) {
  auto body = readBody(r);
  std::string id, direct, password;
  if (body) {
    for (auto [k, dst] : {std::pair{"id", &id}, std::pair{"direct", &direct}, std::pair{"password", &password}}) {
      if (auto st = field(*body, k, *dst); !st) {
        body = base::Fail(st.error());
        break;
      }
    }
  }
  if (!body) return errJSON(400, body.error());

  Config cfg = Store->Get();
  std::string nid = secure::NormalizeID(id).value_or("");
  std::string name;
  base::Bytes expect;
  for (const auto& mc : cfg.Machines) {
    if (nid.empty() || mc.ID != nid) continue;
    name = mc.Name;
    if (direct.empty()) direct = mc.Direct;
    if (!mc.Key.empty()) {
      if (auto k = secure::DecodeKey(mc.Key)) expect.assign(k->begin(), k->end());
    }
    break;
  }
  if (direct.empty() && cfg.Relays.empty()) {
    return errJSON(400, "aucun relais configuré : ajoutez la chaîne de connexion de votre relais");
  }

  Target t;
  t.ID = id;
  t.Relays = cfg.Relays;
  t.Direct = direct;
  t.Password = password;
  t.Keypair = Store->Keypair;
  try {
    t.Client = boost::asio::ip::host_name();
  } catch (const std::exception&) {
  }
  t.ExpectKey = std::move(expect);

  auto ctx = base::Context::WithTimeout(reqCtx, kConnectLimit);
  auto sess = Connect(ctx, t);
  ctx.Cancel();
  if (!sess) {
    base::Error e = sess.error();
    logf(fmt::format("connexion à {} : {}", base::Quote(id), e.Message()));
    if (direct.empty()) {
      std::size_t n = 0;
      const std::string& msg = e.Message();
      constexpr std::string_view kOffline = "hors ligne sur ce relais";
      for (std::size_t at = msg.find(kOffline); at != std::string::npos; at = msg.find(kOffline, at + kOffline.size())) ++n;
      if (n == cfg.Relays.size()) {
        e = base::Error(fmt::format(
            "{} est hors ligne : le PC est éteint, sans Internet, ou le service Lumivantor n'y tourne pas",
            name.empty() ? nid : name));
      }
    }
    return errJSON(IsAgentRefusal(e) ? 401 : 502, e);
  }
  SessionPtr s = *sess;
  recordConnection(s->ID, s->Welcome, s->PeerKey);

  std::string sid = randomHex(16);
  if (name.empty()) name = s->Welcome.Name;
  auto us = std::make_shared<uiSession>();
  us->s = s;
  us->name = name;
  {
    std::lock_guard lk(mu_);
    sessions_[sid] = us;
  }
  // Cleanup: the handle outlives the session by a second, so that a request racing its end
  // gets "session terminée" rather than a reused handle.
  bool ok = spawnTask([this, sid, s] {
    s->Done().Wait();
    waitUnlessShutdown(kCleanupDelay);
    std::lock_guard lk(mu_);
    sessions_.erase(sid);
  });
  // A page that never attaches must not leave the machine connected.
  ok = ok && spawnTask([this, us] {
    waitUnlessShutdown(kWatchdog);
    bool attached;
    {
      std::lock_guard lk(mu_);
      attached = us->ws;
    }
    if (!attached) (void)us->s->Close();
  });
  if (!ok) {
    (void)s->Close();
    return errJSON(500, "ressources épuisées");
  }
  logf(fmt::format("session ouverte vers {} ({})", s->ID, base::Quote(name)));
  return writeJSON(200, SortedObject({{"id", s->ID}, {"name", name}, {"sid", sid}, {"welcome", proto::ToJSON(s->Welcome)}}));
}

// Only closes the session: the cleanup task started by connect removes the handle afterwards. An
// unknown sid also gets ok, so the request can be repeated.
Reply UI::disconnect(const Request&, std::string_view sid) {
  if (auto us = lookup(sid)) (void)us->s->Close();
  return writeJSON(200, SortedObject({{"ok", true}}));
}

Reply UI::ls(const Request& r, std::string_view sid, const base::Context& reqCtx) {
  auto us = lookup(sid);
  if (!us) return errJSON(404, "session terminée");
  std::string path = r.Query("path");
  auto ctx = base::Context::WithTimeout(reqCtx, kListLimit);
  proto::ListDirResp out;
  auto st = us->s->ListDir(ctx, path, out);
  ctx.Cancel();
  // A failed listing is still a 200, with the error and the path in the body; 404 is kept for a
  // session that is gone.
  if (!st) return writeJSON(200, SortedObject({{"error", st.error().Message()}, {"path", path}}));
  return writeJSON(200, proto::ToJSON(out));
}

Reply UI::mkdir(const Request& r, std::string_view sid, const base::Context& ctx) {
  auto us = lookup(sid);
  if (!us) return errJSON(404, "session terminée");
  auto body = readBody(r);
  std::string path;
  if (body) {
    if (auto st = field(*body, "path", path); !st) body = base::Fail(st.error());
  }
  if (!body) return errJSON(400, body.error());
  // A folder that can't be created gives 409, unlike ls, which reports its error in a 200.
  if (auto st = us->s->Mkdir(ctx, path); !st) return errJSON(409, st.error());
  return writeJSON(200, SortedObject({{"ok", true}}));
}

}  // namespace lv::viewer
