#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vld::fuzz {

namespace {

fs::path make_root() {
    // Memory-backed when the system has it: the targets that write files (and sync them) run many
    // times faster there, and the disk stays free for everything else.
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                        : fs::temp_directory_path();
    std::string tmpl = (base / "velodra-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) finding("no scratch folder");
    fs::path root = tmpl;
    for (char const* sub : {"config", "data", "cache", "runtime", "home"}) fs::create_directories(root / sub);
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    // Sealing uses the key file in the scratch folder; no input talks to a Secret Service.
    ::setenv("VELODRA_NO_SECRET_SERVICE", "1", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    static pid_t const owner = ::getpid();
    static fs::path const to_remove = root;
    std::atexit([] {
        // A forked child (libFuzzer's -fork mode) leaves the folder to its parent.
        if (::getpid() != owner) return;
        std::error_code ec;
        fs::remove_all(to_remove, ec);
    });
    return root;
}

}  // namespace

fs::path const& scratch_root() {
    static fs::path const root = make_root();
    return root;
}

fs::path fresh_dir(std::string_view name) {
    auto dir = scratch_root() / "work" / std::string(name);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

void write_bytes(fs::path const& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) finding("cannot write a scratch file", path.string());
}

void finding(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "FUZZ FINDING: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool is_one_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace vld::fuzz

// Before the first input, so that nothing reads the real XDG folders.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)vld::fuzz::scratch_root();
    return 0;
}
