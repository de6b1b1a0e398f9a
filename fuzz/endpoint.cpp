// Relay connection strings as an operator pastes them, and the JSON form of an endpoint. A
// string that parses must give back, through URI(), a string that parses to the same endpoint
// (unless URI() itself ends with white space, which the reader trims).
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_util.h"
#include "internal/base/text.h"
#include "internal/net/tcp.h"
#include "internal/relay/endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = lv::fuzz::Text({data, size});
  if (auto e = lv::relay::ParseEndpoint(text)) {
    const std::string uri = e->URI();
    auto again = lv::relay::ParseEndpoint(uri);
    LV_FUZZ_CHECK(again.has_value());
    // The reader removes white space around the whole string, so an address or a last value
    // that ends with a space does not come back whole; everything else must.
    if (lv::base::TrimSpace(uri) == uri) {
      LV_FUZZ_CHECK(*again == *e);
      LV_FUZZ_CHECK(again->URI() == uri);
    }

    lv::relay::Endpoint back;
    LV_FUZZ_CHECK(lv::relay::EndpointFromJSON(lv::relay::EndpointToJSON(*e), back) && back == *e);
  }

  std::string host, port;
  if (lv::net::SplitAddress(text, host, port)) LV_FUZZ_CHECK(host.size() + port.size() < size);
  bool plain = false;
  const std::string_view rest = lv::relay::stripScheme(text, plain);
  LV_FUZZ_CHECK(rest.size() <= size);

  auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  lv::relay::Endpoint e;
  if (!j.is_discarded() && lv::relay::EndpointFromJSON(j, e)) {
    lv::relay::Endpoint back;
    LV_FUZZ_CHECK(lv::relay::EndpointFromJSON(lv::relay::EndpointToJSON(e), back) && back == e);
  }
  return 0;
}
