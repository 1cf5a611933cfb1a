/*
 * Once SetUp has called start(), a test serves content through server, queues it with add, passes
 * the id it gets back to the other helpers, and blocks in finish until the run is over. Status,
 * errors and byte counts are read from the manager's JSON snapshots, file contents from dir. A
 * further start() replaces the manager and the sink but keeps the server, the folder and the data
 * directory, so a test can play a restart by saving, calling start() and restoring.
 */
#pragma once
// A manager with short timings, a recording sink and a loopback server, for the engine's network tests.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>

#include "core/base/codec.h"
#include "core/manager/manager.h"
#include "tests/core/engine/recording_sink.h"
#include "tests/support/fixture_server.h"
#include "tests/support/sandbox.h"

namespace vld::test {

// The standard fixes the sequence of mt19937, so equal n and seed give equal bytes; another seed
// gives a body that can be told apart.
inline std::string random_body(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

inline engine::EngineOptions fast_options() {
    using std::chrono::milliseconds;
    // The stall timeout stays longer than finish()'s default wait of 20 s, while the retry waits
    // shrink to milliseconds.
    return {.stall_timeout = milliseconds(30000),
            .backoff_unit = milliseconds(2),
            .retry_after_progress = milliseconds(10),
            .early_end_wait = milliseconds(10),
            .resign_wait = milliseconds(10),
            .speed_interval = milliseconds(100),
            .tick_interval = milliseconds(1000)};
}

class EngineNetTest : public SandboxTest {
protected:
    void SetUp() override { start(); }
    void TearDown() override { manager.reset(); }

    void start(engine::EngineOptions options = fast_options()) {
        // Drops the old manager first: the assignment below would otherwise build the new one
        // while the old one still held the same data directory.
        manager.reset();
        sink = std::make_shared<RecordingSink>();
        manager = std::make_shared<manager::Manager>(net::build_http_client(std::nullopt), sandbox.data_dir(), options);
        manager->set_max_concurrent(8);
        manager->set_app(sink);
    }

    std::uint64_t add(std::string const& path, std::uint32_t connections = 4, std::optional<std::string> name = {},
                      net::HeaderList headers = {}) {
        return manager->add_http({.url = server.url(path),
                                  .dir = dir.string(),
                                  .headers = std::move(headers),
                                  .filename = std::move(name),
                                  .connections = connections});
    }

    // A task without a snapshot reads as "gone", so polling code can compare strings without
    // checking an optional.
    std::string status(std::uint64_t id) const {
        auto s = manager->snapshot(id);
        return s ? (*s)["status"].get<std::string>() : "gone";
    }

    // Waits until the task is done or failed and its run has ended; its last snapshot.
    json finish(std::uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
        // timeout the code goes on, and the last line still needs the task to exist.
        EXPECT_TRUE(wait_until(
            [&] {
                auto s = status(id);
                return s == "done" || s == "error";
            },
            timeout))
            << status(id);
        EXPECT_TRUE(manager->wait_idle(std::chrono::seconds(10)));
        return *manager->snapshot(id);
    }

    std::uint64_t downloaded(std::uint64_t id) const {
        auto s = manager->snapshot(id);
        return s ? (*s)["downloaded"].get<std::uint64_t>() : 0;
    }
    // Bytes per second over the middle of a download (from 20% to 80% of total), where neither the
    // start nor the last segment's end weighs in.
    double middle_rate(std::vector<std::uint64_t> const& ids, std::uint64_t total) {
        auto sum = [&] {
            std::uint64_t n = 0;
            for (auto id : ids) n += downloaded(id);
            return n;
        };
        std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> a, b;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With a total of 1000 bytes over all ids, a is the first sample at 200 or more and b the
        // first at 800 or more.
        while (!b && std::chrono::steady_clock::now() < deadline) {
            auto n = sum();
            auto now = std::chrono::steady_clock::now();
            if (!a && n >= total / 5) a = {now, n};
            if (a && n >= total * 4 / 5) b = {now, n};
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Gives 0 when the deadline passed first, or when one sample crossed both marks and left
        // no time to divide by.
        if (!a || !b || b->first == a->first) return 0;
        return static_cast<double>(b->second - a->second) / std::chrono::duration<double>(b->first - a->first).count();
    }

    std::string file(std::string const& name) const { return sandbox.read(dir / name); }
    static std::string sha(std::string const& s) { return codec::sha256_hex(s); }

    FixtureServer server;
    std::filesystem::path dir = sandbox.make_dir("Downloads");
    std::shared_ptr<RecordingSink> sink;
    // Declared last, so it would be destroyed before the server and the sink even without
    // TearDown.
    std::shared_ptr<manager::Manager> manager;
};

}  // namespace vld::test
