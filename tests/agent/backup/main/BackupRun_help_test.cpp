// kelsave's help text: every option letter the second pass takes (found by
// running the pass over each letter of the option string) has a row, the
// rows of the message catalogue stay in their order, and the text carries
// no log time stamp.
#include "agent/backup/main/BackupRun.h"
#include "bxr/lib/bxrdirs.h"
#include "tests/support/fdcapture.h"
#include "tests/support/helptext.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

struct KelsaveHelp : ::testing::Test {
    kptest::tempdir dir;
    void SetUp() override
    {
        kptest::name_v6_loopback();
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir((dir.path() + "/tmp").c_str(), 0755);
        bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
        for (const char *name : {"BXR_MAST", "DFA_SI_ZQ_PASSWORD", "DFA_SI_ZQ_PASSWORD_FD"})
            unsetenv(name);
    }
    void TearDown() override { unsetenv("BXR_DIR_PATH"); }

    std::string help()
    {
        reset_backup_front();
        backup_front().programName = "kelsave";
        kptest::fdcapture out(1, dir.file("help.out"));
        kptest::fdcapture err(2, dir.file("help.err"));
        print_usage();
        std::string said = out.finish();
        EXPECT_EQ(err.finish(), "") << "help goes to standard output";
        return said;
    }

    // What the second pass prints over one command line.
    std::string second_pass(std::vector<std::string> words)
    {
        reset_backup_front();
        backup_front().manualMode = true;
        backup_front().programName = "kelsave";
        words.insert(words.begin(), "kelsave");
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        BackupRunContext ctx;
        kptest::fdcapture out(1, dir.file("pass.out"));
        kptest::fdcapture err(2, dir.file("pass.err"));
        setup_run_environment(ctx, (int)words.size(), argv.data());
        try {
            verify_input_parameters(ctx);
        } catch (const std::exception &) {
        }
        cleanup_run(ctx);
        std::string said = out.finish();
        return said + err.finish();
    }
};

TEST_F(KelsaveHelp, EveryOptionTheSecondPassTakesHasARow)
{
    const std::string text = help();
    const std::vector<std::string> target = {"-a", "DFA_SI_ZQ_HOST=zq1",     "-a", "DFA_SI_ZQ_USER=u",
                                             "-a", "DFA_SI_DEVICE_PATH=/su1"};
    int taken = 0, refused = 0;
    for (const char *p = BACKUP_OPTION_STRING; *p != '\0'; p++) {
        if (*p == ':') continue;
        const char letter = *p;
        SCOPED_TRACE(std::string("-") + letter);
        std::vector<std::string> words = target;
        words.push_back(std::string("-") + letter);
        if (p[1] == ':') words.push_back("1");
        words.push_back("/");
        // A letter the pass does not take answers with the help text itself.
        if (second_pass(words).find("STRING can be a file path string") != std::string::npos) {
            refused++;
            continue;
        }
        taken++;
        EXPECT_TRUE(kptest::has_help_row(text, letter, true)) << "no help row for -" << letter << "\n" << text;
    }
    // Both kinds are there: the check above is not empty.
    EXPECT_GE(taken, 10);
    EXPECT_GE(refused, 10);
}

TEST_F(KelsaveHelp, TheRowsOfTheCatalogueStayInOrderAndThePairsTheProgramTakesAreNamed)
{
    const std::string text = help();
    const char *rows[] = {
        "Usage: kelsave [OPTION]... STRING [backup_target]\nSTRING can be a file path string, key=value "
        "string, "
        "or a flag string. \n\n",
        "-a  [key=value]\n",
        "\tDFA_SI_ZQ_HOST=hostname \t\tData target hostname is mandatory.\n",
        "\tDFA_SI_ZQ_USER=username \t\tData target username is mandatory.\n",
        "\tDFA_SI_DEVICE_PATH=device_path \t\tA device path is mandatory.\n",
        "\tDFA_SI_ZQ_KEYCOFFER_PATH=keycoffer_path \tIf credentials were not added in the default keycoffer "
        "path, a keycoffer path is mandatory. Default keycoffer path is ",
        "\tDFA_SI_CATALOG=Local|Remote|None \tSpecifies the catalog to which transactions are written, "
        "whether "
        "local, remote, or neither. By default, transactions are written to both local and remote "
        "catalogs.\n",
        "-l  INCR|FULL \t\t\t\t\tSpecifies the backup level. A full backup is performed by default.\n",
        "-LL \t\t\t\t\t\tSpecifies to output the backup savetime to stdout.\n",
        "[backup_target] \t\t\t\tSpecifies the backup target, such as local disk C:\\\\ or D:\\\\ on Windows "
        "or "
        "mounted directory /data on Linux.\n",
    };
    size_t at = 0;
    for (const char *row : rows) {
        size_t found = text.find(row, at);
        ASSERT_NE(found, std::string::npos) << "row missing or out of order: " << row << "\n" << text;
        at = found + 1;
    }
    for (const char *name : {"\tDFA_SI_TECHNOLOGY=", "\tDFA_SI_CONTAINER_SIZE=", "\tDFA_SI_ZQ_PASSWORD=",
                             "DFA_SI_ZQ_PASSWORD=password", "DFA_SI_ZQ_PASSWORD_FD=", "\tDFA_SI_ZQ_CERT_LOC=",
                             "\tDFA_SI_ZQTAG=", "\tDFA_SI_RETAIN_METAREC="})
        EXPECT_NE(text.find(name), std::string::npos) << name << "\n" << text;
    // -l counts only in a run the managing service starts: the row after it says so.
    size_t level = text.find("-l  INCR|FULL");
    ASSERT_NE(level, std::string::npos);
    size_t next = text.find('\n', level);
    std::string after = text.substr(next + 1, text.find('\n', next + 1) - next - 1);
    EXPECT_NE(after.find("BXR_MAST"), std::string::npos) << after;
    // A person or a script reads it: no log time stamp on any row.
    EXPECT_FALSE(kptest::has_time_stamp(text)) << text;
}

// The engine multiplies the size by 2^30: the row names the unit it counts in.
TEST_F(KelsaveHelp, TheContainerSizeRowCountsInGigabytes)
{
    const std::string text = help();
    size_t at = text.find("\tDFA_SI_CONTAINER_SIZE=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string row = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(row.find("DFA_SI_CONTAINER_SIZE=GB \t"), 1u) << row;
    EXPECT_NE(row.find("The size in GB (units of 2^30 bytes)"), std::string::npos) << row;
    EXPECT_NE(row.find("The default is 50."), std::string::npos) << row;
}

} // namespace
