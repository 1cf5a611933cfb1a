// tasks.json: the restore of the task list, and the save of what was restored.
#include <fuzzer/FuzzedDataProvider.h>

#include "core/engine/naming.h"
#include "core/manager/manager.h"
#include "core/net/http_client.h"
#include "fuzz/fuzz_support.h"

namespace {

vld::net::ClientHandle const& client() {
    static auto const c = vld::net::build_http_client(std::nullopt);
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto dir = vld::fuzz::fresh_dir("data");
    vld::fuzz::write_bytes(dir / "tasks.json", vld::fuzz::as_text(data, size));
    auto mgr = std::make_shared<vld::manager::Manager>(client(), dir);
    mgr->restore_tasks();
    auto list = mgr->list_tasks();
    for (auto const& row : list) {
        auto name = vld::json_text(row, "filename").value_or("");
        if (!name.empty() && !vld::fuzz::is_one_component(name))
            vld::fuzz::finding("a restored task names a file outside its folder", name);
    }
    mgr->save_tasks();
    // The saved list restores to the same tasks.
    auto again = std::make_shared<vld::manager::Manager>(client(), dir);
    again->restore_tasks();
    if (again->list_tasks().size() != list.size()) vld::fuzz::finding("the saved task list restores differently");
    // Names are reserved process-wide; let them go with the tasks.
    for (auto const& row : list) {
        auto id = vld::json_u64(row, "id").value_or(0);
        mgr->remove_task(id, false);
        again->remove_task(id, false);
    }
    return 0;
}
