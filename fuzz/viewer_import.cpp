// Import bodies of the address book (POST /api/machines/import), through the real handler on a
// real store in a folder of our own. Whatever the body, the handler answers 200 or 400, and the
// book it leaves holds one entry per identifier, every entry already in its cleaned form.
#include <map>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "internal/viewer/addressbook.h"
#include "internal/viewer/server.h"
#include "internal/viewer/store.h"

namespace {

lv::viewer::UI& ui() {
  static std::unique_ptr<lv::viewer::UI> u = [] {
    auto store = lv::viewer::OpenStore(lv::fuzz::ScratchDir() + "/viewer");
    if (!store) {
      std::fprintf(stderr, "store: %s\n", store.error().Message().c_str());
      std::abort();
    }
    return std::make_unique<lv::viewer::UI>(*store, "fuzz", nullptr);
  }();
  return *u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& u = ui();
  lv::viewer::Request r;
  r.method = "POST";
  r.path = "/api/machines/import";
  r.body = std::string(lv::fuzz::Text({data, size}));
  const lv::viewer::Reply rep = u.importMachines(r);
  LV_FUZZ_CHECK(rep.status == 200 || rep.status == 400);

  const lv::viewer::Config c = u.Store->Get();
  std::map<std::string, int> seen;
  for (const auto& m : c.Machines) {
    LV_FUZZ_CHECK(++seen[m.ID] == 1);
    lv::viewer::Machine again = m;
    LV_FUZZ_CHECK(lv::viewer::normalizeEntry(again));
    LV_FUZZ_CHECK(again == m);
  }
  // Every input starts from an empty book, so that one input gives one result.
  auto empty = [](lv::viewer::Config& cfg) -> lv::base::Status {
    cfg = lv::viewer::Config{};
    return {};
  };
  if (!c.Machines.empty()) LV_FUZZ_CHECK(u.Store->Update(empty));
  return 0;
}
