// Only live tasks hold names: a finished download leaves its name to the file on disk.
#include <filesystem>

#include "tests/core/engine/engine_fixture.h"

namespace vld::engine {
namespace {

class FinishedNamesTest : public test::EngineNetTest {};

TEST_F(FinishedNamesTest, TheNameOfAFinishedTaskIsFreeOnceItsFileIsGone) {
    auto body = test::random_body(1000, 31);
    server.add("/one.bin", body);
    auto first = add("/one.bin");
    ASSERT_EQ(finish(first)["filename"], "one.bin");
    // While the file is there, the next task takes another name.
    auto second = finish(add("/one.bin"));
    EXPECT_EQ(second["filename"], "one (1).bin");

    std::filesystem::remove(dir / "one.bin");
    std::filesystem::remove(dir / "one (1).bin");
    auto third = add("/one.bin");
    EXPECT_EQ(finish(third)["filename"], "one.bin");
    // The first task's removal with its files leaves the file that the third one made.
    manager->remove_task(first, true);
    EXPECT_EQ(sha(file("one.bin")), sha(body));
    manager->remove_task(third, true);
    EXPECT_FALSE(std::filesystem::exists(dir / "one.bin"));

    // The same after a restart.
    auto fourth = add("/one.bin");
    ASSERT_EQ(finish(fourth)["filename"], "one.bin");
    manager->save_tasks();
    start();
    manager->restore_tasks();
    EXPECT_EQ((*manager->snapshot(fourth))["status"], "done");
    std::filesystem::remove(dir / "one.bin");
    auto s = finish(add("/one.bin"));
    EXPECT_EQ(s["filename"], "one.bin");
    EXPECT_EQ(sha(file("one.bin")), sha(body));
}

}  // namespace
}  // namespace vld::engine
