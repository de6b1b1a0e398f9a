/*
 * Checks the control message format from both sides: the exact JSON text, what the decoder
 * tolerates or refuses, and how frames behave on a stream. The JSON tests run tables of cases
 * through encodeCtrl and decodeCtrl alone. The stream tests write on one end of a fresh Pipe and
 * read on the other in the same thread, so whatever they write has to fit in the pair's buffer
 * before a read begins.
 */
#include "internal/relay/wire.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/net/tcp.h"

namespace lv::relay {
namespace {

TEST(Ctrl, EncodeOrderAndOmission) {
  struct Case {
    ctrl m;
    std::string json;
  };
  // Each field gets its own value, so two swapped keys or a field missing from the encoder's table
  // would show in the expected text.
  ctrl full;
  full.Op = "o";
  full.Key = "k";
  full.Pub = "p";
  full.Eph = "e";
  full.Nonce = "n";
  full.MAC = "m";
  full.ID = "i";
  full.Token = "t";
  full.From = "f";
  full.Msg = "g";
  full.V = 1;
  full.IDs = {"A", "B"};
  const Case cases[] = {
      {ctrl{}, R"({"op":""})"},
      {ctrl{.Op = "ping"}, R"({"op":"ping"})"},
      {ctrl{.Op = "agent", .Key = "s3cret", .Pub = "AAAA", .V = 1}, R"({"op":"agent","key":"s3cret","pub":"AAAA","v":1})"},
      {ctrl{.Op = "agent", .Pub = "AAAA", .V = 1}, R"({"op":"agent","pub":"AAAA","v":1})"},
      {ctrl{.Op = "connect", .ID = "ABCD-EFGH-JKLM-NPQR", .V = 1}, R"({"op":"connect","id":"ABCD-EFGH-JKLM-NPQR","v":1})"},
      {ctrl{.Op = "presence", .Key = "k", .V = 1, .IDs = {"X", "Y"}}, R"({"op":"presence","key":"k","v":1,"ids":["X","Y"]})"},
      {ctrl{.Op = "data", .Token = "a&b<c>"}, R"({"op":"data","token":"a&b<c>"})"},
      {ctrl{.Op = "error", .Msg = "refusé \"x\"\n"}, R"({"op":"error","msg":"refusé \"x\"\n"})"},
      {full, R"({"op":"o","key":"k","pub":"p","eph":"e","nonce":"n","mac":"m","id":"i","token":"t","from":"f","msg":"g","v":1,"ids":["A","B"]})"},
  };
  for (const auto& c : cases) {
    // Each case runs both ways. Omitted fields come back as defaults, which is why the decoded
    // message can still equal the original.
    EXPECT_EQ(encodeCtrl(c.m), c.json);
    auto back = decodeCtrl(c.json);
    ASSERT_TRUE(back.has_value()) << c.json;
    EXPECT_EQ(*back, c.m) << c.json;
  }
}

TEST(Ctrl, EncodeReplacesInvalidUTF8) {
  // The byte FF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD. Both literals
  // are split before the "b" because it is a hexadecimal digit and would otherwise be read as part
  // of the escape.
  ctrl m{.Op = "error", .Msg = std::string("a\xff" "b")};
  EXPECT_EQ(encodeCtrl(m), "{\"op\":\"error\",\"msg\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(Ctrl, DecodeIsLenient) {
  struct Case {
    std::string json;
    ctrl want;
  };
  // Unknown keys are skipped whatever their value, nested objects included. Nulls leave defaults,
  // and the last of two equal keys wins. "Op" is just another unknown key, since case matters.
  const Case cases[] = {
      {R"({"op":"challenge","eph":"E","nonce":"N","future":{"a":[1,2]},"n":3})", ctrl{.Op = "challenge", .Eph = "E", .Nonce = "N"}},
      {R"({})", ctrl{}},
      {R"(null)", ctrl{}},
      {R"( {"msg":"hors ligne sur ce relais", "op" : "error"} )", ctrl{.Op = "error", .Msg = "hors ligne sur ce relais"}},
      {R"({"op":"presence","ids":[]})", ctrl{.Op = "presence"}},
      {R"({"op":null,"v":null,"ids":null})", ctrl{}},
      {R"({"op":"a","op":"b"})", ctrl{.Op = "b"}},
      {R"({"v":2})", ctrl{.V = 2}},
      {R"({"Op":"ok"})", ctrl{}},  // names are exact
  };
  for (const auto& c : cases) {
    auto m = decodeCtrl(c.json);
    ASSERT_TRUE(m.has_value()) << c.json << " : " << m.error().Message();
    EXPECT_EQ(*m, c.want) << c.json;
  }
}

TEST(Ctrl, DecodeRefusesMalformed) {
  struct Case {
    std::string json;
    std::string prefix;
  };
  // Three groups: text that does not parse (including an empty body and trailing characters),
  // valid JSON that is not an object, and known keys holding the wrong type or a number outside
  // int. Only a prefix is compared, because the parser's own wording follows it.
  const Case cases[] = {
      {"", "JSON invalide : "},
      {"{", "JSON invalide : "},
      {"{\"op\":\"ok\"} x", "JSON invalide : "},
      {"not json", "JSON invalide : "},
      {"[1]", "message de contrôle : objet JSON attendu"},
      {"\"ok\"", "message de contrôle : objet JSON attendu"},
      {R"({"op":1})", "message de contrôle : champ \"op\" de type inattendu"},
      {R"({"v":"1"})", "message de contrôle : champ \"v\" de type inattendu"},
      {R"({"v":1.5})", "message de contrôle : champ \"v\" de type inattendu"},
      {R"({"v":99999999999})", "message de contrôle : champ \"v\" de type inattendu"},
      {R"({"ids":"A"})", "message de contrôle : champ \"ids\" de type inattendu"},
      {R"({"ids":[1]})", "message de contrôle : champ \"ids\" de type inattendu"},
  };
  for (const auto& c : cases) {
    auto m = decodeCtrl(c.json);
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_TRUE(m.error().Message().starts_with(c.prefix)) << c.json << " : " << m.error().Message();
    // The library's exception tag must have been cut from the message.
    EXPECT_EQ(m.error().Message().find("[json.exception"), std::string::npos);
  }
}

// Two connected streams: bytes written to one are read from the other, and closing one ends the
// reads on the other once its data is drained.
struct Pipe {
  net::StreamPtr a, b;
};

Pipe MakePipe() {
  auto p = net::SocketPair();
  EXPECT_TRUE(p.has_value());
  return {std::move(p->first), std::move(p->second)};
}

TEST(Ctrl, RoundTripOverAStream) {
  Pipe p = MakePipe();
  const ctrl msgs[] = {
      ctrl{.Op = "agent", .Key = "k", .Pub = "cHVi", .V = 1},
      ctrl{.Op = "ok"},
      ctrl{.Op = "presence", .IDs = {"AAAA-BBBB-CCCC-DDDD", "EEEE-FFFF-GGGG-HHHH"}},
  };
  // All three frames are queued before the first read, so the later reads also prove that each
  // call takes exactly one frame and leaves the next intact.
  for (const auto& m : msgs) ASSERT_TRUE(writeCtrl(*p.a, m).has_value());
  // The frame is exactly length then body.
  std::uint8_t head[2];
  ASSERT_TRUE(net::ReadFull(*p.b, head).has_value());
  std::string first = encodeCtrl(msgs[0]);
  // The high byte comes first. Reading this frame by hand checks the layout without relying on
  // readCtrl.
  EXPECT_EQ((head[0] << 8) | head[1], static_cast<int>(first.size()));
  std::string body(first.size(), '\0');
  ASSERT_TRUE(net::ReadFull(*p.b, {reinterpret_cast<std::uint8_t*>(body.data()), body.size()}).has_value());
  EXPECT_EQ(body, first);
  for (std::size_t i = 1; i < std::size(msgs); ++i) {
    auto got = readCtrl(*p.b);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, msgs[i]);
  }
  ASSERT_TRUE(p.a->Close().has_value());
  // The queue is empty and the peer closed, so the stream ends between two frames: a plain eof,
  // not an unexpected one.
  auto end = readCtrl(*p.b);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(base::ErrorKind::eof));
}

// Writes a raw frame: the given length field and body.
void WriteRaw(net::Stream& s, std::size_t length, const std::string& body) {
  // The length is independent of the body, so a test can announce more bytes than it sends.
  base::Bytes frame = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
  frame.insert(frame.end(), body.begin(), body.end());
  ASSERT_TRUE(s.Write(frame).has_value());
}

// A valid message of exactly n bytes whose "msg" is made of 'x'.
const std::string kHead = R"({"op":"error","msg":")", kTail = R"("})";
// The fixed parts take 21 and 2 bytes, so n must be at least 23 or the unsigned subtraction would
// wrap. For 4096 the filler is 4073 characters, none of which needs escaping.
std::string MessageOfSize(std::size_t n) { return kHead + std::string(n - kHead.size() - kTail.size(), 'x') + kTail; }

TEST(Ctrl, LengthLimit) {
  Pipe p = MakePipe();
  std::string max = MessageOfSize(kMaxCtrl);
  ASSERT_EQ(max.size(), kMaxCtrl);
  // The limit is inclusive: a body of exactly kMaxCtrl bytes is still accepted.
  WriteRaw(*p.a, max.size(), max);
  auto got = readCtrl(*p.b);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (ctrl{.Op = "error", .Msg = std::string(kMaxCtrl - kHead.size() - kTail.size(), 'x')}));

  // 4097 is refused from the length alone: the body stays unread on the stream.
  std::string over = "BODY" + std::string(kMaxCtrl + 1 - 4, 'y');
  WriteRaw(*p.a, over.size(), over);
  auto refused = readCtrl(*p.b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "message de contrôle trop long");
  std::uint8_t next[4];
  // Finding the marker next proves that only the two length bytes were consumed.
  ASSERT_TRUE(net::ReadFull(*p.b, next).has_value());
  EXPECT_EQ(base::AsText(next), "BODY");

  // The largest length field the framing can carry.
  Pipe q = MakePipe();
  // A new pair is used because the first still holds the other 4093 bytes of the refused body. No
  // body is sent here and the writer stays open, so a reader that tried to fetch one would wait
  // instead of failing.
  WriteRaw(*q.a, 0xFFFF, "");
  auto huge = readCtrl(*q.b);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Message(), "message de contrôle trop long");
}

TEST(Ctrl, WriterCannotFrameMoreThanTwoBytesOfLength) {
  Pipe p = MakePipe();
  // With its JSON around it the body is 70023 bytes, above the 65535 that two bytes can express.
  // Cast to 16 bits without the check, its length would read 4487.
  ctrl big{.Op = "error", .Msg = std::string(70000, 'z')};
  auto w = writeCtrl(*p.a, big);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "message de contrôle trop long");
  // Nothing at all went out.
  ASSERT_TRUE(p.a->Close().has_value());
  std::uint8_t b[1];
  // An eof on the very first read shows that not even the length was written.
  EXPECT_TRUE(p.b->Read(b).error().Is(base::ErrorKind::eof));
}

TEST(Ctrl, ReadErrors) {
  struct Case {
    std::string raw;  // bytes sent before closing
    base::ErrorKind kind;
    std::string prefix;
  };
  // The byte counts are passed explicitly because a string built from the literal alone would stop
  // at the first zero byte. The cases go from no bytes, through half a length, part of a body (3
  // of 5 bytes) and a length with no body, to complete frames whose content is not JSON; a zero
  // length belongs to the last group.
  const Case cases[] = {
      {"", base::ErrorKind::eof, "fin de flux"},
      {std::string("\x00", 1), base::ErrorKind::unexpected_eof, "fin de flux inattendue"},
      {std::string("\x00\x05{\"o", 5), base::ErrorKind::unexpected_eof, "fin de flux inattendue"},
      {std::string("\x00\x05", 2), base::ErrorKind::unexpected_eof, "fin de flux inattendue"},
      {std::string("\x00\x03{x}", 5), base::ErrorKind::other, "JSON invalide : "},
      {std::string("\x00\x00", 2), base::ErrorKind::other, "JSON invalide : "},
  };
  for (const auto& c : cases) {
    Pipe p = MakePipe();
    if (!c.raw.empty()) {
      ASSERT_TRUE(p.a->Write(base::AsBytes(c.raw)).has_value());
    }
    // Closing before the read makes a truncated frame end in an error; with the writer open, the
    // reader would wait for the rest.
    ASSERT_TRUE(p.a->Close().has_value());
    auto got = readCtrl(*p.b);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(c.kind)) << base::Quote(c.raw) << " : " << got.error().Message();
    EXPECT_TRUE(got.error().Message().starts_with(c.prefix)) << got.error().Message();
  }
}

TEST(Ctrl, ReadHonoursTheDeadline) {
  Pipe p = MakePipe();
  // Nothing is written and the other end stays open, so only this deadline can end the read. The
  // timeout kind has to come through readCtrl unchanged.
  ASSERT_TRUE(p.b->SetReadDeadline(base::Clock::now() + std::chrono::milliseconds(50)).has_value());
  auto got = readCtrl(*p.b);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrorKind::timeout));
}

}  // namespace
}  // namespace lv::relay
