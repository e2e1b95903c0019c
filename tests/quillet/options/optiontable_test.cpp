// The rows of the engine's option tables, registered by the one walker: one
// option of every kind the walker makes, given a value through the option set,
// lands in the member its row binds, parsed by its kind's rules (range, split,
// names, masking), with no error reported.
#include "quillet/options/streamflags.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/options/flagrecorder.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

typedef kptest::quietflags<utar_flags_info> mainflags;

std::string joined(const stringlist &list)
{
    return list.join('|').c_str();
}

TEST(optiontable, EachKindOfRowParsesIntoTheMemberItsRowBinds)
{
    struct kindcase {
        const char *kind;
        const char *argument;
        std::function<bool(const mainflags &)> holds;
    };
    const std::vector<kindcase> cases = {
        {"boolean", "--ping", [](const mainflags &s) { return s.ping; }},
        {"boolean of the option set", "--oruvelonly", [](const mainflags &s) { return s.extendedhelp; }},
        {"output switch", "--nowarnings", [](const mainflags &s) { return s.nowarnings; }},
        {"integer", "--status=0x10", [](const mainflags &s) { return s.status == 16; }},
        {"integer in a range", "--zqr-index=254", [](const mainflags &s) { return s.zqr_index == 254; }},
        {"verbosity", "--informationals=3", [](const mainflags &s) { return s.informationals == 3; }},
        {"tri-state", "--rechunk=enable", [](const mainflags &s) { return s.rechunk == 1; }},
        {"parallel type", "--parallel-type=by-volume",
         [](const mainflags &s) { return s.parallel_type == 2; }},
        {"compression", "--compress=zlib", [](const mainflags &s) { return s.compress == 2; }},
        {"freeze method", "--freezemethod=none", [](const mainflags &s) { return s.freezemethod == 3; }},
        {"stream format", "--streamformat-in=pax",
         [](const mainflags &s) { return s.streamformat_in == streamformatnumber("pax"); }},
        {"stream format switch", "--dumpformat", [](const mainflags &s) { return s.streamformat == 9; }},
        {"existing files", "--overwrite=always",
         [](const mainflags &s) { return s.existing_file_overwrite_option == 1; }},
        {"open files", "--open-file-restore-option=deferred",
         [](const mainflags &s) { return s.open_file_restore_option == 1; }},
        {"backup state", "--backupstate=final", [](const mainflags &s) { return s.backupstate == 3; }},
        {"database mode", "--bmc=oracle", [](const mainflags &s) { return s.bmc == 4; }},
        {"keep old files", "--keep-old-files=off",
         [](const mainflags &s) { return s.existing_file_overwrite_option == 1; }},
        {"64-bit integer", "--dirlisting-limit=0x100000000",
         [](const mainflags &s) { return s.dirlisting_limit == 0x100000000LL; }},
        {"real", "--maxfilesize=1.5", [](const mainflags &s) { return s.maxfilesize == 1.5; }},
        {"text", "--backuptag=t1", [](const mainflags &s) { return s.backuptag == "t1"; }},
        {"limited text", "--label=weekly", [](const mainflags &s) { return s.label == "weekly"; }},
        {"path", "--mergedir=a\\b//c", [](const mainflags &s) { return s.mergedir == "a/b/c"; }},
        {"secret", "--mapipassword=pw",
         [](const mainflags &s) { return s.mapipassword == "pw" && s.value("mapipassword") != "pw"; }},
        {"log file", "--tracecontext=ctx", [](const mainflags &s) { return s.tracecontext == "ctx"; }},
        {"encryption", "--encrypt=tls-sa", [](const mainflags &s) { return s.encrypt == "tls-sa"; }},
        {"stream descriptor", "--streamfd=7", [](const mainflags &s) { return s.stream == "&7"; }},
        {"list kept whole", "--commentfile=a,b",
         [](const mainflags &s) { return joined(s.commentfile) == "a,b"; }},
        {"list cut at commas", "--freezeexcludevolume=C:,D:",
         [](const mainflags &s) { return joined(s.freezeexcludevolume) == "C:|D:"; }},
        {"single list", "--run-at-end-clauses=x,y",
         [](const mainflags &s) { return joined(s.run_at_end_clauses) == "desc=run-at-end|x|y"; }},
        {"expiry policy", "--expiration-policy=dailies=days=7",
         [](const mainflags &s) { return joined(s.expiration_policy) == "dailies=days=7"; }},
        {"codes reported as warnings", "--downgrade-error-codes=5062,5063",
         [](const mainflags &s) { return joined(s.downgrade_error_codes) == "5062|5063"; }},
        {"enumeration", "--view=plugin",
         [](const mainflags &s) { return s.view == client_config_flags::view_plugin; }},
        {"enumeration of the main table", "--tidewrit-mode=force_level0_full",
         [](const mainflags &s) { return s.tidewrit_mode == utar_flags_enums::tidewrit_force_level0_full; }},
        {"text of a derived type", "--ctlinterface=ctl",
         [](const mainflags &s) { return s.ctlinterface == "ctl"; }},
    };
    for (const kindcase &c : cases) {
        mainflags set;
        EXPECT_FALSE(c.holds(set)) << c.kind << ": already so before " << c.argument;
        set.give(c.argument);
        EXPECT_TRUE(c.holds(set)) << c.kind << ": " << c.argument;
        EXPECT_TRUE(set.messages.empty()) << c.kind << ": " << (set.messages.empty() ? "" : set.messages[0]);
    }
}

TEST(optiontable, RowsOfProcessWideVariablesSetThemAndRangesRefuse)
{
    mainflags set;
    set.give("--nagle=off");
    EXPECT_FALSE(client_config_flags::socketnagling);
    set.give("--physicalRAM=4096");
    EXPECT_EQ(client_config_flags::physicalrammb, 4096);
    client_config_flags::socketnagling = true;
    client_config_flags::physicalrammb = 0;

    set.give("--zqr-index=255");
    set.give("--max-host-streams=0");
    EXPECT_EQ(set.zqr_index, 0);
    EXPECT_EQ(set.max_host_streams, 1);
    EXPECT_EQ(set.messages, (std::vector<std::string>{
                                "Value 255 is out of range (0..254) for 'zqr-index' flag.",
                                "Value 0 is out of range (1..128) for 'max-host-streams' flag.",
                            }));
}

} // namespace
