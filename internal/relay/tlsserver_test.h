// Test helpers: a loopback TLS server with a freshly generated self-signed certificate.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/relay/tlsutil.h"

namespace lv::relay::testing {

struct TestCert {
  net::SelfSignedPEM pem;
  std::string pin;
  std::shared_ptr<const net::TLSServerConfig> config;
};

inline TestCert MakeCert(std::vector<std::string> names) {
  TestCert c;
  auto pem = net::GenerateSelfSigned(names);
  EXPECT_TRUE(pem.has_value()) << pem.error().Message();
  if (!pem) return c;
  c.pem = *pem;
  auto pin = SPKIPinPEM(c.pem.certPEM);
  EXPECT_TRUE(pin.has_value());
  if (pin) c.pin = *pin;
  auto cfg = net::TLSServerConfig::FromPEM(c.pem.certPEM, c.pem.keyPEM);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  if (cfg) c.config = *cfg;
  return c;
}

// One certificate per test binary for the tests that do not care which.
inline const TestCert& SharedCert() {
  static const TestCert cert = MakeCert({"localhost", "127.0.0.1"});
  return cert;
}

inline constexpr auto kBound = std::chrono::seconds(30);  // no test waits longer than this

// Listens on 127.0.0.1 and, in its own thread, accepts one connection and runs the TLS server
// handshake on it. Take() hands over the outcome.
class OneShotTLSServer {
 public:
  explicit OneShotTLSServer(std::shared_ptr<const net::TLSServerConfig> cfg) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    result_ = promise_.get_future();
    thread_ = std::thread([this, cfg] {
      auto c = listener_->Accept();
      if (!c) {
        promise_.set_value(base::Fail(c.error()));
        return;
      }
      promise_.set_value(net::TLSServer(std::move(*c), *cfg, base::Context::Background(),
                                        base::Clock::now() + std::chrono::seconds(20)));
    });
  }
  ~OneShotTLSServer() {
    (void)listener_->Close();
    thread_.join();
  }

  std::string Addr() const { return listener_->Addr(); }
  int Port() const { return listener_->Port(); }

  base::Result<net::TLSStreamPtr> Take() {
    if (result_.wait_for(kBound) != std::future_status::ready) return base::Fail("serveur de test : rien reçu");
    return result_.get();
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::promise<base::Result<net::TLSStreamPtr>> promise_;
  std::future<base::Result<net::TLSStreamPtr>> result_;
  std::thread thread_;
};

// Runs `fn` on its own thread and gives its result, waiting at most kBound.
template <typename Fn>
auto Async(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

}  // namespace lv::relay::testing
