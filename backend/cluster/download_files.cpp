/*
 * Implements the download_files command. Its options choose keys; the [downloads] section of an
 * INI file is read into Locations; option_functions turns those into a table of Download entries,
 * each with a key, a location, a file name, and its setting or the empty setting that blocks it.
 * handle filters that table by the options, then fetches each selected entry either through the
 * Context's fetcher with a progress line or by spawning wget. Before each download, a HEAD request
 * gives the size, and an existing file of matching size is kept. Every failure reaches the caller
 * as a CommandError.
 */
#include "backend/cluster/download_files.h"

#include <fmt/core.h>
#include <ini.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "backend/settings/base.h"
#include "framework/log.h"

// The process environment, handed unchanged to the spawned wget.
extern char** environ;

namespace backend::cluster::download_files {
namespace {

namespace cli = framework::cli;
namespace fs = std::filesystem;

// Every key with its selecting option, in the order of the help text.
struct SingleOption {
    std::string_view key;
    std::vector<std::string> names;
    std::string_view help;
};

// Built on first use. The same table adds the parser's single options and turns the given ones
// into Options keys.
const std::vector<SingleOption>& single_options() {
    static const std::vector<SingleOption> options{
        {"rocky", {"-r", "--rocky"}, "Download the rocky iso"},
        {"rhel", {"-rh", "--rhel"}, "Download the rhel iso"},
        {"nvidia", {"-n", "--nvidia"}, "Download the nvidia driver"},
        {"pallux", {"-px", "--pallux"}, "Download the pallux package"},
        {"sles", {"--sles"}, "Download the sles iso"},
        {"openhpc", {"-op", "--openhpc"}, "Download the openhpc package"},
        {"slurm", {"-s", "--slurm"}, "Download the slurm.conf file"},
        {"cgroup", {"-c", "--cgroup"}, "Download the cgroup.conf file"},
        {"gres", {"-g", "--gres"}, "Download the gres.conf file"},
        {"libuser", {"-l", "--libuser"}, "Download the libuser.conf file"},
        {"nslcd", {"-ns", "--nslcd"}, "Download the nslcd.conf file"},
        {"authselect", {"-a", "--authselect"}, "Download the authselect.tar.gz file"},
    };
    return options;
}

// Bytes read from the body per loop; the buffer lives on the stack.
constexpr std::size_t kPieceSize = 4096;
constexpr const char* kWget = "wget";  // found on PATH
// Width of the progress bar in cells.
constexpr std::uint64_t kBarCells = 50;
// Placeholder that resolve replaces with the release setting.
constexpr std::string_view kReleaseMark = "{release}";

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "a/b/c.iso" gives "c.iso"; a location without a slash is returned whole.
std::string last_path_segment(const std::string& location) {
    const auto slash = location.rfind('/');
    return slash == std::string::npos ? location : location.substr(slash + 1);
}

// "x?id=1&filename=f.iso" gives "f.iso". Without the mark the whole location comes back, and any
// slash in it makes usable_file_name refuse it.
std::string after_last_filename(const std::string& location) {
    static constexpr std::string_view mark = "filename=";
    const auto at = location.rfind(mark);
    return at == std::string::npos ? location : location.substr(at + mark.size());
}

// A file name that keeps the target inside the download directory.
bool usable_file_name(const std::string& name) {
    // Refuses an empty name, "." and "..", and any name with a slash, such as "a/b".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// location is empty exactly when missing names a setting.
struct Resolved {
    std::string location;
    std::string missing;  // the empty setting that leaves no location
};

// A null release turns substitution off. With value "base/{release}/x" and release "9", the result
// is "base/9/x". A mark with an empty release reports the release setting as missing.
Resolved resolve(const std::string& setting, const std::string& value, const std::string* release) {
    if (value.empty()) return {"", setting};
    if (!release || value.find(kReleaseMark) == std::string::npos) return {value, ""};
    if (release->empty()) return {"", "release"};
    std::string out;
    std::size_t from = 0;
    // Replaces every occurrence of the mark, copying the text between occurrences as it goes.
    for (auto at = value.find(kReleaseMark); at != std::string::npos;
         at = value.find(kReleaseMark, from)) {
        out.append(value, from, at - from).append(*release);
        from = at + kReleaseMark.size();
    }
    return {out.append(value, from), ""};
}

// 3725 seconds gives "1:02:05"; hours are not wrapped at 24.
std::string clock_text(std::uint64_t seconds) {
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Download locations with their query strings outgrow inih's 200-character
// stack buffer; a line it cannot hold would be split into two entries.
void let_ini_lines_grow() {
    static std::once_flag once;
    // call_once sets the inih globals only once, even when several threads read locations.
    std::call_once(once, [] {
        ini_use_stack = false;
        ini_allow_realloc = true;
        ini_max_line = 64 * 1024;
    });
}

int on_ini_entry(void* user, const char* section, const char* name, const char* value) {
    // Only the [downloads] section matters; other sections are skipped.
    if (std::string_view(section) != "downloads") return 1;
    auto& l = *static_cast<Locations*>(user);
    const std::pair<std::string_view, std::string*> fields[] = {
        {"release", &l.release}, {"rocky", &l.rocky},
        {"nvidia", &l.nvidia},   {"pallux", &l.pallux},
        {"rhel", &l.rhel},       {"sles", &l.sles},
        {"openhpc", &l.openhpc}, {"config_base", &l.config_base},
    };
    // Unknown names are ignored, and a repeated name keeps its last value.
    for (const auto& [key, field] : fields)
        if (key == name) *field = value;
    // A nonzero return tells inih the entry was handled, so parsing goes on.
    return 1;
}

// Lets unique_ptr close the file on early exits.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Sent with each HEAD request that get_file_size makes.
const HeaderList headers{
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:88.0) Gecko/20100101 Firefox/88.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Connection", "keep-alive"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Cache-Control", "max-age=0"},
};

// A set, non-empty RUXA_DOWNLOADS_FILE overrides the default downloads.ini under ROOT_DIR.
std::string locations_file() {
    const char* file = std::getenv("RUXA_DOWNLOADS_FILE");
    if (file && *file) return file;
    return settings::current().ROOT_DIR + "/downloads.ini";
}

Locations read_locations(const std::string& path) {
    let_ini_lines_grow();
    Locations locations;
    // Cleared so strerror reports the open failure itself.
    errno = 0;
    // inih returns -1 when the file cannot be opened, a positive line number for the first bad
    // line, and another negative value for other failures, which are reported without a line.
    const int rc = ini_parse(path.c_str(), on_ini_entry, &locations);
    if (rc == -1)
        throw cli::CommandError(fmt::format("Cannot read the download locations file {}: {}", path,
                                            std::strerror(errno)));
    if (rc != 0)
        throw cli::CommandError(
            fmt::format("The download locations file {} cannot be parsed{}", path,
                        rc > 0 ? fmt::format(" (error on line {})", rc) : std::string()));
    return locations;
}

// Every key gets an entry even when its setting is empty. An unset entry only fails when it is
// selected, in require_usable.
std::vector<Download> option_functions(const Locations& l) {
    std::vector<Download> table;
    auto add = [&](std::string key, const std::string& setting, Resolved r, std::string name) {
        table.push_back({std::move(key), std::move(r.location), std::move(name), setting,
                         std::move(r.missing)});
    };
    // Only the openhpc entry substitutes the release into its own location.
    auto by_segment = [&](const std::string& key, const std::string& value, bool has_release) {
        Resolved r = resolve(key, value, has_release ? &l.release : nullptr);
        std::string name = last_path_segment(r.location);
        add(key, key, std::move(r), std::move(name));
    };
    by_segment("rocky", l.rocky, false);
    by_segment("nvidia", l.nvidia, false);
    by_segment("pallux", l.pallux, false);
    by_segment("rhel", l.rhel, false);
    {
        // The file name is taken after "filename=" rather than from the last path segment.
        Resolved r = resolve("sles", l.sles, nullptr);
        std::string name = after_last_filename(r.location);
        add("sles", "sles", std::move(r), std::move(name));
    }
    by_segment("openhpc", l.openhpc, true);

    // Resolved once with the release and shared by every config entry, so an empty config_base
    // blocks all six.
    const Resolved base = resolve("config_base", l.config_base, &l.release);
    auto config = [&](const std::string& key, const std::string& path, std::string name) {
        Resolved r = base;
        // The path is appended as is, with no separator added: base "root/9/" gives
        // "root/9/slurm.conf".
        if (!r.location.empty()) r.location += path;
        add(key, "config_base", std::move(r), std::move(name));
    };
    config("slurm", "slurm.conf", "slurm.conf");
    config("cgroup", "cgroup.conf", "cgroup.conf");
    config("gres", "gres.conf", "gres.conf");
    config("libuser", "libuser.conf", "libuser.conf");
    config("nslcd", "nslcd.conf", "nslcd.conf");
    config("authselect", "authselect/authselect.tar.gz", "authselect.tar.gz");
    return table;
}

// The caller must pass a non-zero total, since the bar and the percentage divide by it. For 2048
// of 4096 bytes after 4 s: 25 full cells, 50.00%, speed "0.00" MB/s, ETA 2048 * 4 / 2048 = 4 s,
// shown as "0:00:04".
std::string progress_line(std::uint64_t received, std::uint64_t total,
                          std::chrono::seconds elapsed) {
    const std::uint64_t seconds =
        elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    // Past the announced size, full exceeds 50; the empty-cell loop then adds nothing.
    const std::uint64_t full = kBarCells * received / total;
    std::string bar;
    // Each cell character takes three bytes in UTF-8.
    bar.reserve(3 * std::max(full, kBarCells));
    for (std::uint64_t i = 0; i < full; ++i) bar += "\u2588";
    for (std::uint64_t i = full; i < kBarCells; ++i) bar += "\u2581";

    std::string speed = "0.00";
    std::string remaining = "N/A";
    if (seconds > 0) {
        speed = fmt::format("{:.2f}",
                            static_cast<double>(received) / static_cast<double>(seconds) / 1e6);
        // Past the announced size there is nothing left to estimate.
        if (received > 0 && received <= total)
            remaining = clock_text((total - received) * seconds / received);
    }
    return fmt::format("\r{:.2f}% ({} / {})[{}] ET: {} | ETA: {} | Download speed: {} MB/s",
                       100.0 * static_cast<double>(received) / static_cast<double>(total), received,
                       total, bar, clock_text(seconds), remaining, speed);
}

// DownloadFiles reaches the network, the clock and the output only through this context.
Context default_context() {
    Context context;
    context.download_dir = settings::current().DOWNLOAD_DIR;
    context.locations_file = locations_file();
    context.fetcher = make_curl_fetcher();
    context.clock = [] { return std::chrono::steady_clock::now(); };
    context.out = &std::cout;
    return context;
}

DownloadFiles::DownloadFiles(Context context) : context_(std::move(context)) {}

// Builds the set of keys to drop, then selects from what remains. With --all and an OS name, the
// other OS keys are dropped and everything else is selected. With --list, every single option not
// listed is dropped. Without either, only the keys given as single options are downloaded.
void DownloadFiles::handle(const Options& options) {
    try {
        create_dir();

        std::set<std::string> remove;
        bool all = options.all.has_value();
        if (options.all) {
            const std::string os = lower(*options.all);
            // "no os" drops every OS key but keeps everything else selected.
            if (os == "no os") {
                remove.insert(os_keys.begin(), os_keys.end());
            } else if (std::find(os_keys.begin(), os_keys.end(), os) != os_keys.end()) {
                for (const auto key : os_keys)
                    if (key != os) remove.insert(std::string(key));
                all = true;
            } else {
                throw cli::CommandError(std::string(kUnsupportedOs));
            }
        }
        if (options.list) {
            for (const auto& option : single_options())
                if (std::find(options.list->begin(), options.list->end(), option.key) ==
                    options.list->end())
                    remove.insert(std::string(option.key));
            all = true;
        }

        std::vector<Download> entries;
        // The locations file is read only after the directory exists; an unreadable file ends the
        // command before any download starts.
        for (auto& entry : option_functions(read_locations(context_.locations_file)))
            if (!remove.contains(entry.key)) entries.push_back(std::move(entry));

        if (options.verbosity >= 1) LOG_INFO("\nDownloading files");
        if (options.wget)
            download_wget(entries, all, options);
        else
            download_builtin(entries, all, options);
    } catch (const FetchError& e) {
        throw cli::CommandError(e.what());
    }
}

void DownloadFiles::create_dir() {
    std::error_code ec;
    // An existing directory is not an error.
    fs::create_directories(context_.download_dir, ec);
    if (ec)
        throw cli::CommandError(fmt::format("Cannot create the download directory {}: {}",
                                            context_.download_dir, ec.message()));
}

bool DownloadFiles::selected(const Download& entry, bool all, const Options& options) const {
    // all, once set by --all or --list, overrides the single-option keys.
    return all || options.keys.contains(entry.key);
}

void DownloadFiles::require_usable(const Download& entry) const {
    // First refuses an entry whose setting is empty, then one whose location gives no usable file
    // name.
    if (!entry.unset_setting.empty())
        throw cli::CommandError(fmt::format(
            "No download location for '{}': the setting '{}' in [downloads] of {} is empty",
            entry.key, entry.unset_setting, context_.locations_file));
    if (!usable_file_name(entry.file_name))
        throw cli::CommandError(fmt::format(
            "The download location of '{}' gives no file name to save it under ('{}'): check "
            "the setting '{}' in [downloads] of {}",
            entry.key, entry.file_name, entry.setting, context_.locations_file));
}

void DownloadFiles::download_wget(const std::vector<Download>& entries, bool all,
                                  const Options& options) {
    for (const auto& entry : entries) {
        if (!selected(entry, all, options)) continue;
        require_usable(entry);
        download_with_wget(entry.location, entry.file_name, options.verbosity);
    }
}

void DownloadFiles::download_builtin(const std::vector<Download>& entries, bool all,
                                     const Options& options) {
    for (const auto& entry : entries) {
        if (!selected(entry, all, options)) continue;
        require_usable(entry);
        // The driver goes through wget in both modes.
        if (entry.key == "nvidia")
            download_with_wget(entry.location, entry.file_name, options.verbosity);
        else
            download_file(entry.location, entry.file_name, options.verbosity);
    }
}

void DownloadFiles::download_file(const std::string& location, const std::string& name,
                                  int verbosity) {
    const std::string path = target(name);
    if (verbosity >= 1) LOG_INFO("\nDownloading {} to {}", name, path);

    // The body is opened first; the size comes from a separate HEAD request.
    const std::unique_ptr<BodyStream> body = context_.fetcher->get(location);
    const std::uint64_t size = get_file_size(location);
    // A file already on disk with the expected size is kept, and nothing is written.
    if (check_download_correctly(name, size, verbosity)) return;

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw cli::CommandError(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
    // Progress needs a known size, because progress_line divides by it. The clock is only read
    // when progress is shown.
    const bool progress = size != 0 && verbosity != 0;
    const auto start = progress ? context_.clock() : std::chrono::steady_clock::time_point();
    std::uint64_t received = 0;
    char piece[kPieceSize];
    // The loop ends when read returns 0.
    while (const std::size_t n = body->read(piece, sizeof piece)) {
        const auto now = progress ? context_.clock() : start;
        received += n;
        if (std::fwrite(piece, 1, n, file.get()) != n)
            throw cli::CommandError(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
        if (progress)
            *context_.out << progress_line(
                                 received, size,
                                 std::chrono::duration_cast<std::chrono::seconds>(now - start))
                          << std::flush;
    }
    // Released before fclose, so a failed final flush is reported and FileCloser does not close
    // the file a second time.
    if (std::fclose(file.release()) != 0)
        throw cli::CommandError(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
    if (verbosity >= 1) LOG_INFO("\nDownloaded {}", name);
}

void DownloadFiles::download_with_wget(const std::string& location, const std::string& name,
                                       int verbosity) {
    const std::uint64_t size = get_file_size(location);
    if (check_download_correctly(name, size, verbosity)) return;

    // Runs "wget [-q] -P dir -O target location"; -q silences wget when verbosity is 0.
    std::vector<std::string> args{kWget};
    if (verbosity == 0) args.emplace_back("-q");
    for (const std::string& arg :
         {std::string("-P"), context_.download_dir, std::string("-O"), target(name), location})
        args.push_back(arg);
    std::vector<char*> argv;
    // argv points into args, so args must outlive the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // wget shares our standard output; what we wrote must come first.
    if (context_.out) context_.out->flush();
    std::cout.flush();
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns its error code instead of setting errno, so rc goes
    // to strerror.
    const int rc = ::posix_spawnp(&pid, kWget, nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        throw cli::CommandError(fmt::format("Cannot start {}: {}", kWget, std::strerror(rc)));
    int status = 0;
    // Waits for wget to finish, retrying when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::uint64_t DownloadFiles::get_file_size(const std::string& location) {
    const HeadAnswer answer = context_.fetcher->head(location, headers);
    // 0 stands for an unknown size: a non-200 answer, no Content-Length, or a value that is not
    // entirely a number ("12a" gives 0).
    if (answer.status != 200 || !answer.content_length) return 0;
    const std::string& text = *answer.content_length;
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return size;
}

// Answers true when a regular file exists and either the size is unknown (0) or it matches. A
// directory at the path, or a size mismatch, answers false, and the download then writes over the
// file.
bool DownloadFiles::check_download_correctly(const std::string& name, std::uint64_t size,
                                             int verbosity) {
    const std::string path = target(name);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) return false;
    const bool regular = fs::is_regular_file(status);
    const std::uint64_t actual = regular ? fs::file_size(path, ec) : 0;
    const bool sizes_agree = size == 0 || (regular && !ec && size == actual);
    if (size == 0 && verbosity >= 1) LOG_WARNING("\nFile size is  0 for file {}", name);
    if (regular && sizes_agree) {
        if (verbosity >= 1) LOG_INFO("\n{} already exists!", name);
        return true;
    }
    return false;
}

cli::Command command(std::function<Context()> make_context) {
    return {
        "download_files",
        "Downloads the required files for the current installation",
        [](cli::ArgParser& parser) {
            // A bare --all takes const_value "rocky".
            parser.add(cli::Option{.names = {"--all"},
                                   .arity = cli::Arity::optional,
                                   .help = "Download all files and an OS or no OS, possible "
                                           "values: rocky, sles, rhel, no os",
                                   .metavar = "OS",
                                   .const_value = "rocky"});
            parser.add(cli::Option{.names = {"--list"},
                                   .arity = cli::Arity::at_least_one,
                                   .help = "create a list of all files to download",
                                   .metavar = "KEY"});
            parser.add(cli::Option{.names = {"--wget"}, .help = "Download files with wget"});
            for (const auto& option : single_options())
                parser.add(cli::Option{.names = option.names, .help = std::string(option.help)});
        },
        [make_context = std::move(make_context)](const cli::Invocation& invocation) {
            const cli::Parsed& args = invocation.args;
            Options options;
            // value_or covers a parser that gives no value for a bare --all.
            if (args.given("all")) options.all = args.value("all").value_or("rocky");
            if (args.given("list")) options.list = args.values("list");
            options.wget = args.given("wget");
            for (const auto& option : single_options())
                if (args.given(std::string(option.key)))
                    options.keys.insert(std::string(option.key));
            options.verbosity = invocation.verbosity;
            // A new context per run; handle reports failures by throwing CommandError, so 0 means
            // success.
            DownloadFiles(make_context()).handle(options);
            return 0;
        },
    };
}

}  // namespace backend::cluster::download_files
