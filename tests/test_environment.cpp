// Step environment: command execution, expansion and sourcing.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "backend/main/models.h"
#include "framework/process/environment.h"
#include "framework/store/db.h"
#include "tests/support/fixtures.h"
#include "tests/support/seed.h"

using namespace backend::main;
using framework::process::expand;
using framework::process::run_shell;
using framework::process::set_variable;
using namespace testing_support;

// Each case pairs a command with the exit status and the single output string that run_shell
// returns. The cases agree with one rule: output is stdout when stdout holds any byte, even a lone
// newline, and stderr otherwise.
TEST(RunShell, ReportsExitStatusAndTheOutputRule) {
    struct Case {
        const char* command;
        int status;
        std::string output;
    };
    // Worked cases: "echo; echo err >&2" returns "\n", so a stdout that looks empty still wins
    // over stderr. "kill -TERM $$" gives -15, which reports a death by signal as the negated
    // signal number. In the printf cases, each stray invalid byte becomes one three-byte
    // replacement sequence, while a well-formed two-byte pair passes unchanged. "yes | head -c 3"
    // shows that the pipeline's status is head's.
    const Case cases[] = {
        {"exit 3", 3, ""},
        {"echo out; echo err >&2", 0, "out\n"},
        {"echo err >&2; exit 1", 1, "err\n"},
        {"echo; echo err >&2", 0, "\n"},
        {"kill -TERM $$", -15, ""},
        {"printf 'a\\377b\\303'", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"printf '\\303\\251'", 0, "\xC3\xA9"},
        {"no-such-command-here", 127, ""},  // output checked below
        {"yes | head -c 3", 0, "y\ny"},
    };
    for (const auto& c : cases) {
        const auto r = run_shell(c.command);
        EXPECT_EQ(r.exit_status, c.status) << c.command;
        // The shell's wording for status 127 is not fixed, so only "not found" is looked for
        // instead of an exact match.
        if (c.status != 127) EXPECT_EQ(r.output, c.output) << c.command;
        else EXPECT_NE(r.output.find("not found"), std::string::npos);
    }
}

TEST(RunShell, DrainsBothStreamsOfALargeWriter) {
    // Far more than a pipe holds, on both streams at once.
    const auto r = run_shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o");
    // If run_shell read one stream to its end before starting the other, the shell would block on
    // a full pipe and this call would never return.
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.output, std::string(200000, 'o'));
    // This command writes nothing to stdout, so all 300000 stderr bytes come back as the output
    // instead.
    const auto e = run_shell("head -c 300000 /dev/zero | tr '\\0' e >&2");
    EXPECT_EQ(e.output.size(), 300000u);
}

TEST(RunShell, InheritsNoOtherDescriptors) {
    const auto r = run_shell("ls /proc/self/fd | sort -n | tr '\\n' ' '");
    // 0-2 and the directory that ls itself opens.
    EXPECT_EQ(r.output.substr(0, 6), "0 1 2 ");
    // "0 1 2 3 " is eight characters. Any descriptor beyond the three standard ones and the one ls
    // opens would push the length past nine.
    EXPECT_LE(r.output.size(), 9u) << r.output;
}

TEST(Expansion, FollowsTheReferenceRule) {
    // set_variable writes into the process-wide set that expand reads. Later tests and child
    // commands see the same set, so these values stay after the test.
    set_variable("HOME", "/root");
    set_variable("ruxa_t_x", "X");
    set_variable("ruxa_t_loop", "$ruxa_t_x");
    set_variable("1", "one");
    // A reference is $name or ${name} naming a set variable. The name runs on through letters,
    // digits and underscores, so "$ruxa_t_xyz" looks up an unset name rather than stopping at
    // ruxa_t_x. Likewise "$1x" looks up "1x", while "$1 x" finds "1". Unset names, lone or special
    // dollars, operators such as :-, and empty or unclosed braces are all copied unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"no dollars", "no dollars"},
        {"$HOME/file", "/root/file"},
        {"${ruxa_t_x}yz", "Xyz"},
        {"$ruxa_t_xyz", "$ruxa_t_xyz"},
        {"${ruxa_t_unset}", "${ruxa_t_unset}"},
        {"cost $", "cost $"},
        {"$$ and $-", "$$ and $-"},
        {"$ruxa_t_loop", "$ruxa_t_x"},  // inserted values are not scanned again
        {"\\$ruxa_t_x", "\\X"},         // no escapes
        {"${ruxa_t_x:-d}", "${ruxa_t_x:-d}"},
        {"${}", "${}"},
        {"${ruxa_t_x", "${ruxa_t_x"},
        {"$1x", "$1x"},
        {"$1 x", "one x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(expand(in), out) << in;
}

TEST_F(DatabaseTest, SourcingWritesStaticDynamicThenExtraValues) {
    // A second pair is seeded so the test can show that its values never leak into this
    // installation's environment.
    const auto pair = seed_pair("rocky", "7.1.0");
    const auto other = seed_pair("sles", "7.2.0");
    make_value(pair, "ruxa_t_plain", "static");
    make_value(pair, "computes", "static wins never");
    make_value(pair, "ruxa_t_override", "static");
    make_value(pair, "bad=name", "x");
    make_value(other, "ruxa_t_other", "other pair");
    const auto installation = make_installation(pair);
    // No node here maps to logins, so that variable comes out empty.
    framework::store::db().exec(R"sql(
INSERT INTO cluster_location (id, name) VALUES (1, 'L');
INSERT INTO cluster_room (id, name, location_id) VALUES (1, 'R', 1);
INSERT INTO cluster_row (id, name, order_index, room_id) VALUES (1, 'W', 1, 1);
INSERT INTO cluster_rack (id, name, order_index, row_id) VALUES (1, 'K', 1, 1);
INSERT INTO cluster_node (hostname, type, machine_type, unit_location, ip_addr, ip_addr_mgmt, rack_id, cpu, gpu, mac, ram)
VALUES ('c1', 'c', 'm', 1, '10.0.0.1', '10.1.0.1', 1, 8, NULL, 'aa', 1024),
       ('h1', 'h', 'm', 2, '10.0.0.2', '', 1, 4, 1, 'bb', 512),
       ('c2', 'c', 'm', 3, '10.0.0.3', '10.1.0.3', 1, 2, 0, 'cc', 256);
)sql");

    const auto dynamic = installation.get_dynamic_environment_variables();
    EXPECT_EQ(dynamic, (Variables{{"computes", "c1|10.0.0.1|10.1.0.1|aa|None|8|1024 c2|10.0.0.3|10.1.0.3|cc|0|2|256"},
                                  {"heads", "h1|10.0.0.2||bb|1|4|512"},
                                  {"logins", ""},
                                  {"ruxa_current_version", "7.1.0"}}));

    LogCapture log;
    // Static values are written first, then dynamic ones, then the extras, so later writers win.
    // "computes" ends with the dynamic node list instead of its static value, and ruxa_t_override
    // takes the extra. A name containing '=' is skipped with a warning rather than failing the
    // whole sourcing.
    installation.source_environment_variables({{"ruxa_t_override", "extra"}, {"ruxa_t_extra", "1"}});
    EXPECT_EQ(framework::process::get_variable("ruxa_t_plain"), "static");
    EXPECT_EQ(framework::process::get_variable("computes"), dynamic[0].second);
    EXPECT_EQ(framework::process::get_variable("ruxa_t_override"), "extra");
    EXPECT_FALSE(framework::process::get_variable("ruxa_t_other"));
    EXPECT_NE(log.text().find("Sourcing environment variables for Installation("), std::string::npos);
    EXPECT_NE(log.text().find("WARNING Skipping the variable 'bad=name'"), std::string::npos);

    // Variables only grow: a later sourcing without extras keeps them, and
    // commands see them.
    installation.source_environment_variables();
    EXPECT_EQ(framework::process::get_variable("ruxa_t_extra"), "1");
    // run_shell sees the sourced values, so they reach child commands and are not only held for
    // expand.
    EXPECT_EQ(run_shell("echo \"$ruxa_t_extra $ruxa_t_plain $ruxa_current_version\"").output, "1 static 7.1.0\n");
}

TEST_F(DatabaseTest, GetStepsOrdersByGroupThenStepAndKeepsToThePair) {
    const auto pair = seed_pair("rocky", "7.1.0");
    const auto other_os = seed_pair("sles", "7.1.0");
    const auto other_version = seed_pair("rocky2", "7.2.0");
    const auto late = make_group("late", 2);
    const auto early = make_group("early", 1);
    const auto tied = make_group("tied", 1);
    const auto late_c = make_component("late-c", late.id);
    const auto early_c = make_component("early-c", early.id);
    const auto tied_c = make_component("tied-c", tied.id);
    const auto cmd = make_command("c", "true");
    const auto a = make_step(pair, late_c.id, cmd.id, 1);
    const auto b = make_step(pair, early_c.id, cmd.id, 5);
    const auto c = make_step(pair, tied_c.id, cmd.id, 3);
    const auto d = make_step(pair, early_c.id, cmd.id, 1);
    make_step(other_os, early_c.id, cmd.id, 1);
    make_step(other_version, early_c.id, cmd.id, 1);

    std::vector<std::int64_t> ids;
    for (const auto& s : make_installation(pair).get_steps()) ids.push_back(s.step.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{d.id, c.id, b.id, a.id}));
}
