// Prerequisite files, checksums and configuration files of the pair.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "backend/main/models.h"
#include "framework/log.h"

namespace backend::main {
namespace {

// Provisioning from a request and from the runner may meet on one file.
std::mutex g_copy_lock;

// Builds a message in the form "[Errno N] message: 'path'" from the saved errno value.
std::runtime_error os_error(const std::string& path, int err) {
    return std::runtime_error(std::string("[Errno ") + std::to_string(err) + "] " +
                              std::strerror(err) + ": '" + path + "'");
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Keys come out in the order of the given table.
std::vector<std::string> keys_of(const std::vector<Prereq>& prereqs) {
    std::vector<std::string> keys;
    for (const auto& p : prereqs) keys.emplace_back(p.key);
    return keys;
}

// Copies content and permission bits; owner and times stay the process's.
void copy_default(const std::string& path) {
    // The default lies under etc/ relative to the working directory, so the process's current
    // directory decides which default is read.
    const std::string source = default_config_path(path);
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw os_error(source, errno);
    struct stat st {};
    ::fstat(in, &st);
    // O_TRUNC overwrites an existing file in place; the creation mode applies only to a new file
    // and is reduced by the umask, which is why fchmod below sets the source's permission bits
    // again.
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        throw os_error(path, err);
    }
    char buf[4096];
    int err = 0;
    while (true) {
        // A read interrupted by a signal is retried; 0 ends the copy, and any other negative
        // result keeps errno and stops.
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) err = errno;
            break;
        }
        // Writes can be short, so each chunk is written until all n bytes are out; an interrupted
        // write is tried again.
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno != EINTR) err = errno;
            if (w > 0) done += w;
        }
        if (err) break;
    }
    if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    ::close(in);
    // Closing the output can report a deferred write error; it is kept only when nothing failed
    // before.
    if (::close(out) != 0 && err == 0) err = errno;
    // On an error the destination may be left partly written.
    if (err) throw os_error(path, err);
}

}  // namespace

// A linear search keeps first-seen order: set(a,1), set(b,2), set(a,3) leaves [(a,3),(b,2)].
void NameMap::set(const std::string& name, const std::string& value) {
    for (auto& item : items_)
        if (item.first == name) {
            item.second = value;
            return;
        }
    items_.emplace_back(name, value);
}

// The pointer points into items_ and stays valid only until a later set appends a name.
const std::string* NameMap::find(const std::string& name) const {
    for (const auto& item : items_)
        if (item.first == name) return &item.second;
    return nullptr;
}

// ".../ruxa_files/A/B/config/C" at the very end, A, B and C non-empty and
// without a slash. Matched by hand: a regular expression engine recurses per
// character, and a stored value may be of any length.
bool is_config_file_path(std::string_view value) {
    // Peels the last four segments from the right: "/srv/ruxa_files/os/v1/config/x.conf" gives C
    // "x.conf", "config", B "v1", A "os", and rest "/srv/ruxa_files" passes;
    // "ruxa_files/os/v1/config/x.conf" fails because its rest has no leading slash.
    std::string_view segments[4];  // C, "config", B, A, from the end
    std::string_view rest = value;
    for (auto& segment : segments) {
        const auto slash = rest.rfind('/');
        // Fewer than four slashes cannot hold the pattern.
        if (slash == std::string_view::npos) return false;
        segment = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    return !segments[0].empty() && segments[1] == "config" && !segments[2].empty() &&
           !segments[3].empty() && rest.ends_with("/ruxa_files");
}

std::string default_config_path(const std::string& path) {
    // "/opt/app/x.conf" gives "etc/opt/app/x.conf", and a relative "a/b" gives "etc/a/b".
    return "etc/" + (path.starts_with('/') ? path.substr(1) : path);
}

std::string PrereqMd5::get_md5(const std::string& path) {
    // Not blocking on open: a FIFO at the path must not hold the request.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw os_error(path, errno);
    struct stat st {};
    // When fstat fails, st stays zeroed, is not a directory, and the error reported is EINVAL.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        // A device such as /dev/zero would be read forever.
        throw os_error(path, err);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The digest context is freed by the unique_ptr on every exit; the descriptor is closed by
    // hand on each path.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        ::close(fd);
        throw std::runtime_error("MD5 is not available");
    }
    // The digest takes 4096-byte pieces; the file is read a few pieces at a
    // time, which saves system calls on multi-gigabyte images. Memory stays
    // the same whatever the size.
    constexpr std::size_t kPiece = 4096;
    // 64 KiB per thread: static keeps it off the stack, and thread_local keeps concurrent requests
    // from sharing it.
    static thread_local unsigned char buf[16 * kPiece];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw os_error(path, err);
        }
        if (n == 0) break;
        // A 10000-byte read is fed as 4096, 4096 and 1808 bytes.
        for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += kPiece) {
            const std::size_t len = std::min(kPiece, static_cast<std::size_t>(n) - off);
            if (EVP_DigestUpdate(ctx.get(), buf + off, len) != 1) {
                ::close(fd);
                throw std::runtime_error("MD5 digest failed");
            }
        }
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // For MD5, len is 16, which gives the 32 hex digits.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) throw std::runtime_error("MD5 digest failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// The version names "7.0.0" and "7.0.1" drop the open_ruxa_monitor row; an unknown version id
// keeps all eight rows.
std::vector<Prereq> Installation::get_prereqs() const {
    const auto version = RuxaVersion::get(ruxaversion_id);
    const bool without_monitor = version && (version->name == "7.0.0" || version->name == "7.0.1");
    std::vector<Prereq> out;
    for (const auto& p : PREREQS)
        if (!(without_monitor && std::string_view(p.key) == "open_ruxa_monitor")) out.push_back(p);
    return out;
}

// Only configuration values named like a prerequisite key are kept; read counts every matching
// record, duplicates included, and a later duplicate's value wins.
NameMap Installation::_get_envars_name_to_value_map() const {
    const auto keys = keys_of(get_prereqs());
    std::size_t read = 0;
    NameMap map;
    for (const auto& v : EnvironmentVariable::for_pair(operatingsystem_id, ruxaversion_id)) {
        if (!contains(keys, v.name)) continue;
        ++read;
        map.set(v.name, v.value);
    }
    if (read != keys.size())
        LOG_ERROR(
            "There is a mismatch between prerequisites and environment variables. You probably have "
            "to create required environment variables.");
    return map;
}

// nodes_csv is skipped even when its value matches the configuration file pattern; an empty names
// list keeps every match.
NameMap Installation::_get_config_files(const std::vector<std::string>& names) const {
    NameMap map;
    for (const auto& v : EnvironmentVariable::for_pair(operatingsystem_id, ruxaversion_id)) {
        if (v.name == "nodes_csv" || !is_config_file_path(v.value)) continue;
        if (!names.empty() && !contains(names, v.name)) continue;
        map.set(v.name, v.value);
    }
    return map;
}

// Per key: null when the pair has no configuration value for it, false for an empty path or one
// that does not exist; the error_code makes file system errors read as false instead of throwing.
CheckResult Installation::check_prereqs() const {
    const auto keys = keys_of(get_prereqs());
    const NameMap paths = _get_envars_name_to_value_map();
    CheckResult out;
    for (const auto& key : keys) {
        const std::string* path = paths.find(key);
        if (!path) {
            out.emplace_back(key, std::nullopt);
            continue;
        }
        std::error_code ec;
        out.emplace_back(key, !path->empty() && std::filesystem::exists(*path, ec));
    }
    return out;
}

// A key without a recorded digest gives null without reading its file; a digest with no
// configuration value throws, and so does a file that cannot be read, so one missing file fails
// the whole check.
Md5Check Installation::check_md5_sums() const {
    const auto keys = keys_of(get_prereqs());
    NameMap digests;
    std::size_t read = 0;
    for (const auto& d : PrereqMd5::for_pair(operatingsystem_id, ruxaversion_id)) {
        if (!contains(keys, d.name)) continue;
        ++read;
        digests.set(d.name, d.value);
    }
    if (read != keys.size())
        LOG_ERROR(
            "There is a mismatch between prerequisites and PrereqMd5 objects. You probably have to "
            "create required PrereqMd5 objects.");
    const NameMap paths = _get_envars_name_to_value_map();
    Md5Check out;
    for (const auto& key : keys) {
        const std::string* expected = digests.find(key);
        if (!expected) {
            out.prereqs.emplace_back(key, std::nullopt);
            continue;
        }
        const std::string* path = paths.find(key);
        if (!path)
            throw std::runtime_error("the prerequisite '" + key +
                                     "' has a digest but no configuration value");
        out.prereqs.emplace_back(key, PrereqMd5::get_md5(*path) == *expected);
    }
    out.configs = check_md5_config();
    return out;
}

std::vector<ConfigCheck> Installation::check_md5_config() const {
    const NameMap files = _get_config_files();
    NameMap digests;
    std::size_t read = 0;
    for (const auto& d : PrereqMd5::for_pair(operatingsystem_id, ruxaversion_id)) {
        if (!files.find(d.name)) continue;
        ++read;
        digests.set(d.name, d.value);
    }
    if (read != files.size())
        LOG_ERROR(
            "There is a mismatch between config files and PrereqMd5 objects. You probably have to "
            "create required PrereqMd5 objects.");
    // Missing configuration files are restored from their defaults before hashing, so get_md5
    // finds them; a failed copy throws out of the check.
    check_config_files();
    std::vector<ConfigCheck> out;
    for (const auto& [name, path] : files.items()) {
        const std::string* expected = digests.find(name);
        // null when no digest is recorded for the file's name.
        out.push_back({name,
                       expected ? std::optional<bool>(PrereqMd5::get_md5(path) == *expected)
                                : std::nullopt,
                       path});
    }
    return out;
}

void Installation::check_config_files() const {
    // Both copy paths take the same lock, so a request and the runner's start never write one file
    // at once.
    std::lock_guard lock(g_copy_lock);
    const NameMap files = _get_config_files();
    for (const auto& [name, path] : files.items()) {
        std::error_code ec;
        // An existence check that errors counts as missing, so the copy is tried and reports the
        // real error.
        if (!std::filesystem::exists(path, ec)) copy_default(path);
    }
}

void Installation::copy_config_files(const std::vector<std::string>& names) const {
    std::lock_guard lock(g_copy_lock);
    const NameMap files = _get_config_files(names);
    // Overwrites each selected file whether it exists or not.
    for (const auto& [name, path] : files.items()) copy_default(path);
}

}  // namespace backend::main
