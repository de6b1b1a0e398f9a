/*
 * Checks the cleaning functions directly, then calls the handlers on a UI over a real store in a
 * temporary folder. Handlers are called as plain functions with hand-made requests, and the
 * outcome is read from three places: the reply, store->Get() and the viewer.json file. Machines
 * come from freshly generated key pairs, so identifiers and keys truly match unless a test swaps
 * them. Most table tests share one fixture, and where steps build on each other the order of the
 * rows is part of the test.
 */
#include "internal/viewer/addressbook.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/tempdir_test.h"
#include "internal/installcode/installcode.h"
#include "internal/secure/identity.h"
#include "internal/viewer/api.h"
#include "internal/viewer/server.h"

namespace lv::viewer {
namespace {

using agent::testing::ReadFile;
using agent::testing::TempDir;

// A machine identity as an agent would have it.
struct Ident {
  // Kept whole because connect hands its public half to recordConnection.
  secure::Keypair kp;
  std::string id;
  std::string key;  // public key text
};

// The identifier is the fingerprint of the public key, the relation importMachines checks before
// keeping a key. Taking the key of another Ident is therefore enough to make a mismatch.
// EXPECT_TRUE is used since the ASSERT macros need a function returning void.
Ident newIdent() {
  Ident i;
  auto kp = secure::GenerateKeypair();
  EXPECT_TRUE(kp.has_value());
  i.kp = *kp;
  i.id = secure::Fingerprint(i.kp.Public);
  i.key = secure::EncodeKey(i.kp.Public);
  return i;
}

// Whole seconds, like the stored times, so a value read before an action can be compared with >=
// even when both fall in the same second.
std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Takes a text rather than a char because "é" is two bytes in UTF-8, which the filling constructor
// of std::string cannot repeat.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- cleaning ----

TEST(BookClean, Clip) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  // The texts with NULs give their length, since a plain literal would end at the first one. The 7
  // in the first row counts two spaces, a, NUL, b and two spaces. The row with 120 "é" shows that
  // the limit counts code points: the 100 kept are 200 bytes.
  const std::vector<Case> cases = {
      {std::string("  a\0b  ", 7), 10, "ab"},
      {std::string("\0 x", 3), 5, "x"},  // the NUL goes first, then the space is at the edge
      {"\u00a0été\u3000", 2, "ét"},
      {"\t\n x  y \r", 10, "x  y"},
      {"abc", 0, ""},
      {"\u2003\u2003", 3, ""},
      {repeat("é", 120), 100, repeat("é", 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clip(c.in, c.n), c.want);
  }
}

TEST(BookClean, NormalizeGroup) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" Clients / Dupont  Frères //", "Clients/Dupont Frères"},
      {"///", ""},
      {"", ""},
      {"a/\u00a0b\u2003\tc /", "a/b c"},
      {"Clients/Dupont", "Clients/Dupont"},
      {repeat("é", 150) + "/" + repeat("a", 100), repeat("é", 150) + "/" + repeat("a", 49)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeGroup(c.in), c.want);
  }
}

TEST(BookClean, NormalizeTags) {
  std::vector<std::string> many;
  // Built from t25 down to t01, so the expected t01 to t20 can come out only if the sort precedes
  // the cut.
  for (int i = 25; i >= 1; --i) many.push_back(fmt::format("t{:02}", i));
  std::vector<std::string> firstTwenty;
  for (int i = 1; i <= 20; ++i) firstTwenty.push_back(fmt::format("t{:02}", i));

  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // The order of the fourth row follows bytes, not a dictionary: "é" starts with the byte C3,
  // above "z" at 7A, so "Éclair" lands after "Zeta". The second row also checks that two hashes
  // are removed, not one.
  const std::vector<Case> cases = {
      {"three strings", {"compta, Portable", "#compta", "à mettre à jour"}, {"compta", "Portable", "à-mettre-à-jour"}},
      {"hashes, spaces, empties", {"## a  b\u00a0c ", " , ,#", "#"}, {"a-b-c"}},
      {"first spelling wins", {"Été", "été,ÉTÉ", "x"}, {"x", "Été"}},
      {"sorted by lower-case bytes", {"Zeta", "alpha", "Éclair", "Beta"}, {"alpha", "Beta", "Zeta", "Éclair"}},
      // Cut at 40 first: the two spaces fill the label up, and are then dropped as a trailing run.
      {"clipped before the dashes", {" " + repeat("a", 38) + "  bcd"}, {repeat("a", 38)}},
      {"twenty-five keep twenty", many, firstTwenty},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeTags(c.in), c.want);
  }
}

TEST(BookClean, NormalizeEntry) {
  Ident a = newIdent();
  std::string loose = a.id;  // lower case, spaces instead of dashes
  // The cast to unsigned char is required by std::tolower, whose behaviour is undefined for
  // negative values other than EOF.
  for (auto& ch : loose) ch = ch == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  // Not a compile-time constant, so the uses below need fmt::runtime to accept it as a format.
  const std::string direct = "adresse directe invalide {} (attendu hôte:port, ex. 192.168.1.20:21118)";
  struct Case {
    const char* name;
    Machine in;
    std::string wantErr;  // empty: accepted
    Machine want;
  };
  Machine full;
  full.ID = loose;
  // The length of 12 takes in the NUL inside the word and those at the end, including the one that
  // closes the literal.
  full.Name = std::string("  Cai\0sse \0", 12);
  full.Group = " A /B ";
  full.Tags = {"x,Y"};
  full.Notes = "  note  ";
  full.Direct = " 192.168.1.20:21118\t";
  full.Key = "k";
  full.Screens = 3;
  // Starts as a copy, so the key "k" and the 3 screens are expected back unchanged: normalizeEntry
  // does not judge or clear them.
  Machine fullWant = full;
  fullWant.ID = a.id;
  fullWant.Name = "Caisse";
  fullWant.Group = "A/B";
  fullWant.Tags = {"x", "Y"};
  fullWant.Notes = "note";
  fullWant.Direct = "192.168.1.20:21118";

  // Leaves the name empty, so an accepted entry comes back named after its identifier; named
  // builds that expectation.
  auto withDirect = [&](std::string d) {
    Machine m;
    m.ID = a.id;
    m.Direct = std::move(d);
    return m;
  };
  auto named = [&](Machine m) {
    m.Name = a.id;
    return m;
  };
  // The rows with an empty host and an empty port pass, which fixes the check as one of form only.
  // In the bare IPv6 row the input has spaces around it and the message does not: trimming comes
  // before the check. The colons of an IPv6 address need brackets to be told from the one before
  // the port.
  const std::vector<Case> cases = {
      {"everything cleaned", full, "", fullWant},
      {"empty name becomes the identifier", withDirect(""), "", named(withDirect(""))},
      {"IPv6 in brackets", withDirect("[::1]:21118"), "", named(withDirect("[::1]:21118"))},
      {"empty host", withDirect(":21118"), "", named(withDirect(":21118"))},
      {"empty port", withDirect("poste:"), "", named(withDirect("poste:"))},
      {"IPv4 without port", withDirect("192.168.1.20"), fmt::format(fmt::runtime(direct), "\"192.168.1.20\""), {}},
      {"bare IPv6", withDirect(" ::1:21118 "), fmt::format(fmt::runtime(direct), "\"::1:21118\""), {}},
      {"stray bracket", withDirect("[::1]x:1"), fmt::format(fmt::runtime(direct), "\"[::1]x:1\""), {}},
      {"bad identifier", Machine{.ID = "ABCD"}, "identifiant invalide \"ABCD\" : 16 caractères attendus", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = c.in;
    // Works on a copy, and in the refused case m is not compared, since a failed cleaning may have
    // changed part of it.
    auto st = normalizeEntry(m);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(m, c.want);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), c.wantErr);
    }
  }
}

// A text cut at its length limit must not end on a separator: the cleaned entry has to come out
// of a second cleaning unchanged, or every save of an imported entry would change it again.
TEST(BookClean, CutsEndOnAWord) {
  Ident a = newIdent();
  struct Case {
    const char* name;
    // A pointer to member, so one loop can fill and read back a different field in each row.
    std::string Machine::*field;
    // The lengths put the separator exactly on the last place allowed. For the name, 99 letters
    // and a space make 100; for the group, 199 letters and a slash make 200, as do "x/", 197
    // letters and a space; for the notes, 3999 letters and a space make 4000. The letters after it
    // are cut off, and the separator must go as well.
    std::string in, want;
  } cases[] = {
      {"name cut after a space", &Machine::Name, std::string(kMaxName - 1, 'a') + " b", std::string(kMaxName - 1, 'a')},
      {"group cut after a slash", &Machine::Group, std::string(kMaxGroup - 1, 'g') + "/hh", std::string(kMaxGroup - 1, 'g')},
      {"group cut after a space", &Machine::Group, "x/" + std::string(kMaxGroup - 3, 'g') + " hh",
       "x/" + std::string(kMaxGroup - 3, 'g')},
      {"notes cut after a space", &Machine::Notes, std::string(kMaxNotes - 1, 'n') + " x", std::string(kMaxNotes - 1, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.ID = a.id;
    m.Name = "nom";
    m.*c.field = c.in;
    ASSERT_TRUE(normalizeEntry(m).has_value());
    EXPECT_EQ(m.*c.field, c.want);
    // The second pass compares whole entries, so a change in another field would be caught too.
    Machine again = m;
    ASSERT_TRUE(normalizeEntry(again).has_value());
    EXPECT_EQ(again, m);
  }
}

// ---- handlers over a real store in a temporary folder ----

class BookTest : public ::testing::Test {
 protected:
  // The store is shared with the UI, so what a handler changes shows at once in store->Get(). A
  // failed ASSERT here keeps the test body from running with a null ui.
  void SetUp() override {
    auto s = OpenStore(tmp.path());
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store = *s;
    ui = std::make_unique<UI>(store, "0.3.1", nullptr);
  }

  static Request post(const json& body) {
    Request r;
    r.method = "POST";
    r.body = body.dump();
    return r;
  }
  // For bodies that must reach the handler unparsed, such as broken JSON or the exact text of an
  // export.
  static Request postText(std::string body) {
    Request r;
    r.method = "POST";
    r.body = std::move(body);
    return r;
  }
  static Request withQuery(std::string method, std::map<std::string, std::string> q) {
    Request r;
    r.method = std::move(method);
    r.query = std::move(q);
    return r;
  }
  // Parses with exceptions turned off: a bad body gives a discarded value and a failed expectation
  // that prints the text, instead of an exception ending the test.
  static json body(const Reply& rep) {
    json j = json::parse(rep.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << rep.body;
    return j;
  }
  // Returns an empty text when the reply has no error, so comparing with an expected message fails
  // cleanly in that case.
  static std::string errorOf(const Reply& rep) {
    json j = body(rep);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : std::string();
  }

  // Saves an entry through the page's route and returns it as stored.
  Machine save(const json& fields, int wantStatus = 200) {
    Reply rep = ui->saveMachine(post(fields));
    EXPECT_EQ(rep.status, wantStatus) << rep.body;
    Machine m;
    if (rep.status == 200) {
      EXPECT_TRUE(FromJSON(body(rep), m).has_value());
    }
    return m;
  }

  // Stands in for a finished handshake by calling recordConnection directly, with no network. The
  // host name is built from the first four characters of the identifier, so tests can predict it.
  // The machine goes to the book or to the recent list depending on whether it has been saved
  // before.
  void connect(const Ident& who, std::string name = "Poste", std::size_t displays = 1) {
    proto::Welcome w;
    w.Name = std::move(name);
    w.Hostname = "PC-" + who.id.substr(0, 4);
    w.OS = "windows/amd64";
    w.Displays.List.resize(displays);
    ui->recordConnection(who.id, w, who.kp.Public);
  }

  // Replaces viewer.json by a folder, so that every write fails.
  void breakWrites() {
    std::filesystem::remove(tmp.file("viewer.json"));
    // The file has to be gone first, because a folder cannot be created over it. The inner folder
    // keeps viewer.json from being empty, so a plain remove cannot clear it away either.
    std::filesystem::create_directories(tmp.file("viewer.json/occupé"));
  }

  // Declared first so that it is destroyed last: the folder outlives the store and the UI working
  // in it.
  TempDir tmp;
  std::shared_ptr<Store> store;
  std::unique_ptr<UI> ui;
};

using Book = BookTest;

TEST_F(Book, SaveNewEntry) {
  Ident a = newIdent();
  // With the check against nowUnix() below, this brackets Added between two readings, as the exact
  // second cannot be known.
  std::int64_t before = nowUnix();
  Machine m = save({{"prev_id", ""},
                    {"id", a.id},
                    {"name", ""},
                    {"group", "Clients /  Dupont"},
                    {"tags", {"#compta, Portable"}},
                    {"direct", ""},
                    {"notes", "<b>"},
                    {"favorite", true},
                    {"key", a.key}});
  EXPECT_EQ(m.Name, a.id);
  EXPECT_EQ(m.Group, "Clients/Dupont");
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"compta", "Portable"}));
  EXPECT_TRUE(m.Favorite);
  EXPECT_EQ(m.Key, "");  // a key is learnt from a connection, never taken from the page
  EXPECT_GE(m.Added, before);
  EXPECT_LE(m.Added, nowUnix());
  Config c = store->Get();
  ASSERT_EQ(c.Machines.size(), 1u);
  EXPECT_EQ(c.Machines[0], m);
  EXPECT_NE(ReadFile(tmp.file("viewer.json")).find("\\u003cb\\u003e"), std::string::npos);
}

TEST_F(Book, SaveRefusals) {
  Ident a = newIdent();
  save({{"id", a.id}, {"name", "A"}});
  // The whole file is compared at the end, so a refused save that wrote anything, even to another
  // field, would be noticed.
  const std::string before = ReadFile(tmp.file("viewer.json"));
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // part of the message
  };
  // The first three rows fail while the body is read, the last two in normalizeEntry. All must
  // answer 400, since none gets as far as the update, whose failures answer 409.
  const std::vector<Case> cases = {
      {"not JSON", "{\"id\":", "JSON invalide"},
      {"not an object", "[1]", "objet attendu"},
      {"wrong type", R"({"id":"x","name":5})", "« name »"},
      {"bad identifier", R"({"id":"ABCD-EFGH"})", "identifiant invalide \"ABCD-EFGH\""},
      {"bad direct address", json{{"id", a.id}, {"direct", "10.0.0.1"}}.dump(),
       "adresse directe invalide \"10.0.0.1\" (attendu hôte:port, ex. 192.168.1.20:21118)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = ui->saveMachine(postText(c.body));
    EXPECT_EQ(rep.status, 400);
    EXPECT_NE(errorOf(rep).find(c.want), std::string::npos) << rep.body;
  }
  EXPECT_EQ(ReadFile(tmp.file("viewer.json")), before);
}

TEST_F(Book, EditKeepsPlaceFactsAndKeyUnlessTheIdentifierChanges) {
  Ident a = newIdent(), b = newIdent(), c = newIdent();
  save({{"id", a.id}, {"name", "A"}});
  save({{"id", b.id}, {"name", "B"}});
  connect(a, "Poste", 2);
  // Taken after the connection, as the reference for the facts that later edits must keep.
  Machine learnt = store->Get().Machines[0];
  ASSERT_EQ(learnt.Key, a.key);
  ASSERT_EQ(learnt.Connections, 1);

  // Name only, through prev_id: key and connection facts stay, the page's values are ignored.
  Machine m = save({{"prev_id", a.id}, {"id", a.id}, {"name", "A2"}, {"hostname", "faux"}, {"connections", 99}});
  EXPECT_EQ(m.Name, "A2");
  EXPECT_EQ(m.Key, a.key);
  EXPECT_EQ(m.Hostname, learnt.Hostname);
  EXPECT_EQ(m.Connections, 1);
  EXPECT_EQ(m.Screens, 2);
  EXPECT_EQ(m.Added, learnt.Added);

  // Without prev_id, a known identifier is edited in place.
  m = save({{"id", a.id}, {"name", "A3"}});
  EXPECT_EQ(m.Key, a.key);
  ASSERT_EQ(store->Get().Machines.size(), 2u);
  EXPECT_EQ(store->Get().Machines[0].Name, "A3");

  // A new identifier: the key goes, the rest stays, the place too.
  m = save({{"prev_id", a.id}, {"id", c.id}, {"name", "C"}});
  EXPECT_EQ(m.Key, "");
  EXPECT_EQ(m.Connections, 1);
  Config cfg = store->Get();
  ASSERT_EQ(cfg.Machines.size(), 2u);
  // The renamed entry still comes first: it was overwritten in place, not removed and added at the
  // end.
  EXPECT_EQ(cfg.Machines[0].ID, c.id);
  EXPECT_EQ(cfg.Machines[1].ID, b.id);
}

TEST_F(Book, RenamingOntoAnotherEntryIsRefused) {
  Ident a = newIdent(), b = newIdent();
  save({{"id", a.id}, {"name", "A"}});
  save({{"id", b.id}, {"name", "B"}});
  const std::string before = ReadFile(tmp.file("viewer.json"));
  Config cfg = store->Get();
  // Both identifiers are in the book, so going ahead would leave two entries for b. The
  // configuration in memory and the file are then compared separately, as either could have
  // changed alone.
  Reply rep = ui->saveMachine(post({{"prev_id", a.id}, {"id", b.id}, {"name", "X"}}));
  EXPECT_EQ(rep.status, 409);
  EXPECT_EQ(errorOf(rep), fmt::format("le poste {} est déjà dans le carnet", b.id));
  EXPECT_EQ(store->Get(), cfg);
  EXPECT_EQ(ReadFile(tmp.file("viewer.json")), before);
}

TEST_F(Book, SavingARecentMachineTakesItOver) {
  Ident a = newIdent(), b = newIdent();
  // Neither machine is saved yet, so both connections go to the recent list. b comes second and
  // must therefore be at the front.
  connect(a, "Chez Paul");
  connect(b, "");
  Config cfg = store->Get();
  ASSERT_EQ(cfg.Recent.size(), 2u);
  EXPECT_EQ(cfg.Recent[0].ID, b.id);
  EXPECT_EQ(cfg.Recent[0].Name, "PC-" + b.id.substr(0, 4));  // no name: the host name
  // Copied before the save, which removes this record; the saved entry must then show the same
  // facts, down to the time.
  Recent seen = cfg.Recent[1];
  EXPECT_EQ(seen.Name, "Chez Paul");

  Machine m = save({{"id", a.id}, {"name", "Paul"}});
  EXPECT_EQ(m.Hostname, seen.Hostname);
  EXPECT_EQ(m.OS, seen.OS);
  EXPECT_EQ(m.LastConnected, seen.At);
  cfg = store->Get();
  ASSERT_EQ(cfg.Recent.size(), 1u);
  EXPECT_EQ(cfg.Recent[0].ID, b.id);
}

TEST_F(Book, DeleteMachineAndRecent) {
  Ident a = newIdent(), b = newIdent(), c = newIdent(), d = newIdent();
  save({{"id", a.id}});
  save({{"id", b.id}});
  save({{"id", c.id}});
  connect(d);

  struct Step {
    Reply (UI::*handler)(const Request&);
    std::map<std::string, std::string> query;
    std::vector<std::string> wantBook;
    std::size_t wantRecent;
  };
  // The rows run in order on one store, so the expected lists shrink from row to row. The third
  // identifier is that of c without its first dash, which a cleaning could accept but a delete
  // must not match. The fourth asks the recent list for a machine that is only in the book, and
  // leaves d there.
  const std::vector<Step> steps = {
      {&UI::deleteMachine, {{"id", b.id}}, {a.id, c.id}, 1},
      {&UI::deleteMachine, {{"id", "inconnu"}}, {a.id, c.id}, 1},
      {&UI::deleteMachine, {{"id", c.id.substr(0, 4) + c.id.substr(5)}}, {a.id, c.id}, 1},  // exact match only
      {&UI::deleteRecent, {{"id", a.id}}, {a.id, c.id}, 1},
      {&UI::deleteRecent, {{"id", d.id}}, {a.id, c.id}, 0},
      {&UI::deleteMachine, {{"id", a.id}}, {c.id}, 0},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // ui.get() is needed because unique_ptr has no ->* operator.
    Reply rep = (ui.get()->*steps[i].handler)(withQuery("DELETE", steps[i].query));
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "{\"ok\":true}\n");
    std::vector<std::string> ids;
    for (const auto& m : store->Get().Machines) ids.push_back(m.ID);
    EXPECT_EQ(ids, steps[i].wantBook);
    EXPECT_EQ(store->Get().Recent.size(), steps[i].wantRecent);
  }

  // No identifier clears the whole list.
  connect(a);
  // a and b were both deleted from the book by the steps above, so these connections land in the
  // recent list and give the clearing something to do.
  connect(b);
  EXPECT_EQ(ui->deleteRecent(withQuery("DELETE", {})).status, 200);
  EXPECT_TRUE(store->Get().Recent.empty());
}

TEST_F(Book, RecordConnection) {
  Ident a = newIdent(), other = newIdent();
  save({{"id", a.id}, {"name", "A"}});
  std::int64_t before = nowUnix();
  connect(a, "x", 0);
  Machine m = store->Get().Machines[0];
  EXPECT_EQ(m.Screens, 1);  // connected means at least one screen
  EXPECT_EQ(m.Connections, 1);
  EXPECT_EQ(m.Key, a.key);
  EXPECT_EQ(m.Hostname, "PC-" + a.id.substr(0, 4));
  EXPECT_EQ(m.OS, "windows/amd64");
  EXPECT_GE(m.LastConnected, before);
  EXPECT_EQ(m.Name, "A");

  // The first key stays pinned.
  proto::Welcome w;
  // The name is left empty to show that a connection does not touch the name chosen in the book,
  // and the key passed next belongs to another identity.
  w.Hostname = "AUTRE";
  w.Displays.List.resize(3);
  ui->recordConnection(a.id, w, other.kp.Public);
  m = store->Get().Machines[0];
  EXPECT_EQ(m.Key, a.key);
  EXPECT_EQ(m.Connections, 2);
  EXPECT_EQ(m.Screens, 3);
  EXPECT_EQ(m.Hostname, "AUTRE");
  // Machines in the book stay off the recent list, even after two connections.
  EXPECT_TRUE(store->Get().Recent.empty());
}

TEST_F(Book, SixteenthRecentPushesOutTheOldest) {
  std::vector<Ident> ids;
  // P0 to P15 make 16 for a list of 15, so P0 is already out when the loop ends, and the order is
  // P15 down to P1.
  for (int i = 0; i < 16; ++i) {
    ids.push_back(newIdent());
    connect(ids.back(), fmt::format("P{}", i));
  }
  connect(ids[5], "P5 encore");  // again: moves to the front, no duplicate
  Config cfg = store->Get();
  ASSERT_EQ(cfg.Recent.size(), kMaxRecent);
  // P5 moved from the middle to the front, with P15 now second and P1 still last. No other machine
  // was pushed out, since P5 was removed before being inserted again.
  EXPECT_EQ(cfg.Recent[0].ID, ids[5].id);
  EXPECT_EQ(cfg.Recent[0].Name, "P5 encore");
  EXPECT_EQ(cfg.Recent[1].ID, ids[15].id);
  EXPECT_EQ(cfg.Recent.back().ID, ids[1].id);
  for (const auto& r : cfg.Recent) EXPECT_NE(r.ID, ids[0].id);
}

class BookBulk : public BookTest {
 protected:
  void SetUp() override {
    // Has to come first, as save needs the store and the UI it builds.
    BookTest::SetUp();
    for (auto* i : {&a, &b, &c}) *i = newIdent();
    // a and b hold the same tag with different case, and a alone has a group and is a favorite, so
    // an action reaching the wrong machine shows up.
    save({{"id", a.id}, {"tags", {"compta", "Zeta"}}, {"group", "G"}, {"favorite", true}});
    save({{"id", b.id}, {"tags", {"Compta"}}});
    save({{"id", c.id}, {"tags", {"x"}}});
  }
  Ident a, b, c;
};

TEST_F(BookBulk, Actions) {
  struct Case {
    const char* op;
    std::string value;
    // Letters stand in for identifiers, which are generated at run time and cannot be written in
    // the table; "z" is one that the book does not hold.
    std::vector<std::string> ids;  // of a, b, c by letter
    int wantCount;
    // Expected state of a, b, c afterwards (absent entries are deleted).
    std::vector<std::pair<char, std::vector<std::string>>> wantTags;
    std::vector<std::string> wantGroups;
    std::vector<bool> wantFav;
  };
  // In the first row " #Urgent,  b c " gives the labels "b-c" and "Urgent", sorted in among those
  // of a. Tagging a with "COMPTA" changes nothing yet counts 1: the count is of machines selected,
  // not of machines altered. Deleting a, c and z counts 2, because z is not in the book.
  const std::vector<Case> cases = {
      {"tag", " #Urgent,  b c ", {"a", "c"}, 2,
       {{'a', {"b-c", "compta", "Urgent", "Zeta"}}, {'b', {"Compta"}}, {'c', {"b-c", "Urgent", "x"}}},
       {"G", "", ""}, {true, false, false}},
      {"tag", "COMPTA", {"a"}, 1, {{'a', {"compta", "Zeta"}}, {'b', {"Compta"}}, {'c', {"x"}}}, {"G", "", ""},
       {true, false, false}},
      {"untag", "COMPTA", {"a", "b", "c"}, 3, {{'a', {"Zeta"}}, {'b', {}}, {'c', {"x"}}}, {"G", "", ""},
       {true, false, false}},
      {"move", " Clients /Dupont ", {"b", "c"}, 2, {{'a', {"compta", "Zeta"}}, {'b', {"Compta"}}, {'c', {"x"}}},
       {"G", "Clients/Dupont", "Clients/Dupont"}, {true, false, false}},
      {"move", "", {"a"}, 1, {{'a', {"compta", "Zeta"}}, {'b', {"Compta"}}, {'c', {"x"}}}, {"", "", ""},
       {true, false, false}},
      {"favorite", "", {"b"}, 1, {{'a', {"compta", "Zeta"}}, {'b', {"Compta"}}, {'c', {"x"}}}, {"G", "", ""},
       {true, true, false}},
      {"unfavorite", "", {"a", "c"}, 2, {{'a', {"compta", "Zeta"}}, {'b', {"Compta"}}, {'c', {"x"}}}, {"G", "", ""},
       {false, false, false}},
      {"delete", "", {"a", "c", "z"}, 2, {{'b', {"Compta"}}}, {""}, {false}},
      {"delete", "", {"z"}, 0, {{'a', {"compta", "Zeta"}}, {'b', {"Compta"}}, {'c', {"x"}}}, {"G", "", ""},
       {true, false, false}},
  };
  // Put back before each row, which makes the rows independent of each other, unlike the steps of
  // the delete test.
  const Config start = store->Get();
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.op) + " " + tc.value);
    ASSERT_TRUE(store->Update([&](Config& cfg) -> base::Status {
      cfg = start;
      return {};
    }));
    std::map<std::string, std::string> byLetter{{"a", a.id}, {"b", b.id}, {"c", c.id}, {"z", "ZZZZ-ZZZZ-ZZZZ-ZZZZ"}};
    json ids = json::array();
    for (const auto& l : tc.ids) ids.push_back(byLetter[l]);
    Reply rep = ui->bulk(post({{"ids", ids}, {"op", tc.op}, {"value", tc.value}}));
    ASSERT_EQ(rep.status, 200) << rep.body;
    // Doubled braces are how fmt writes a literal one, so a count of 2 gives {"count":2} and a
    // line break.
    EXPECT_EQ(rep.body, fmt::format("{{\"count\":{}}}\n", tc.wantCount));
    Config cfg = store->Get();
    // Must stop the test when it fails, because the loop below indexes the expected lists by
    // position.
    ASSERT_EQ(cfg.Machines.size(), tc.wantTags.size());
    for (std::size_t i = 0; i < cfg.Machines.size(); ++i) {
      EXPECT_EQ(cfg.Machines[i].ID, byLetter[std::string(1, tc.wantTags[i].first)]);
      EXPECT_EQ(cfg.Machines[i].Tags, tc.wantTags[i].second);
      EXPECT_EQ(cfg.Machines[i].Group, tc.wantGroups[i]);
      EXPECT_EQ(cfg.Machines[i].Favorite, tc.wantFav[i]);
    }
  }
}

TEST_F(BookBulk, Refusals) {
  const std::string before = ReadFile(tmp.file("viewer.json"));
  struct Case {
    json body;
    std::string want;
  };
  // The second row selects nothing and is still refused: the action is checked even when no
  // machine would change. In the third, " # , " has characters but leaves no label after cleaning;
  // in the fourth the value is missing altogether, which gives the same message.
  const std::vector<Case> cases = {
      {{{"ids", {a.id}}, {"op", "zap"}}, "action inconnue \"zap\""},
      {{{"ids", json::array()}, {"op", ""}}, "action inconnue \"\""},
      {{{"ids", {a.id}}, {"op", "tag"}, {"value", " # , "}}, "étiquette vide"},
      {{{"ids", {a.id}}, {"op", "untag"}}, "étiquette vide"},
      {{{"ids", "a"}, {"op", "tag"}}, "valeur de type incorrect pour « ids »"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Reply rep = ui->bulk(post(c.body));
    EXPECT_EQ(rep.status, 400);
    EXPECT_EQ(errorOf(rep), c.want);
  }
  EXPECT_EQ(ui->bulk(postText("{")).status, 400);
  EXPECT_EQ(ReadFile(tmp.file("viewer.json")), before);
}

TEST_F(Book, RenameGroup) {
  // "Clients2" begins with "Clients" but is not inside it, so it must stay as it is in every row.
  const std::vector<std::string> groups = {"Clients", "Clients/Dupont", "Clients/Dupont/Caisse", "Clients2", "Autre"};
  struct Case {
    std::string from, to;
    int wantStatus;
    std::string wantError;
    int wantCount;
    std::vector<std::string> want;
  };
  // The second row moves a folder to the top level: its own machine ends with no group and
  // "Clients/Dupont/Caisse" becomes "Caisse". In the third the new name is a prefix of the old
  // one, which is allowed; only the reverse, a target inside the folder, is refused. An unknown
  // folder is no error and counts 0.
  const std::vector<Case> cases = {
      {"Clients", "Archives/Clients", 200, "", 3,
       {"Archives/Clients", "Archives/Clients/Dupont", "Archives/Clients/Dupont/Caisse", "Clients2", "Autre"}},
      {" Clients / Dupont ", "", 200, "", 2, {"Clients", "", "Caisse", "Clients2", "Autre"}},
      {"Clients", "Client", 200, "", 3, {"Client", "Client/Dupont", "Client/Dupont/Caisse", "Clients2", "Autre"}},
      {"Rien", "X", 200, "", 0, groups},
      {"Clients", "Clients/Anciens", 400, "impossible de déplacer un dossier dans lui-même", 0, groups},
      {"Clients", " Clients ", 400, "impossible de déplacer un dossier dans lui-même", 0, groups},
      {" / ", "X", 400, "dossier à renommer manquant", 0, groups},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    ASSERT_TRUE(store->Update([&](Config& cfg) -> base::Status {
      cfg.Machines.clear();
      // Written straight into the configuration, so the group text can serve as name and
      // identifier without passing the identifier check.
      for (const auto& g : groups) cfg.Machines.push_back({.Name = g, .ID = g, .Group = g});
      return {};
    }));
    Reply rep = ui->renameGroup(post({{"from", c.from}, {"to", c.to}}));
    EXPECT_EQ(rep.status, c.wantStatus);
    if (c.wantStatus == 200) {
      EXPECT_EQ(rep.body, fmt::format("{{\"count\":{}}}\n", c.wantCount));
    } else {
      EXPECT_EQ(errorOf(rep), c.wantError);
    }
    std::vector<std::string> got;
    for (const auto& m : store->Get().Machines) got.push_back(m.Group);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Book, WriteFailures) {
  Ident a = newIdent();
  save({{"id", a.id}});
  // Gives the relay deletion below something to remove, so that a change left in memory after the
  // failed write would show.
  ASSERT_TRUE(ui->addRelay(post({{"uri", "tcp://127.0.0.1:9"}})).status == 200);
  const Config before = store->Get();
  // From here on no write can succeed, so everything the table needs must be stored before this
  // line.
  breakWrites();
  struct Case {
    const char* name;
    Reply rep;
    int want;
  };
  // The handlers run while this list is being built, one after the other on the same store. Saving
  // and bulk actions answer any failed update with the status of a refusal, 409 and 400, where the
  // others answer 500.
  const std::vector<Case> cases = {
      {"save", ui->saveMachine(post({{"id", a.id}, {"name", "X"}})), 409},
      {"delete", ui->deleteMachine(withQuery("DELETE", {{"id", a.id}})), 500},
      {"delete recent", ui->deleteRecent(withQuery("DELETE", {})), 500},
      {"bulk", ui->bulk(post({{"ids", {a.id}}, {"op", "favorite"}})), 400},
      {"rename", ui->renameGroup(post({{"from", "A"}, {"to", "B"}})), 500},
      {"import", ui->importMachines(post({{"machines", {{{"id", a.id}}}}})), 500},
      {"add relay", ui->addRelay(post({{"uri", "tcp://127.0.0.1:10"}})), 500},
      {"delete relay", ui->deleteRelay(withQuery("DELETE", {{"addr", "tcp://127.0.0.1:9"}})), 500},
      {"owner", ui->installCode(post({{"owner", "Moi"}})), 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rep.status, c.want) << c.rep.body;
    EXPECT_FALSE(errorOf(c.rep).empty());
  }
  // A failed write must leave the configuration in memory as it was too, or the page would show
  // changes that a restart loses.
  EXPECT_EQ(store->Get(), before);
}

// ---- import and export ----

using Import = BookTest;

TEST_F(Import, ExportThenImportIntoTheSameBookUpdatesEverything) {
  Ident a = newIdent(), b = newIdent();
  save({{"id", a.id}, {"name", "A <1>"}, {"group", "G"}, {"tags", {"x"}}, {"favorite", true}, {"notes", "n"}});
  save({{"id", b.id}, {"name", "B"}, {"direct", "[::1]:21118"}});
  // Gives a a key, a host name and a connection count, so the comparison at the end also proves
  // that merging leaves these alone.
  connect(a);
  const Config before = store->Get();

  Reply exp = ui->exportMachines(withQuery("GET", {}));
  ASSERT_EQ(exp.status, 200);
  Reply rep = ui->importMachines(postText(exp.body));
  ASSERT_EQ(rep.status, 200) << rep.body;
  // Both entries count as updated although nothing in them changes: the total is of entries
  // merged.
  EXPECT_EQ(rep.body, "{\"added\":0,\"problems\":null,\"updated\":2}\n");
  EXPECT_EQ(store->Get(), before);
}

TEST_F(Import, IntoAnEmptyBook) {
  Ident a = newIdent(), b = newIdent(), c = newIdent();
  save({{"id", a.id}, {"name", "A"}});
  save({{"id", b.id}, {"name", "B"}});
  connect(a);
  connect(b);
  ASSERT_TRUE(store->Update([&](Config& cfg) -> base::Status {
    // Done through the store because no handler would accept such a key: saving keeps the learnt
    // one, and importing checks it.
    cfg.Machines[1].Key = c.key;  // a key that is not b's
    return {};
  }));
  const Config old = store->Get();
  Reply exp = ui->exportMachines(withQuery("GET", {}));

  // Somewhere else: an empty book, where b was seen recently.
  TempDir other;
  // A second store with its own folder plays the other computer. The folder is declared before it
  // and so is removed after it.
  auto s = OpenStore(other.path());
  ASSERT_TRUE(s.has_value());
  UI ui2(*s, "0.3.1", nullptr);
  proto::Welcome w;
  // An empty Welcome is enough: what matters is that b sits in the recent list, so that the import
  // has something to take off.
  ui2.recordConnection(b.id, w, b.kp.Public);
  ASSERT_EQ((*s)->Get().Recent.size(), 1u);

  std::int64_t before = nowUnix();
  Reply rep = ui2.importMachines(postText(exp.body));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.body, "{\"added\":2,\"problems\":null,\"updated\":0}\n");
  Config cfg = (*s)->Get();
  ASSERT_EQ(cfg.Machines.size(), 2u);
  EXPECT_TRUE(cfg.Recent.empty());
  EXPECT_EQ(cfg.Machines[0].Key, a.key);  // matches its identifier
  EXPECT_EQ(cfg.Machines[1].Key, "");     // does not
  // Host name and screens describe the machine and travel with the file. The connection count and
  // time belong to the book that made the connections, so they start from zero here, and Added is
  // the time of the import.
  for (std::size_t i = 0; i < 2; ++i) {
    const Machine& m = cfg.Machines[i];
    EXPECT_EQ(m.Name, old.Machines[i].Name);
    EXPECT_EQ(m.Hostname, old.Machines[i].Hostname);
    EXPECT_EQ(m.Screens, old.Machines[i].Screens);
    EXPECT_EQ(m.Connections, 0);
    EXPECT_EQ(m.LastConnected, 0);
    EXPECT_GE(m.Added, before);
  }
}

TEST_F(Import, MergesEntriesAndReportsProblems) {
  Ident a = newIdent(), b = newIdent();
  save({{"id", a.id}, {"name", "Gardé"}, {"group", "G"}, {"tags", {"x"}}, {"notes", "n"}, {"favorite", true}});
  connect(a);
  const Machine known = store->Get().Machines[0];

  // The rows are merged in order. The first updates a, the second adds b under its identifier, the
  // third finds that new b and fills it in, and the last two are refused, which gives 1 added, 2
  // updated and 2 problems. The order matters: with the third row before the second, b would still
  // end up named "B" but the merge would not be tested the same way.
  json machines = json::array();
  machines.push_back({{"id", a.id}, {"name", "  "}, {"tags", {"Y"}}, {"favorite", false}, {"key", "autre"}});
  machines.push_back({{"id", b.id}, {"name", ""}, {"connections", 7}, {"last_connected", 5}, {"hostname", "H"}});
  machines.push_back({{"id", b.id}, {"name", "B"}, {"group", " Neuf "}, {"direct", "h:1"}});
  machines.push_back({{"id", "mauvais"}});
  machines.push_back({{"id", a.id}, {"direct", "sans-port"}});
  Reply rep = ui->importMachines(post({{"machines", machines}, {"format", "autre"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  json j = body(rep);
  EXPECT_EQ(j["added"], 1);
  EXPECT_EQ(j["updated"], 2);
  // Positions count from 1 and include the entries that went well, so they point at the right
  // record in the file. The fifth is refused for its address alone, and a keeps what the first
  // gave it.
  EXPECT_EQ(j["problems"], json::array({"ligne 4 : identifiant invalide \"mauvais\" : 16 caractères attendus",
                                        "ligne 5 : adresse directe invalide \"sans-port\" (attendu hôte:port, ex. "
                                        "192.168.1.20:21118)"}));

  Config cfg = store->Get();
  ASSERT_EQ(cfg.Machines.size(), 2u);
  Machine ma = cfg.Machines[0];
  EXPECT_EQ(ma.Name, "Gardé");
  EXPECT_EQ(ma.Tags, (std::vector<std::string>{"x", "Y"}));
  EXPECT_EQ(ma.Group, "G");
  EXPECT_EQ(ma.Notes, "n");
  // The file says false: an import can set the favorite mark but not take it away.
  EXPECT_TRUE(ma.Favorite);
  EXPECT_EQ(ma.Key, known.Key);
  EXPECT_EQ(ma.Connections, known.Connections);
  Machine mb = cfg.Machines[1];
  EXPECT_EQ(mb.Name, "B");
  EXPECT_EQ(mb.Group, "Neuf");
  EXPECT_EQ(mb.Direct, "h:1");
  // Comes from the second row, when b was added. The third has no host name, and merging would not
  // have copied one.
  EXPECT_EQ(mb.Hostname, "H");
  EXPECT_EQ(mb.Connections, 0);
  EXPECT_EQ(mb.LastConnected, 0);
}

TEST_F(Import, ProblemListIsCut) {
  json machines = json::array();
  // 25 bad entries are 5 more than are listed, so the result has 20 messages and one closing line.
  // The good entry after them shows that problems do not stop the import.
  for (int i = 0; i < 25; ++i) machines.push_back({{"id", fmt::format("bad{}", i)}});
  Ident ok = newIdent();
  machines.push_back({{"id", ok.id}});
  Reply rep = ui->importMachines(post({{"machines", machines}}));
  ASSERT_EQ(rep.status, 200);
  json j = body(rep);
  EXPECT_EQ(j["added"], 1);
  ASSERT_EQ(j["problems"].size(), 21u);
  EXPECT_EQ(j["problems"][0], "ligne 1 : identifiant invalide \"bad0\" : 16 caractères attendus");
  EXPECT_EQ(j["problems"][19], "ligne 20 : identifiant invalide \"bad19\" : 16 caractères attendus");
  EXPECT_EQ(j["problems"][20], "… et 5 autres");
}

TEST_F(Import, Refusals) {
  json tooMany = json::array();
  Ident a = newIdent();
  // One over the limit, with a single identifier repeated: the limit is on the entries in the
  // file, before any merging could reduce them to one machine.
  for (int i = 0; i < 5001; ++i) tooMany.push_back({{"id", a.id}});
  // The body itself is valid JSON with an empty list and would be accepted, so the refusal can
  // come only from the flag.
  Request cut = post({{"machines", json::array()}});
  cut.bodyCut = true;

  struct Case {
    const char* name;
    Request req;
    std::string want;  // beginning of the message
  };
  const std::vector<Case> cases = {
      {"more than 5000", post({{"machines", tooMany}}), "au plus 5000 postes par import"},
      {"not JSON", postText("{\"machines\": ["), "fichier illisible : JSON invalide"},
      {"too large", cut, "fichier illisible : "},
      {"machines not a list", post({{"machines", "x"}}), "fichier illisible : valeur de type incorrect pour « machines »"},
      {"entry of the wrong type", post({{"machines", {{{"id", 5}}}}}), "fichier illisible : valeur de type incorrect pour « id »"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = ui->importMachines(c.req);
    EXPECT_EQ(rep.status, 400);
    EXPECT_TRUE(errorOf(rep).starts_with(c.want)) << rep.body;
  }
  EXPECT_TRUE(store->Get().Machines.empty());
  // These refusals come before any update, so no file has been written at all.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("viewer.json")));
}

using Export = BookTest;

TEST_F(Export, FileNameDateAndRecords) {
  Ident a = newIdent();
  save({{"id", a.id}, {"name", "A & B"}});
  connect(a);
  Reply rep = ui->exportMachines(withQuery("GET", {}));
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.contentType, "application/json");
  ASSERT_EQ(rep.headers.size(), 1u);
  EXPECT_EQ(rep.headers[0].first, "Content-Disposition");
  std::smatch mt;
  // The match keeps positions inside the header text instead of a copy, so rep must stay alive and
  // unchanged until mt is last read below.
  ASSERT_TRUE(std::regex_match(rep.headers[0].second, mt,
                               std::regex(R"re(attachment; filename="carnet-lumivantor-(\d{4}-\d{2}-\d{2})\.json")re")))
      << rep.headers[0].second;

  // Keys in alphabetical order, one line, records in their own order, HTML characters escaped.
  EXPECT_TRUE(rep.body.starts_with("{\"exported\":\"")) << rep.body;
  // The outer keys are sorted but a record keeps its own order, with "name" before "id"; a plain
  // sorted dump would turn these around.
  EXPECT_NE(rep.body.find("\",\"format\":\"lumivantor-carnet/1\",\"machines\":[{\"name\":\"A \\u0026 B\",\"id\":\""),
            std::string::npos)
      << rep.body;
  // The first line break found is the last character, so the body has exactly one.
  EXPECT_EQ(rep.body.find('\n'), rep.body.size() - 1);
  json j = body(rep);
  std::string exported = j["exported"].get<std::string>();
  EXPECT_TRUE(std::regex_match(exported, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))")))
      << exported;
  EXPECT_EQ(exported.substr(0, 10), mt[1].str());  // both say the local date
  Machine m;
  ASSERT_TRUE(FromJSON(j["machines"][0], m).has_value());
  // Reading the record back gives the stored machine, so no field is lost on the way out, the key
  // included.
  EXPECT_EQ(m, store->Get().Machines[0]);
  EXPECT_EQ(m.Key, a.key);
}

TEST_F(Export, EmptyBookExportsNullAndImportsNothing) {
  Reply rep = ui->exportMachines(withQuery("GET", {}));
  json j = body(rep);
  ASSERT_TRUE(j.contains("machines"));
  EXPECT_TRUE(j["machines"].is_null());
  // The null list must be accepted as an empty one, or the export of a new book could not be read
  // back.
  Reply imp = ui->importMachines(postText(rep.body));
  EXPECT_EQ(imp.status, 200);
  EXPECT_EQ(imp.body, "{\"added\":0,\"problems\":null,\"updated\":0}\n");
  EXPECT_TRUE(store->Get().Machines.empty());
}

// ---- relays and install code ----

using Relays = BookTest;

TEST_F(Relays, AddReplaceDelete) {
  struct Step {
    Reply (UI::*handler)(const Request&);
    Request req;
    int wantStatus;
    std::vector<relay::Endpoint> want;
  };
  // r1 and r1b have the same address with different settings. Replacing one by the other must drop
  // "p1" as well as bring in "k2", which a merge of the two would not do.
  const relay::Endpoint r1{"tcp://127.0.0.1:9", "p1", ""}, r1b{"tcp://127.0.0.1:9", "", "k2"},
      r2{"relais.example:443", "", ""};
  // The steps build on each other. The third replaces the first relay without moving it behind the
  // second, the two refused ones leave the list as it was, and deleting an unknown address is
  // accepted.
  const std::vector<Step> steps = {
      {&UI::addRelay, post({{"uri", "tcp://127.0.0.1:9?pin=p1"}}), 200, {r1}},
      {&UI::addRelay, post({{"uri", " relais.example:443 "}}), 200, {r1, r2}},
      {&UI::addRelay, post({{"uri", "tcp://127.0.0.1:9?key=k2"}}), 200, {r1b, r2}},
      {&UI::addRelay, post({{"uri", "pas une adresse"}}), 400, {r1b, r2}},
      {&UI::addRelay, postText("x"), 400, {r1b, r2}},
      {&UI::deleteRelay, withQuery("DELETE", {{"addr", "inconnu:1"}}), 200, {r1b, r2}},
      {&UI::deleteRelay, withQuery("DELETE", {{"addr", "tcp://127.0.0.1:9"}}), 200, {r2}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    Reply rep = (ui.get()->*steps[i].handler)(steps[i].req);
    EXPECT_EQ(rep.status, steps[i].wantStatus) << rep.body;
    if (rep.status == 200) {
      EXPECT_EQ(rep.body, "{\"ok\":true}\n");
    }
    EXPECT_EQ(store->Get().Relays, steps[i].want);
  }
}

using InstallCode = BookTest;

TEST_F(InstallCode, OwnerAndCode) {
  const std::string noRelay = "aucun relais configuré : ajoutez d'abord la chaîne de connexion de votre relais";
  Reply rep = ui->installCode(withQuery("GET", {}));
  EXPECT_EQ(rep.status, 200);
  // The missing relay is reported inside a 200 reply, so the page still gets the owner to show.
  EXPECT_EQ(body(rep), json({{"error", noRelay}, {"owner", ""}}));

  // The owner is stored even though no code can be made yet, and comes back cleaned: the ends are
  // trimmed and the inner run of white space is one space.
  rep = ui->installCode(post({{"owner", "  Jean\t   Dupont & fils "}}));
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(body(rep), json({{"error", noRelay}, {"owner", "Jean Dupont & fils"}}));
  EXPECT_EQ(store->Get().Owner, "Jean Dupont & fils");

  ASSERT_EQ(ui->addRelay(post({{"uri", "tcp://127.0.0.1:9?pin=p"}})).status, 200);
  rep = ui->installCode(withQuery("GET", {}));
  json j = body(rep);
  ASSERT_TRUE(j.contains("code")) << rep.body;
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j["owner"], "Jean Dupont & fils");
  // Decoding the code checks its content against the store, so the test does not depend on how the
  // text is laid out.
  auto c = installcode::Decode(j["code"].get<std::string>());
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Relays, store->Get().Relays);
  ASSERT_EQ(c->Viewers.size(), 1u);
  EXPECT_EQ(c->Viewers[0], store->Keypair.Public);
  EXPECT_EQ(c->Owner, "Jean Dupont & fils");
  auto direct = store->InstallCode();
  ASSERT_TRUE(direct.has_value());
  // The handler must pass on the store's own code unchanged, and two calls on the same
  // configuration must give the same text.
  EXPECT_EQ(*direct, j["code"].get<std::string>());

  // The last relay gone, the code cannot be made any more.
  ASSERT_EQ(ui->deleteRelay(withQuery("DELETE", {{"addr", "tcp://127.0.0.1:9"}})).status, 200);
  // The owner survives the loss of the relay: only the code depends on having one.
  EXPECT_EQ(body(ui->installCode(withQuery("GET", {}))), json({{"error", noRelay}, {"owner", "Jean Dupont & fils"}}));

  EXPECT_EQ(ui->installCode(postText("[")).status, 400);
  EXPECT_EQ(ui->installCode(post({{"owner", 3}})).status, 400);
}

}  // namespace
}  // namespace lv::viewer
