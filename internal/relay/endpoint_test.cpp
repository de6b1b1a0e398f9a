#include "internal/relay/endpoint.h"

#include <gtest/gtest.h>

#include "internal/relay/tlsutil.h"

namespace lv::relay {
namespace {

TEST(ParseEndpoint, Accepts) {
  struct Case {
    std::string in;
    Endpoint want;
  };
  const Case cases[] = {
      {"relay.example.org:443", {"relay.example.org:443", "", ""}},
      {"  tls://relay.example.org:443 \t\n", {"tls://relay.example.org:443", "", ""}},
      {"tcp://10.0.0.1:9000", {"tcp://10.0.0.1:9000", "", ""}},
      {"[2001:db8::1]:443", {"[2001:db8::1]:443", "", ""}},
      {"tls://[::1]:443?key=k", {"tls://[::1]:443", "", "k"}},
      {"h:1?pin=sha256/AB&key=s3cr%20t", {"h:1", "sha256/AB", "s3cr%20t"}},
      {"h:1?key=a&key=b", {"h:1", "", "b"}},
      {"h:1?key=a=b", {"h:1", "", "a=b"}},
      {"h:1?key=x&pin", {"h:1", "", "x"}},  // a name alone sets an empty value
      {"h:1?", {"h:1", "", ""}},
      {"h:1?&&", {"h:1", "", ""}},
      {"h:1?=x&pin=p", {"h:1", "p", ""}},
      {"host:", {"host:", "", ""}},                    // the port is checked when dialling
      {":443", {":443", "", ""}},                      // empty host, as the usual rules allow
      {"host:https", {"host:https", "", ""}},          // nor is the port's form checked here
      {"tcp://tls://h:1", {"tcp://tls://h:1", "", ""}},  // both prefixes come off, in that order
  };
  for (const auto& c : cases) {
    auto e = ParseEndpoint(c.in);
    ASSERT_TRUE(e.has_value()) << c.in << " : " << e.error().Message();
    EXPECT_EQ(*e, c.want) << c.in;
  }
}

TEST(ParseEndpoint, Refuses) {
  struct Case {
    std::string in;
    std::string msg;
  };
  const Case cases[] = {
      {"", "adresse de relais vide"},
      {"   ", "adresse de relais vide"},
      {"?key=x", "adresse de relais vide"},
      {"relay.example.org", "adresse de relais invalide \"relay.example.org\" (attendu hôte:port)"},
      {"tls://relay.example.org?pin=x", "adresse de relais invalide \"tls://relay.example.org\" (attendu hôte:port)"},
      {"tcp://", "adresse de relais invalide \"tcp://\" (attendu hôte:port)"},
      {"2001:db8::1:443", "adresse de relais invalide \"2001:db8::1:443\" (attendu hôte:port)"},
      {"[::1]", "adresse de relais invalide \"[::1]\" (attendu hôte:port)"},
      {"[::1:443", "adresse de relais invalide \"[::1:443\" (attendu hôte:port)"},
      {"[::1]x:443", "adresse de relais invalide \"[::1]x:443\" (attendu hôte:port)"},
      {"a]:443", "adresse de relais invalide \"a]:443\" (attendu hôte:port)"},
      {"h\"q", "adresse de relais invalide \"h\\\"q\" (attendu hôte:port)"},
      {"udp://h:1", "adresse de relais invalide \"udp://h:1\" (attendu hôte:port)"},
      {"h:1?Key=x", "paramètre de relais inconnu \"Key\""},
      {"h:1?key=x&token=y", "paramètre de relais inconnu \"token\""},
  };
  for (const auto& c : cases) {
    auto e = ParseEndpoint(c.in);
    ASSERT_FALSE(e.has_value()) << c.in;
    EXPECT_EQ(e.error().Message(), c.msg) << c.in;
  }
}

TEST(Endpoint, URIRoundTrip) {
  struct Case {
    std::string in;
    std::string uri;
  };
  const Case cases[] = {
      {"  tls://relay.example.org:443  ", "tls://relay.example.org:443"},
      {"h:1", "h:1"},
      {"h:1?pin=sha256/ab&key=K", "h:1?key=K&pin=sha256/ab"},
      {"h:1?key=K", "h:1?key=K"},
      {"h:1?pin=P", "h:1?pin=P"},
      {"tcp://[::1]:9?&key=a&&pin=b&", "tcp://[::1]:9?key=a&pin=b"},
      {"h:1?", "h:1"},
  };
  for (const auto& c : cases) {
    auto e = ParseEndpoint(c.in);
    ASSERT_TRUE(e.has_value()) << c.in;
    EXPECT_EQ(e->URI(), c.uri) << c.in;
    EXPECT_EQ(e->String(), e->Addr);
    auto back = ParseEndpoint(e->URI());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *e) << c.in;
  }
}

TEST(Endpoint, JSONLeavesOutEmptyFields) {
  EXPECT_EQ(EndpointToJSON({"h:1", "", ""}).dump(), R"({"addr":"h:1"})");
  EXPECT_EQ(EndpointToJSON({"h:1", "p", "k"}).dump(), R"({"addr":"h:1","pin":"p","key":"k"})");
  Endpoint e;
  ASSERT_TRUE(EndpointFromJSON(nlohmann::json::parse(R"({"key":"k","addr":"a:1","extra":3})"), e));
  EXPECT_EQ(e, (Endpoint{"a:1", "", "k"}));
  EXPECT_FALSE(EndpointFromJSON(nlohmann::json::parse(R"({"addr":5})"), e));
}

TEST(ClientTLS, PinForms) {
  const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string pin;
    std::string want;
  };
  const Case cases[] = {
      {hex, hex},
      {"sha256/" + upper, hex},
      {"  sha256/" + hex + "\n", hex},
      {"SHA256/" + hex, "sha256/" + hex},  // only the lower-case prefix is recognised
      {"ASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4mrze8=", "asnfz4mrze8bi0vniavn7wejrwejq83vasnfz4mrze8="},
      {" ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizePin(c.pin), c.want) << c.pin;
}

TEST(ClientTLS, Settings) {
  struct Case {
    std::string host, pin;
    bool verify;
    std::string sni, verifyHost;
  };
  const Case cases[] = {
      {"relay.example.org", "sha256/AB", false, "", ""},
      {"10.0.0.1", "ab", false, "", ""},
      {"relay.example.org", "", true, "relay.example.org", "relay.example.org"},
      {"10.0.0.1", "", true, "", "10.0.0.1"},  // an IP address is checked but never sent as a name
      {"::1", "  ", true, "", "::1"},
  };
  for (const auto& c : cases) {
    tlsSettings s = clientTLS(c.host, c.pin);
    EXPECT_EQ(s.client.verify, c.verify) << c.host << " " << c.pin;
    EXPECT_EQ(s.client.serverName, c.sni) << c.host;
    EXPECT_EQ(s.client.verifyHost, c.verifyHost) << c.host;
    EXPECT_EQ(s.pin, normalizePin(c.pin));
  }
}

}  // namespace
}  // namespace lv::relay
