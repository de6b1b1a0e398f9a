/*
 * Turns the page's requests into changes of the stored configuration: machines, recent
 * connections, relays and the owner's name. Input is read and cleaned, then applied by a function
 * handed to Store->Update, whose failure becomes the error reply. Saving and importing both pass
 * through normalizeEntry, which relies on clip, NormalizeGroup and NormalizeTags. The book and the
 * recent list are tied by identifier: recordConnection updates the book entry when there is one
 * and writes to the recent list otherwise, and saving a machine or importing a new one takes it
 * off that list.
 */
#include "internal/viewer/addressbook.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/base/os.h"
#include "internal/base/text.h"
#include "internal/base/utf8.h"
#include "internal/installcode/installcode.h"
#include "internal/net/tcp.h"
#include "internal/relay/endpoint.h"
#include "internal/viewer/api.h"
#include "internal/viewer/runecase.h"
#include "internal/viewer/server.h"

namespace lv::viewer {

namespace {

// Written to the "format" field of an export. importMachines does not look at that field, so
// changing this text does not make older exports unreadable here.
constexpr const char* kExportFormat = "lumivantor-carnet/1";

std::int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The words of s (split at runs of white space) joined by sep.
std::string joinWords(std::string_view s, std::string_view sep) {
  // The separator goes in before a word that follows an earlier one, not at the white space
  // itself, so runs at either end leave nothing behind: "  a  b " with "-" gives "a-b". The bytes
  // of a word are copied as they came rather than encoded again.
  std::string out;
  bool inWord = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t from = i;
    char32_t r = base::DecodeRune(s, i);
    if (base::IsSpace(r)) {
      inWord = false;
      continue;
    }
    if (!inWord && !out.empty()) out += sep;
    inWord = true;
    out.append(s.substr(from, i - from));
  }
  return out;
}

// The simple lower-case mapping of every code point; what labels are compared and sorted by.
std::string lower(std::string_view s) {
  // The result may have another byte length than s, since a code point and its lower-case form can
  // differ in size; the reserve is just a first guess.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = base::DecodeRune(s, i);
    base::AppendRune(out, LowerRune(r));
  }
  return out;
}

// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b) {
  // Each text has its own index because two code points that fold together may take a different
  // number of bytes.
  std::size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    char32_t x = base::DecodeRune(a, i);
    char32_t y = base::DecodeRune(b, k);
    if (x != y && FoldRune(x) != FoldRune(y)) {
      return false;
    }
  }
  // The loop stops at the end of the shorter text, so both must be used up: "ab" against "abc"
  // passes the loop and is refused here.
  return i == a.size() && k == b.size();
}

Reply okReply() { return writeJSON(200, SortedObject({{"ok", true}})); }

Reply countReply(std::size_t n) { return writeJSON(200, SortedObject({{"count", static_cast<std::int64_t>(n)}})); }

// Does nothing when the identifier is absent, so callers need not look first.
void removeRecent(Config& c, std::string_view id) {
  std::erase_if(c.Recent, [&](const Recent& r) { return r.ID == id; });
}

// The pointer goes straight into c.Machines and is how callers edit an entry in place. It must not
// be used after an insertion into or a removal from that vector. Identifiers are compared exactly,
// so id has to be in the stored, normalized form.
Machine* findMachine(Config& c, std::string_view id) {
  auto it = std::find_if(c.Machines.begin(), c.Machines.end(), [&](const Machine& m) { return m.ID == id; });
  return it == c.Machines.end() ? nullptr : &*it;
}

}  // namespace

// ---- cleaning ----

std::string clip(std::string_view text, std::size_t n) {
  // NULs go before the trim: in "\0 x" the space reaches the edge only once the NUL is gone. The
  // copy must also outlive s, which is a view into it.
  std::string noNul;
  noNul.reserve(text.size());
  for (char c : text)
    if (c != '\0') noNul.push_back(c);
  std::string_view s = base::TrimSpace(noNul);
  std::size_t i = 0;
  // DecodeRune moves i past one whole code point, so the cut cannot split a character: "été" with
  // n = 2 keeps "ét", three bytes. Leading white space is already gone and does not use up the
  // limit.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) base::DecodeRune(s, i);
  // A cut that falls after a space would leave one at the end, which the next cleaning drops.
  return std::string(base::TrimSpace(s.substr(0, i)));
}

// Cleans part by part and writes a slash only between two non-empty parts, so " a / / b " gives
// "a/b" and "///" gives an empty path. The result holds no doubled slash, which is why removing a
// single one after the cut is enough.
std::string NormalizeGroup(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    std::string part = joinWords(path.substr(start, slash == std::string_view::npos ? slash : slash - start), " ");
    if (!part.empty()) {
      if (!out.empty()) out.push_back('/');
      out += part;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Clipping the joined path makes the limit apply to the whole, slashes included. With 199
  // letters followed by "/hh", the 200 code points kept end on the slash, which the next line
  // drops.
  out = clip(out, kMaxGroup);
  if (!out.empty() && out.back() == '/') out.pop_back();  // cut right after a slash
  return out;
}

// Works in two stages: a pass in input order that keeps the first spelling of a label, then a sort
// by the lower-case key computed in that pass. Callers that merge lists rely on this by putting
// the existing tags first, so that their spelling survives.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& list) {
  struct label {
    std::string key;  // lower-case form
    std::string text;
  };
  std::vector<label> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& item : list) {
    std::string_view rest = item;
    for (;;) {
      auto comma = rest.find(',');
      std::string_view piece = base::TrimSpace(rest.substr(0, comma));
      while (!piece.empty() && piece.front() == '#') piece.remove_prefix(1);
      // The clip comes before the dashes, so a run of spaces counts in full towards the 40 code
      // points, although it becomes a single dash afterwards.
      std::string t = joinWords(clip(piece, kMaxTag), "-");
      if (!t.empty()) {
        std::string key = lower(t);
        // key is moved only after insert has copied it into seen; the other order would record an
        // empty key.
        if (seen.insert(key).second) kept.push_back({std::move(key), std::move(t)});
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Sorting before the cut to 20 makes the choice depend on the labels and not on the order they
  // came in: t25 down to t01 keeps t01 to t20.
  std::sort(kept.begin(), kept.end(), [](const label& a, const label& b) { return a.key < b.key; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kept.size() && i < kMaxTags; ++i) out.push_back(std::move(kept[i].text));
  return out;
}

// Works on m in place and stops at the first failure, so a refused entry may be half cleaned.
// Callers must drop it: saveMachine answers at once, and importMachines works on a copy.
base::Status normalizeEntry(Machine& m) {
  auto id = secure::NormalizeID(m.ID);
  if (!id) return base::Fail(id.error());
  m.ID = *id;
  m.Name = clip(m.Name, kMaxName);
  // Needs the identifier normalized above, since that is the text which becomes the name.
  if (m.Name.empty()) m.Name = m.ID;
  m.Group = NormalizeGroup(m.Group);
  m.Tags = NormalizeTags(m.Tags);
  m.Notes = clip(m.Notes, kMaxNotes);
  m.Direct = std::string(base::TrimSpace(m.Direct));
  // An empty direct address is allowed and skips the check. The split serves only to test the
  // form; host and port are not kept.
  if (!m.Direct.empty()) {
    std::string host, port;
    if (!net::SplitAddress(m.Direct, host, port)) {
      return base::Failf("adresse directe invalide {} (attendu hôte:port, ex. 192.168.1.20:21118)",
                         base::Quote(m.Direct));
    }
  }
  return {};
}

// ---- address book ----

Reply UI::saveMachine(const Request& r) {
  auto body = readBody(r);
  if (!body) return errJSON(400, body.error());
  Machine m;
  std::string prevID;
  if (auto st = FromJSON(*body, m); !st) return errJSON(400, st.error());
  if (auto st = field(*body, "prev_id", prevID); !st) return errJSON(400, st.error());
  if (auto st = normalizeEntry(m); !st) return errJSON(400, st.error());

  std::string lookupID = m.ID;
  if (!prevID.empty()) {
    // A prev_id that cannot be normalized is ignored, and the save goes on as if none had been
    // sent.
    if (auto prev = secure::NormalizeID(prevID)) lookupID = *prev;
  }

  Machine stored;
  auto st = Store->Update([&](Config& c) -> base::Status {
    Machine* old = findMachine(c, lookupID);
    // Giving an entry the identifier of another would leave two with the same one, and findMachine
    // would reach just the first. Returning here comes before any change to c.
    if (lookupID != m.ID && findMachine(c, m.ID) != nullptr) {
      return base::Failf("le poste {} est déjà dans le carnet", m.ID);
    }
    if (old == nullptr) old = findMachine(c, m.ID);
    // e starts from what the page sent; the branches below then put back the facts that
    // connections have taught, so the page cannot overwrite those of a known entry.
    Machine e = m;
    if (old == nullptr) {
      e.Key.clear();
      e.Added = nowUnix();
      // Carries over what an earlier connection noted. It has to run before removeRecent below,
      // which erases that record.
      for (const auto& rc : c.Recent) {
        if (rc.ID == e.ID) {
          e.Hostname = rc.Hostname;
          e.OS = rc.OS;
          e.LastConnected = rc.At;
          break;
        }
      }
      c.Machines.push_back(e);
    } else {
      e.Hostname = old->Hostname;
      e.OS = old->OS;
      e.Screens = old->Screens;
      e.Added = old->Added;
      e.LastConnected = old->LastConnected;
      e.Connections = old->Connections;
      // The remembered key belongs to the identifier: another identifier is another machine.
      e.Key = old->ID == e.ID ? old->Key : std::string();
      *old = e;
    }
    removeRecent(c, e.ID);
    stored = std::move(e);
    return {};
  });
  if (!st) return errJSON(409, st.error());
  return writeJSON(200, ToJSON(stored));
}

// The identifier is compared as sent, without normalizing. One that matches nothing still gets the
// ok reply, so repeating a delete is harmless.
Reply UI::deleteMachine(const Request& r) {
  std::string id = r.Query("id");
  auto st = Store->Update([&](Config& c) -> base::Status {
    auto it = std::find_if(c.Machines.begin(), c.Machines.end(), [&](const Machine& m) { return m.ID == id; });
    if (it != c.Machines.end()) c.Machines.erase(it);
    return {};
  });
  if (!st) return errJSON(500, st.error());
  return okReply();
}

Reply UI::deleteRecent(const Request& r) {
  std::string id = r.Query("id");
  auto st = Store->Update([&](Config& c) -> base::Status {
    // A missing or empty id means the whole list, unlike deleteMachine, where it is just an
    // identifier to look for.
    if (id.empty()) {
      c.Recent.clear();
    } else {
      removeRecent(c, id);
    }
    return {};
  });
  if (!st) return errJSON(500, st.error());
  return okReply();
}

Reply UI::bulk(const Request& r) {
  auto body = readBody(r);
  if (!body) return errJSON(400, body.error());
  std::vector<std::string> ids;
  std::string op, value;
  for (auto st : {field(*body, "ids", ids), field(*body, "op", op), field(*body, "value", value)}) {
    if (!st) return errJSON(400, st.error());
  }
  std::vector<std::string> labels = NormalizeTags({value});
  // A set, so an identifier sent twice selects its machine once, and count is the number of
  // machines found, not of identifiers sent.
  std::set<std::string, std::less<>> selected(ids.begin(), ids.end());

  static const std::set<std::string, std::less<>> kOps{"tag", "untag", "move", "delete", "favorite", "unfavorite"};
  std::size_t count = 0;
  auto st = Store->Update([&](Config& c) -> base::Status {
    // Set here and not just at the declaration, so that a second run of this function would not
    // add to the first.
    count = 0;
    // This check is what lets the last branch below treat any remaining action as favorite or
    // unfavorite; without it an unknown one would clear the favorite mark. It also has to precede
    // the loop, which moves entries out of c.Machines and must then run to its end.
    if (!kOps.contains(op)) return base::Failf("action inconnue {}", base::Quote(op));
    if ((op == "tag" || op == "untag") && labels.empty()) return base::Fail("étiquette vide");
    std::string group = op == "move" ? NormalizeGroup(value) : std::string();
    std::vector<Machine> keep;
    keep.reserve(c.Machines.size());
    for (auto& m : c.Machines) {
      if (!selected.contains(m.ID)) {
        keep.push_back(std::move(m));
        continue;
      }
      ++count;
      if (op == "delete") continue;
      if (op == "tag") {
        // Existing tags go first so that their spelling wins: adding "COMPTA" to "compta" changes
        // nothing.
        std::vector<std::string> all = m.Tags;
        all.insert(all.end(), labels.begin(), labels.end());
        m.Tags = NormalizeTags(all);
      } else if (op == "untag") {
        std::erase_if(m.Tags, [&](const std::string& t) { return equalFold(t, labels.front()); });
      } else if (op == "move") {
        m.Group = group;
      } else {
        m.Favorite = op == "favorite";
      }
      keep.push_back(std::move(m));
    }
    c.Machines = std::move(keep);
    return {};
  });
  if (!st) return errJSON(400, st.error());
  return countReply(count);
}

Reply UI::renameGroup(const Request& r) {
  auto body = readBody(r);
  if (!body) return errJSON(400, body.error());
  std::string from, to;
  for (auto st : {field(*body, "from", from), field(*body, "to", to)}) {
    if (!st) return errJSON(400, st.error());
  }
  from = NormalizeGroup(from);
  to = NormalizeGroup(to);
  if (from.empty()) return errJSON(400, "dossier à renommer manquant");
  // The slash matters: moving "Clients" to "Clients2" is allowed, while "Clients/Anciens" lies
  // inside the folder being moved.
  if (to == from || to.starts_with(from + "/")) return errJSON(400, "impossible de déplacer un dossier dans lui-même");

  std::size_t count = 0;
  auto st = Store->Update([&](Config& c) -> base::Status {
    count = 0;
    for (auto& m : c.Machines) {
      if (m.Group != from && !m.Group.starts_with(from + "/")) continue;
      std::string rest = m.Group.substr(from.size());
      // rest is empty or begins with a slash, so the joined text may have empty parts, which
      // NormalizeGroup drops. Moving "Clients/Dupont" to the top level turns
      // "Clients/Dupont/Caisse" into "//Caisse" and then "Caisse".
      m.Group = NormalizeGroup(to + "/" + rest);
      ++count;
    }
    return {};
  });
  if (!st) return errJSON(500, st.error());
  return countReply(count);
}

void UI::recordConnection(const std::string& id, const proto::Welcome& w, const secure::Key& peerKey) {
  // The session is already up: failing to note it must not end it.
  (void)Store->Update([&](Config& c) -> base::Status {
    std::int64_t now = nowUnix();
    if (Machine* m = findMachine(c, id)) {
      m->Hostname = w.Hostname;
      m->OS = w.OS;
      // An empty display list still counts as one screen.
      m->Screens = std::max<std::int64_t>(1, static_cast<std::int64_t>(w.Displays.List.size()));
      m->LastConnected = now;
      ++m->Connections;
      // The first key seen stays; a later connection with another key updates the other facts but
      // not this one.
      if (m->Key.empty()) m->Key = secure::EncodeKey(peerKey);
      return {};
    }
    // Removing first and inserting at the front keeps one record per machine, newest first, so the
    // resize below drops the oldest.
    removeRecent(c, id);
    Recent rc;
    rc.ID = id;
    rc.Name = w.Name.empty() ? w.Hostname : w.Name;
    rc.Hostname = w.Hostname;
    rc.OS = w.OS;
    rc.At = now;
    c.Recent.insert(c.Recent.begin(), std::move(rc));
    if (c.Recent.size() > kMaxRecent) c.Recent.resize(kMaxRecent);
    return {};
  });
}

// ---- import and export ----

Reply UI::exportMachines(const Request& /*r*/) {
  Config c = Store->Get();
  // One reading of the clock serves both the "exported" field and the file name, so the two cannot
  // fall on different days around midnight.
  const auto now = std::chrono::system_clock::now();
  long offset = 0;
  const std::tm tm = base::LocalTime(std::chrono::system_clock::to_time_t(now), offset);
  json machines = nullptr;
  if (!c.Machines.empty()) {
    machines = json::array();
    for (const auto& m : c.Machines) machines.push_back(ToJSON(m));
  }
  Reply rep = writeJSON(200, SortedObject({{"exported", base::FormatLocalTime(now)},
                                           {"format", kExportFormat},
                                           {"machines", std::move(machines)}}));
  rep.headers.emplace_back("Content-Disposition",
                           fmt::format("attachment; filename=\"carnet-lumivantor-{:04}-{:02}-{:02}.json\"",
                                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  return rep;
}

Reply UI::importMachines(const Request& r) {
  auto unreadable = [](std::string_view why) { return errJSON(400, fmt::format("fichier illisible : {}", why)); };
  // Comes before parsing, because a body cut short would otherwise be reported as broken JSON and
  // hide the real reason.
  if (r.bodyCut) return unreadable(fmt::format("fichier trop volumineux (plus de {} octets)", kImportLimit));
  auto body = readBody(r);
  if (!body) return unreadable(body.error().Message());
  std::vector<Machine> entries;
  // A missing or null list counts as empty, which lets the export of an empty book be read back.
  if (auto it = body->find("machines"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return unreadable("valeur de type incorrect pour « machines »");
    entries.reserve(it->size());
    for (const auto& item : *it) {
      Machine m;
      if (!item.is_null()) {
        if (auto st = FromJSON(item, m); !st) return unreadable(st.error().Message());
      }
      // A null item is kept as a blank entry, so the positions reported as "ligne" still match the
      // file.
      entries.push_back(std::move(m));
    }
  }
  if (entries.size() > kImportMaxEntries) return errJSON(400, fmt::format("au plus {} postes par import", kImportMaxEntries));

  std::size_t added = 0, updated = 0;
  std::vector<std::string> problems;
  auto st = Store->Update([&](Config& c) -> base::Status {
    added = updated = 0;
    problems.clear();
    std::int64_t now = nowUnix();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Machine& given = entries[i];
      // given keeps the raw text beside the cleaned copy, because the merge below must tell a
      // blank name from one that normalizeEntry filled in.
      Machine m = given;
      if (auto ok = normalizeEntry(m); !ok) {
        problems.push_back(fmt::format("ligne {} : {}", i + 1, ok.error().Message()));
        continue;
      }
      Machine* old = findMachine(c, m.ID);
      if (old == nullptr) {
        // A key is trusted only when it is the one the identifier was derived from.
        auto key = secure::DecodeKey(m.Key);
        // With the key cleared, the next connection records one, as recordConnection fills an
        // empty key.
        if (!key || secure::Fingerprint(*key) != m.ID) m.Key.clear();
        m.Added = now;
        m.LastConnected = 0;
        m.Connections = 0;
        removeRecent(c, m.ID);
        c.Machines.push_back(std::move(m));
        ++added;
        continue;
      }
      // Tested on the raw name: m.Name is the identifier when the file had none, and would
      // overwrite the stored name.
      if (!base::TrimSpace(given.Name).empty()) old->Name = m.Name;
      if (!base::TrimSpace(given.Group).empty()) old->Group = m.Group;
      if (!m.Tags.empty()) {
        std::vector<std::string> all = old->Tags;
        all.insert(all.end(), m.Tags.begin(), m.Tags.end());
        old->Tags = NormalizeTags(all);
      }
      if (!m.Notes.empty()) old->Notes = m.Notes;
      if (!m.Direct.empty()) old->Direct = m.Direct;
      old->Favorite = old->Favorite || m.Favorite;
      // An identifier that appears twice in the file is added the first time and merged into that
      // new entry the second, so it counts once under each total.
      ++updated;
    }
    return {};
  });
  if (!st) return errJSON(500, st.error());

  json list = nullptr;
  if (!problems.empty()) {
    list = json::array();
    std::size_t shown = std::min(problems.size(), kImportMaxProblems);
    for (std::size_t i = 0; i < shown; ++i) list.push_back(problems[i]);
    // With 25 problems, 20 are listed and one more line stands for the other 5.
    if (problems.size() > shown) list.push_back(fmt::format("… et {} autres", problems.size() - shown));
  }
  return writeJSON(200, SortedObject({{"added", static_cast<std::int64_t>(added)},
                                      {"problems", std::move(list)},
                                      {"updated", static_cast<std::int64_t>(updated)}}));
}

// ---- relays and install code ----

Reply UI::addRelay(const Request& r) {
  auto body = readBody(r);
  if (!body) return errJSON(400, body.error());
  std::string uri;
  if (auto st = field(*body, "uri", uri); !st) return errJSON(400, st.error());
  auto ep = relay::ParseEndpoint(uri);
  if (!ep) return errJSON(400, ep.error());
  auto st = Store->Update([&](Config& c) -> base::Status {
    // The address alone identifies a relay. Adding a known one replaces the whole record where it
    // stands, so settings left out of the new text are not kept.
    auto it = std::find_if(c.Relays.begin(), c.Relays.end(), [&](const relay::Endpoint& e) { return e.Addr == ep->Addr; });
    if (it != c.Relays.end()) {
      *it = *ep;
    } else {
      c.Relays.push_back(*ep);
    }
    return {};
  });
  if (!st) return errJSON(500, st.error());
  return okReply();
}

Reply UI::deleteRelay(const Request& r) {
  std::string addr = r.Query("addr");
  auto st = Store->Update([&](Config& c) -> base::Status {
    std::erase_if(c.Relays, [&](const relay::Endpoint& e) { return e.Addr == addr; });
    return {};
  });
  if (!st) return errJSON(500, st.error());
  return okReply();
}

Reply UI::installCode(const Request& r) {
  if (r.method == "POST") {
    auto body = readBody(r);
    if (!body) return errJSON(400, body.error());
    std::string owner;
    if (auto st = field(*body, "owner", owner); !st) return errJSON(400, st.error());
    auto st = Store->Update([&](Config& c) -> base::Status {
      c.Owner = installcode::CleanOwner(owner);
      return {};
    });
    if (!st) return errJSON(500, st.error());
  }
  // Made after the owner has been stored. A failure here is not an HTTP error: the reply stays 200
  // and carries "error" in place of "code", beside the owner.
  auto code = Store->InstallCode();
  std::vector<std::pair<std::string, json>> fields{{"owner", Store->Get().Owner}};
  if (code) {
    fields.emplace_back("code", *code);
  } else {
    fields.emplace_back("error", code.error().Message());
  }
  return writeJSON(200, SortedObject(std::move(fields)));
}

}  // namespace lv::viewer
