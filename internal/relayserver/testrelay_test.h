// A relay service of our own on the loopback address, for the tests of the packages that talk
// to relays: plain TCP, or TLS with a self-signed certificate made once per test binary, and
// the endpoint (with its pin and access key) that reaches it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/net/tls.h"
#include "internal/relay/endpoint.h"
#include "internal/relayserver/server.h"

namespace lv::relayserver::testing {

inline const net::SelfSignedPEM& TestCert() {
  static const net::SelfSignedPEM pem = [] {
    std::vector<std::string> names{"127.0.0.1"};
    auto p = net::GenerateSelfSigned(names);
    EXPECT_TRUE(p.has_value());
    return p ? *p : net::SelfSignedPEM{};
  }();
  return pem;
}

struct TestRelay {
  // `listen` may name the port of an earlier relay, to stand for it after a restart.
  TestRelay(bool plain, const std::string& accessKey, const std::string& listen = "127.0.0.1:0") {
    Options o;
    o.AccessKey = accessKey;
    o.PlainTCP = plain;
    if (!plain) {
      o.CertPEM = TestCert().certPEM;
      o.KeyPEM = TestCert().keyPEM;
    }
    o.Threads = 2;
    srv = std::make_unique<Server>(o);
    auto st = srv->Start(listen);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
    ep = relay::Endpoint{plain ? "tcp://" + HostPort() : HostPort(), plain ? "" : "sha256/" + srv->Pin(), accessKey};
  }
  std::string HostPort() const { return fmt::format("127.0.0.1:{}", srv->Port()); }

  std::unique_ptr<Server> srv;
  relay::Endpoint ep;
};

}  // namespace lv::relayserver::testing
