// The web interface's guard and routes, tried with raw HTTP requests against a live server.
#include <future>

#include <gtest/gtest.h>

#include "internal/viewer/uihost_test.h"

namespace lv::viewer {
namespace {

using namespace testing;

// Whole reply bodies, final line feed included: the tests compare them byte for byte, so a change
// of wording on the server must be made here too.
const char* kHostRefused = "hôte refusé\n";
const char* kLinkUsed = "lien déjà utilisé ou invalide — relancez lumivantor-viewer pour obtenir un nouveau lien\n";
const char* kNoCookie = "accès refusé — ouvrez l'adresse affichée par lumivantor-viewer\n";
const char* kBadOrigin = "origine refusée\n";

TEST(Guard, TokenIsExchangedOnceForTheCookie) {
  UIHost h;
  const std::string hp = h.HostPort();
  auto get = [&](const std::string& target, const std::string& extra = {}) {
    return RawHTTP(hp, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}Connection: close\r\n\r\n", target, hp, extra));
  };

  // A wrong token does not use the real one up.
  auto wrong = get("/?t=" + std::string(h.token.size(), '0'));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, kLinkUsed);
  EXPECT_EQ(wrong.Header("content-type"), "text/plain; charset=utf-8");

  // The first exchange answers with the page itself, which carries the page's key; no address
  // and no header holds the key.
  auto first = get("/?t=" + h.token);
  ASSERT_EQ(first.status, 200);
  EXPECT_FALSE(first.Has("location"));
  const std::string key = UIHost::PageKey(first.body);
  ASSERT_EQ(key.size(), 48u);
  EXPECT_EQ(first.body.find(h.token), std::string::npos);
  std::string page = std::string(IndexPage());
  page.insert(page.find("<head>\n") + 7, "<meta name=\"lumivantor-key\" content=\"" + key + "\">\n");
  EXPECT_EQ(first.body, page);
  EXPECT_EQ(first.Header("content-type"), "text/html; charset=utf-8");
  for (const auto& [k, v] : first.headers) EXPECT_EQ(v.find(key), std::string::npos) << k;
  std::string setCookie = first.Header("set-cookie");
  EXPECT_TRUE(setCookie.starts_with("lumivantor_ui=")) << setCookie;
  EXPECT_NE(setCookie.find("Path=/"), std::string::npos);
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos);
  EXPECT_EQ(setCookie.find("Expires"), std::string::npos);
  EXPECT_EQ(first.Header("x-frame-options"), "DENY");
  EXPECT_EQ(first.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(first.Header("referrer-policy"), "no-referrer");
  EXPECT_EQ(first.Header("cache-control"), "no-store");
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(cookie.size(), std::string("lumivantor_ui=").size() + 48);

  // The same link again: a browser that has the cookie lands on the page, another one is refused.
  auto again = get("/?t=" + h.token, "Cookie: " + cookie + "\r\n");
  EXPECT_EQ(again.status, 303);
  EXPECT_FALSE(again.Has("set-cookie"));
  auto stranger = get("/?t=" + h.token);
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body, kLinkUsed);
  EXPECT_EQ(h.token.size(), 48u);
}

TEST(Guard, RefusesWhatDoesNotComeFromOurPage) {
  UIHost h;
  h.Login();
  const std::string hp = h.HostPort();
  const std::string port = hp.substr(hp.rfind(':') + 1);
  const std::string otherPort = port == "1" ? "2" : "1";
  const std::string cookie = "Cookie: " + h.cookie + "\r\nX-Lumivantor-Key: " + h.key + "\r\n";
  const std::string origin = "Origin: http://" + hp + "\r\n";

  struct Case {
    const char* name;
    std::string method, target, host, headers, body;
    int status;
    std::string reply;  // exact body, or empty to skip
  } cases[] = {
      {"Host localhost", "GET", "/api/state", "localhost:" + port, cookie, "", 403, kHostRefused},
      {"Host autre port", "GET", "/api/state", "127.0.0.1:" + otherPort, cookie, "", 403, kHostRefused},
      {"sans cookie", "GET", "/api/state", hp, "", "", 403, kNoCookie},
      {"cookie faux", "GET", "/api/state", hp, "Cookie: lumivantor_ui=" + std::string(48, 'a') + "\r\n", "", 403, kNoCookie},
      {"POST sans Origin", "POST", "/api/relays", hp, cookie, R"({"uri":"relais.example:443"})", 403, kBadOrigin},
      {"POST Origin localhost", "POST", "/api/relays", hp, cookie + "Origin: http://localhost:" + port + "\r\n",
       R"({"uri":"relais.example:443"})", 403, kBadOrigin},
      {"WebSocket sans Origin", "GET", "/ws/0123", hp, cookie + "Upgrade: websocket\r\nConnection: Upgrade\r\n", "", 403, kBadOrigin},
      {"WebSocket d'une autre origine", "GET", "/ws/0123", hp,
       cookie + "Origin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n", "", 403, kBadOrigin},
      {"chemin inconnu avec cookie", "GET", "/nulle-part", hp, cookie, "", 404, ""},
      {"chemin inconnu sans cookie", "GET", "/nulle-part", hp, "", "", 403, kNoCookie},
      {"jeton sur un autre chemin", "GET", "/api/state?t=" + h.token, hp, "", "", 403, kNoCookie},
      {"mauvaise méthode", "PUT", "/api/state", hp, cookie + origin, "", 405, ""},
      {"corps trop long", "POST", "/api/relays", hp, cookie + origin,
       R"({"uri":")" + std::string(65536, 'a') + R"("})", 400, ""},
      {"corps illisible", "POST", "/api/relays", hp, cookie + origin, "{pas du json", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RawHTTP(hp, fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     c.method, c.target, c.host, c.headers, c.body.size(), c.body));
    EXPECT_EQ(r.status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
    // Only a refused Host gets no security headers.
    EXPECT_EQ(r.Has("x-frame-options"), c.reply != kHostRefused);
  }
  // Nothing refused above changed the configuration.
  EXPECT_TRUE(h.store->Get().Relays.empty());
}

TEST(Routes, PageAndState) {
  UIHost h;
  h.Login();
  // The entries go in through the same store the server reads, so they must show up without a
  // restart. The name holds "<" and the machine has a key, to check the escaping and that the key
  // stays out of the reply.
  ASSERT_TRUE(h.store
                  ->Update([](Config& c) {
                    c.Machines.push_back(Machine{.Name = "Caisse <1>", .ID = "ABCD-EFGH-JKLM-NPQR", .Key = "clé épinglée"});
                    c.Relays.push_back({"relais.example:443", "sha256/00", "k"});
                    return base::Status{};
                  })
                  .has_value());

  auto page = h.Do("GET", "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("content-security-policy"),
            "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' blob: data:; "
            "connect-src 'self' ws://" + h.HostPort());
  EXPECT_EQ(page.body, IndexPage());
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  auto st = h.Do("GET", "/api/state");
  ASSERT_EQ(st.status, 200);
  EXPECT_EQ(st.Header("content-type"), "application/json");
  // Keys in alphabetical order, records in field order, no pinned key, escaped "<".
  EXPECT_EQ(st.body, fmt::format(R"({{"fingerprint":"{}","machines":[{{"name":"Caisse \u003c1\u003e","id":"ABCD-EFGH-JKLM-NPQR"}}],)"
                                 R"("pubkey":"{}","recent":[],"relays":[{{"addr":"relais.example:443","pinned":true}}],)"
                                 R"("version":"0.3.1"}})"
                                 "\n",
                                 h.store->Fingerprint(), h.store->PublicKey()));
}

// The text written straight away and the tree's encoding are the same bytes.
TEST(JSONText, WriterMatchesTheTreeEncoding) {
  const std::string cases[] = {"", "simple", "guillemets \" et \\", "lignes\n\r\t\b\f et \x01\x1f",
                               "<b>&amp;</b>", "é à ç — 漢字 😀", "sép\u2028ar\u2029ateurs", "octets \xff\xc3( invalides",
                               "déjà \xEF\xBF\xBD remplacé"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    std::string text;
    JSONWriter w(text);
    w.BeginObject();
    w.Key("k");
    w.String(c);
    w.Key("l");
    w.BeginArray();
    w.Int(-3);
    w.Boolean(true);
    w.EndArray();
    w.EndObject();
    // EncodeAPI ends its text with a line feed and the writer does not, hence the added "\n". The
    // array after a string member also checks where the writer puts its commas.
    EXPECT_EQ(text + "\n", EncodeAPI(json{{"k", c}, {"l", json::array({-3, true})}}));
  }
  std::string text;
  JSONWriter w(text);
  // The fields left unset must be omitted by both forms. The key is present on both sides because
  // AppendJSON writes it unless told otherwise.
  AppendJSON(w, Machine{.Name = "n", .ID = "i", .Tags = {"a"}, .Key = "k", .Screens = 2});
  EXPECT_EQ(text + "\n", EncodeAPI(ToJSON(Machine{.Name = "n", .ID = "i", .Tags = {"a"}, .Key = "k", .Screens = 2})));
}

TEST(Routes, DisconnectAndFileRoutesOfUnknownSessions) {
  UIHost h;
  h.Login();
  // Closing a session that does not exist succeeds, so a page may ask again, or ask after the
  // session has ended by itself, without handling an error.
  auto d = h.Do("DELETE", "/api/s/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"ok\":true}\n");
  for (auto [method, path] : {std::pair{"GET", "/ls?path=/"}, std::pair{"POST", "/mkdir"}, std::pair{"POST", "/upload?dir=/&name=a"}}) {
    SCOPED_TRACE(path);
    // std::string makes this compare the text; two const char* would compare addresses.
    auto r = h.Do(method, std::string("/api/s/inconnue") + path, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"session terminée\"}\n");
  }
  // The download and WebSocket routes refuse in plain text, unlike the JSON error object of the
  // routes above. A 404 instead of a 403 shows that the guard let the request through and the
  // session lookup answered.
  auto dl = h.Do("GET", "/api/s/inconnue/download?path=/a");
  EXPECT_EQ(dl.status, 404);
  EXPECT_EQ(dl.body, "session terminée\n");
  auto ws = h.Do("GET", "/ws/inconnue");
  EXPECT_EQ(ws.status, 404);
  EXPECT_EQ(ws.body, "session inconnue\n");
}

// A new store has no relay and the request names a machine by identifier alone, so there is no way
// to reach it and the reply must say what to add.
TEST(Routes, ConnectWithoutRouteIsRefused) {
  UIHost h;
  h.Login();
  auto r = h.Do("POST", "/api/connect", R"({"id":"ABCD-EFGH-JKLM-NPQR"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "aucun relais configuré : ajoutez la chaîne de connexion de votre relais");
}

// The page's authority is its key, which only the page of our own origin holds: the cookie,
// which the browser also sends to pages on other ports of 127.0.0.1, no longer does on its own.
TEST(Guard, KeyBindsThePageToItsOrigin) {
  UIHost h, old;  // `old` stands for an earlier launch of the viewer
  h.Login();
  old.Login();
  ASSERT_NE(h.key, old.key);
  const std::string hp = h.HostPort();
  const std::string origin = "Origin: http://" + hp + "\r\n";
  const std::string cookie = "Cookie: " + h.cookie + "\r\n";
  const std::string key = "X-Lumivantor-Key: " + h.key + "\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string protocols = "Sec-WebSocket-Protocol: lumivantor, lumivantor-key." + h.key + "\r\n";
  const std::string kDuplicate =
      "accès refusé — deux cookies lumivantor_ui : une autre page de 127.0.0.1 en a posé un ; fermez-la puis rouvrez "
      "l'adresse affichée par lumivantor-viewer\n";

  struct Case {
    const char* name;
    std::string method, target, headers;
    int status;
    std::string reply;  // exact body, or empty to skip
  } cases[] = {
      {"API, cookie seul", "GET", "/api/state", cookie, 403, kNoCookie},
      {"API, cookie et clé", "GET", "/api/state", cookie + key, 200, ""},
      {"API, clé seule", "GET", "/api/state", key, 403, kNoCookie},
      {"API, clé d'un lancement précédent", "GET", "/api/state", cookie + "X-Lumivantor-Key: " + old.key + "\r\n", 403, kNoCookie},
      {"API, clé vide", "GET", "/api/state", cookie + "X-Lumivantor-Key: \r\n", 403, kNoCookie},
      {"connexion, cookie et Origin sans clé", "POST", "/api/connect", cookie + origin, 403, kNoCookie},
      {"connexion, cookie, Origin et clé", "POST", "/api/connect", cookie + origin + key, 400, ""},
      {"cookie en double, l'étranger d'abord", "GET", "/api/state",
       "Cookie: lumivantor_ui=" + std::string(48, 'a') + "; " + h.cookie + "\r\n" + key, 403, kDuplicate},
      {"cookie en double, deux en-têtes", "GET", "/api/state", cookie + "Cookie: " + h.cookie + "\r\n" + key, 403, kDuplicate},
      {"WebSocket, cookie seul", "GET", "/ws/inconnue", cookie + origin + upgrade + "Sec-WebSocket-Protocol: lumivantor\r\n", 403,
       kNoCookie},
      {"WebSocket, clé d'un lancement précédent", "GET", "/ws/inconnue",
       cookie + origin + upgrade + "Sec-WebSocket-Protocol: lumivantor, lumivantor-key." + old.key + "\r\n", 403, kNoCookie},
      // Past the guard: the session is unknown.
      {"WebSocket, clé en sous-protocole", "GET", "/ws/inconnue", cookie + origin + upgrade + protocols, 404, "session inconnue\n"},
      {"téléchargement, cookie seul", "GET", "/api/s/inconnue/download?path=/a", cookie, 403, kNoCookie},
      {"téléchargement, clé dans l'adresse", "GET", "/api/s/inconnue/download?path=/a&k=" + h.key, cookie, 404, "session terminée\n"},
      {"téléchargement, ancienne clé dans l'adresse", "GET", "/api/s/inconnue/download?path=/a&k=" + old.key, cookie, 403, kNoCookie},
      {"export, clé dans l'adresse", "GET", "/api/export?k=" + h.key, cookie, 200, ""},
      // Only those two plain links take the key from the address.
      {"clé dans l'adresse d'une autre route", "GET", "/api/state?k=" + h.key, cookie, 403, kNoCookie},
      {"clé dans l'adresse d'un POST", "POST", "/api/s/inconnue/download?k=" + h.key, cookie + origin, 403, kNoCookie},
      // The page itself is a plain navigation: the cookie is enough to get it.
      {"page, cookie seul", "GET", "/", cookie, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RawHTTP(hp, fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", c.method,
                                     c.target, hp, c.headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
}

// The real handshake: the page offers "lumivantor" and its key, the server answers with the
// first, as a browser requires.
TEST(Guard, WebSocketHandshakeNamesOurProtocol) {
  UIHost h;
  h.Login();
  auto r = RawHTTP(h.HostPort(), fmt::format("GET /ws/inconnue HTTP/1.1\r\nHost: {0}\r\nCookie: {1}\r\nOrigin: http://{0}\r\n"
                                             "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                             "Sec-WebSocket-Protocol: lumivantor, lumivantor-key.{2}\r\n\r\n",
                                             h.HostPort(), h.cookie, h.key));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("sec-websocket-protocol"), "lumivantor");
}

// A client cannot hold a connection by sending its request slowly or not at all: the header
// comes within ten seconds, a body that is read whole within thirty of the request's start,
// and the link's route, open to anyone, never waits for a body. A WebSocket or a long download
// has no such limit.
TEST(Guard, SlowRequestsAreCutOff) {
  UIHost h;
  h.Login();  // on the real clock: its own header limit is then never one that a case awaits
  base::FakeClock clock;
  const std::string hp = h.HostPort();
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::seconds limit;  // 0: closed at once, the clock standing still
  } cases[] = {
      {"en-tête inachevé", "GET / HTTP/1.1\r\nHost: ", std::chrono::seconds(10)},
      {"rien du tout", "", std::chrono::seconds(10)},
      {"jeton, corps annoncé jamais envoyé", fmt::format("POST /?t=0 HTTP/1.1\r\nHost: {}\r\nContent-Length: 100\r\n\r\n", hp),
       std::chrono::seconds(0)},
      {"API, corps à moitié envoyé",
       fmt::format("POST /api/relays HTTP/1.1\r\nHost: {0}\r\nCookie: {1}\r\nX-Lumivantor-Key: {2}\r\nOrigin: http://{0}\r\n"
                   "Content-Length: 100\r\n\r\n{{\"uri\":",
                   hp, h.cookie, h.key),
       std::chrono::seconds(30)},
      {"API, attend « 100 Continue » sans rien envoyer",
       fmt::format("POST /api/relays HTTP/1.1\r\nHost: {0}\r\nCookie: {1}\r\nX-Lumivantor-Key: {2}\r\nOrigin: http://{0}\r\n"
                   "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n",
                   hp, h.cookie, h.key),
       std::chrono::seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::TimePoint start = clock.Now();
    auto s = net::DialTCP(base::Context::Background(), hp);
    ASSERT_TRUE(s.has_value());
    if (!c.sent.empty()) {
      ASSERT_TRUE((*s)->Write(base::AsBytes(c.sent)).has_value());
    }
    (void)(*s)->SetDeadline(start + std::chrono::hours(1));
    // The clock stands still: the server waits for the limit from the request's start on.
    if (c.limit.count() != 0) {
      ASSERT_TRUE(clock.AwaitDeadlineNear(start + c.limit, std::chrono::seconds(0)));
    }
    auto reading = std::async(std::launch::async, [&] {
      // Whatever the server writes before it closes ("100 Continue") is read through.
      std::vector<std::uint8_t> buf(1024);
      base::Result<std::size_t> n;
      for (int i = 0; i < 100; ++i) {
        n = (*s)->Read(buf);
        if (!n || *n == 0) break;
      }
      return n;
    });
    if (c.limit.count() != 0) {
      // Just short of the limit the connection stays open.
      clock.AdvanceTo(start + c.limit - std::chrono::milliseconds(1));
      EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      clock.Advance(std::chrono::milliseconds(1));
    }
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "connexion toujours ouverte après la limite";
      (void)(*s)->Close();
    }
    auto n = reading.get();
    // The server closed the connection (end of stream or reset), well before our own deadline.
    EXPECT_TRUE(!n || *n == 0);
    if (!n) {
      EXPECT_FALSE(n.error().Is(base::ErrorKind::timeout));
    }
  }
}

// Headers fit the API: room for a few other pages' cookies, not for a megabyte per connection.
TEST(Guard, HeaderLimit) {
  UIHost h;
  h.Login();
  struct Case {
    const char* name;
    std::size_t pad;
    int status;  // 0: closed without a reply
  } cases[] = {
      {"8 Kio de cookies d'autres ports", 8 << 10, 200},
      {"20 Kio", 20 << 10, 431},
      {"1 Mio", 1000 << 10, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RawHTTP(h.HostPort(), fmt::format("GET /api/state HTTP/1.1\r\nHost: {}\r\nCookie: autre={}; {}\r\nX-Lumivantor-Key: {}\r\n"
                                               "Connection: close\r\n\r\n",
                                               h.HostPort(), std::string(c.pad, 'x'), h.cookie, h.key));
    // Refused: the reply, or the connection closed while the client still writes.
    if (c.status == 431 && r.status == 0) continue;
    EXPECT_EQ(r.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r.body, "en-têtes trop longs\n");
    }
  }
}

// Beyond the cap a new connection is closed at once; those already open keep being served.
TEST(Guard, ConnectionCap) {
  UIHost h;
  h.Login();
  base::FakeClock clock;  // the silent connections would otherwise meet their header limit
  constexpr int kCap = 128;
  std::vector<net::StreamPtr> open;
  for (int i = 0; i < kCap; ++i) {
    auto s = net::DialTCP(base::Context::Background(), h.HostPort());
    ASSERT_TRUE(s.has_value());
    open.push_back(std::move(*s));
  }
  // Each waits for its header: the server holds them all.
  ASSERT_TRUE(clock.AwaitDeadlineNear(clock.Now() + std::chrono::seconds(10), std::chrono::seconds(0)));
  auto extra = net::DialTCP(base::Context::Background(), h.HostPort());
  ASSERT_TRUE(extra.has_value());
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(64);
    return (*extra)->Read(buf);
  });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "la connexion de trop reste ouverte";
    (void)(*extra)->Close();
  }
  auto n = reading.get();
  EXPECT_TRUE(!n || *n == 0);

  // The first one is still served.
  const std::string req = fmt::format("GET /api/state HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nX-Lumivantor-Key: {}\r\n"
                                      "Connection: close\r\n\r\n",
                                      h.HostPort(), h.cookie, h.key);
  ASSERT_TRUE(open.front()->Write(base::AsBytes(req)).has_value());
  auto replied = std::async(std::launch::async, [&] {
    std::string all;
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; i < 1000; ++i) {
      auto m = open.front()->Read(buf);
      if (!m || *m == 0) break;
      all.append(reinterpret_cast<const char*>(buf.data()), *m);
    }
    return all;
  });
  if (replied.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "pas de réponse sur une connexion admise";
    (void)open.front()->Close();
  }
  EXPECT_TRUE(replied.get().starts_with("HTTP/1.1 200")) << "réponse";

  // Once the others are gone, new connections are admitted again.
  for (auto& s : open) (void)s->Close();
  open.clear();
  int status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = h.Do("GET", "/api/state").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace lv::viewer
