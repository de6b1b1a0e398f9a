// Session messages. The first byte of the input picks what the rest is:
//   0 … 15  the payload of one record type (Hello, Welcome, …, UploadBegin): the streaming
//           decoder (Decode) and the JSON tree read by FromJSON must accept the same payloads
//           and give the same record; when it decodes, encoding the record and decoding that
//           again must give the same record, and the second encoding the same text;
//   16 …    a stream of framed messages (type, 4-byte length, payload) read one after the
//           other; writing the messages read must give back the bytes they came from.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "internal/proto/proto.h"

namespace {

namespace proto = lv::proto;

template <typename R>
void roundTrip(std::span<const std::uint8_t> payload) {
  // The streaming decoder must agree with parsing the whole JSON tree and reading it.
  R viaTree{};
  auto tree = proto::ParsePayload(payload);
  const bool treeOK = tree && proto::FromJSON(*tree, viaTree);
  R direct{};
  const bool directOK = proto::Decode(payload, direct).has_value();
  LV_FUZZ_CHECK(directOK == treeOK);
  if (directOK) LV_FUZZ_CHECK(direct == viaTree);

  auto r1 = proto::Unmarshal<R>(payload);
  if (!r1) return;
  auto t1 = proto::Marshal(*r1);
  LV_FUZZ_CHECK(t1.has_value());
  auto r2 = proto::Unmarshal<R>(std::string_view(*t1));
  LV_FUZZ_CHECK(r2.has_value());
  LV_FUZZ_CHECK(*r2 == *r1);
  auto t2 = proto::Marshal(*r2);
  LV_FUZZ_CHECK(t2 && *t2 == *t1);
}

void messages(std::span<const std::uint8_t> bytes, std::uint8_t chunk) {
  lv::fuzz::MemStream in(bytes, chunk);
  lv::fuzz::MemStream out({});
  proto::Writer w(out);
  for (int i = 0; i < 10000; ++i) {
    auto m = proto::Read(in);
    if (!m) break;
    LV_FUZZ_CHECK(w.Write(m->type, m->payload));
  }
  LV_FUZZ_CHECK(out.out.size() <= in.Consumed());
  LV_FUZZ_CHECK(out.out.empty() || std::memcmp(out.out.data(), bytes.data(), out.out.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lv::fuzz::Input in(data, size);
  const std::uint8_t which = in.Byte();
  switch (which) {
    case 0: roundTrip<proto::Hello>(in.Rest()); break;
    case 1: roundTrip<proto::Welcome>(in.Rest()); break;
    case 2: roundTrip<proto::Displays>(in.Rest()); break;
    case 3: roundTrip<proto::Display>(in.Rest()); break;
    case 4: roundTrip<proto::ErrorMsg>(in.Rest()); break;
    case 5: roundTrip<proto::Settings>(in.Rest()); break;
    case 6: roundTrip<proto::SelectDisplay>(in.Rest()); break;
    case 7: roundTrip<proto::Input>(in.Rest()); break;
    case 8: roundTrip<proto::Clipboard>(in.Rest()); break;
    case 9: roundTrip<proto::ListDirReq>(in.Rest()); break;
    case 10: roundTrip<proto::ListDirResp>(in.Rest()); break;
    case 11: roundTrip<proto::DirEntry>(in.Rest()); break;
    case 12: roundTrip<proto::FileReq>(in.Rest()); break;
    case 13: roundTrip<proto::FileInfo>(in.Rest()); break;
    case 14: roundTrip<proto::FileEnd>(in.Rest()); break;
    case 15: roundTrip<proto::UploadBegin>(in.Rest()); break;
    default: {
      const std::uint8_t chunk = in.Byte();
      messages(in.Rest(), chunk);
      break;
    }
  }
  return 0;
}
