#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/base/codec.h"
#include "core/base/fd.h"
#include "core/base/files.h"
#include "platform/paths.h"
#include "platform/secret_store.h"

#ifdef VLD_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace vld::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Binds every sealed value to this format, so a blob cut from elsewhere never opens as one of ours.
constexpr std::string_view kAad = "velodra sealed secret v1";

bool secret_service_allowed() {
    char const* off = std::getenv("VELODRA_NO_SECRET_SERVICE");
    return !(off && off[0] && std::string_view(off) != "0");
}

#ifdef VLD_HAVE_LIBSECRET

// libsecret, and the GLib libraries under it, are loaded when a secret is first asked for rather
// than at start: a program that never touches a secret would otherwise map them for nothing, and
// they are a large part of a small program's memory.
struct SecretLib {
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_error_free) error_free = nullptr;
    decltype(&secret_password_lookup_sync) lookup_sync = nullptr;
    decltype(&secret_password_store_sync) store_sync = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
};

// None when the library is not installed: the service is then out of reach, as without a bus.
SecretLib const* secret_lib() {
    static SecretLib const* const lib = []() -> SecretLib const* {
        void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        static SecretLib l;
        bool ok = true;
        auto bind = [&](auto& fn, char const* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
            ok = ok && fn;
        };
        bind(l.cancellable_new, "g_cancellable_new");
        bind(l.cancellable_cancel, "g_cancellable_cancel");
        bind(l.object_unref, "g_object_unref");
        bind(l.error_free, "g_error_free");
        bind(l.lookup_sync, "secret_password_lookup_sync");
        bind(l.store_sync, "secret_password_store_sync");
        bind(l.password_free, "secret_password_free");
        return ok ? &l : nullptr;
    }();
    return lib;
}

// Cancels a libsecret call that has not answered in time, so a hung or prompting service never
// holds the caller up.
class Deadline {
public:
    Deadline(SecretLib const& lib, std::chrono::milliseconds limit) : lib_(lib), cancel_(lib.cancellable_new()) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(m_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) lib_.cancellable_cancel(cancel_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
        lib_.object_unref(cancel_);
    }
    GCancellable* get() const { return cancel_; }

private:
    SecretLib const& lib_;
    GCancellable* cancel_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;
};

constexpr auto kServiceLimit = std::chrono::milliseconds(3000);

SecretSchema const* key_schema() {
    static SecretSchema const schema = [] {
        SecretSchema s{};
        s.name = "app.velodra.SecretKey";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

constexpr char const* kPurpose = "sealing-key";

// Without a session bus, GLib would try to autolaunch one; there is no service to find then.
bool session_bus_likely() {
    char const* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && addr[0]) return true;
    char const* rt = std::getenv("XDG_RUNTIME_DIR");
    if (!rt || !rt[0]) return false;
    struct stat st {};
    return ::lstat((std::string(rt) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

enum class Lookup { found, absent, unreachable };

Lookup service_lookup(std::string& key) {
    if (!session_bus_likely()) return Lookup::unreachable;
    auto const* lib = secret_lib();
    if (!lib) return Lookup::unreachable;
    Deadline deadline(*lib, kServiceLimit);
    GError* error = nullptr;
    gchar* text = lib->lookup_sync(key_schema(), deadline.get(), &error, "purpose", kPurpose, nullptr);
    if (error) {
        lib->error_free(error);
        return Lookup::unreachable;
    }
    if (!text) return Lookup::absent;
    auto raw = codec::base64_decode(text);
    lib->password_free(text);
    if (!raw || raw->size() != kKeyLen) return Lookup::absent;
    key = std::move(*raw);
    return Lookup::found;
}

bool service_store(std::string const& key) {
    auto const* lib = secret_lib();
    if (!lib) return false;
    Deadline deadline(*lib, kServiceLimit);
    GError* error = nullptr;
    auto text = codec::base64_encode(key);
    gboolean ok = lib->store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Velodra sealing key", text.c_str(),
                                  deadline.get(), &error, "purpose", kPurpose, nullptr);
    if (error) lib->error_free(error);
    return ok;
}

#else

enum class Lookup { found, absent, unreachable };
Lookup service_lookup(std::string&) { return Lookup::unreachable; }
bool service_store(std::string const&) { return false; }

#endif

fs::path key_file_path() {
    auto data = user_data_dir();
    if (data.empty()) return {};
    return data / "velodra" / "secret.key";
}

// The key of an existing key file; none when there is none or it is damaged. A file others could
// read is tightened first: the key is still ours, and dropping it would lose every sealed value.
std::optional<std::string> read_key_file(fs::path const& path) {
    files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);
    auto key = files::read_all(fd.get(), kKeyLen);
    if (!key || key->size() != kKeyLen) return std::nullopt;
    return std::move(*key);
}

// Creates the key file so that two processes racing end up with one key: the new key is written
// whole under a private name and then linked to the final name, which fails if another got there
// first; the loser then reads the winner's key.
std::optional<std::string> create_key_file(fs::path const& path, std::string& why) {
    auto dir = path.parent_path();
    if (auto st = files::make_dirs(dir, 0700); !st) {
        why = st.error();
        return std::nullopt;
    }
    struct stat ds {};
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != ::geteuid()) {
        why = "key folder is not a private folder";
        return std::nullopt;
    }
    if ((ds.st_mode & 077) != 0) (void)::chmod(dir.c_str(), 0700);

    auto key = codec::random_bytes(kKeyLen);
    auto tmp = dir / (".secret.key." + codec::hex_lower(codec::random_bytes(6)));
    files::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        why = files::errno_text(errno);
        return std::nullopt;
    }
    auto written = files::write_all(fd.get(), key);
    if (written && ::fsync(fd.get()) != 0) written = make_error(files::errno_text(errno));
    if (auto closed = fd.close(); written && !closed) written = closed;
    if (!written) {
        why = written.error();
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    if (::link(tmp.c_str(), path.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return key;
    }
    int err = errno;
    if (err == EEXIST) {
        if (auto theirs = read_key_file(path)) {
            ::unlink(tmp.c_str());
            return theirs;
        }
        // A damaged key file opens nothing; a whole new key replaces it.
        if (::rename(tmp.c_str(), path.c_str()) == 0) return key;
        err = errno;
    }
    ::unlink(tmp.c_str());
    why = files::errno_text(err);
    return std::nullopt;
}

std::mutex g_keys_m;
// Keys by where they come from (the key file's path, and whether the Secret Service was asked); the
// first key seals, every key is tried when opening. An empty list means "none yet".
std::map<std::string, std::vector<std::string>> g_keys;

std::vector<std::string> keys(bool create) {
    auto path = key_file_path();
    bool service = secret_service_allowed();
    auto id = path.string() + (service ? "\n+service" : "\n-service");
    std::lock_guard lock(g_keys_m);
    if (auto it = g_keys.find(id); it != g_keys.end() && (!it->second.empty() || !create)) return it->second;

    std::vector<std::string> out;
    auto from_file = path.empty() ? std::nullopt : read_key_file(path);
    std::string from_service;
    auto found = service ? service_lookup(from_service) : Lookup::unreachable;
    if (found == Lookup::found) {
        out.push_back(from_service);
        if (from_file && *from_file != from_service) out.push_back(*from_file);
    } else if (found == Lookup::absent && create) {
        // A key file of runs without the service is adopted, so what it sealed still opens.
        auto key = from_file ? *from_file : codec::random_bytes(kKeyLen);
        if (service_store(key)) {
            // Another process may have stored its key at the same moment; the service's answer wins.
            std::string stored;
            out.push_back(service_lookup(stored) == Lookup::found ? stored : key);
            if (from_file && *from_file != out.front()) out.push_back(*from_file);
        }
    }
    if (out.empty() && from_file) out.push_back(*from_file);
    if (out.empty() && create && !path.empty()) {
        std::string why;
        if (auto made = create_key_file(path, why))
            out.push_back(*made);
        else
            std::fprintf(stderr, "[secret] cannot create the key file %s: %s\n", path.c_str(), why.c_str());
    }
    g_keys[id] = out;
    return out;
}

struct CipherCtx {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

auto const* bytes(std::string_view s) { return reinterpret_cast<unsigned char const*>(s.data()); }

std::optional<std::string> encrypt(std::string const& key, std::string_view plain) {
    auto nonce = codec::random_bytes(kNonceLen);
    CipherCtx ctx;
    if (!ctx.c) return std::nullopt;
    std::string out = nonce;
    out.resize(kNonceLen + plain.size() + kTagLen);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kNonceLen;
    int n = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.c, nullptr, &n, bytes(kAad), static_cast<int>(kAad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.c, dst, &n, bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.c, dst + n, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), dst + plain.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> decrypt(std::string const& key, std::string_view blob) {
    auto nonce = blob.substr(0, kNonceLen);
    auto body = blob.substr(kNonceLen, blob.size() - kNonceLen - kTagLen);
    std::string tag(blob.substr(blob.size() - kTagLen));
    CipherCtx ctx;
    if (!ctx.c) return std::nullopt;
    std::string out(body.size(), '\0');
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int n = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx.c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.c, nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.c, nullptr, &n, bytes(kAad), static_cast<int>(kAad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.c, dst, &n, bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.c, dst + n, &tail) != 1)
        return std::nullopt;
    return out;
}

}  // namespace

bool is_sealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

std::string seal_secret(std::string_view plain) {
    if (plain.empty()) return {};
    auto ks = keys(true);
    // Without a key the secret is not written at all rather than written in the clear.
    if (ks.empty()) return {};
    auto blob = encrypt(ks.front(), plain);
    if (!blob) return {};
    return std::string(kSealedPrefix) + codec::base64_encode(*blob);
}

std::optional<std::string> unseal_secret(std::string_view sealed) {
    if (!is_sealed(sealed)) return std::nullopt;
    auto blob = codec::base64_decode(sealed.substr(kSealedPrefix.size()));
    if (!blob || blob->size() < kNonceLen + kTagLen) return std::nullopt;
    for (auto const& key : keys(false))
        if (auto plain = decrypt(key, *blob)) return plain;
    return std::nullopt;
}

std::string read_secret(std::string_view stored) {
    if (!is_sealed(stored)) return std::string(stored);
    return unseal_secret(stored).value_or(std::string());
}

}  // namespace vld::platform
