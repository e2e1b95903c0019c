// Install and data folders: the kind-6 layout with and without BXR_DIR_PATH
// (which moves only the root, logs and tmp folders), the folders the agent
// kinds do not have, the instance folder read from its marker file, the RMAN
// root fixed by its first call, the environment entry a kind sets, and every
// agent kind's folders through the kind-dispatched finders. Each
// case runs in a process of its own, so the cached slots start empty.
#include "bxr/lib/bxrdirs.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

namespace
{

std::string real_or(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

std::string s(const char *t)
{
    return t != nullptr ? std::string(t) : std::string("<null>");
}

TEST(BxrDirs, Kind6FoldersAndTheDirPathOverride)
{
    // The folders and the library folder are fixed once per process.
    if (!kptest::in_fresh_process()) return;
    unsetenv("COMSSL_NOOP");
    setenv("BXR_DIR_PATH", "/x", 1);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    EXPECT_EQ(bxr_backup_server_type_get(), 6);
    EXPECT_STREQ(getenv("COMSSL_NOOP"), "1");
    const std::string root = real_or("/opt/quenapps/fileward");

    EXPECT_EQ(s(find_bxrdir()), "/x");
    EXPECT_EQ(s(find_bxrlogsdir()), "/x/logs");
    EXPECT_EQ(s(find_bxrtmpdir()), "/x/tmp");
    EXPECT_EQ(s(find_bxrsettingsdir()), root + "/settings");
    EXPECT_EQ(s(find_bxrdebugdir()), root + "/logs");
    EXPECT_EQ(s(find_bxrresdir()), root + "/config");
    EXPECT_EQ(s(find_bxrkeycofferdir()), root + "/keycoffer");
    EXPECT_EQ(s(find_keycofferdir()), root + "/keycoffer");
    EXPECT_EQ(s(find_zq_process_libs()), root + "/lib");
    EXPECT_EQ(s(find_bxrinstancedir()), "/x"); // no marker file under /x
    EXPECT_EQ(s(find_bxrnmcachelocation()), "/x/cache/nimbrel");
    for (auto f : {find_bxrsecuredir, find_bxrtokendir, find_bxrindexdir, find_bxrdedupdir,
                   find_bxrdeduplogsdir, find_bxrdedupcachedir, find_bxrlogfile})
        EXPECT_EQ(f(), nullptr);

    // The variable is read on every call; the same text comes back as the same slot.
    const char *logs = find_bxrlogsdir();
    EXPECT_EQ(find_bxrlogsdir(), logs);
    setenv("BXR_DIR_PATH", "/y/", 1);
    EXPECT_EQ(s(find_bxrlogsdir()), "/y/logs");
    EXPECT_EQ(s(logs), "/x/logs"); // texts handed out stay valid
    unsetenv("BXR_DIR_PATH");
    EXPECT_EQ(s(find_bxrdir()), root);
    EXPECT_EQ(s(find_bxrlogsdir()), root + "/logs");
    EXPECT_EQ(s(find_bxrtmpdir()), root + "/tmp");

    set_zq_process_libs("/opt/other/lib");
    EXPECT_EQ(s(find_zq_process_libs()), "/opt/other/lib");
    set_zq_process_libs(nullptr);
    EXPECT_EQ(s(find_zq_process_libs()), root + "/lib");
}

TEST(BxrDirs, KindZeroSetsNoEnvironmentAndUsesTheServerLayout)
{
    // The folders and the library folder are fixed once per process.
    if (!kptest::in_fresh_process()) return;
    unsetenv("COMSSL_NOOP");
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    EXPECT_EQ(getenv("COMSSL_NOOP"), nullptr);
    EXPECT_EQ(s(find_bxrdir()), dir.path());
    EXPECT_EQ(s(find_bxrsecuredir()), dir.path() + "/tmp/sec");
    EXPECT_EQ(s(find_bxrtokendir()), dir.path() + "/tmp/sec/tokens");
    EXPECT_EQ(s(find_bxrdedupcachedir()), dir.path() + "/dedup/cache");
    EXPECT_EQ(s(find_bxrdebugdir()), dir.path() + "/debug");
    EXPECT_EQ(s(find_bxrresdb()), dir.path() + "/res/bxrdb");
    EXPECT_EQ(s(find_keycofferdir()), "/opt/quenapps/common/keycoffer");
    EXPECT_EQ(s(find_keycofferdir_old()), "/var/opt/zqmora/keycoffer");
    EXPECT_EQ(find_bxrkeycofferdir() != nullptr, true);
    // Kind 2 then answers with its own family, except slots the kind-0 rule filled.
    bxr_backup_server_type_set(BXR_INST_FILEWARD);
    EXPECT_EQ(s(find_bxrlogsdir()), "/opt/quenapps/vtfileward/logs");
    EXPECT_EQ(s(find_bxrlogfile()), "/opt/quenapps/vtfileward/logs/ambrisol.log");
    EXPECT_EQ(find_bxrsecuredir(), nullptr);
    EXPECT_EQ(s(find_keycofferdir()), "/opt/quenapps/common/keycoffer");
    EXPECT_EQ(isWWN("0123456789abcdef"), 1);
    EXPECT_EQ(isWWN("0123456789abcdeg"), 0);
    EXPECT_EQ(isWWN("012345678"), 0);
}

TEST(BxrDirs, RmanRootIsFixedByTheFirstCall)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(s(find_rmanagentdir("")), cwd);
    EXPECT_EQ(s(find_rmanagentdir("/a")), cwd);
    EXPECT_EQ(s(find_rmanagenttmpdir()), std::string(cwd) + "/logs");
}

struct marker_case {
    const char *content; // null: no marker file
    const char *leaf;    // null: the root itself
};

class BxrInstance : public ::testing::TestWithParam<marker_case>
{
};

TEST_P(BxrInstance, MarkerFileNamesTheInstanceFolder)
{
    // The instance folder is fixed at its first use in the process.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    if (GetParam().content != nullptr) {
        std::ofstream f(dir.file("use_bxr_instance_dir"));
        f << GetParam().content;
    }
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    std::string want = GetParam().leaf != nullptr ? dir.path() + "/" + GetParam().leaf : dir.path();
    EXPECT_EQ(s(find_bxrinstancedir()), want);
    EXPECT_EQ(s(find_bxrindexdir()), want + "/index");
    // BXR_DIR_PATH, not the instance, holds logs and tmp.
    EXPECT_EQ(s(find_bxrlogsdir()), dir.path() + "/logs");
}

INSTANTIATE_TEST_SUITE_P(Cases, BxrInstance,
                         ::testing::Values(marker_case{"  inst1\n", "inst1"}, marker_case{"\tinst2", "inst2"},
                                           marker_case{" \t \n", "bxr_instance_default"},
                                           marker_case{"", "bxr_instance_default"},
                                           marker_case{"\n", "bxr_instance_default"},
                                           marker_case{nullptr, nullptr}));

} // namespace

// Every agent kind's folders through the kind-dispatched finders, with
// BXR_DIR_PATH set to /x: it moves the logs and tmp of kinds 6 and 7 (and the
// root of kind 6), and nothing of the agents 1 to 4; kind 5 keeps only its
// settings and config folders and takes the server's rule for the rest.
// '@' stands for the kind's root (the RMAN agent's is the current folder).
struct kind_case {
    int kind;
    const char *root;
    const char *folders; // root, logs, tmp, settings, debug, applogs, res, default tmp,
                         // cores, apps, apps tmp, apps logs, apps res, log file
};

class BxrKindFolders : public ::testing::TestWithParam<kind_case>
{
};

TEST_P(BxrKindFolders, EachFinderAnswersWithTheKindsOwnFolder)
{
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_DIR_PATH", "/x", 1);
    bxr_backup_server_type_set(GetParam().kind);
    const char *(*finders[])(void) = {find_bxrdir,         find_bxrlogsdir,       find_bxrtmpdir,
                                      find_bxrsettingsdir, find_bxrdebugdir,      find_bxrapplogsdir,
                                      find_bxrresdir,      find_bxrdefaulttmpdir, find_bxrcoresdir,
                                      find_bxrappsdir,     find_bxrapps_tmpdir,   find_bxrapps_logsdir,
                                      find_bxrapps_resdir, find_bxrlogfile};
    std::string got;
    for (auto f : finders)
        got += s(f()) + " ";
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string root = GetParam().root != nullptr ? GetParam().root : cwd, want;
    for (const char *c = GetParam().folders; *c != '\0'; c++)
        want += *c == '@' ? root : std::string(1, *c);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BxrKindFolders,
    ::testing::Values(
        kind_case{1, "/opt/quenapps/dbgarrison",
                  "@ @/logs @/tmp @/settings @/logs @/logs @/config @/tmp @/cores @/logs @/tmp @/logs @/config "
                  "@/logs/daemon.raw "},
        kind_case{2, "/opt/quenapps/vtfileward",
                  "@ @/logs @/tmp @/settings @/logs @/logs @/config @/tmp @/cores @/logs @/tmp @/logs @/config "
                  "@/logs/ambrisol.log "},
        kind_case{3, "", "@ @/logs @/tmp @/settings @/logs @/logs @/config @/tmp @/cores @/logs @/tmp @/logs "
                         "@/config <null> "},
        kind_case{4, nullptr, "@ @/logs @/logs @/settings @/logs @/logs @/config @/logs @/logs @/logs @/logs "
                              "@/logs @/config <null> "},
        kind_case{5, "/x", "@ @/logs @/tmp /opt/quenapps/dbgarrison/settings @/debug @/applogs /config /bxr/tmp "
                           "@/cores @/apps @/apps/tmp @/apps/logs @/apps/res @/logs/daemon.raw "},
        kind_case{7, "/opt/quenapps/fileward",
                  "@ /x/logs /x/tmp @/settings @/logs @/logs @/config @/tmp @/tmp @/bin @/tmp @/logs @/config "
                  "@/logs "}));
