// The web interface's guard and routes, tried with raw HTTP requests against a live server.
#include <future>

#include <gtest/gtest.h>

#include "internal/viewer/uihost_test.h"

namespace lv::viewer {
namespace {

using namespace testing;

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

  auto first = get("/?t=" + h.token);
  ASSERT_EQ(first.status, 303);
  EXPECT_EQ(first.Header("location"), "/");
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
  const std::string cookie = "Cookie: " + h.cookie + "\r\n";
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
    EXPECT_EQ(text + "\n", EncodeAPI(json{{"k", c}, {"l", json::array({-3, true})}}));
  }
  std::string text;
  JSONWriter w(text);
  AppendJSON(w, Machine{.Name = "n", .ID = "i", .Tags = {"a"}, .Key = "k", .Screens = 2});
  EXPECT_EQ(text + "\n", EncodeAPI(ToJSON(Machine{.Name = "n", .ID = "i", .Tags = {"a"}, .Key = "k", .Screens = 2})));
}

TEST(Routes, DisconnectAndFileRoutesOfUnknownSessions) {
  UIHost h;
  h.Login();
  auto d = h.Do("DELETE", "/api/s/0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "{\"ok\":true}\n");
  for (auto [method, path] : {std::pair{"GET", "/ls?path=/"}, std::pair{"POST", "/mkdir"}, std::pair{"POST", "/upload?dir=/&name=a"}}) {
    SCOPED_TRACE(path);
    auto r = h.Do(method, std::string("/api/s/inconnue") + path, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"session terminée\"}\n");
  }
  auto dl = h.Do("GET", "/api/s/inconnue/download?path=/a");
  EXPECT_EQ(dl.status, 404);
  EXPECT_EQ(dl.body, "session terminée\n");
  auto ws = h.Do("GET", "/ws/inconnue");
  EXPECT_EQ(ws.status, 404);
  EXPECT_EQ(ws.body, "session inconnue\n");
}

TEST(Routes, ConnectWithoutRouteIsRefused) {
  UIHost h;
  h.Login();
  auto r = h.Do("POST", "/api/connect", R"({"id":"ABCD-EFGH-JKLM-NPQR"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.JSON()["error"], "aucun relais configuré : ajoutez la chaîne de connexion de votre relais");
}

// A client that never finishes its request header is cut off after ten seconds, so idle
// sockets cannot pile up; a WebSocket or a long download has no such limit.
TEST(Guard, SlowHeaderIsCutOff) {
  base::FakeClock clock;
  UIHost h;
  const base::TimePoint start = clock.Now();
  auto s = net::DialTCP(base::Context::Background(), h.HostPort());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Write(base::AsBytes(std::string_view("GET / HTTP/1.1\r\nHost: "))).has_value());
  (void)(*s)->SetDeadline(start + std::chrono::seconds(30));
  // The clock stands still: the server waits for ten seconds from the connection on.
  ASSERT_TRUE(clock.AwaitDeadlineNear(start + std::chrono::seconds(10), std::chrono::seconds(0)));
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(1024);
    return (*s)->Read(buf);
  });
  // Just short of the limit the connection stays open.
  clock.AdvanceTo(start + std::chrono::seconds(10) - std::chrono::milliseconds(1));
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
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

}  // namespace
}  // namespace lv::viewer
