// download_files: selection, size probe, skip rule, the built-in download with
// its progress line, the wget download and the failures, run against a
// scripted HTTP server on loopback with a stand-in wget first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "backend/cluster/download_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/scripted_http_server.h"

using namespace testing_support;
namespace dl = backend::cluster::download_files;
namespace fs = std::filesystem;

namespace {

// Progress bars have 50 cells, one per two percent: kFull marks the received share and kLight the
// rest. Both are multi-byte UTF-8, so expected bars are built with repeat rather than by counting
// characters.
const std::string kFull = "\u2588";
const std::string kLight = "\u2581";

// Concatenates n copies of s. When n is 0 it returns an empty string, which is what a bar with no
// light cells needs.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// A body whose bytes differ from piece to piece, so that a misplaced piece shows.
std::string pattern_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return body;
}

// One parsed log record. The defaulted == compares level and message, so EXPECT_EQ on vectors of
// entries checks both, in order.
struct LogEntry {
    std::string level;
    std::string message;
    bool operator==(const LogEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LogEntry& e) {
    std::string m = e.message;
    // Lets gtest print entries with line feeds shown as the two characters \n. The search resumes
    // two past the replaced spot, so the inserted backslash pair is not scanned again.
    for (std::size_t at = 0; (at = m.find('\n', at)) != std::string::npos; at += 2)
        m.replace(at, 1, "\\n");
    return os << e.level << " \"" << m << "\"";
}

// The service log's entries; a message that begins with a line feed spans
// two lines of the log.
std::vector<LogEntry> entries(const std::string& log) {
    // A line matching the prefix (date, time, a number, file:line, level) starts a new entry. Any
    // other line is appended, after a line feed, to the entry before it. So an INFO record with an
    // empty message followed by the line "Downloading files" becomes {"INFO", "\nDownloading
    // files"}. Lines before the first match are dropped.
    static const std::regex prefix(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d+ \S+:\d+ (DEBUG|INFO|WARNING|ERROR|CRITICAL) (.*)$)");
    std::vector<LogEntry> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, prefix))
            out.push_back({m[1], m[2]});
        else if (!out.empty())
            out.back().message += "\n" + line;
    }
    return out;
}

// status is what CommandLine::run returned and out and err are its streams. log is the captured
// service log, and progress is what the downloader wrote to its out stream.
struct Result {
    int status = 0;
    std::string out, err, log, progress;
};

class DownloadFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        fs::create_directories(tmp.path() / "bin");
        write_file(tmp.path() / "bin" / "wget",
                   "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; } >> '" +
                       wget_record() + "'\n");
        // owner_all replaces the file's permissions with read, write and execute for the owner,
        // which makes the script runnable.
        fs::permissions(tmp.path() / "bin" / "wget", fs::perms::owner_all);
        ::setenv("PATH", (tmp.str() + "/bin:" + old_path_).c_str(), 1);
        // Each test starts with the default locations and with RUXA_DOWNLOADS_FILE pointing at
        // them.
        write_locations();
    }

    // Restores PATH, including after a test that points it at an empty directory. It also drops
    // the locations variable so it does not reach other tests.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("RUXA_DOWNLOADS_FILE");
    }

    std::string wget_record() const { return tmp.str() + "/wget-args.txt"; }

    // Locations on the scripted server; `changes` replace whole lines.
    void write_locations(const std::map<std::string, std::string>& changes = {}) {
        // A std::map keeps keys sorted, so the file's lines come out in key order. A change with a
        // new key adds a line, and an empty value writes the key with nothing after "=". Values
        // may hold {release}, which the reader replaces: the openhpc entry is fetched from
        // /7.2.0/OpenHPC-2.4.EL_8.x86_64.tar.
        std::map<std::string, std::string> values{
            {"release", "7.2.0"},
            {"rocky", server.url("/iso/Rocky-8.5-x86_64-dvd1.iso")},
            {"nvidia", server.url("/driver/NVIDIA-Linux-x86_64-470.103.01.run")},
            {"pallux", server.url("/pallux/pallux-el8.tar.xz")},
            {"rhel", server.url("/mirror/rhel-8.6-x86_64-dvd.iso")},
            {"sles",
             server.url(
                 "/service?token=t&filename=SLE-HA-15-SP3-Installer-DVD-x86_64-GM-DVD1.iso")},
            {"openhpc", server.url("/{release}/OpenHPC-2.4.EL_8.x86_64.tar")},
            {"config_base", server.url("/{release}/config/")},
        };
        for (const auto& [k, v] : changes) values[k] = v;
        std::string text = "[downloads]\n";
        for (const auto& [k, v] : values) text += k + " = " + v + "\n";
        // Each call rewrites the same file, so the latest call's settings are the ones the next
        // run reads.
        locations_path = tmp.str() + "/downloads.ini";
        write_file(locations_path, text);
        ::setenv("RUXA_DOWNLOADS_FILE", locations_path.c_str(), 1);
    }

    // Runs download_files through a CommandLine that holds only that command. The context factory
    // captures dir and progress by reference, which holds because run returns before they go out
    // of scope. dir defaults to download_dir(), whose trailing slash matters because expected
    // paths join directory and file name directly.
    Result run(std::vector<std::string> args, std::string dir = "") {
        if (dir.empty()) dir = download_dir();
        std::ostringstream progress;
        framework::cli::CommandLine command_line;
        command_line.add(dl::command([&] {
            auto context = dl::default_context();
            context.download_dir = dir;
            context.out = &progress;
            return context;
        }));
        // The command name goes in front of the options, and "manage" is passed as the program
        // name.
        args.insert(args.begin(), "download_files");
        std::ostringstream out, err;
        Result result;
        {
            // The capture lives only around the command, so log holds only this run's records. The
            // text is taken before the capture ends.
            LogCapture log;
            result.status = command_line.run("manage", args, out, err);
            result.log = log.text();
        }
        result.out = out.str();
        result.err = err.str();
        result.progress = progress.str();
        return result;
    }

    // Ends in "/" because the downloader and the checks append file names straight onto it.
    std::string download_dir() const { return tmp.str() + "/downloads/"; }
    std::string downloaded(const std::string& name) const {
        return read_file(download_dir() + name);
    }

    // The entries fetched in the last runs, in order: every fetch starts with a
    // size probe, in both modes.
    std::vector<std::string> probed_keys() const {
        // Maps each resolved location back to its key, then turns each HEAD request's target into
        // a full URL and looks it up. at() throws for a HEAD to any other target, so a probe that
        // followed a redirect would fail here. Requests keep their order, so keys come out in
        // fetch order.
        std::map<std::string, std::string> key_of;
        for (const auto& d : dl::option_functions(dl::read_locations(locations_path)))
            key_of[d.location] = d.key;
        std::vector<std::string> keys;
        for (const auto& r : server.requests())
            if (r.method == "HEAD") keys.push_back(key_of.at(server.url(r.target)));
        return keys;
    }

    // The argument lists the stand-in wget was started with.
    std::vector<std::vector<std::string>> wget_runs() const {
        // Starts with one open run; each "--" line closes it and opens another, and the last run,
        // always empty, is dropped. A record of "-q\nurl\n--\n" gives {{"-q", "url"}}, and an
        // empty record gives no runs.
        std::vector<std::vector<std::string>> runs(1);
        std::istringstream in(read_file(wget_record()));
        std::string line;
        while (std::getline(in, line)) {
            if (line == "--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

    // Answers by target and method; anything unscripted gets "body of <target>".
    ScriptedAnswer answer(const RawRequest& request) {
        // routes_ is also written by route() and cleared by tests, so every access takes
        // routes_mutex_. The key joins method and full target, query string included.
        std::lock_guard lock(routes_mutex_);
        auto it = routes_.find(request.method + " " + request.target);
        if (it != routes_.end()) return it->second;
        return {.body = "body of " + request.target};
    }
    void route(const std::string& method, const std::string& target, ScriptedAnswer answer) {
        std::lock_guard lock(routes_mutex_);
        routes_[method + " " + target] = std::move(answer);
    }

    // Members are destroyed in reverse order. The server, declared after routes_ and
    // routes_mutex_, therefore goes away before the state its handler reads.
    TempDir tmp;
    std::mutex routes_mutex_;
    std::map<std::string, ScriptedAnswer> routes_;
    ScriptedHttpServer server{[this](const RawRequest& r) { return answer(r); }};
    std::string locations_path;

  private:
    std::string old_path_;
};

// Expected order of the parsed location table, with twelve keys. Selection results follow this
// order, not the order of the arguments.
const std::vector<std::string> kTableOrder{"rocky", "nvidia",  "pallux", "rhel",
                                           "sles",  "openhpc", "slurm",  "cgroup",
                                           "gres",  "libuser", "nslcd",  "authselect"};

// The nine entries that are not images, with the given images, in table order.
std::vector<std::string> nine_and(std::set<std::string> images) {
    // Keeps every key except the three image keys, which pass only if named in images.
    // nine_and({}) gives the nine others, and nine_and({"sles"}) gives ten, with sles in third
    // place.
    std::vector<std::string> out;
    for (const auto& k : kTableOrder)
        if (images.contains(k) || (k != "rocky" && k != "rhel" && k != "sles")) out.push_back(k);
    return out;
}

}  // namespace

// Names after --all match without regard to case, while --list names must match keys exactly and
// unknown ones are skipped. --list wins over --all. With --all, -r adds nothing beyond the OS
// named after --all. No options fetch nothing but still succeed.
TEST_F(DownloadFilesTest, SelectsEntriesByOptionsInTableOrder) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> fetched;
    } cases[] = {
        {{"--all"}, nine_and({"rocky"})},
        {{"--all", "Rocky"}, nine_and({"rocky"})},
        {{"--all", "sles"}, nine_and({"sles"})},
        {{"--all", "SLES"}, nine_and({"sles"})},
        {{"--all", "No OS"}, nine_and({})},
        {{"--all", "no os"}, nine_and({})},
        {{"--list", "gres", "slurm"}, {"slurm", "gres"}},
        {{"--list", "slurm", "bogus"}, {"slurm"}},
        {{"--list", "Slurm"}, {}},
        {{"--list", "slurm", "--all", "rhel"}, {"slurm"}},
        {{"--list", "rocky", "--all", "rhel"}, {}},
        {{"--all", "rhel", "-r"}, nine_and({"rhel"})},
        {{"-r", "--sles"}, {"rocky", "sles"}},
        {{"-rh", "-px", "-op", "-ns"}, {"pallux", "rhel", "openhpc", "nslcd"}},
        {{"--rhel", "--pallux", "--openhpc", "--nslcd"}, {"pallux", "rhel", "openhpc", "nslcd"}},
        {{"-s", "-c", "-g", "-l", "-a", "-n"},
         {"nvidia", "slurm", "cgroup", "gres", "libuser", "authselect"}},
        {{}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        server.clear_requests();
        // The record is removed so that wget_runs counts only this case's runs.
        fs::remove(wget_record());
        // Each case gets its own directory, so files left by earlier cases cannot make the skip
        // rule hold back a download and lower the count of "Downloaded" entries.
        const std::string dir = tmp.str() + "/case" + std::to_string(n++) + "/";
        const Result r = run(c.args, dir);
        EXPECT_EQ(r.status, 0) << label << r.err;
        EXPECT_EQ(probed_keys(), c.fetched) << label;
        // In built-in mode only the driver goes through wget.
        const bool driver =
            std::find(c.fetched.begin(), c.fetched.end(), "nvidia") != c.fetched.end();
        EXPECT_EQ(wget_runs().size(), driver ? 1u : 0u) << label;
        const auto log = entries(r.log);
        ASSERT_FALSE(log.empty()) << label;
        EXPECT_EQ(log.front(), (LogEntry{"INFO", "\nDownloading files"})) << label;
        // The driver is handed to wget and logs no "Downloaded" entry, so the count is one lower
        // whenever the driver is fetched.
        EXPECT_EQ(
            std::count_if(log.begin(), log.end(),
                          [](const LogEntry& e) { return e.message.starts_with("\nDownloaded "); }),
            static_cast<long>(c.fetched.size()) - (driver ? 1 : 0))
            << label;
    }
}

TEST_F(DownloadFilesTest, BuiltInDownloadProbesWritesTheBodyAndLogs) {
    // The sles entry is fetched before slurm because it comes first in table order, whatever the
    // order of the options.
    const Result r = run({"-s", "--sles"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string sles = "SLE-HA-15-SP3-Installer-DVD-x86_64-GM-DVD1.iso";
    EXPECT_EQ(downloaded("slurm.conf"), "body of /7.2.0/config/slurm.conf");
    EXPECT_EQ(downloaded(sles), "body of /service?token=t&filename=" + sles);
    const std::vector<LogEntry> expected{
        {"INFO", "\nDownloading files"},
        {"INFO", "\nDownloading " + sles + " to " + download_dir() + sles},
        {"INFO", "\nDownloaded " + sles},
        {"INFO", "\nDownloading slurm.conf to " + download_dir() + "slurm.conf"},
        {"INFO", "\nDownloaded slurm.conf"},
    };
    EXPECT_EQ(entries(r.log), expected);
    EXPECT_EQ(r.out, "");

    // The GET goes first, with the client's own headers; the probe follows
    // with the browser-like set, in order.
    const auto requests = server.requests();
    // Two files with a GET and a HEAD each make four requests.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[0].target, requests[1].target);
    EXPECT_EQ(requests[0].header("User-Agent").find("Mozilla"), std::string::npos);
    backend::cluster::HeaderList sent;
    for (const auto& h : requests[1].headers)
        if (h.first != "Host") sent.push_back(h);
    EXPECT_EQ(sent, dl::headers);

    // One progress line per piece; the last one shows the whole body.
    const std::string body = "body of /7.2.0/config/slurm.conf";
    // Each progress line begins with '\r', so the text after the last '\r' is the final line. For
    // this 32-byte body it reads 100.00% (32 / 32), with all 50 cells full.
    const std::string last = r.progress.substr(r.progress.rfind('\r'));
    EXPECT_TRUE(last.starts_with("\r100.00% (" + std::to_string(body.size()) + " / " +
                                 std::to_string(body.size()) + ")[" + repeat(kFull, 50) + "] ET: "))
        << last;
    EXPECT_TRUE(last.ends_with(" MB/s")) << last;
}

TEST_F(DownloadFilesTest, SkipRuleKeepsCompleteFilesAndRefetchesOthers) {
    const std::string body = "body of /7.2.0/config/slurm.conf";
    const std::string target = "/7.2.0/config/slurm.conf";
    const ScriptedAnswer redirect{.status = 302, .headers = {{"Location", "/moved/slurm.conf"}}};
    const ScriptedAnswer no_length{.body = body, .content_length = false};
    // The two spaces before 0 are part of the expected message.
    const LogEntry zero{"WARNING", "\nFile size is  0 for file slurm.conf"};
    const LogEntry exists{"INFO", "\nslurm.conf already exists!"};
    const LogEntry done{"INFO", "\nDownloaded slurm.conf"};
    // A file is kept when its size equals the probed size, or when the probe gives no usable size
    // (redirect, no length, 404), which logs the zero-size warning. Otherwise it is fetched again.
    // Here progress appears only when the probe answered with a length, and a GET answered with
    // 404 is stored as the file.
    const struct {
        const char* label;
        std::optional<std::string> existing;
        std::optional<ScriptedAnswer> head, get;
        std::string content;
        std::vector<LogEntry> after_start;
        bool progress;
    } cases[] = {
        {"same size",
         std::string(body.size(), 'x'),
         {},
         {},
         std::string(body.size(), 'x'),
         {exists},
         false},
        {"other size", "old", {}, {}, body, {done}, true},
        {"longer file", body + "tail", {}, {}, body, {done}, true},
        {"redirected probe, file kept", "old", redirect, {}, "old", {zero, exists}, false},
        {"probe without length, file kept", "old", no_length, {}, "old", {zero, exists}, false},
        {"probe answers 404, file kept",
         "old",
         ScriptedAnswer{.status = 404, .body = "gone"},
         {},
         "old",
         {zero, exists},
         false},
        {"redirected probe, no file: fetched through the redirect",
         {},
         redirect,
         redirect,
         "body of /moved/slurm.conf",
         {done},
         false},
        {"error status on GET is stored",
         {},
         ScriptedAnswer{.status = 404, .body = "Not here"},
         ScriptedAnswer{.status = 404, .body = "Not here"},
         "Not here",
         {done},
         false},
    };
    for (const auto& c : cases) {
        {
            // route() can only add, so routes are cleared here under the same lock the handler
            // takes.
            std::lock_guard lock(routes_mutex_);
            routes_.clear();
        }
        if (c.head) route("HEAD", target, *c.head);
        if (c.get) route("GET", target, *c.get);
        // Recreating the directory empty leaves the case's existing content as the only file the
        // skip rule can see.
        fs::remove_all(download_dir());
        fs::create_directories(download_dir());
        if (c.existing) write_file(download_dir() + "slurm.conf", *c.existing);
        server.clear_requests();

        const Result r = run({"-s"});
        ASSERT_EQ(r.status, 0) << c.label << r.err;
        EXPECT_EQ(downloaded("slurm.conf"), c.content) << c.label;
        std::vector<LogEntry> expected{
            {"INFO", "\nDownloading files"},
            {"INFO", "\nDownloading slurm.conf to " + download_dir() + "slurm.conf"}};
        expected.insert(expected.end(), c.after_start.begin(), c.after_start.end());
        EXPECT_EQ(entries(r.log), expected) << c.label;
        EXPECT_EQ(!r.progress.empty(), c.progress) << c.label;
        // The probe is never redirected.
        for (const auto& req : server.requests()) {
            if (req.method == "HEAD") {
                EXPECT_EQ(req.target, target) << c.label;
            }
        }
    }
}

TEST_F(DownloadFilesTest, BodyLargerThanTheProbeIsStreamedInPiecesOfAtMost4096Bytes) {
    const std::string body = pattern_body(60000);
    // The HEAD answer carries a 10000-byte body, so the probe reports 10000 while the GET sends
    // 60000. Percentages are taken against the probed size.
    route("HEAD", "/iso/Rocky-8.5-x86_64-dvd1.iso", {.body = std::string(10000, 'x')});
    route("GET", "/iso/Rocky-8.5-x86_64-dvd1.iso", {.body = body});
    const Result r = run({"-r"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(downloaded("Rocky-8.5-x86_64-dvd1.iso"), body);

    // Captures the received count of each line; the total shown must stay 10000, the probed size.
    static const std::regex counts(R"(^\r[0-9.]+% \((\d+) / 10000\)\[)");
    std::uint64_t before = 0;
    std::size_t lines = 0;
    // Splits progress at each '\r'. The search starts at at + 1, so the '\r' opening the current
    // line is not found again, and the last line runs to the end.
    for (std::size_t at = 0; at < r.progress.size();) {
        const std::size_t next = r.progress.find('\r', at + 1);
        const std::string line = r.progress.substr(at, next - at);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, counts)) << line;
        const std::uint64_t received = std::stoull(m[1]);
        // Counts must rise by 1 to 4096 bytes per line, so no piece exceeds 4096 bytes and no line
        // repeats a count.
        EXPECT_GT(received, before);
        EXPECT_LE(received - before, 4096u);
        before = received;
        ++lines;
        at = next == std::string::npos ? r.progress.size() : next;
    }
    EXPECT_EQ(before, body.size());
    // 60000 / 4096 is 14 in integer division, a floor that pieces of at most 4096 bytes can never
    // fall below.
    EXPECT_GE(lines, body.size() / 4096);
    const std::string last = r.progress.substr(r.progress.rfind('\r'));
    // 60000 / 10000 is 600.00%, and the bar is not capped: 600 / 2 gives 300 full cells and no
    // light one.
    EXPECT_TRUE(last.starts_with("\r600.00% (60000 / 10000)[" + repeat(kFull, 300) + "] ET: "))
        << last;
    EXPECT_EQ(last.find(kLight), std::string::npos);
}

TEST(DownloadProgress, LineFormat) {
    using std::chrono::seconds;
    // 300000 of 1000000 in 2 s is 30.00% and 15 cells. ETA is 2 * 700000 / 300000 = 4.67 s, shown
    // as 0:00:04. Speed is 150000 bytes/s, shown as 0.15 MB/s, so a megabyte here is 10^6 bytes.
    EXPECT_EQ(dl::progress_line(300000, 1000000, seconds(2)),
              "\r30.00% (300000 / 1000000)[" + repeat(kFull, 15) + repeat(kLight, 35) +
                  "] ET: 0:00:02 | ETA: 0:00:04 | Download speed: 0.15 MB/s");
    // With zero elapsed seconds the ETA is N/A and the speed 0.00; 40.96% fills 20.48 cells, shown
    // as 20.
    EXPECT_EQ(dl::progress_line(4096, 10000, seconds(0)),
              "\r40.96% (4096 / 10000)[" + repeat(kFull, 20) + repeat(kLight, 30) +
                  "] ET: 0:00:00 | ETA: N/A | Download speed: 0.00 MB/s");
    // 3725 s shows as 1:02:05 and 61.73% as 30 cells. ETA is 3725 * 76543211 / 123456789, about
    // 2309 s, which is 0:38:29.
    EXPECT_EQ(dl::progress_line(123456789, 200000000, seconds(3725)),
              "\r61.73% (123456789 / 200000000)[" + repeat(kFull, 30) + repeat(kLight, 20) +
                  "] ET: 1:02:05 | ETA: 0:38:29 | Download speed: 0.03 MB/s");
    // 15000 of 10000 is 150.00%, with 75 full cells, no light one and no ETA.
    EXPECT_EQ(dl::progress_line(15000, 10000, seconds(1)),
              "\r150.00% (15000 / 10000)[" + repeat(kFull, 75) +
                  "] ET: 0:00:01 | ETA: N/A | Download speed: 0.01 MB/s");
}

namespace {

// Hands out a known body in pieces as large as the reader asks for.
class FixedFetcher : public backend::cluster::HttpFetcher {
  public:
    explicit FixedFetcher(std::string body) : body_(std::move(body)) {}
    backend::cluster::HeadAnswer head(const std::string&,
                                      const backend::cluster::HeaderList&) override {
        return {200, std::to_string(body_.size())};
    }
    std::unique_ptr<backend::cluster::BodyStream> get(const std::string&) override {
        struct Stream : backend::cluster::BodyStream {
            std::string rest;
            // Hands out min(size, remaining) bytes from the front and drops them, returning 0 once
            // the body is used up.
            std::size_t read(char* buffer, std::size_t size) override {
                const std::size_t n = std::min(size, rest.size());
                std::copy_n(rest.begin(), n, buffer);
                rest.erase(0, n);
                return n;
            }
        };
        auto stream = std::make_unique<Stream>();
        stream->rest = body_;
        return stream;
    }

  private:
    std::string body_;
};

}  // namespace

TEST(DownloadProgress, KnownSequenceIsWrittenByteForByte) {
    TempDir tmp;
    std::ostringstream out;
    // The first time stamps the start, and the other three stamp pieces of 4096, 4096 and 1808
    // bytes. Elapsed time shows in whole seconds, so 400 ms gives 0:00:00, ETA N/A and speed 0.00.
    // At 20.9 s the ETA is 20 * 1808 / 8192, about 4.4 s.
    std::deque<std::chrono::milliseconds> times{
        std::chrono::milliseconds(0), std::chrono::milliseconds(400),
        std::chrono::milliseconds(20900), std::chrono::milliseconds(3725500)};
    const std::chrono::steady_clock::time_point epoch;
    dl::DownloadFiles downloader({.download_dir = tmp.str() + "/",
                                  .fetcher = std::make_shared<FixedFetcher>(pattern_body(10000)),
                                  .clock =
                                      [&] {
                                          const auto t = times.front();
                                          times.pop_front();
                                          return epoch + t;
                                      },
                                  .out = &out});
    LogCapture log;
    downloader.download_file("http://127.0.0.1:1/file", "file", 1);
    // An empty deque shows that every scripted time was read by the clock.
    EXPECT_TRUE(times.empty());
    EXPECT_EQ(out.str(), "\r40.96% (4096 / 10000)[" + repeat(kFull, 20) + repeat(kLight, 30) +
                             "] ET: 0:00:00 | ETA: N/A | Download speed: 0.00 MB/s"
                             "\r81.92% (8192 / 10000)[" +
                             repeat(kFull, 40) + repeat(kLight, 10) +
                             "] ET: 0:00:20 | ETA: 0:00:04 | Download speed: 0.00 MB/s"
                             "\r100.00% (10000 / 10000)[" +
                             repeat(kFull, 50) +
                             "] ET: 1:02:05 | ETA: 0:00:00 | Download speed: 0.00 MB/s");
    EXPECT_EQ(read_file(tmp.path() / "file"), pattern_body(10000));
}

TEST_F(DownloadFilesTest, WgetGetsExactlyItsArguments) {
    const std::string slurm = server.url("/7.2.0/config/slurm.conf");
    const std::string driver = server.url("/driver/NVIDIA-Linux-x86_64-470.103.01.run");
    const std::string dir = download_dir();

    Result r = run({"--wget", "--list", "slurm", "nvidia"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each wget run gets -P and the directory, -O and the full target path, then the location. The
    // driver comes before slurm, as in table order, even though it was listed second.
    const std::vector<std::vector<std::string>> expected{
        {"-P", dir, "-O", dir + "NVIDIA-Linux-x86_64-470.103.01.run", driver},
        {"-P", dir, "-O", dir + "slurm.conf", slurm},
    };
    EXPECT_EQ(wget_runs(), expected);
    for (const auto& req : server.requests()) EXPECT_EQ(req.method, "HEAD");
    // Through wget only the skip rule speaks.
    EXPECT_EQ(entries(r.log), (std::vector<LogEntry>{{"INFO", "\nDownloading files"}}));

    // A complete file is not handed to wget again.
    fs::remove(wget_record());
    write_file(dir + "slurm.conf", "body of /7.2.0/config/slurm.conf");
    r = run({"--wget", "-s", "-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(wget_runs(), (std::vector<std::vector<std::string>>{expected[0]}));
    EXPECT_EQ(entries(r.log), (std::vector<LogEntry>{{"INFO", "\nDownloading files"},
                                                     {"INFO", "\nslurm.conf already exists!"}}));
}

TEST_F(DownloadFilesTest, WgetThatCannotBeStartedStopsTheCommand) {
    // With PATH holding only an empty directory, wget cannot be found. The driver precedes slurm
    // in table order, so the failure ends the command before slurm is fetched.
    fs::create_directories(tmp.path() / "empty");
    ::setenv("PATH", (tmp.str() + "/empty").c_str(), 1);
    const Result r = run({"-n", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "CommandError: Cannot start wget: No such file or directory\n");
    EXPECT_FALSE(fs::exists(download_dir() + "slurm.conf"));
}

TEST_F(DownloadFilesTest, VerbosityZeroIsSilentAndQuietensWget) {
    // At verbosity 0 the built-in downloads write neither log nor progress, and wget gets "-q"
    // ahead of its other arguments, with the driver's URL still last.
    const Result r = run({"--all", "-v", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.progress, "");
    EXPECT_EQ(downloaded("slurm.conf"), "body of /7.2.0/config/slurm.conf");
    EXPECT_EQ(downloaded("OpenHPC-2.4.EL_8.x86_64.tar"),
              "body of /7.2.0/OpenHPC-2.4.EL_8.x86_64.tar");
    const auto runs = wget_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].front(), "-q");
    EXPECT_EQ(runs[0].back(), server.url("/driver/NVIDIA-Linux-x86_64-470.103.01.run"));
}

// An unsupported OS is refused with status 1 after the download directory is made. Malformed
// arguments give status 2 before it exists. In no case does a request reach the server.
TEST_F(DownloadFilesTest, RefusedInputFetchesNothing) {
    const struct {
        std::vector<std::string> args;
        int status;
        std::string error;
        bool dir_created;
    } cases[] = {
        {{"--all", "fedora"},
         1,
         "CommandError: The OS you entered is not supported, the currently supported OSs are: "
         "rocky, sles, rhel or 'no os'\n",
         true},
        {{"--list", "slurm", "--all", "fedora"}, 1, "supported OSs are", true},
        {{"--bogus"}, 2, "unrecognized arguments: --bogus", false},
        {{"-x", "-s"}, 2, "unrecognized arguments: -x", false},
        {{"--list"}, 2, "argument --list: expected at least one argument", false},
        {{"-s", "-v", "4"}, 2, "argument -v/--verbosity: invalid choice: '4'", false},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        fs::remove_all(download_dir());
        server.clear_requests();
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << label;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << label << r.err;
        EXPECT_EQ(fs::is_directory(download_dir()), c.dir_created) << label;
        EXPECT_TRUE(server.requests().empty()) << label;
    }
    // Run again to compare the whole message, not just a part of it.
    const Result exact = run({"--all", "fedora"});
    EXPECT_EQ(exact.err, cases[0].error);
    EXPECT_EQ(exact.out, "");
}

// An empty setting, or a location whose URL yields no file name, fails with status 1 and an error
// that names the locations file.
TEST_F(DownloadFilesTest, UnusableLocationsFailBeforeAnythingIsFetchedForThem) {
    const struct {
        std::map<std::string, std::string> changes;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{{"pallux", ""}},
         {"-r", "-px"},
         "No download location for 'pallux': the setting 'pallux'"},
        {{{"config_base", ""}},
         {"-g"},
         "No download location for 'gres': the setting 'config_base'"},
        {{{"release", ""}}, {"-op"}, "No download location for 'openhpc': the setting 'release'"},
        {{{"release", ""}}, {"-a"}, "No download location for 'authselect': the setting 'release'"},
        {{{"sles", server.url("/service?token=t")}},
         {"--sles"},
         "The download location of 'sles' gives no file name"},
        {{{"rhel", server.url("/mirror/")}},
         {"-rh"},
         "The download location of 'rhel' gives no file name"},
    };
    for (const auto& c : cases) {
        const std::string label = ::testing::PrintToString(c.args);
        // Each case rewrites the locations from the defaults plus its own changes, so a change
        // never carries over to the next case.
        write_locations(c.changes);
        fs::remove_all(download_dir());
        server.clear_requests();
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1) << label;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << label << r.err;
        EXPECT_NE(r.err.find(locations_path), std::string::npos) << label << r.err;
        // Entries before the unusable one are fetched; nothing for it.
        const bool rocky_first = c.args.front() == "-r";
        EXPECT_EQ(probed_keys(),
                  rocky_first ? std::vector<std::string>{"rocky"} : std::vector<std::string>{})
            << label;
    }

    ::setenv("RUXA_DOWNLOADS_FILE", (tmp.str() + "/missing.ini").c_str(), 1);
    // A missing locations file is reported with its path.
    const Result r = run({"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot read the download locations file " + tmp.str() + "/missing.ini"),
              std::string::npos)
        << r.err;
}

TEST_F(DownloadFilesTest, NetworkFailureStopsWithTheClientsErrorAndKeepsFinishedFiles) {
    // A port that nothing listens on.
    std::string closed;
    {
        // Starting a server and destroying it at the end of the block leaves a URL whose port has
        // nothing listening.
        ScriptedHttpServer gone([](const RawRequest&) { return ScriptedAnswer{}; });
        closed = gone.url("/SLE.iso?filename=SLE.iso");
    }
    write_locations({{"sles", closed}});
    Result r = run({"-r", "--sles", "-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("CommandError: ")) << r.err;
    // "onnect" matches both "Connect" and "connect" in the client's message.
    EXPECT_NE(r.err.find("onnect"), std::string::npos) << r.err;
    // The entry fetched before the failure stays on disk. slurm, which comes after sles in table
    // order, is never fetched.
    EXPECT_EQ(downloaded("Rocky-8.5-x86_64-dvd1.iso"), "body of /iso/Rocky-8.5-x86_64-dvd1.iso");
    EXPECT_FALSE(fs::exists(download_dir() + "SLE.iso"));
    EXPECT_FALSE(fs::exists(download_dir() + "slurm.conf"));

    // A connection broken in the middle of the body leaves the part that came.
    const std::string body = pattern_body(50000);
    // cut_after ends the connection after 20000 of the 50000 bytes. The received bytes remain in
    // the file, and the command still fails.
    route("GET", "/7.2.0/config/slurm.conf", {.body = body, .cut_after = 20000});
    r = run({"-s"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("CommandError: ")) << r.err;
    EXPECT_EQ(downloaded("slurm.conf"), body.substr(0, 20000));
}

TEST_F(DownloadFilesTest, DownloadDirectoryThatCannotBeCreatedStopsTheCommand) {
    write_file(tmp.path() / "plain-file", "");
    // A path below a regular file cannot become a directory, so creation fails before any request
    // is sent.
    const Result r = run({"-s"}, tmp.str() + "/plain-file/downloads/");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot create the download directory"), std::string::npos) << r.err;
    EXPECT_TRUE(server.requests().empty());
}

TEST(DownloadLocations, ShippedFileAndLongLines) {
    // RUXA_SOURCE_DIR is joined to the literal by adjacent string-literal concatenation.
    const auto table = dl::option_functions(dl::read_locations(RUXA_SOURCE_DIR "/downloads.ini"));
    std::map<std::string, dl::Download> by_key;
    std::vector<std::string> keys;
    for (const auto& d : table) {
        by_key[d.key] = d;
        keys.push_back(d.key);
    }
    EXPECT_EQ(keys, kTableOrder);
    EXPECT_EQ(by_key["rocky"].file_name, "Rocky-8.5-x86_64-dvd1.iso");
    EXPECT_EQ(by_key["nvidia"].file_name, "NVIDIA-Linux-x86_64-470.103.01.run");
    EXPECT_EQ(by_key["openhpc"].file_name, "OpenHPC-2.4.EL_8.x86_64.tar");
    // These three entries have shipped locations, so unset_setting is empty for them.
    for (const char* key : {"rocky", "nvidia", "openhpc"}) {
        EXPECT_EQ(by_key[key].unset_setting, "") << key;
        EXPECT_TRUE(by_key[key].location.starts_with("http")) << key;
    }
    // Locations that are not publicly known are left to the operator.
    for (const char* key : {"pallux", "rhel", "sles"}) EXPECT_EQ(by_key[key].unset_setting, key);
    // slurm's location is built from config_base, so config_base is the setting reported as unset.
    EXPECT_EQ(by_key["slurm"].unset_setting, "config_base");
    EXPECT_EQ(by_key["authselect"].file_name, "authselect.tar.gz");

    TempDir tmp;
    // The 600-character token checks that long values are read whole.
    const std::string token(600, 't');
    write_file(tmp.path() / "long.ini",
               "[downloads]\nrelease = 7.2.0\nsles = https://dl.example/get?token=" + token +
                   "&filename=SLE.iso\nconfig_base = https://dl.example/{release}/{release}/\n");
    const auto long_table = dl::option_functions(dl::read_locations(tmp.str() + "/long.ini"));
    // Index 4 is sles and index 11 is authselect, following kTableOrder. The file name comes from
    // the filename query parameter.
    EXPECT_EQ(long_table[4].location,
              "https://dl.example/get?token=" + token + "&filename=SLE.iso");
    EXPECT_EQ(long_table[4].file_name, "SLE.iso");
    // {release} is replaced at each place it appears, and authselect's location is config_base
    // followed by authselect/authselect.tar.gz.
    EXPECT_EQ(long_table[11].location,
              "https://dl.example/7.2.0/7.2.0/authselect/authselect.tar.gz");
}
