/*
 * Tests sealing and opening secrets with the key kept in a file below the sandbox's data folder.
 * The fixture turns the Secret Service off, and the last test turns it on again with a dead bus
 * address to see the fallback. Moving to another Sandbox changes the key folder within one
 * process, which lets a test act as a different user or a fresh start.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/base/codec.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/sandbox.h"

namespace vld::platform {
namespace {

namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
protected:
    // Runs after both members are built, so the variable is set on top of the sandbox's
    // environment. On the way out env is destroyed first and sandbox second.
    SecretStoreTest() { env.set("VELODRA_NO_SECRET_SERVICE", "1"); }
    fs::path key_file() const { return sandbox.root() / "data" / "velodra" / "secret.key"; }
    test::Sandbox sandbox;
    test::ScopedEnv env;
};

unsigned mode_of(fs::path const& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Keeps the setuid, setgid and sticky bits too, so a stray one would also fail the comparison.
    return st.st_mode & 07777;
}

TEST_F(SecretStoreTest, SealsWithAFreshNonceAndOpensAgain) {
    std::string plain = "pässwörd:with@chars";
    auto a = seal_secret(plain);
    auto b = seal_secret(plain);
    ASSERT_TRUE(is_sealed(a)) << a;
    // Equal input must give different output, so sealed values can't be compared to find equal
    // secrets.
    EXPECT_NE(a, b);
    auto blob = codec::base64_decode(std::string_view(a).substr(kSealedPrefix.size()));
    ASSERT_TRUE(blob);
    // The overhead is fixed at 28 bytes. The plain text is 19 characters but 21 bytes in UTF-8, so
    // the blob has 49.
    EXPECT_EQ(blob->size(), 12 + plain.size() + 16);
    EXPECT_EQ(unseal_secret(a), plain);
    EXPECT_EQ(read_secret(b), plain);

    // An empty secret stays empty and is not sealed; text without the sealed prefix is handed back
    // unchanged.
    EXPECT_EQ(seal_secret(""), "");
    EXPECT_EQ(read_secret(""), "");
    EXPECT_EQ(read_secret("plain from an older file"), "plain from an older file");

    EXPECT_EQ(fs::file_size(key_file()), 32u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(key_file().parent_path()), 0700u);
}

TEST_F(SecretStoreTest, DamagedOrForeignValuesReadEmpty) {
    auto good = seal_secret("secret");
    std::string foreign;
    {
        test::Sandbox other;
        // Sealed under the other sandbox's key, so the value is well formed and yet must not open
        // with this one.
        foreign = seal_secret("secret");
    }
    auto blob = *codec::base64_decode(std::string_view(good).substr(kSealedPrefix.size()));
    auto flipped = blob;
    // "secret" takes bytes 12 to 17 of the 34-byte blob, so this flips one bit inside the
    // encrypted text.
    flipped[14] ^= 1;
    // Besides the foreign value and the flipped bit: one byte cut from the end, 27 bytes, which is
    // one short of the fixed overhead, text that is not base64, and a prefix with nothing after
    // it.
    std::string const rows[] = {
        foreign,
        std::string(kSealedPrefix) + codec::base64_encode(flipped),
        std::string(kSealedPrefix) + codec::base64_encode(blob.substr(0, blob.size() - 1)),
        std::string(kSealedPrefix) + codec::base64_encode(blob.substr(0, 27)),
        std::string(kSealedPrefix) + "not base64!",
        std::string(kSealedPrefix),
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row);
        EXPECT_FALSE(unseal_secret(row));
        EXPECT_EQ(read_secret(row), "");
    }
    // The failed attempts must not have replaced or spoiled the key.
    EXPECT_EQ(read_secret(good), "secret");
}

TEST_F(SecretStoreTest, KeyFileOthersCouldReadIsTightenedAndKept) {
    auto sealed = seal_secret("keep me");
    test::Sandbox moved;  // a key folder not read yet, as for a new process
    auto copy = moved.root() / "data" / "velodra" / "secret.key";
    fs::create_directories(copy.parent_path());
    // key_file() still names the fixture's sandbox, while lookups now go to the newer one, where
    // this copy is the key.
    fs::copy_file(key_file(), copy);
    fs::permissions(copy, fs::perms(0644), fs::perm_options::replace);
    // Opens only if the copied key is used; a newly made key would read as empty.
    EXPECT_EQ(read_secret(sealed), "keep me");
    EXPECT_EQ(mode_of(copy), 0600u);
}

TEST_F(SecretStoreTest, RacingProcessesAgreeOnOneKey) {
    // The children block reading this pipe. Each closes its own copy of the write end first, so
    // the parent's close is the last one and ends all the reads together.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    constexpr int kChildren = 8;
    std::vector<pid_t> kids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit inside this block, or it would go on forking and run
        // the rest of the test itself.
        if (pid == 0) {
            ::close(gate[1]);
            char c;
            (void)::read(gate[0], &c, 1);  // all start together when the gate closes
            auto sealed = seal_secret("shared");
            FILE* f = std::fopen((sandbox.root() / ("child-" + std::to_string(i))).c_str(), "w");
            if (f) {
                std::fputs(sealed.c_str(), f);
                std::fclose(f);
            }
            ::_exit(0);
        }
        kids.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (auto pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that could not open its file still exits with 0, so the values are checked
        // separately below.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < kChildren; ++i) {
        SCOPED_TRACE(i);
        auto sealed = sandbox.read(sandbox.root() / ("child-" + std::to_string(i)));
        ASSERT_TRUE(is_sealed(sealed));
        // The parent opens every child's value with a single key, so a child that had sealed with
        // a different one would read as empty here.
        EXPECT_EQ(read_secret(sealed), "shared");
    }
    // Only the key file is left: no temporary names.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& e : fs::directory_iterator(key_file().parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(SecretStoreTest, ThreadsSealAndOpenAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 50; ++i) {
                // Thread and round make each text unique, as in "v3-17", so a result mixed up
                // between threads would be noticed.
                auto plain = "v" + std::to_string(t) + "-" + std::to_string(i);
                if (read_secret(seal_secret(plain)) != plain) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(SecretStoreTest, UnreachableSecretServiceFallsBackAtOnce) {
    // Undoes the fixture's switch for this test, so the store really tries the bus.
    env.unset("VELODRA_NO_SECRET_SERVICE");
    // A bus address of this sandbox only: nothing listens there, so no real keyring is ever touched.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.root() / "no-bus").string());
    auto start = std::chrono::steady_clock::now();
    auto sealed = seal_secret("quick");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(read_secret(sealed), "quick");
    // The key on disk shows that the file took over from the service.
    EXPECT_TRUE(fs::exists(key_file()));
}

}  // namespace
}  // namespace vld::platform
