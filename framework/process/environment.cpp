/*
 * Keeps the service's environment variables in a private map, seeded once from the process
 * environment, and runs shell commands with that map as their environment. Setting, reading and
 * expanding variables, and building a child's environment, all take the same mutex, so a command
 * never sees the map part-way through a change. run_shell sends the shell's standard output and
 * error into two pipes and starts the child with a cleared signal mask and default signal
 * dispositions. It then drains both pipes together with poll, reaps the child and turns the wait
 * status into an exit code.
 */
#include "framework/process/environment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "framework/util/text.h"

// Read only by the first call of variables(). Later changes to the map are never written back to
// it.
extern char** environ;

namespace framework::process {
namespace {

// Guards the map returned by variables(). Every function here that touches the map holds this
// mutex while it does so.
std::mutex g_lock;

std::map<std::string, std::string>& variables() {
    // The map is built on first use and never freed, so it stays valid through static destruction.
    // An entry with no '=', or with '=' as its first character, is skipped. If a name appears
    // twice, the later entry wins. For example, "PATH=/bin:/usr/bin" gives the key "PATH" and the
    // value "/bin:/usr/bin".
    static std::map<std::string, std::string>* vars = [] {
        auto* m = new std::map<std::string, std::string>();
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos && eq > 0) (*m)[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        return m;
    }();
    return *vars;
}

// The characters that can make up a bare $NAME reference. A braced reference may contain any other
// characters.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Owns one descriptor and closes it on reset or destruction. Each early throw in run_shell
// therefore closes every pipe end opened so far.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::runtime_error system_error(const std::string& what, int err) {
    return std::runtime_error(what + ": " + std::strerror(err));
}

}  // namespace

// Rejects names that the "name=value" format cannot hold: an empty name, a name containing '='
// (the split point), or a name containing NUL (which ends the C string).
bool valid_name(std::string_view name) {
    return !name.empty() && name.find('=') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool set_variable(const std::string& name, const std::string& value) {
    // Checked before taking the lock, so a rejected call never touches the map.
    if (!valid_name(name) || value.find('\0') != std::string::npos) return false;
    std::lock_guard lock(g_lock);
    variables()[name] = value;
    return true;
}

std::optional<std::string> get_variable(const std::string& name) {
    std::lock_guard lock(g_lock);
    auto& vars = variables();
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
}

std::string expand(std::string_view text) {
    // Text with no '$' is returned as it is, without taking the lock.
    if (text.find('$') == std::string_view::npos) return std::string(text);
    std::lock_guard lock(g_lock);
    const auto& vars = variables();
    std::string out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        if (text[i] != '$') {
            out += text[i++];
            continue;
        }
        std::size_t end;
        std::string_view name;
        // There are three cases. A word character after '$' starts a bare name that runs to the
        // next non-word character. A '{' starts a braced name that ends at the next '}'. Anything
        // else, including a trailing '$', is copied unchanged.
        if (i + 1 < n && word_char(text[i + 1])) {
            end = i + 1;
            while (end < n && word_char(text[end])) ++end;
            name = text.substr(i + 1, end - i - 1);
        } else if (i + 1 < n && text[i + 1] == '{') {
            const auto close = text.find('}', i + 2);
            // With no closing brace, only the '$' is copied and scanning resumes at '{', so
            // "${HOME" is left unchanged.
            if (close == std::string_view::npos) {
                out += text[i++];
                continue;
            }
            name = text.substr(i + 2, close - i - 2);
            end = close + 1;
        } else {
            out += text[i++];
            continue;
        }
        // For an unknown name, the whole reference from '$' to its end is copied. With HOME=/root,
        // "$HOME/x" gives "/root/x", while "$NOPE/x" stays "$NOPE/x". "${}" looks up the empty
        // name, which neither seeding nor set_variable ever stores.
        auto it = vars.find(std::string(name));
        out += it != vars.end() ? std::string_view(it->second) : text.substr(i, end - i);
        i = end;
    }
    return out;
}

Result run_shell(const std::string& command) {
    int out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of any other child that another thread spawns meanwhile.
    // The dup2 actions give this child copies on descriptors 1 and 2 without that flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw system_error("pipe", errno);
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw system_error("pipe", errno);
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    // Nothing of the service's but its standard input goes to the command.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The server blocks its stop signals and the library may ignore SIGPIPE;
    // a command starts with the default mask and dispositions.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawn_error;
    {
        // envp points into the buffers of entries, so entries must stay alive until posix_spawn
        // returns. Holding the lock across the spawn gives the child one consistent snapshot of
        // the map.
        std::lock_guard lock(g_lock);
        std::vector<std::string> entries;
        entries.reserve(variables().size());
        for (const auto& [k, v] : variables()) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        envp.reserve(entries.size() + 1);
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string arg0 = "/bin/sh", arg1 = "-c", arg2 = command;
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        // posix_spawn returns its error number instead of setting errno, so spawn_error is what
        // gets reported.
        spawn_error = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawn_error != 0) throw system_error("cannot start /bin/sh", spawn_error);
    // The parent's copies of the write ends must be closed. Otherwise the reads would never see
    // end of file after the child exits.
    out_write.reset();
    err_write.reset();

    // Both pipes are read to their end together, so a command that fills
    // one of them never blocks.
    std::string out, err;
    pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        // Waits with no timeout. A hangup also sets revents, and the following read then returns
        // 0.
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            // Reads at most 64 KiB from each ready pipe per round and appends the raw bytes.
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    // Retries only on EINTR. The child is reaped after both pipes are drained.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Result result;
    // A normal exit gives 0..255, and death by a signal gives the negated signal number, such as
    // -9 for SIGKILL.
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_status = -WTERMSIG(status);
    // The chosen text passes through util::sanitize_utf8 before it is returned.
    result.output = util::sanitize_utf8(out.empty() ? err : out);
    return result;
}

}  // namespace framework::process
