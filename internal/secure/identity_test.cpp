/*
 * Exercises key generation, key text, machine identifiers, key files and the authorized list,
 * mostly through the public functions and, for parsing and generation, through the internal ones.
 * Most tests walk a table of inputs paired with an expected value or an exact error message, so
 * rewording a message in the implementation breaks them. File tests work inside a temporary
 * directory of their own and compare whole file contents, which pins the on-disk format byte for
 * byte. Fixed byte sequences stand in for keys where only identity matters; real generated pairs
 * are used where the public key must follow from the private one.
 */
#include "internal/secure/identity.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/tempdir_test.h"
#include "internal/secure/identity_internal.h"

namespace lv::secure {
namespace {

namespace fs = std::filesystem;

// Repeated here as a literal so the wording is pinned. The same text surfaces from DecodeKey,
// unchanged from parseKeyFile, and behind a path and line number from ReadAuthorizedKeys.
constexpr std::string_view kKeyInvalid = "clé invalide : 32 octets en base64 attendus";

using base::testing::TempDir;

std::string readAll(const std::string& path) { return base::testing::ReadAll(path); }
void writeRaw(const std::string& path, std::string_view data) { base::testing::WriteRaw(path, data); }

// The check inside is non-fatal, so the value is returned even when it fails and the test carries
// on to its own comparison.
unsigned permOf(const std::string& path) {
  unsigned bits = base::testing::PermissionBits(path);
  EXPECT_NE(bits, 0xFFFFu) << path;
  return bits;
}

// Bytes count up from start: seq(1) holds 1 to 32. Different starts give different keys, enough
// for list and encoding tests, but two such keys do not form a matching pair for parseKeyFile.
Key seq(std::uint8_t start) {
  Key k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// A fatal ASSERT cannot be used in a function that returns a value, so a failed generation is
// recorded and an all-zero pair is handed back.
Keypair freshPair() {
  auto kp = GenerateKeypair();
  EXPECT_TRUE(kp.has_value());
  return kp.value_or(Keypair{});
}

// ---- identifiers ----

TEST(Fingerprint, KnownValuesAndShape) {
  // Computed independently: SHA-256 of the prefix and key, 10 bytes, base32 with our alphabet.
  EXPECT_EQ(Fingerprint(Key{}), "62JN-MZBB-XZV4-8YF3");
  EXPECT_EQ(Fingerprint(seq(0)), "FNMJ-Z8MY-HPZQ-DH5S");

  // Kept apart from the implementation's own constant, so changing one without the other fails
  // here. I, O, 0 and 1 are absent.
  const std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  for (int i = 0; i < 20; ++i) {
    const Keypair kp = freshPair();
    const std::string id = Fingerprint(kp.Public);
    // 16 symbols plus 3 hyphens make 19 characters, with the hyphens at offsets 4, 9 and 14.
    ASSERT_EQ(id.size(), 19u);
    for (std::size_t p = 0; p < id.size(); ++p) {
      if (p == 4 || p == 9 || p == 14) {
        EXPECT_EQ(id[p], '-');
      } else {
        EXPECT_NE(alphabet.find(id[p]), std::string_view::npos) << id;
      }
    }
    // An identifier that is already canonical must come back unchanged: NormalizeID drops the
    // hyphens and puts them back at the same places.
    auto norm = NormalizeID(id);
    ASSERT_TRUE(norm);
    EXPECT_EQ(*norm, id);
  }
  const AuthorizedKey ak{seq(0), "x"};
  EXPECT_EQ(ak.Fingerprint(), "FNMJ-Z8MY-HPZQ-DH5S");
}

TEST(NormalizeID, Cases) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error is expected
    std::string err;
  };
  // Hyphens, spaces and underscores are dropped wherever they stand, while other white space goes
  // only at the two ends. A tab or line feed inside therefore counts as a character:
  // "ABCD\nEFGH-JKMN-PQR" has 4+1+4+4+3 = 16, passes the length check and fails on the alphabet,
  // hence the shorter message. Messages quote the input as given, before trimming.
  const std::vector<Case> cases = {
      {"abcd efgh-jkmn_pqrs", "ABCD-EFGH-JKMN-PQRS", ""},
      {"  ABCD-EFGH-JKMN-PQRS\n", "ABCD-EFGH-JKMN-PQRS", ""},
      {"\tabcdefghjkmnpqrs ", "ABCD-EFGH-JKMN-PQRS", ""},
      {"a-b-c-d_e_f g h jkmn pq rs", "ABCD-EFGH-JKMN-PQRS", ""},
      {"2345-6789-WXYZ-abcd", "2345-6789-WXYZ-ABCD", ""},
      {"ABCD-EFGH-JKMN-PQR", "", "identifiant invalide \"ABCD-EFGH-JKMN-PQR\" : 16 caractères attendus"},
      {"ABCD-EFGH-JKMN-PQRST", "", "identifiant invalide \"ABCD-EFGH-JKMN-PQRST\" : 16 caractères attendus"},
      {"", "", "identifiant invalide \"\" : 16 caractères attendus"},
      {"ABCD-EFGH-JKMN-PQRO", "", "identifiant invalide \"ABCD-EFGH-JKMN-PQRO\""},
      {"ABCD-EFGH-JKMN-PQR1", "", "identifiant invalide \"ABCD-EFGH-JKMN-PQR1\""},
      {"ABCD-EFGH-JKMN-PQR0", "", "identifiant invalide \"ABCD-EFGH-JKMN-PQR0\""},
      {"ABCD-EFGH-JKMN-PQRI", "", "identifiant invalide \"ABCD-EFGH-JKMN-PQRI\""},
      {"ABCD\nEFGH-JKMN-PQR", "", "identifiant invalide \"ABCD\\nEFGH-JKMN-PQR\""},
      {" abcd\tefgh jkmn pqr ", "", "identifiant invalide \" abcd\\tefgh jkmn pqr \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeID(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// ---- key text ----

TEST(KeyText, EncodeDecodeRoundTrip) {
  // 32 bytes are ten groups of three, giving 40 characters, then two bytes giving three characters
  // and one "=", 44 in total.
  EXPECT_EQ(EncodeKey(seq(0)), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  for (int i = 0; i < 10; ++i) {
    const Keypair kp = freshPair();
    const std::string text = EncodeKey(kp.Public);
    ASSERT_EQ(text.size(), 44u);
    // Spaces and line endings around the text are accepted, as a pasted key often carries them.
    auto back = DecodeKey("  " + text + "\r\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, kp.Public);
  }
}

TEST(KeyText, DecodeRejectsAnythingButThirtyTwoBytes) {
  const std::string good = EncodeKey(seq(0));
  // Two different checks are hit: some texts fail in the base64 decoder, others decode well but to
  // a length other than 32. Both must give the same message. The space inside is refused because
  // only carriage returns and line feeds are skipped there.
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 43),                                   // padding missing
      good.substr(0, 40),                                   // 30 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==",   // 34 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh==",       // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8*",       // outside the alphabet
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd Hh8=",      // space inside
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8_",       // URL-safe alphabet
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx=dHh8=",       // padding in the middle
      "# comment",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto k = DecodeKey(text);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Message(), kKeyInvalid);
  }
}

TEST(ConstantTimeEqual, LengthAndContent) {
  const Key a = seq(1), b = seq(1);
  Key c = seq(1);
  // Only the lowest bit of the last byte differs, so a comparison that stopped early would miss
  // it.
  c[31] ^= 1;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  EXPECT_FALSE(ConstantTimeEqual(a, c));
  // The 31 bytes present all match, so only the length check can tell the two apart.
  EXPECT_FALSE(ConstantTimeEqual(a, std::span(b).first(31)));
  // Two empty spans are equal and are answered before any memory is compared.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

// ---- key pairs ----

TEST(Keypair, GenerationFollowsX25519) {
  // RFC 7748, section 6.1: Alice's private key and public key.
  Bytes priv, pub;
  ASSERT_TRUE(base::FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", priv));
  ASSERT_TRUE(base::FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", pub));
  // The reader holds a view of priv and not a copy, so priv must outlive it.
  const fixedReader reader(priv);
  auto kp = generateKeypairFrom([&](std::span<std::uint8_t> d) { return reader.Read(d); });
  ASSERT_TRUE(kp);
  // The private key must be kept as supplied. X25519 clears and sets some bits when it uses a key;
  // storing that form would turn the first byte 0x77 into 0x70.
  EXPECT_TRUE(std::equal(priv.begin(), priv.end(), kp->Private.begin()));
  EXPECT_TRUE(std::equal(pub.begin(), pub.end(), kp->Public.begin()));

  const Keypair a = freshPair(), b = freshPair();
  EXPECT_NE(a.Private, b.Private);
  EXPECT_NE(a.Public, b.Public);
}

TEST(Keypair, FixedReaderNeverAdvances) {
  const Bytes src = {1, 2, 3, 4};
  const fixedReader r(src);
  // The 0xee filling shows which bytes a short read leaves untouched.
  Bytes small(3), large(8, 0xee);
  ASSERT_EQ(r.Read(small).value_or(0), 3u);
  EXPECT_EQ(small, (Bytes{1, 2, 3}));
  // A reader that advanced would return the single remaining byte, 4. parseKeyFile relies on a
  // read from the start to re-derive the public key from the stored private bytes.
  ASSERT_EQ(r.Read(small).value_or(0), 3u);
  EXPECT_EQ(small, (Bytes{1, 2, 3}));
  ASSERT_EQ(r.Read(large).value_or(0), 4u);
  EXPECT_EQ(large, (Bytes{1, 2, 3, 4, 0xee, 0xee, 0xee, 0xee}));
}

TEST(Keypair, RandomSourceErrorIsReturned) {
  auto kp = generateKeypairFrom(
      [](std::span<std::uint8_t>) -> Result<std::size_t> { return base::Fail(Error("source en panne")); });
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error().Message(), "source en panne");
  // A source that never yields anything does not keep the generator spinning.
  auto empty = generateKeypairFrom([](std::span<std::uint8_t>) -> Result<std::size_t> { return 0; });
  // Reads of zero bytes are counted too, and the generator gives up after 64 of them with an error
  // of its own.
  EXPECT_FALSE(empty);
}

TEST(KeyFile, ParseCases) {
  const Keypair kp = freshPair();
  const Keypair other = freshPair();
  const std::string priv = EncodeKey(kp.Private), pub = EncodeKey(kp.Public);
  struct Case {
    std::string name, text, err;  // err empty: loads kp
  };
  // Only lines of exactly two words count. The usual header has more and is skipped, but "# note"
  // has two, so "note" is decoded as a key and fails. An unknown first word is harmless as long as
  // its key decodes. The pair is checked after the last line, so an earlier mismatched private key
  // may be overwritten. Binary cases pass an explicit length because they begin with a zero byte,
  // which would otherwise end the string.
  const std::vector<Case> cases = {
      {"as written", keyFileText(kp), ""},
      {"windows line endings", "# Clé privée Lumivantor — NE PAS PARTAGER\r\nprivate " + priv + "\r\npublic " + pub + "\r\n",
       ""},
      {"public first, no final line feed", "public " + pub + "\nprivate " + priv, ""},
      {"extra spaces and tabs", "  private\t" + priv + "  \n\tpublic   " + pub + "\n", ""},
      {"unknown key line ignored", "other " + EncodeKey(other.Public) + "\nprivate " + priv + "\npublic " + pub + "\n", ""},
      {"later line wins", "private " + EncodeKey(other.Private) + "\nprivate " + priv + "\npublic " + pub + "\n", ""},
      {"three-word lines skipped", "private " + priv + " extra\nprivate " + priv + "\npublic " + pub + "\n", ""},
      {"empty", "", "fichier de clé incomplet"},
      {"no public", "private " + priv + "\n", "fichier de clé incomplet"},
      {"no private", "# Clé privée Lumivantor — NE PAS PARTAGER\npublic " + pub + "\n", "fichier de clé incomplet"},
      {"two-word comment", "# note\nprivate " + priv + "\npublic " + pub + "\n", std::string(kKeyInvalid)},
      {"broken key", "private " + priv.substr(0, 30) + "\npublic " + pub + "\n", std::string(kKeyInvalid)},
      {"broken unknown line", "foo bar\nprivate " + priv + "\npublic " + pub + "\n", std::string(kKeyInvalid)},
      {"other public key", "private " + priv + "\npublic " + EncodeKey(other.Public) + "\n",
       "fichier de clé corrompu (clé publique incohérente)"},
      {"unicode spaces", "private\u00a0" + priv + "\u3000\npublic\u2003" + pub + "\u0085\n", ""},
      {"binary word pair", std::string("\x00\xff\x01 \x02\n", 6), std::string(kKeyInvalid)},
      {"binary single words", std::string("\x00\xff\x01\n\xfe\n", 6), "fichier de clé incomplet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseKeyFile(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // Comparing with kp also proves that the keys from the other pair were not picked up.
      EXPECT_EQ(got->Private, kp.Private);
      EXPECT_EQ(got->Public, kp.Public);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(KeyFile, LoadOrCreateThenLoad) {
  TempDir dir;
  const std::string path = dir / "a/b/viewer.key";
  // Neither a nor a/b exists yet, so creation has to make the folders as well as the file.
  auto first = LoadOrCreateKeypair(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Created);
  EXPECT_EQ(readAll(path), "# Clé privée Lumivantor — NE PAS PARTAGER\nprivate " + EncodeKey(first->Pair.Private) +
                               "\npublic " + EncodeKey(first->Pair.Public) + "\n");
  // Modes are checked only on platforms that have them. The file holds a private key, so it and
  // the new folders are open to their owner alone.
  if (base::testing::kHasModeBits) {
    EXPECT_EQ(permOf(path), 0600u);
    EXPECT_EQ(permOf(dir / "a"), 0700u);
    EXPECT_EQ(permOf(dir / "a/b"), 0700u);
  }
  // Nothing but the key file may remain, so the atomic write must not leave a temporary file
  // behind.
  EXPECT_EQ(base::testing::ListDir(dir / "a/b"), std::vector<std::string>{"viewer.key"});

  // Now the file exists, so it is parsed and Created is false. A new pair here would change the
  // machine's identifier.
  auto second = LoadOrCreateKeypair(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->Pair.Private, first->Pair.Private);
  EXPECT_EQ(second->Pair.Public, first->Pair.Public);

  auto loaded = LoadKeypair(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Public, first->Pair.Public);
}

TEST(KeyFile, LoadFailures) {
  TempDir dir;
  // LoadKeypair never creates.
  EXPECT_FALSE(LoadKeypair(dir / "missing.key"));
  EXPECT_FALSE(fs::exists(dir / "missing.key"));
  // A file that is not a key file is reported, not replaced.
  writeRaw(dir / "bad.key", "private nothing\n");
  // "private nothing" has two words, so the second is decoded and refused. The file exists, so the
  // creation branch is not reached.
  auto bad = LoadOrCreateKeypair(dir / "bad.key");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kKeyInvalid);
  EXPECT_EQ(readAll(dir / "bad.key"), "private nothing\n");
  // A read error other than a missing file is returned as it is.
  fs::create_directory(dir / "folder.key");
  // A folder at the path must not be mistaken for a missing file, which would lead to generating a
  // key.
  EXPECT_FALSE(LoadOrCreateKeypair(dir / "folder.key"));
  EXPECT_FALSE(LoadKeypair(dir / "folder.key"));
  // The parent folder cannot be created under a file.
  writeRaw(dir / "plain", "x");
  EXPECT_FALSE(LoadOrCreateKeypair(dir / "plain/sub/agent.key"));
}

// ---- authorized_keys ----

TEST(AuthorizedKeys, MissingFileIsEmpty) {
  TempDir dir;
  auto res = ReadAuthorizedKeys(dir / "authorized_keys");
  // A missing file leaves Err unset; other failures to open set it.
  EXPECT_FALSE(res.Err);
  EXPECT_TRUE(res.Keys.empty());
}

TEST(AuthorizedKeys, ReadsEntriesCommentsAndLineEndings) {
  TempDir dir;
  const std::string path = dir / "authorized_keys";
  // Key c appears twice: once behind "#" with no space, which disables the line, and once live.
  // Hence four entries from five keyed lines.
  const Key a = seq(10), b = seq(20), c = seq(30), d = seq(40);
  writeRaw(path, "# Visionneuses autorisées : <clé publique> <commentaire>\n"
                 "\n"
                 "   \n" +
                     EncodeKey(a) + " poste de Marie\r\n" +  // line ending of Windows
                     "  " + EncodeKey(b) + "     bureau  \n" +  // spaces around, several before the comment
                     "#" + EncodeKey(c) + " disabled\n" + EncodeKey(c) + "\n" +  // no comment
                     EncodeKey(d) + " tab\tinside comment");  // last line without line feed
  auto res = ReadAuthorizedKeys(path);
  ASSERT_FALSE(res.Err) << res.Err->Message();
  ASSERT_EQ(res.Keys.size(), 4u);
  EXPECT_EQ(res.Keys[0].Public, a);
  EXPECT_EQ(res.Keys[0].Comment, "poste de Marie");
  EXPECT_EQ(res.Keys[1].Public, b);
  EXPECT_EQ(res.Keys[1].Comment, "bureau");
  EXPECT_EQ(res.Keys[2].Public, c);
  EXPECT_EQ(res.Keys[2].Comment, "");
  EXPECT_EQ(res.Keys[3].Public, d);
  EXPECT_EQ(res.Keys[3].Comment, "tab\tinside comment");
}

TEST(AuthorizedKeys, BadLinesReportPathAndLineNumber) {
  TempDir dir;
  const std::string path = dir / "authorized_keys";
  const std::string good = EncodeKey(seq(1));
  struct Case {
    std::string name, text;
    int line;
  };
  // The key part ends at the first space only, so a tab becomes part of the key text and spoils
  // it. parseKeyFile differs, as it splits at tabs too.
  const std::vector<Case> cases = {
      {"tab instead of space", "# header\n\n" + good + "\tcomment\n", 3},
      {"after a good line", good + " ok\n# c\n# d\nnot-a-key comment\n", 4},
      {"truncated key", "\r\n\r\n\r\n\r\n" + good.substr(0, 43) + " x\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRaw(path, c.text);
    auto res = ReadAuthorizedKeys(path);
    ASSERT_TRUE(res.Err);
    EXPECT_EQ(res.Err->Message(), fmt::format("{} ligne {} : {}", path, c.line, kKeyInvalid));
    EXPECT_TRUE(res.Keys.empty());
  }
}

TEST(AuthorizedKeys, LineLengthLimit) {
  TempDir dir;
  const std::string path = dir / "authorized_keys";
  const std::string good = EncodeKey(seq(1));
  // A line of 65,535 bytes plus its line feed is the longest that reads.
  writeRaw(path, good + " a\n#" + std::string(65534, 'x') + "\n" + good + " b\n");
  // "#", 65,534 characters and the line feed fill exactly 65,536 bytes, the size of the read
  // window.
  auto ok = ReadAuthorizedKeys(path);
  ASSERT_FALSE(ok.Err) << ok.Err->Message();
  ASSERT_EQ(ok.Keys.size(), 2u);
  EXPECT_EQ(ok.Keys[1].Comment, "b");

  // One byte more stops the reading; what came before is kept.
  writeRaw(path, good + " a\n#" + std::string(65535, 'x') + "\n" + good + " b\n");
  // The window is now full with no line feed in it. Length is judged before content, so even a
  // comment line is refused.
  auto tooLong = ReadAuthorizedKeys(path);
  ASSERT_TRUE(tooLong.Err);
  // Unlike a bad key, an overlong line does not clear the list, so callers must look at Err even
  // when Keys has entries.
  ASSERT_EQ(tooLong.Keys.size(), 1u);
  EXPECT_EQ(tooLong.Keys[0].Comment, "a");

  // A very long line without any line feed stops too, without reading it all.
  writeRaw(path, std::string(3 << 20, 'y'));
  auto huge = ReadAuthorizedKeys(path);
  EXPECT_TRUE(huge.Err);
  EXPECT_TRUE(huge.Keys.empty());
}

TEST(AuthorizedKeys, UnreadableFileIsAnError) {
  TempDir dir;
  fs::create_directory(dir / "authorized_keys");
  auto res = ReadAuthorizedKeys(dir / "authorized_keys");
  // The list alone would look like that of a missing file; only Err tells them apart.
  EXPECT_TRUE(res.Err);
}

TEST(AuthorizedKeys, WriteFormatAndRoundTrip) {
  TempDir dir;
  const std::string path = dir / "agent/authorized_keys";
  const std::vector<AuthorizedKey> keys = {
      {seq(1), "Marie\nposte 2\n"},
      {seq(2), ""},
      {seq(3), "Jean"},
  };
  // Line feeds in a comment are written as spaces. Otherwise "poste 2" would start a line of its
  // own and be refused as a key on the next read.
  ASSERT_TRUE(WriteAuthorizedKeys(path, keys));
  EXPECT_EQ(readAll(path), "# Visionneuses autorisées : <clé publique> <commentaire>\n" + EncodeKey(seq(1)) +
                               " Marie poste 2 \n" + EncodeKey(seq(2)) + "\n" + EncodeKey(seq(3)) + " Jean\n");
  if (base::testing::kHasModeBits) {
    EXPECT_EQ(permOf(path), 0600u);
  }
  auto back = ReadAuthorizedKeys(path);
  ASSERT_FALSE(back.Err);
  ASSERT_EQ(back.Keys.size(), 3u);
  // The trailing space from the final line feed is trimmed on reading, so such a comment does not
  // return exactly as it was given.
  EXPECT_EQ(back.Keys[0].Comment, "Marie poste 2");
  EXPECT_EQ(back.Keys[1].Public, seq(2));
  EXPECT_EQ(back.Keys[2].Comment, "Jean");

  // Writing an empty list replaces the earlier entries and leaves just the header.
  ASSERT_TRUE(WriteAuthorizedKeys(path, {}));
  EXPECT_EQ(readAll(path), "# Visionneuses autorisées : <clé publique> <commentaire>\n");
}

TEST(AuthorizedKeys, FindReturnsTheLastMatch) {
  const std::vector<AuthorizedKey> keys = {
      {seq(1), "premier"},
      {seq(2), "autre"},
      {seq(1), "second"},
  };
  // The whole list is scanned and each match overwrites the index found so far: it goes from 3 (no
  // match) to 0, stays 0, then becomes 2.
  auto hit = FindAuthorized(keys, seq(1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Comment, "second");
  auto other = FindAuthorized(keys, seq(2));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Comment, "autre");
  // With no match the index keeps its starting value, the list size, which means not found.
  EXPECT_FALSE(FindAuthorized(keys, seq(3)));
  const Key one = seq(1);
  // A prefix of a listed key does not match, since lengths are compared first.
  EXPECT_FALSE(FindAuthorized(keys, std::span(one).first(31)));
  EXPECT_FALSE(FindAuthorized({}, seq(1)));
}

}  // namespace
}  // namespace lv::secure
