// The address book at its largest: 5,000 machines.
//  - GET /api/state, which hands the page the whole book;
//  - POST /api/machines/import of 5,000 entries as the export writes them, into an empty book
//    (every entry added) and into a book that already holds them (every entry updated); each
//    import ends with the atomic rewrite of viewer.json.
// Each is measured twice against the same live interface (a store in a temporary folder, the UI
// listening on loopback and serving on its own thread): by calling the handler, and over HTTP
// as the page does it (one kept-alive connection, Host, cookie and Origin as our page sends
// them). The difference between the two is what the HTTP side costs.
//
// Usage: book_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "bench/uiclient.h"
#include "internal/secure/identity.h"
#include "internal/viewer/server.h"
#include "internal/viewer/store.h"

namespace {

using namespace lv;

constexpr int kMachines = 5000;

// The live interface, shared by every benchmark of the run.
class Host {
 public:
  static Host& Get() {
    static Host h;
    return h;
  }
  ~Host() {
    if (ui) ui->Shutdown();
    if (serving.joinable()) serving.join();
    ui.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return why.empty(); }

  std::string dir, why;
  std::shared_ptr<viewer::Store> store;
  std::unique_ptr<viewer::UI> ui;
  std::thread serving;
  bench::UIClient client;
  std::vector<viewer::Machine> book;  // the 5,000 machines
  std::string importBody;             // the same book as the export writes it

  // Puts exactly the given machines in the book (written to disk, outside the measurements).
  bool SetBook(const std::vector<viewer::Machine>& machines) {
    return store->Update([&](viewer::Config& c) -> base::Status {
             c.Machines = machines;
             return {};
           })
        .has_value();
  }

 private:
  Host() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lv-book-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      why = "dossier temporaire";
      return;
    }
    dir = tmpl;
    auto st = viewer::OpenStore(dir);
    if (!st) {
      why = st.error().Message();
      return;
    }
    store = *st;
    ui = std::make_unique<viewer::UI>(store, "banc", nullptr);
    auto link = ui->Listen(0);
    if (!link) {
      why = link.error().Message();
      return;
    }
    serving = std::thread([this] { (void)ui->Serve(); });
    auto c = bench::UIClient::SignIn(*link, &why);
    if (!c) return;
    client = *c;
    makeBook();
    if (!SetBook(book)) {
      why = "écriture du carnet";
      return;
    }
    viewer::Request r;
    r.method = "GET";
    r.path = "/api/export";
    auto rep = ui->exportMachines(r);
    if (rep.status != 200) {
      why = "export du carnet";
      return;
    }
    importBody = rep.body;
  }

  // Machines as a large fleet has them: groups two levels deep, tags, notes, a direct address
  // for some, the key pinned at the first connection, history.
  void makeBook() {
    book.reserve(kMachines);
    for (int i = 0; i < kMachines; ++i) {
      secure::Key key{};
      RAND_bytes(key.data(), static_cast<int>(key.size()));
      viewer::Machine m;
      m.Name = fmt::format("Poste {:04} — accueil", i);
      m.ID = secure::Fingerprint(key);
      m.Group = fmt::format("Site {}/Étage {}", i % 23, i % 7);
      m.Tags = {i % 2 ? "windows" : "linux", fmt::format("lot-{}", i % 40)};
      if (i % 3 == 0) m.Tags.push_back("compta");
      m.Notes = fmt::format("Bureau {}, près de la fenêtre ; appeler le poste {} avant", i % 500, 1000 + i);
      m.Favorite = i % 50 == 0;
      if (i % 4 == 0) m.Direct = fmt::format("10.{}.{}.{}:21118", i / 65536 % 256, i / 256 % 256, i % 256);
      m.Key = secure::EncodeKey(key);
      m.Hostname = fmt::format("pc-{:05}", i);
      m.OS = i % 2 ? "windows/amd64" : "linux/amd64";
      m.Screens = 1 + i % 3;
      m.Added = 1'760'000'000 + i;
      m.LastConnected = 1'765'000'000 + i;
      m.Connections = i % 97;
      book.push_back(std::move(m));
    }
  }
};

bool ready(benchmark::State& state) {
  Host& h = Host::Get();
  if (!h.ok()) {
    state.SkipWithError(h.why.c_str());
    return false;
  }
  return true;
}

// A kept-alive connection for one benchmark run.
std::unique_ptr<bench::HTTPConn> dial(benchmark::State& state) {
  std::string why;
  auto c = bench::HTTPConn::Dial(Host::Get().client.hostPort, &why);
  if (!c) state.SkipWithError(why.c_str());
  return c;
}

void StateDirect(benchmark::State& state) {
  if (!ready(state)) return;
  Host& h = Host::Get();
  if (!h.SetBook(h.book)) return state.SkipWithError("écriture du carnet");
  viewer::Request r;
  r.method = "GET";
  r.path = "/api/state";
  std::size_t size = 0;
  for (auto _ : state) {
    auto rep = h.ui->state(r);
    if (rep.status != 200) {
      state.SkipWithError("état refusé");
      break;
    }
    size = rep.body.size();
    benchmark::DoNotOptimize(rep.body.data());
  }
  state.counters["Kio"] = static_cast<double>(size) / 1024;
}

void StateHTTP(benchmark::State& state) {
  if (!ready(state)) return;
  Host& h = Host::Get();
  if (!h.SetBook(h.book)) return state.SkipWithError("écriture du carnet");
  auto c = dial(state);
  if (!c) return;
  const std::string req = h.client.Head("GET", "/api/state", 0, true);
  std::size_t size = 0;
  for (auto _ : state) {
    bench::HTTPReply rep;
    if (!c->RoundTrip(req, rep) || rep.status != 200) {
      state.SkipWithError("GET /api/state a échoué");
      break;
    }
    size = rep.body.size();
  }
  state.counters["Kio"] = static_cast<double>(size) / 1024;
}

// One import of the 5,000 entries, by the handler or over HTTP; `fresh` empties the book before
// each (outside the measurement). Checks the counts the import reports.
void importBench(benchmark::State& state, bool fresh, bool http) {
  if (!ready(state)) return;
  Host& h = Host::Get();
  if (!h.SetBook(fresh ? std::vector<viewer::Machine>{} : h.book)) return state.SkipWithError("écriture du carnet");
  std::unique_ptr<bench::HTTPConn> c;
  if (http && !(c = dial(state))) return;
  viewer::Request r;
  r.method = "POST";
  r.path = "/api/machines/import";
  r.body = h.importBody;
  const std::string raw = h.client.Head("POST", "/api/machines/import", h.importBody.size(), true) + h.importBody;
  const std::string want = fresh ? "added" : "updated";
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      bool ok = h.SetBook({});
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("écriture du carnet");
        break;
      }
    }
    int status = 0;
    std::string body;
    if (http) {
      bench::HTTPReply rep;
      if (!c->RoundTrip(raw, rep)) {
        state.SkipWithError("POST /api/machines/import a échoué");
        break;
      }
      status = rep.status;
      body = std::move(rep.body);
    } else {
      auto rep = h.ui->importMachines(r);
      status = rep.status;
      body = std::move(rep.body);
    }
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (status != 200 || !j.is_object() || j.value(want, -1) != kMachines) {
      state.SkipWithError(fmt::format("import : {} {}", status, body.substr(0, 200)).c_str());
      break;
    }
  }
  state.counters["Kio"] = static_cast<double>(h.importBody.size()) / 1024;
}

void ImportNewDirect(benchmark::State& state) { importBench(state, true, false); }
void ImportNewHTTP(benchmark::State& state) { importBench(state, true, true); }
void ImportExistingDirect(benchmark::State& state) { importBench(state, false, false); }
void ImportExistingHTTP(benchmark::State& state) { importBench(state, false, true); }

BENCHMARK(StateDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StateHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImportNewDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImportNewHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImportExistingDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImportExistingHTTP)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's real time per call (the median when repeated) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[r.run_name.str()] = r.GetAdjustedRealTime();
      } else {
        last_[r.run_name.str()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Print(const char* what, const std::string& http, const std::string& direct, double targetMs) const {
    const double h = time(http + "/real_time"), d = time(direct + "/real_time");
    auto show = [](double ms) { return ms > 0 ? fmt::format("{:8.2f} ms", ms) : std::string("    absent"); };
    std::printf("%-44s HTTP %s   handler %s   (target <= %.0f ms)\n", what, show(h).c_str(), show(d).c_str(), targetMs);
  }

 private:
  double time(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = last_.find(name); it != last_.end()) return it->second;
    return 0;
  }
  std::map<std::string, double> medians_;
  std::map<std::string, double> last_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nPer call, real time, %d machines in the book:\n", kMachines);
  rep.Print("GET /api/state", "StateHTTP", "StateDirect", 10);
  rep.Print("POST /api/machines/import, all new", "ImportNewHTTP", "ImportNewDirect", 1000);
  rep.Print("POST /api/machines/import, all present", "ImportExistingHTTP", "ImportExistingDirect", 1000);
  benchmark::Shutdown();
  return 0;
}
