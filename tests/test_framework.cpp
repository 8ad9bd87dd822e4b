// The generic layers: option parsing, field rules and the service log.
#include <gtest/gtest.h>

#include <regex>

#include "framework/cli/args.h"
#include "framework/http/multipart.h"
#include "framework/log.h"
#include "framework/rest/validation.h"
#include "tests/support/fixtures.h"

using namespace framework;
using rest::Json;

namespace {

// Builds a parser that mixes the option kinds under test: a two-letter short name beside a
// one-letter one, and an optional value whose bare form takes a constant. It also has a list
// needing at least one value, and a single value limited to choices with a default.
cli::ArgParser download_like_parser() {
    cli::ArgParser p("manage download_files", "");
    p.add(cli::Option{.names = {"--all"}, .arity = cli::Arity::optional, .const_value = "rocky"});
    p.add(cli::Option{.names = {"--list"}, .arity = cli::Arity::at_least_one});
    p.add(cli::Option{.names = {"-r", "--rocky"}});
    p.add(cli::Option{.names = {"-rh", "--rhel"}});
    p.add(cli::Option{.names = {"-v", "--verbosity"}, .arity = cli::Arity::one, .default_value = "1",
                      .choices = {"0", "1", "2", "3"}});
    return p;
}

}  // namespace

TEST(ArgParser, ReadsTwoLetterShortOptionsOptionalValuesAndLists) {
    const auto p = download_like_parser();
    // "-rh" is matched whole as the rhel option, not read as -r plus a letter. "--all" followed by
    // the option "-r" counts as given without a value, so it takes its constant.
    auto a = p.parse({"-rh", "--all", "-r"});
    EXPECT_TRUE(a.given("rhel"));
    EXPECT_TRUE(a.given("rocky"));
    EXPECT_EQ(a.value("all"), "rocky");  // bare --all takes its constant

    // A value may contain spaces. --list takes tokens until the next option, so "gres" and "slurm"
    // go in and "-v" starts a new option.
    a = p.parse({"--all", "no os", "--list", "gres", "slurm", "-v", "0"});
    EXPECT_EQ(a.value("all"), "no os");
    EXPECT_EQ(a.values("list"), (std::vector<std::string>{"gres", "slurm"}));
    EXPECT_EQ(a.value("verbosity"), "0");
    EXPECT_FALSE(a.given("rocky"));
    // With no arguments at all, an option with a default still reports that default through value.
    EXPECT_EQ(p.parse({}).value("verbosity"), "1");
}

TEST(ArgParser, RefusesWhatItDoesNotKnow) {
    const auto p = download_like_parser();
    // Each token list fails for a different reason: an unknown short name, a list option with no
    // value, a value outside the choices, a value glued to a flag with '=', and a stray positional
    // word.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"-x"}, {"--list"}, {"-v", "7"}, {"--rocky=1"}, {"stray"}}) {
        EXPECT_THROW(p.parse(bad), cli::UsageError) << bad.front();
    }
    // The error message must name the refused option so the user sees what went wrong.
    try {
        p.parse({"--nope"});
    } catch (const cli::UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("--nope"), std::string::npos);
    }
}

TEST(Fields, ReportsEveryFailingFieldWithItsMessages) {
    const Json data = {{"name", "  "}, {"count", "12"}, {"unit", 49}, {"type", "x"},
                       {"flag", "maybe"}, {"items", 3}, {"nothing", nullptr}};
    // Fields reads one key at a time, returns an empty optional on failure and keeps every failure
    // in errors(). One pass over the data therefore reports all bad fields together.
    rest::Fields f(data);
    // Text is trimmed before the blank check, so two spaces count as blank.
    EXPECT_FALSE(f.text("name"));
    EXPECT_EQ(f.integer("count"), 12);  // a text holding an integer is accepted
    // 49 is one past the max of 48, which yields the less-than-or-equal message.
    EXPECT_FALSE(f.integer("unit", {.min = 1, .max = 48}));
    EXPECT_FALSE(f.choice("type", {"h", "l", "c"}));
    EXPECT_FALSE(f.boolean("flag"));
    EXPECT_FALSE(f.list("items"));
    EXPECT_FALSE(f.text("nothing"));
    EXPECT_FALSE(f.text("missing"));
    // An absent key that is not required gives no value and adds no error, which is why "long" is
    // missing from the expected errors.
    EXPECT_FALSE(f.text("long", {.required = false}));
    EXPECT_EQ(f.errors(), Json::parse(R"({
        "name": ["This field may not be blank."],
        "unit": ["Ensure this value is less than or equal to 48."],
        "type": ["\"x\" is not a valid choice."],
        "flag": ["Must be a valid boolean."],
        "items": ["Expected a list of items but got type \"int\"."],
        "nothing": ["This field may not be null."],
        "missing": ["This field is required."]})"));
}

TEST(Fields, CountsWidthsInCharactersAndTrims) {
    const Json data = {{"name", " \xc3\xa9\xc3\xa9\xc3\xa9 "}, {"big", "abcd"}};
    rest::Fields f(data);
    // After trimming the outer spaces the value is six bytes but three characters, so max_length 3
    // admits it. "abcd" has four characters and is refused.
    EXPECT_EQ(f.text("name", {.max_length = 3}), "\xc3\xa9\xc3\xa9\xc3\xa9");
    EXPECT_FALSE(f.text("big", {.max_length = 3}));
    EXPECT_EQ(f.errors()["big"][0], "Ensure this field has no more than 3 characters.");
}

TEST(ServiceLog, WritesTheLineFormatWithCallSite) {
    testing_support::LogCapture capture;
    // __LINE__ + 1 names the LOG_WARNING statement that follows, so the logged call site can be
    // compared with it.
    const int line = __LINE__ + 1;
    LOG_WARNING("first {}\nsecond", 1);
    // The pattern expects date, time, a number, file:line, the level and the message. A newline
    // inside the message is kept as is, and one newline closes the record.
    const std::regex format(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d+ (\S+):(\d+) WARNING first 1\nsecond\n$)");
    std::smatch m;
    const std::string text = capture.text();
    ASSERT_TRUE(std::regex_match(text, m, format)) << text;
    EXPECT_TRUE(m[1].str().ends_with("tests/test_framework.cpp"));
    EXPECT_EQ(m[2].str(), std::to_string(line));
}

TEST(ServiceLog, ThresholdsFollowTheLevelNames) {
    struct Case {
        const char* name;
        bool debug, info, warning;
    };
    // Level names map to thresholds: NOTSET and WARN both let only warnings through, and FATAL
    // silences all three calls.
    for (const Case c : {Case{"DEBUG", true, true, true}, Case{"INFO", false, true, true},
                         Case{"NOTSET", false, false, true}, Case{"WARN", false, false, true},
                         Case{"FATAL", false, false, false}}) {
        // configure replaces the threshold for the whole process, so the final call restores debug
        // for the tests that follow.
        log::configure("backend", *log::parse_level(c.name));
        testing_support::LogCapture capture;
        LOG_DEBUG("d");
        LOG_INFO("i");
        LOG_WARNING("w");
        const std::string text = capture.text();
        EXPECT_EQ(text.find(" DEBUG d") != std::string::npos, c.debug) << c.name;
        EXPECT_EQ(text.find(" INFO i") != std::string::npos, c.info) << c.name;
        EXPECT_EQ(text.find(" WARNING w") != std::string::npos, c.warning) << c.name;
    }
    log::configure("backend", log::Level::debug);
    // parse_level accepts only the exact upper-case names. Other casing, unknown names and the
    // empty string give no level.
    for (const char* bad : {"info", "Debug", "TRACE", ""}) EXPECT_FALSE(log::parse_level(bad)) << bad;
}

// The second part's content keeps "-XyZ" and "--Xy": they resemble the delimiter but are not a
// CRLF followed by "--XyZ". Text before the first delimiter and after the closing one is dropped.
TEST(Multipart, ParsesPartsWhateverTheChunking) {
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\niso\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".iso\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nline\r\n-XyZ\r\n--Xy\r\nend"
        "\r\n--XyZ--\r\nepilogue";
    ASSERT_EQ(framework::http::multipart_boundary("multipart/form-data; boundary=XyZ"), "XyZ");
    // The boundary may be quoted, may contain a space and need not be the first parameter.
    ASSERT_EQ(framework::http::multipart_boundary("multipart/form-data; charset=x; boundary=\"a b\""), "a b");
    // The same body is fed in slices of 1, 3 and 7 bytes, and whole, and must give the same parts
    // each time. The parser therefore carries its state across feed calls and still finds a
    // delimiter split between slices.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
        framework::http::MultipartParser parser("XyZ");
        std::vector<std::string> headers, contents;
        for (std::size_t i = 0; i < body.size(); i += step) {
            ASSERT_TRUE(parser.feed(
                body.data() + i, std::min(step, body.size() - i),
                [&](const std::string& name, const std::string& filename, const std::string& type) {
                    // A plain field reports both filename and type as empty strings, and the
                    // escaped quotes in the filename arrive unescaped.
                    headers.push_back(name + "|" + filename + "|" + type);
                    contents.emplace_back();
                    return true;
                },
                [&](const char* d, std::size_t n) {
                    contents.back().append(d, n);
                    return true;
                }));
        }
        EXPECT_TRUE(parser.done()) << step;
        EXPECT_EQ(headers, (std::vector<std::string>{"name||", "file|a \"b\".iso|application/octet-stream"}));
        EXPECT_EQ(contents, (std::vector<std::string>{"iso", "line\r\n-XyZ\r\n--Xy\r\nend"})) << step;
    }
    framework::http::MultipartParser truncated("XyZ");
    auto ignore_header = [](const std::string&, const std::string&, const std::string&) { return true; };
    auto ignore_chunk = [](const char*, std::size_t) { return true; };
    // The first 120 bytes stop inside the body. feed accepts them, but done() stays false because
    // the closing delimiter has not arrived.
    EXPECT_TRUE(truncated.feed(body.data(), 120, ignore_header, ignore_chunk));
    EXPECT_FALSE(truncated.done());
    framework::http::MultipartParser headless("XyZ");
    const std::string bad = "--XyZ\r\nX-Nothing: here\r\n\r\ndata\r\n--XyZ--";
    // A part whose head lacks Content-Disposition makes feed return false.
    EXPECT_FALSE(headless.feed(bad.data(), bad.size(), ignore_header, ignore_chunk));
    framework::http::MultipartParser glued("XyZ");
    const std::string junk = "--XyZjunk\r\n";
    // A delimiter must be followed by CRLF or "--", so other bytes straight after it make feed
    // fail.
    EXPECT_FALSE(glued.feed(junk.data(), junk.size(), ignore_header, ignore_chunk));
}
