// The administrative command download_files: fetches installation media, the
// GPU driver, packages and example configuration files into the download
// directory, through the built-in HTTP client (with a progress line) or wget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cluster/http_fetch.h"
#include "framework/cli/command_line.h"

namespace backend::cluster::download_files {

// Where the downloads come from: the [downloads] section of an INI file.
// `{release}` in `openhpc` and `config_base` stands for `release`.
struct Locations {
    std::string release;
    std::string rocky;
    std::string nvidia;
    std::string pallux;
    std::string rhel;
    std::string sles;
    std::string openhpc;
    std::string config_base;  // ends with a slash
};

// RUXA_DOWNLOADS_FILE when it is set, downloads.ini in the program's root
// directory otherwise.
std::string locations_file();

// Reads the [downloads] section of `path`; unknown keys and other sections are
// ignored. Throws framework::cli::CommandError when the file cannot be read.
Locations read_locations(const std::string& path);

struct Download {
    std::string key;  // also the name of its selecting option
    std::string location;
    std::string file_name;
    std::string setting;  // the setting that gives the location
    // The setting that must be filled in before this entry can be fetched;
    // empty when the location is usable.
    std::string unset_setting;
};

// The twelve downloads, in the order in which they are always walked.
std::vector<Download> option_functions(const Locations& locations);

inline constexpr std::array<std::string_view, 3> os_keys{"rocky", "sles", "rhel"};

// Sent with every size probe, in this order.
extern const HeaderList headers;

// One redraw of the progress line, carriage return first, no line end.
// `total` is the probed size and is not 0.
std::string progress_line(std::uint64_t received, std::uint64_t total,
                          std::chrono::seconds elapsed);

// What the operator asked for on the command line.
struct Options {
    std::optional<std::string> all;  // "rocky" when --all was given bare
    std::optional<std::vector<std::string>> list;
    bool wget = false;
    std::set<std::string> keys;  // the single selecting options given
    int verbosity = 1;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What the command works with; tests replace parts of it.
struct Context {
    std::string download_dir;  // ends with a slash
    std::string locations_file;
    std::shared_ptr<HttpFetcher> fetcher;
    Clock clock;
    std::ostream* out = nullptr;  // where the progress line goes
};

// The download directory of the settings, the locations file above, libcurl,
// the steady clock and standard output.
Context default_context();

class DownloadFiles {
  public:
    explicit DownloadFiles(Context context);

    // Selection and dispatch. Throws framework::cli::CommandError.
    void handle(const Options& options);

    void create_dir();
    // Walk the entries left for this run; `all` is --all after selection.
    void download_wget(const std::vector<Download>& entries, bool all, const Options& options);
    void download_builtin(const std::vector<Download>& entries, bool all, const Options& options);

    void download_file(const std::string& location, const std::string& name, int verbosity);
    void download_with_wget(const std::string& location, const std::string& name, int verbosity);
    std::uint64_t get_file_size(const std::string& location);
    // True when the file at the target path is complete and is to be skipped.
    bool check_download_correctly(const std::string& name, std::uint64_t size, int verbosity);

  private:
    bool selected(const Download& entry, bool all, const Options& options) const;
    void require_usable(const Download& entry) const;
    std::string target(const std::string& name) const { return context_.download_dir + name; }

    Context context_;
};

inline constexpr std::string_view kUnsupportedOs =
    "The OS you entered is not supported, the currently supported OSs are: rocky, sles, rhel "
    "or 'no os'";

// The command as registered; `make_context` is called when it runs.
framework::cli::Command command(std::function<Context()> make_context = default_context);

}  // namespace backend::cluster::download_files
