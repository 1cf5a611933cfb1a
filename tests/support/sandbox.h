#pragma once
// Gives each test a private temporary folder and private XDG folders, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vld::test {

namespace fs = std::filesystem;

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;

    fs::path const& root() const { return root_; }
    // $XDG_CONFIG_HOME/vld: the data folder the program uses.
    fs::path data_dir() const { return root_ / "config" / "vld"; }
    fs::path downloads() const { return root_ / "Downloads"; }
    // A new empty folder below the root.
    fs::path make_dir(std::string const& name) const;
    void write(fs::path const& path, std::string const& data) const;
    std::string read(fs::path const& path) const;

private:
    fs::path root_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
};

// A test fixture whose tests each get a Sandbox.
class SandboxTest : public ::testing::Test {
protected:
    Sandbox sandbox;
};

// Waits until pred holds or the timeout passes; returns pred's last value.
bool wait_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vld::test
