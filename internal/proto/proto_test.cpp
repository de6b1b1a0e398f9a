/*
 * Pins down the message layer's exact output and its handling of bad input: records as JSON text,
 * messages framed on a stream, and the binary layout of a picture frame. The record tests need no
 * stream; they compare text, decoded values and error messages directly. The framing tests send
 * through one end of a fresh socket pair and read at the other, sometimes with raw bytes on one
 * side so that Writer and Read are checked apart from each other. The frame tests build a payload
 * in memory, read it back, then cut or alter copies of it. Where a message may not fit the socket
 * buffers, writing runs on its own threads, and closing the reading end must come before those
 * threads are joined.
 */
#include "internal/proto/proto.h"
#include "internal/proto/frame.h"

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"

namespace lv::proto {
namespace {

using base::Bytes;

// ---- JSON records

// One record with the exact text it must travel as.
struct WireCase {
  std::string name;
  std::string json;
  // Type-erased, so that cases built from different record types can share one vector.
  std::function<Result<std::string>()> marshal;
  std::function<bool(std::string_view)> decodesBack;  // decodes `json` and compares
};

// Hides R behind two closures. Each closure keeps its own copy of the record, so the case stays
// valid after the caller's record is gone. R needs operator== for the comparison.
template <typename R>
WireCase C(std::string name, R record, std::string json) {
  return {std::move(name), std::move(json), [record] { return Marshal(record); },
          [record](std::string_view text) {
            auto got = Unmarshal<R>(text);
            return got.has_value() && *got == record;
          }};
}

std::vector<WireCase> wireCases() {
  // Values are positional, so they follow the order of the record's fields. The flags mostly
  // alternate so that swapped neighbours show up in the text. The id 4294967295 is the largest
  // 32-bit unsigned value and must not come out as -1, while the negative x and the final -1 must
  // keep their sign.
  Welcome w{1,    "Poste 1", "pc-1", "linux/amd64", 1920, 1080, true, false, true, false, true,
            Displays{{Display{0, "\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true},
                      Display{4294967295u, "B", -1280, 200, 1280, 1024, false}},
                     -1}};
  // Each field is set to a non-empty, non-zero value, so every optional key has to appear in the
  // text, and in this order.
  Input full{"md", 10, 20, 2, -3, 4, "KeyA", "é", 3};
  // Covers a zero size, a false flag and a negative time, which are all still written. The empty
  // last field is the error text, whose key is left out.
  ListDirResp listed{9, "/home", "/", "/", std::vector<DirEntry>{{"a b", true, 0, 1700000000},
                                                              {"f.txt", false, 12345, -1}},
                     ""};
  // Shows which keys vanish when empty and which stay: an empty password or a zero y is left out,
  // but an empty client and a zero quality are written. A list without a value becomes null, an
  // empty one []. The file size 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour
  // through one would lose the last digit.
  return {
      C("hello", Hello{1, "lumivantor-viewer 0.3.1", ""},
        R"({"v":1,"client":"lumivantor-viewer 0.3.1"})"),
      C("hello with password", Hello{1, "", "secret"}, R"({"v":1,"client":"","password":"secret"})"),
      C("welcome", w,
        R"({"v":1,"name":"Poste 1","hostname":"pc-1","os":"linux/amd64","width":1920,)"
        R"("height":1080,"allow_input":true,"allow_files":false,"text_input":true,"sas":false,)"
        R"("clipboard":true,"displays":{"list":[{"id":0,"name":"\\\\.\\DISPLAY1","x":0,"y":0,)"
        R"("w":1920,"h":1080,"primary":true},{"id":4294967295,"name":"B","x":-1280,"y":200,)"
        R"("w":1280,"h":1024,"primary":false}],"current":-1}})"),
      C("displays empty", Displays{{}, 0}, R"({"list":[],"current":0})"),
      C("error", ErrBusy(), R"({"code":"busy","message":"nombre maximal de sessions atteint"})"),
      C("settings zero", Settings{0, 0}, R"({"quality":0,"fps":0})"),
      // Without codecs the message is what a viewer that knows none sends.
      C("settings", Settings{85, 30, {}}, R"({"quality":85,"fps":30})"),
      C("settings with codecs", Settings{0, 25, {"png", "", "vp8"}}, R"({"quality":0,"fps":25,"codecs":["png","","vp8"]})"),
      C("settings with pacing", Settings{0, 25, {"png"}, true}, R"({"quality":0,"fps":25,"codecs":["png"],"pace":true})"),
      C("select whole screen", SelectDisplay{-1}, R"({"display":-1})"),
      C("input bare", Input{"release"}, R"({"t":"release"})"),
      C("input move", Input{"mm", 10, 0}, R"({"t":"mm","x":10})"),
      C("input locks zero", Input{.T = "kd", .Code = "KeyA", .Locks = 0},
        R"({"t":"kd","c":"KeyA","l":0})"),
      C("input every key", full,
        R"({"t":"md","x":10,"y":20,"b":2,"dx":-3,"dy":4,"c":"KeyA","s":"é","l":3})"),
      C("clipboard empty", Clipboard{""}, R"({"text":""})"),
      // Session messages are plain JSON: no HTML escaping, control characters escaped.
      C("clipboard specials", Clipboard{"<a & b>\n\t\"q\"\\ \x01 \u2028"},
        "{\"text\":\"<a & b>\\n\\t\\\"q\\\"\\\\ \\u0001 \u2028\"}"),
      C("list drives", ListDirReq{7, ""}, R"({"id":7,"path":""})"),
      C("listing failed", ListDirResp{3, "C:\\x", "", "\\", std::nullopt, "accès refusé"},
        R"({"id":3,"path":"C:\\x","parent":"","sep":"\\","entries":null,"error":"accès refusé"})"),
      C("empty folder", ListDirResp{4, "/tmp/e", "/tmp", "/", std::vector<DirEntry>{}, ""},
        R"({"id":4,"path":"/tmp/e","parent":"/tmp","sep":"/","entries":[]})"),
      C("listing", listed,
        R"({"id":9,"path":"/home","parent":"/","sep":"/","entries":[{"name":"a b","dir":true,)"
        R"("size":0,"mtime":1700000000},{"name":"f.txt","dir":false,"size":12345,"mtime":-1}]})"),
      C("download", FileReq{12, "/etc/hosts"}, R"({"id":12,"path":"/etc/hosts"})"),
      C("file info", FileInfo{12, "hosts", 9007199254740993}, R"({"id":12,"name":"hosts","size":9007199254740993})"),
      C("file end bare", FileEnd{5}, R"({"id":5})"),
      C("file end error", FileEnd{5, "disque plein", ""}, R"({"id":5,"error":"disque plein"})"),
      C("file end path", FileEnd{6, "", "/d/f"}, R"({"id":6,"path":"/d/f"})"),
      C("upload", UploadBegin{8, "/d", "f.bin", 0, true},
        R"({"id":8,"dir":"/d","name":"f.bin","size":0,"overwrite":true})"),
  };
}

TEST(Records, WireFormIsExactAndDecodesBack) {
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    auto text = c.marshal();
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(*text, c.json);
    // Decodes the expected text rather than the text just produced, so a mistake in writing cannot
    // hide a matching mistake in reading.
    EXPECT_TRUE(c.decodesBack(c.json));
  }
}

TEST(Records, InvalidUtf8IsReplacedNotFatal) {
  // The literal is split because a hex escape takes all the hex digits that follow: \xffb would be
  // read as a single escape. 0xff never occurs in UTF-8, and 0xc3 starts a two-byte character
  // whose second byte is absent here.
  auto text = Marshal(Clipboard{"a\xff" "b\xc3"});
  ASSERT_TRUE(text.has_value());
  // Each bad byte becomes U+FFFD, which is EF BF BD in UTF-8; the letters around it are kept.
  EXPECT_EQ(*text, "{\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
  auto back = Unmarshal<Clipboard>(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Records, UnknownKeysIgnoredAbsentKeysZero) {
  // Mixes an unknown key holding nested values, a null string, a null list and an unknown key
  // inside a known object. The keys are also out of the usual order.
  auto w = Unmarshal<Welcome>(
      R"({"name":"n","future":{"a":[1,{"b":null}]},"v":1,"os":null,"displays":{"list":null,"x":1}})");
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  Welcome want;
  want.Version = 1;
  want.Name = "n";
  // Comparing the whole record also proves that the nulls left their fields at the default value
  // and that nothing else was touched.
  EXPECT_EQ(*w, want);

  // Null elements of a list are zero records, as if they had no keys.
  auto d = Unmarshal<Displays>(R"({"list":[null,{"id":2}]})");
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->List.size(), 2u);
  EXPECT_EQ(d->List[0], Display{});
  EXPECT_EQ(d->List[1].ID, 2u);
}

TEST(Records, LocksAbsentOrPresent) {
  struct Case {
    std::string json;
    // Empty means that "l" was absent or null, which must stay distinct from a present 0.
    std::optional<std::int64_t> locks;
  };
  for (const auto& c : std::vector<Case>{{R"({"t":"kd"})", std::nullopt},
                                         {R"({"t":"kd","l":null})", std::nullopt},
                                         {R"({"t":"kd","l":0})", 0},
                                         {R"({"t":"kd","l":2})", 2}}) {
    SCOPED_TRACE(c.json);
    auto in = Unmarshal<Input>(c.json);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->Locks, c.locks);
    // Writing it again gives "l" exactly when there was a value.
    auto text = Marshal(*in);
    ASSERT_TRUE(text.has_value());
    // Looks for the key with its colon, so that only a written "l" key counts. A plain integer
    // field that is omitted at zero would fail the third case.
    EXPECT_EQ(text->find("\"l\":") != std::string::npos, c.locks.has_value()) << *text;
  }
}

TEST(Records, EntriesNullOrEmpty) {
  struct Case {
    std::string json;
    // Tells a listing that has no entries value from a folder that was read and is empty.
    bool present;
  };
  for (const auto& c : std::vector<Case>{{R"({"id":1})", false},
                                         {R"({"id":1,"entries":null,"error":"x"})", false},
                                         {R"({"id":1,"entries":[]})", true}}) {
    SCOPED_TRACE(c.json);
    auto r = Unmarshal<ListDirResp>(c.json);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Entries.has_value(), c.present);
    // The list may be dereferenced only when it is present, so the emptiness check is limited to
    // that case.
    if (c.present) {
      EXPECT_TRUE(r->Entries->empty());
    }
  }
}

TEST(Records, NumberLimits) {
  // 4294967295 is 2^32 - 1, the last id that fits; the next value up is among the refused payloads
  // below.
  auto a = Unmarshal<ListDirReq>(R"({"id":4294967295})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ID, 4294967295u);
  // Both ends of the signed 64-bit range must survive exactly. The lowest value has no positive
  // counterpart, so reading the digits as a signed number and negating afterwards would overflow.
  auto b = Unmarshal<Settings>(R"({"quality":-9223372036854775808,"fps":9223372036854775807})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Quality, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b->FPS, std::numeric_limits<std::int64_t>::max());
}

TEST(Records, MalformedPayloadsAreErrors) {
  struct Case {
    std::string payload;
    std::function<Status(std::string_view)> decode;
  };
  // The argument only carries the record type. The returned function drops the decoded value and
  // keeps success or error, which gives all record types the same signature.
  auto as = [](auto tag) {
    using R = decltype(tag);
    return [](std::string_view p) -> Status {
      auto r = Unmarshal<R>(p);
      if (!r) return base::Fail(r.error());
      return {};
    };
  };
  // Groups broken JSON, a wrong top-level type, trailing data, wrong field types and numbers one
  // past their limits. Whole values written as 1.0 or 1e3 are refused for an integer too. A
  // top-level null is an error although a null field is not, and invalid UTF-8 is refused on
  // reading although writing replaces it.
  std::vector<Case> cases = {
      {"", as(Hello{})},
      {"{", as(Hello{})},
      {"[]", as(Hello{})},
      {R"("hello")", as(Hello{})},
      {"1", as(Hello{})},
      {"null", as(Hello{})},
      {R"({"v":1} {})", as(Hello{})},
      {R"({"v":"1"})", as(Hello{})},
      {R"({"v":1.5})", as(Hello{})},
      {R"({"v":1.0})", as(Hello{})},
      {R"({"v":1e3})", as(Hello{})},
      {R"({"v":true})", as(Hello{})},
      {R"({"v":9223372036854775808})", as(Hello{})},
      {R"({"v":-9223372036854775809})", as(Hello{})},
      {R"({"client":5})", as(Hello{})},
      {R"({"client":["a"]})", as(Hello{})},
      {R"({"id":-1})", as(ListDirReq{})},
      {R"({"id":4294967296})", as(FileReq{})},
      {R"({"id":"7"})", as(FileEnd{})},
      {R"({"sas":1})", as(Welcome{})},
      {R"({"displays":[]})", as(Welcome{})},
      {R"({"displays":{"list":{}}})", as(Welcome{})},
      {R"({"displays":{"list":[1]}})", as(Welcome{})},
      {R"({"displays":{"list":[{"id":-5}]}})", as(Welcome{})},
      {R"({"entries":{}})", as(ListDirResp{})},
      {R"({"entries":[{"size":"1"}]})", as(ListDirResp{})},
      {R"({"l":"1"})", as(Input{})},
      {R"({"l":0.5})", as(Input{})},
      {R"({"overwrite":"true"})", as(UploadBegin{})},
      {R"({"codecs":"png"})", as(Settings{})},
      {R"({"codecs":["png",1]})", as(Settings{})},
      {R"({"codecs":[["png"]]})", as(Settings{})},
      {"{\"text\":\"a\xff\"}", as(Clipboard{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto st = c.decode(c.payload);
    // Must stop here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Message().starts_with("message mal formé : ")) << st.error().Message();
  }
}

// Decoding skips what a record does not read; it must still give exactly what decoding the whole
// JSON tree gives, records and error texts alike.
TEST(Records, SkippingUnreadValuesChangesNothing) {
  // Decodes one payload by two routes: straight into the record, and through a full JSON tree
  // followed by FromJSON. The tag only supplies the type. A failing ASSERT returns from this
  // lambda alone, so the payloads after it are still compared.
  auto same = [](auto tag, std::string_view payload) {
    using R = decltype(tag);
    SCOPED_TRACE(payload);
    auto fast = Unmarshal<R>(payload);
    R full{};
    Status st{};
    // The tree route can fail at two stages, syntax or record types; both end up in st so that
    // they compare with the single result of Unmarshal.
    auto tree = ParsePayload(base::AsBytes(payload));
    if (!tree) {
      st = base::Fail(tree.error());
    } else {
      st = FromJSON(*tree, full);
    }
    // When the outcomes differ, exactly one side holds an error, and that is the one printed.
    ASSERT_EQ(fast.has_value(), st.has_value()) << (fast ? st.error().Message() : fast.error().Message());
    if (fast) {
      EXPECT_EQ(*fast, full);
    } else {
      EXPECT_EQ(fast.error().Message(), st.error().Message());
    }
  };
  same(Welcome{}, R"({"v":1,"x":[[1],{"a":[]}],"displays":{"list":[{"id":1,"k":{"z":[]}},null],"current":1}})");
  // Holds two bad elements, so both routes must also agree on which error is reported. The next
  // payload has the range error first and the wrong type second.
  same(Welcome{}, R"({"displays":{"list":[{"id":1},[1,2],{"id":-5}]}})");
  same(Welcome{}, R"({"displays":{"list":[{"id":-5},7]}})");
  same(Welcome{}, R"({"displays":{"list":[{"name":{"a":1}}]}})");
  same(Welcome{}, R"({"displays":[{"list":[]}],"name":"n"})");
  same(Welcome{}, R"({"displays":"x","v":[1]})");
  same(Hello{}, R"({"v":{"v":1},"client":"c"})");
  // A repeated key, with the bad value last and then first. Only agreement between the two routes
  // is required here, not a particular winner.
  same(Hello{}, R"({"v":2,"v":[3]})");
  same(Hello{}, R"({"v":[3],"v":2})");
  same(Hello{}, R"([{"v":1}])");
  same(ListDirResp{}, R"({"id":3,"entries":[{"name":"a","extra":[[[]]]},null,{"size":[1]}]})");
  same(ListDirResp{}, R"({"entries":{"name":"a"}})");
  same(Input{}, R"({"t":"kd","l":[],"s":"é"})");
  same(Settings{}, R"({"quality":1,"codecs":["png",null,"x"],"fps":2})");
  // The bad element has nested content and a good element after it, so leaving the inner object
  // too early or too late would change the result.
  same(Settings{}, R"({"codecs":["png",{"a":[1]},"x"]})");
  same(Settings{}, R"({"codecs":[[],"png"]})");
  same(Settings{}, R"({"codecs":{"png":1}})");
}

TEST(Records, NestingLimit) {
  // The object itself is the first level.
  auto payload = [](int levels) {
    // The object counts as one level, hence one array fewer than the total: 3 levels give
    // {"v":1,"x":[[]]}.
    return R"({"v":1,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // The last accepted depth and the first refused one. Hello does not read "x", so the limit must
  // hold for skipped values too.
  for (int levels : {64, 65}) {
    SCOPED_TRACE(levels);
    const std::string p = payload(levels);
    auto h = Unmarshal<Hello>(p);
    auto j = ParsePayload(base::AsBytes(p));
    if (levels <= 64) {
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->Version, 1);
      EXPECT_TRUE(j.has_value());
    } else {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().Message(), "message mal formé : JSON imbriqué sur plus de 64 niveaux");
      ASSERT_FALSE(j.has_value());
      EXPECT_EQ(j.error().Message(), h.error().Message());
    }
  }
}

TEST(Records, RefusalTexts) {
  struct Case {
    ErrorMsg got;
    std::string code, message;
  };
  // Two different failures share the code "desktop"; only their message tells them apart.
  for (const auto& c : std::vector<Case>{
           {ErrUnauthorized("ABCD-EFGH-JKLM-NPQR"), "unauthorized",
            "visionneuse non autorisée sur cette machine (empreinte ABCD-EFGH-JKLM-NPQR)"},
           {ErrVersion(), "version", "version de protocole incompatible"},
           {ErrPasswordRequired(), "password_required", "mot de passe requis"},
           {ErrLocked("4m32s"), "locked", "trop d'échecs : réessayez dans 4m32s"},
           {ErrBadPassword(), "bad_password", "mot de passe incorrect"},
           {ErrDesktopUnavailable("pas d'affichage"), "desktop", "écran indisponible : pas d'affichage"},
           {ErrCaptureFailed("XGetImage"), "desktop", "capture impossible : XGetImage"},
           {ErrFilesDisabled(), "files_disabled", "transfert de fichiers désactivé sur cette machine"},
       }) {
    EXPECT_EQ(c.got.Code, c.code);
    EXPECT_EQ(c.got.Message, c.message);
  }
}

// ---- Framing over a real socket pair

// Both ends give up after a minute, so a broken framing fails the test instead of hanging it.
struct Pipe {
  net::StreamPtr a, b;
  // Uses EXPECT because the ASSERT macros return from the enclosing function, which a constructor
  // does not allow.
  Pipe() {
    auto p = net::SocketPair();
    EXPECT_TRUE(p.has_value());
    a = std::move(p->first);
    b = std::move(p->second);
    const auto deadline = base::Clock::now() + std::chrono::seconds(60);
    EXPECT_TRUE(a->SetDeadline(deadline).has_value());
    EXPECT_TRUE(b->SetDeadline(deadline).has_value());
  }
};

// Closes a stream when the test leaves early, so that writer threads blocked on it return.
struct CloseOnExit {
  // Borrowed, so the stream has to outlive this guard.
  net::Stream& s;
  ~CloseOnExit() { (void)s.Close(); }
};

// Takes exactly n bytes without going through Read, so the layout is checked independently of the
// parser. A failed read is recorded, but the buffer is still returned.
Bytes rawRead(net::Stream& s, std::size_t n) {
  Bytes out(n);
  auto st = net::ReadFull(s, out);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return out;
}

TEST(Framing, HeaderLayout) {
  Pipe p;
  Writer w(*p.a);
  ASSERT_TRUE(w.Write(TypePing).has_value());
  // One type byte, then a four-byte payload length, which is zero here.
  EXPECT_EQ(rawRead(*p.b, 5), (Bytes{4, 0, 0, 0, 0}));

  std::string payload(300, 'z');
  ASSERT_TRUE(w.Write(TypeFrame, payload).has_value());
  Bytes got = rawRead(*p.b, 305);
  // The length is big-endian and does not count the header: 300 is 0x012c, sent as 0, 0, 1, 0x2c,
  // so the whole message takes 305 bytes.
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{16, 0, 0, 1, 0x2c}));
  EXPECT_EQ(std::string(got.begin() + 5, got.end()), payload);
}

TEST(Framing, MessagesReadBack) {
  Pipe p;
  Writer w(*p.a);
  ASSERT_TRUE(w.Write(TypeFrameAck).has_value());
  ASSERT_TRUE(w.JSON(TypeInput, Input{.T = "kd", .Code = "KeyQ", .Locks = 0}).has_value());
  // Zero bytes inside the payload show that its end comes from the length and not from a
  // terminator.
  const Bytes bin{0, 0, 0, 42, 0xff, 0x00, 0x10};
  ASSERT_TRUE(w.Write(TypeFileData, bin).has_value());
  ASSERT_TRUE(w.Write(Type{0xee}, "x").has_value());

  auto m1 = Read(*p.b);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(m1->type, TypeFrameAck);
  EXPECT_TRUE(m1->payload.empty());

  auto m2 = Read(*p.b);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ(m2->type, TypeInput);
  EXPECT_EQ(base::AsText(m2->payload), R"({"t":"kd","c":"KeyQ","l":0})");

  auto m3 = Read(*p.b);
  ASSERT_TRUE(m3.has_value());
  EXPECT_EQ(m3->type, TypeFileData);
  EXPECT_EQ(m3->payload, bin);

  // A type we do not know still arrives whole; the receiver decides to ignore it.
  auto m4 = Read(*p.b);
  ASSERT_TRUE(m4.has_value());
  EXPECT_EQ(static_cast<int>(m4->type), 0xee);
  EXPECT_EQ(base::AsText(m4->payload), "x");
}

TEST(Framing, LargestPayloadBothWaysAndOneByteMoreRefused) {
  Pipe p;
  Writer w(*p.a);

  Bytes big(kMaxPayload + 1);
  // The product alone repeats every 256 bytes. The shifted part adds one more every 4096 bytes, so
  // byte 0 is 0 and byte 4096 is 1, and a misplaced block would be noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  auto refused = w.Write(TypeFrame, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "message trop volumineux");

  // A view into big, not a copy. The thread below uses both, so they are declared before it and
  // outlive its join.
  std::span<const std::uint8_t> exact(big.data(), kMaxPayload);
  // Writing needs its own thread: a payload this large may fill the socket buffers, and the write
  // then blocks until the other end reads.
  std::jthread writer([&] {
    EXPECT_TRUE(w.Write(TypeFrame, exact).has_value());
    EXPECT_TRUE(w.Write(TypePong).has_value());
  });
  // Declared after the thread so that it is destroyed first. Closing the reading end releases a
  // blocked write; otherwise the jthread destructor could wait for it until the deadline.
  CloseOnExit guard{*p.b};
  // Nothing of the refused message went out: the first thing read is the exact-size one.
  auto m = Read(*p.b);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->type, TypeFrame);
  // The size must be settled first, because the comparison below walks exact for as many bytes as
  // the payload has.
  ASSERT_EQ(m->payload.size(), kMaxPayload);
  EXPECT_TRUE(std::equal(m->payload.begin(), m->payload.end(), exact.begin()));
  // A message that reads correctly after the large one proves that exactly the announced bytes
  // were consumed.
  auto pong = Read(*p.b);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, TypePong);
}

TEST(Framing, ReaderRefusesOversizedHeaderWithoutReadingOn) {
  Pipe p;
  const Bytes raw{16, 0x02, 0x00, 0x00, 0x01, 'X', 'Y', 'Z'};  // announces 33,554,433 bytes
  ASSERT_TRUE(p.a->Write(raw).has_value());
  // Only three bytes follow the header, so a reader that tried to fetch the announced length would
  // wait for the deadline instead of failing with this text.
  auto m = Read(*p.b);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "message trop volumineux (33554433 octets)");
  // The bytes after the header are still in the stream.
  EXPECT_EQ(rawRead(*p.b, 3), (Bytes{'X', 'Y', 'Z'}));
}

TEST(Framing, EndsOfStream) {
  struct Case {
    std::string name;
    Bytes raw;
    // A stream that ends on a message boundary is an ordinary end; one that stops after even a
    // single byte of a message is a truncation.
    base::ErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"clean end between messages", {}, base::ErrorKind::eof},
           {"end after 3 header bytes", {16, 0, 0}, base::ErrorKind::unexpected_eof},
           {"end right after the header", {16, 0, 0, 0, 4}, base::ErrorKind::unexpected_eof},
           {"end inside the payload", {16, 0, 0, 0, 4, 'a', 'b'}, base::ErrorKind::unexpected_eof},
       }) {
    SCOPED_TRACE(c.name);
    Pipe p;
    if (!c.raw.empty()) {
      ASSERT_TRUE(p.a->Write(c.raw).has_value());
    }
    // Closing ends the stream only after the bytes already sent, so the reader sees those first
    // and then the end.
    ASSERT_TRUE(p.a->Close().has_value());
    auto m = Read(*p.b);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Kind(), c.kind) << m.error().Message();
  }
}

TEST(Framing, WriteErrorIsReturned) {
  Pipe p;
  Writer w(*p.a);
  ASSERT_TRUE(p.a->Close().has_value());
  auto st = w.Write(TypePing);
  ASSERT_FALSE(st.has_value());
  // The writer's own end was closed, which is reported as closed and not as an end of stream.
  EXPECT_EQ(st.error().Kind(), base::ErrorKind::closed);
}

TEST(Framing, ConcurrentWritersNeverInterleave) {
  Pipe p;
  Writer w(*p.a);
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 6;
  // One mebibyte per message, so that a write is likely to go out in several pieces and a missing
  // lock would let them mix.
  constexpr std::size_t kSize = 1 << 20;

  // Payload: writer number, sequence number, then a fill byte that depends on both.
  auto fill = [](int writer, int seq) { return static_cast<std::uint8_t>(writer * 31 + seq * 7 + 1); };
  std::vector<std::jthread> writers;
  for (int id = 0; id < kWriters; ++id) {
    // The number is captured by value because the loop changes it while the threads run; the rest
    // is shared and outlives them.
    writers.emplace_back([&, id] {
      for (int seq = 0; seq < kPerWriter; ++seq) {
        Bytes b(kSize, fill(id, seq));
        b[0] = static_cast<std::uint8_t>(id);
        b[1] = static_cast<std::uint8_t>(seq);
        EXPECT_TRUE(w.Write(TypeFrame, b).has_value());
      }
    });
  }
  // Must come after the writers so that it is destroyed before they are joined; a failed ASSERT
  // below could otherwise leave them blocked on a stream nobody reads.
  CloseOnExit guard{*p.b};

  std::map<int, int> next;  // per writer, the sequence number expected next
  for (int i = 0; i < kWriters * kPerWriter; ++i) {
    auto m = Read(*p.b);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    ASSERT_EQ(m->type, TypeFrame);
    ASSERT_EQ(m->payload.size(), kSize);
    const int id = m->payload[0];
    const int seq = m->payload[1];
    ASSERT_LT(id, kWriters);
    // The map starts an unseen writer at 0. Order between writers is left open; only the order
    // within one writer is checked.
    EXPECT_EQ(seq, next[id]++) << "messages of one writer keep their order";
    const auto want = fill(id, seq);
    // Skips the two bytes that hold the writer and sequence numbers.
    EXPECT_TRUE(std::all_of(m->payload.begin() + 2, m->payload.end(),
                            [&](std::uint8_t v) { return v == want; }))
        << "message of writer " << id << " mixed with another";
  }
  // Catches a message lost from one writer and made up for by an extra one from another, which the
  // total count would miss.
  for (int id = 0; id < kWriters; ++id) EXPECT_EQ(next[id], kPerWriter);
}

}  // namespace
}  // namespace lv::proto

namespace lv::proto {
namespace {

TEST(Frame, WrittenThenReadAndEveryWayToBeCutShort) {
  base::Bytes p;
  const std::uint8_t a[] = {0xFF, 0xD8, 0x01}, b[] = {0x02};
  AppendFrameHeader(p, 1920, 1080, 2);
  AppendFrameRect(p, 0, 0, 64, 64, a);
  AppendFrameRect(p, 70000, 8, 2, 3, b);  // 16-bit fields keep the low 16 bits
  // Width, height and rectangle count as big-endian 16-bit values: 1920 is 0x0780 and 1080 is
  // 0x0438.
  const std::uint8_t head[] = {0x07, 0x80, 0x04, 0x38, 0x00, 0x02};
  ASSERT_TRUE(std::equal(std::begin(head), std::end(head), p.begin()));
  auto f = ReadFrame(p);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Width, 1920);
  EXPECT_EQ(f->Height, 1080);
  ASSERT_EQ(f->Rects.size(), 2u);
  // 70000 does not fit in 16 bits, so 4464 is what comes back.
  EXPECT_EQ(f->Rects[1].X, 70000 - 65536);
  EXPECT_EQ((std::vector<std::uint8_t>(f->Rects[0].Data.begin(), f->Rects[0].Data.end())),
            (std::vector<std::uint8_t>(std::begin(a), std::end(a))));
  EXPECT_EQ(f->Rects[1].Data.size(), 1u);

  struct Case {
    std::size_t keep;  // bytes of p kept (p.size() + 1: one byte added)
    // The header takes 6 bytes and an unmarked rectangle 12 plus its image, so p has 6 + 15 + 13 =
    // 34 bytes. Keeping 5 cuts the header, 6 leaves no rectangle, 17 stops one byte short of the
    // first rectangle's header, 20 one byte short of its image, and 33 drops the last image byte.
    const char* err;
  } cases[] = {{5, "trame trop courte"}, {6, "rectangle tronqué"}, {17, "rectangle tronqué"},
               {20, "rectangle tronqué"}, {p.size() - 1, "rectangle tronqué"}, {p.size() + 1, "octets en trop"}};
  for (const auto& c : cases) {
    // The minimum keeps the end iterator inside p for the case that asks for one byte more, which
    // is appended just below.
    base::Bytes q(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(c.keep, p.size())));
    if (c.keep > p.size()) q.push_back(0);
    auto r = ReadFrame(q);
    ASSERT_FALSE(r) << c.keep;
    EXPECT_EQ(r.error().Message(), c.err) << c.keep;
  }
}

TEST(Frame, MarkedPayloadCarriesEachCodec) {
  base::Bytes p;
  const std::uint8_t a[] = {0x89, 'P', 'N', 'G'}, b[] = {0xFF, 0xD8};
  // The last argument sets the top bit of the rectangle count, so 2 is sent as 0x8002, and each
  // rectangle then carries a codec byte.
  AppendFrameHeader(p, 640, 480, 2, true);
  AppendFrameRect(p, 64, 0, 128, 64, Codec::PNG, a);
  AppendFrameRect(p, 192, 0, 64, 64, Codec::JPEG, b);
  const std::uint8_t want[] = {0x02, 0x80, 0x01, 0xE0, 0x80, 0x02,                     // 640, 480, 2 | flag
                               0x00, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x40, 0x01,  // x y w h, PNG
                               0x00, 0x00, 0x00, 0x04, 0x89, 'P',  'N',  'G',         // L, image
                               0x00, 0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00,  // x y w h, JPEG
                               0x00, 0x00, 0x00, 0x02, 0xFF, 0xD8};
  EXPECT_EQ(p, base::Bytes(std::begin(want), std::end(want)));
  auto f = ReadFrame(p);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE(f->Marked);
  ASSERT_EQ(f->Rects.size(), 2u);
  EXPECT_EQ(f->Rects[0].Codec, Codec::PNG);
  EXPECT_EQ(f->Rects[0].W, 128);
  EXPECT_EQ(f->Rects[0].Data.size(), 4u);
  EXPECT_EQ(f->Rects[1].Codec, Codec::JPEG);
  EXPECT_EQ(f->Rects[1].X, 192);

  base::Bytes unknown = p;
  // The codec byte sits at index 14, after the 6-byte header and the four 16-bit fields of the
  // rectangle. The image bytes are still those of a PNG, so reading does not check them against
  // the codec.
  unknown[6 + 8] = 2;  // the first rectangle's codec: VP8
  auto r = ReadFrame(unknown);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Rects[0].Codec, Codec::VP8);
  // The first value past the known codecs.
  unknown[6 + 8] = 3;
  r = ReadFrame(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "codec inconnu");
  // A marked rectangle header takes 13 bytes: 8 for the position and size, 1 for the codec and 4
  // for the length. Stopping at 12 shows that the reader allows for the extra byte.
  base::Bytes cut(p.begin(), p.begin() + 6 + 12);  // an unmarked header's length: one byte short
  r = ReadFrame(cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rectangle tronqué");

  // Only the codecs we know count, whatever else is named.
  const std::vector<std::string> none, png = {"h264", "png", "PNG"}, both = {"vp8", "png", "vp9"};
  // An empty list gives no bits at all; otherwise each known name contributes its own bit and the
  // results are combined.
  EXPECT_EQ(CodecBits(none), 0u);
  EXPECT_EQ(CodecBits(png), CodecBit(Codec::PNG));
  EXPECT_EQ(CodecBits(both), CodecBit(Codec::PNG) | CodecBit(Codec::VP8));
}

}  // namespace
}  // namespace lv::proto
