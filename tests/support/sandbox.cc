/*
 * Points HOME and the XDG folders of the process at a fresh temporary folder and puts the
 * environment back when the object dies. The constructor saves each variable before overwriting
 * it; the destructor replays that list, then deletes the folder. The environment belongs to the
 * whole process, so the change is seen by all its threads.
 */
#include "tests/support/sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vld::test {

Sandbox::Sandbox() {
    std::string tmpl = (fs::temp_directory_path() / "vld-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    char const* names[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME",    "XDG_CACHE_HOME",
                           "XDG_RUNTIME_DIR", "XDG_DOWNLOAD_DIR", "HOME"};
    char const* dirs[] = {"config", "data", "cache", "runtime", "Downloads", "home"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        char const* old = std::getenv(names[i]);
        // "\x01" marks a variable that was not set, so that the destructor unsets it instead of
        // leaving it empty.
        saved_env_.emplace_back(names[i], old ? std::string(old) : std::string("\x01"));
        auto dir = root_ / dirs[i];
        fs::create_directories(dir);
        // create_directories follows the umask; this sets exactly 0700.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        ::setenv(names[i], dir.c_str(), 1);
    }
    // Tests never reach the user's real keyring.
    char const* old = std::getenv("VELODRA_NO_SECRET_SERVICE");
    saved_env_.emplace_back("VELODRA_NO_SECRET_SERVICE", old ? std::string(old) : std::string("\x01"));
    ::setenv("VELODRA_NO_SECRET_SERVICE", "1", 1);
}

Sandbox::~Sandbox() {
    for (auto const& [name, value] : saved_env_) {
        if (value == "\x01")
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root_, ec);
}

fs::path Sandbox::make_dir(std::string const& name) const {
    auto p = root_ / name;
    fs::create_directories(p);
    return p;
}

void Sandbox::write(fs::path const& path, std::string const& data) const {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string Sandbox::read(fs::path const& path) const {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool wait_until(std::function<bool()> const& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look catches a change made during the final sleep, and lets a zero timeout still
    // check once.
    return pred();
}

}  // namespace vld::test
