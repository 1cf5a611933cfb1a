#include "core/base/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace vld {
namespace {

// The name the kernel holds for a fresh thread after it named itself.
std::string name_read_back(std::string const& name) {
    std::string got;
    std::thread([&] {
        set_thread_name(name);
        char buf[64] = {};
        if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) got = buf;
    }).join();
    return got;
}

TEST(ThreadName, FitsTheKernelsFifteenBytes) {
    struct Row {
        std::string name;
        std::string want;
    };
    Row const rows[] = {
        {"vld-tick", "vld-tick"},
        {thread_name("vld-run-", 42), "vld-run-42"},
        {thread_name("vld-seg-", 7, "-0"), "vld-seg-7-0"},
        // A long id loses its leading digits; the prefix and the segment number stay whole.
        {thread_name("vld-run-", 18446744073709551615u), "vld-run-9551615"},
        {thread_name("vld-seg-", 123456789, "-63"), "vld-seg-6789-63"},
        {thread_name("vld-seg-", 12345, "-7"), "vld-seg-12345-7"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.want);
        EXPECT_LE(r.want.size(), kThreadNameMax);
        EXPECT_EQ(name_read_back(r.name), r.want);
    }
}

}  // namespace
}  // namespace vld
