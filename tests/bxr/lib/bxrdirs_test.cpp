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
#include <string.h>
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


// Every folder finder once, in a fresh process of the backup server's kind
// (with BXR_DIR_PATH set) and of an agent kind: the folder it names, or null.
// '@' stands for the current folder (the RMAN agent's root).
struct finder_row {
    const char *name;
    const char *(*find)(void);
};

const char SERVER_FOLDERS[] =
    "find_app_agent_breadcrumb_dir=/opt/quenapps/dbgarrison/breadcrumbs\n"
    "find_bxrRendLogFile=/x/logs/daemon.log\n"
    "find_bxradhoclogdir=/x/logs/adhoc\n"
    "find_bxrapplogsdir=/x/applogs\n"
    "find_bxrapps_logsdir=/x/apps/logs\n"
    "find_bxrapps_resdir=/x/apps/res\n"
    "find_bxrapps_tmpdir=/x/apps/tmp\n"
    "find_bxrappsdir=/x/apps\n"
    "find_bxrbindir=/x/bin\n"
    "find_bxrcachelocation=/x/cache\n"
    "find_bxrcertsdir=/x/sec/authcerts\n"
    "find_bxrclientfixlogdir=/x/logs/client_fix\n"
    "find_bxrclonelogdir=/x/logs/clone\n"
    "find_bxrcoresdir=/x/cores\n"
    "find_bxrdebugdir=/x/debug\n"
    "find_bxrdedupcachedir=/x/dedup/cache\n"
    "find_bxrdedupdir=/x/dedup\n"
    "find_bxrdeduplogsdir=/x/dedup/logs\n"
    "find_bxrdefaulttmpdir=/bxr/tmp\n"
    "find_bxrdir=/x\n"
    "find_bxrguidir=/x/gui\n"
    "find_bxrimcheck=/x/mm/bxrim.prv\n"
    "find_bxrindexdir=/x/index\n"
    "find_bxrinstancedir=/x\n"
    "find_bxrjbresfile=/x/res/bxrjb.res\n"
    "find_bxrkeycofferdir=/x/keycoffer\n"
    "find_bxrlaresdb=/x/res/bxrladb\n"
    "find_bxrlaresfile=/x/res/bxrla.res\n"
    "find_bxrlockdir=/x/tmp/lock\n"
    "find_bxrlogfile=/x/logs/daemon.raw\n"
    "find_bxrlogsdir=/x/logs\n"
    "find_bxrmmdir=/x/mm\n"
    "find_bxrmmvolume_sqlite=/x/mm/mmvolrel\n"
    "find_bxrmmvolume_wiss=/x/mm/mmvolume6\n"
    "find_bxrmmvolumetemplate=/x/mm/mmvolXXXXXX\n"
    "find_bxrnetworkr=/x/logs/networkr.raw\n"
    "find_bxrnmcachelocation=/x/cache/nimbrel\n"
    "find_bxrnmlogdir=/x/logs/nimbrel\n"
    "find_bxrpolicylogdir=/x/logs/policy\n"
    "find_bxrpolicymigrationlogdir=/x/logs/migration\n"
    "find_bxrpolicyoutputdir=/x/tmp/policy\n"
    "find_bxrrapdir=/x/rap\n"
    "find_bxrraplogfile=/x/logs/rap.log\n"
    "find_bxrrecoverlogdir=/x/logs/recover\n"
    "find_bxrresdb=/x/res/bxrdb\n"
    "find_bxrresdir=/x/res\n"
    "find_bxrresfile=/x/res/bxr.res\n"
    "find_bxrrundir=/bxr/run\n"
    "find_bxrsecdir=/x/sec\n"
    "find_bxrsecuredir=/x/tmp/sec\n"
    "find_bxrsettingsdir=/x/settings\n"
    "find_bxrsgoutputdir=/x/tmp/sg\n"
    "find_bxrsgprgrss=/x/tmp/sec/sg\n"
    "find_bxrtempadhoclogdir=/x/tmp/adhoc\n"
    "find_bxrtmpdir=/x/tmp\n"
    "find_bxrtokendir=/x/tmp/sec/tokens\n"
    "find_clsdir=/x/cls\n"
    "find_filewardbindir=/opt/quenapps/vtfileward/bin\n"
    "find_filewardconfigdir=/opt/quenapps/vtfileward/config\n"
    "find_filewardcoredir=/opt/quenapps/vtfileward/cores\n"
    "find_filewarddir=/opt/quenapps/vtfileward\n"
    "find_filewardkeycofferdir=/opt/quenapps/common/keycoffer\n"
    "find_filewardlibs=/opt/quenapps/vtfileward/lib\n"
    "find_filewardlogfile=/opt/quenapps/vtfileward/logs/ambrisol.log\n"
    "find_filewardlogsdir=/opt/quenapps/vtfileward/logs\n"
    "find_filewardscriptdir=/opt/quenapps/vtfileward/scripts\n"
    "find_filewardsettingsdir=/opt/quenapps/vtfileward/settings\n"
    "find_filewardtmpdir=/opt/quenapps/vtfileward/tmp\n"
    "find_fwdquoralinkbindir=/opt/quenapps/fileward/bin\n"
    "find_fwdquoralinkconfigdir=/opt/quenapps/fileward/config\n"
    "find_fwdquoralinkdir=/opt/quenapps/fileward\n"
    "find_fwdquoralinkkeycofferdir=/opt/quenapps/fileward/keycoffer\n"
    "find_fwdquoralinklibs=/opt/quenapps/fileward/lib\n"
    "find_fwdquoralinklogsdir=/opt/quenapps/fileward/logs\n"
    "find_fwdquoralinksettingsdir=/opt/quenapps/fileward/settings\n"
    "find_fwdquoralinktmpdir=/opt/quenapps/fileward/tmp\n"
    "find_jbconfigfile=/x/jbconfig\n"
    "find_keycofferdir=/opt/quenapps/common/keycoffer\n"
    "find_keycofferdir_old=/var/opt/zqmora/keycoffer\n"
    "find_msagentkeycofferdir=/opt/quenapps/common/keycoffer\n"
    "find_msvmgarrisonconfigdir=/config\n"
    "find_msvmgarrisoncoredir=/cores\n"
    "find_msvmgarrisondir=\n"
    "find_msvmgarrisonkeycofferdir=<null>\n"
    "find_msvmgarrisonlibs=/\n"
    "find_msvmgarrisonlogfile=<null>\n"
    "find_msvmgarrisonlogsdir=/logs\n"
    "find_msvmgarrisontmpdir=/tmp\n"
    "find_nasagentbindir=/opt/quenapps/fileward/bin\n"
    "find_nasagentconfigdir=/opt/quenapps/fileward/config\n"
    "find_nasagentdir=/opt/quenapps/fileward\n"
    "find_nasagentlibs=/opt/quenapps/fileward/lib\n"
    "find_nasagentlogsdir=/opt/quenapps/fileward/logs\n"
    "find_nasagentsettingsdir=/opt/quenapps/fileward/settings\n"
    "find_nasagenttmpdir=/opt/quenapps/fileward/tmp\n"
    "find_ngcd_resdir=/x/res/resngcd\n"
    "find_rmanagentbindir=@/bin\n"
    "find_rmanagentbreadcrumbdir=@/breadcrumbs\n"
    "find_rmanagentconfigdir=@/config\n"
    "find_rmanagentlibs=@/lib\n"
    "find_rmanagentlogsdir=@/logs\n"
    "find_rmanagentsettingsdir=@/settings\n"
    "find_rmanagenttmpdir=@/logs\n"
    "find_sarnowgarrisonconfigdir=/config\n"
    "find_sarnowgarrisondir=\n"
    "find_zq_process_libs=/opt/quenapps/dbgarrison/lib/lib64\n"
    "find_zqmorabindir=/opt/quenapps/dbgarrison/bin\n"
    "find_zqmoraconfigdir=/opt/quenapps/dbgarrison/config\n"
    "find_zqmoracoredir=/opt/quenapps/dbgarrison/cores\n"
    "find_zqmoradir=/opt/quenapps/dbgarrison\n"
    "find_zqmorahomedir=/opt/quenapps/dbgarrison\n"
    "find_zqmoralibs=/opt/quenapps/dbgarrison/lib/lib64\n"
    "find_zqmoralogfile=/opt/quenapps/dbgarrison/logs/daemon.raw\n"
    "find_zqmoralogsdir=/opt/quenapps/dbgarrison/logs\n"
    "find_zqmorasettingsdir=/opt/quenapps/dbgarrison/settings\n"
    "find_zqmoratmpdir=/opt/quenapps/dbgarrison/tmp\n";
const char AGENT_FOLDERS[] =
    "find_app_agent_breadcrumb_dir=/opt/quenapps/dbgarrison/breadcrumbs\n"
    "find_bxrRendLogFile=<null>\n"
    "find_bxradhoclogdir=/opt/quenapps/fileward/logs/adhoc\n"
    "find_bxrapplogsdir=/opt/quenapps/fileward/logs\n"
    "find_bxrapps_logsdir=/opt/quenapps/fileward/logs\n"
    "find_bxrapps_resdir=/opt/quenapps/fileward/config\n"
    "find_bxrapps_tmpdir=/opt/quenapps/fileward/tmp\n"
    "find_bxrappsdir=/opt/quenapps/fileward/bin\n"
    "find_bxrbindir=/opt/quenapps/fileward/bin\n"
    "find_bxrcachelocation=/opt/quenapps/fileward/cache\n"
    "find_bxrcertsdir=/opt/quenapps/fileward/sec/authcerts\n"
    "find_bxrclientfixlogdir=/opt/quenapps/fileward/logs/client_fix\n"
    "find_bxrclonelogdir=/opt/quenapps/fileward/logs/clone\n"
    "find_bxrcoresdir=/opt/quenapps/fileward/tmp\n"
    "find_bxrdebugdir=/opt/quenapps/fileward/logs\n"
    "find_bxrdedupcachedir=<null>\n"
    "find_bxrdedupdir=<null>\n"
    "find_bxrdeduplogsdir=<null>\n"
    "find_bxrdefaulttmpdir=/opt/quenapps/fileward/tmp\n"
    "find_bxrdir=/opt/quenapps/fileward\n"
    "find_bxrguidir=<null>\n"
    "find_bxrimcheck=<null>\n"
    "find_bxrindexdir=<null>\n"
    "find_bxrinstancedir=/opt/quenapps/fileward\n"
    "find_bxrjbresfile=<null>\n"
    "find_bxrkeycofferdir=<null>\n"
    "find_bxrlaresdb=<null>\n"
    "find_bxrlaresfile=<null>\n"
    "find_bxrlockdir=<null>\n"
    "find_bxrlogfile=/opt/quenapps/fileward/logs\n"
    "find_bxrlogsdir=/opt/quenapps/fileward/logs\n"
    "find_bxrmmdir=<null>\n"
    "find_bxrmmvolume_sqlite=<null>\n"
    "find_bxrmmvolume_wiss=<null>\n"
    "find_bxrmmvolumetemplate=<null>\n"
    "find_bxrnetworkr=<null>\n"
    "find_bxrnmcachelocation=/opt/quenapps/fileward/cache/nimbrel\n"
    "find_bxrnmlogdir=/opt/quenapps/fileward/logs/nimbrel\n"
    "find_bxrpolicylogdir=<null>\n"
    "find_bxrpolicymigrationlogdir=<null>\n"
    "find_bxrpolicyoutputdir=<null>\n"
    "find_bxrrapdir=<null>\n"
    "find_bxrraplogfile=<null>\n"
    "find_bxrrecoverlogdir=<null>\n"
    "find_bxrresdb=<null>\n"
    "find_bxrresdir=/opt/quenapps/fileward/config\n"
    "find_bxrresfile=<null>\n"
    "find_bxrrundir=<null>\n"
    "find_bxrsecdir=/opt/quenapps/fileward/sec\n"
    "find_bxrsecuredir=<null>\n"
    "find_bxrsettingsdir=/opt/quenapps/fileward/settings\n"
    "find_bxrsgoutputdir=<null>\n"
    "find_bxrsgprgrss=<null>\n"
    "find_bxrtempadhoclogdir=/opt/quenapps/fileward/tmp/adhoc\n"
    "find_bxrtmpdir=/opt/quenapps/fileward/tmp\n"
    "find_bxrtokendir=<null>\n"
    "find_clsdir=/opt/quenapps/fileward/cls\n"
    "find_filewardbindir=/opt/quenapps/vtfileward/bin\n"
    "find_filewardconfigdir=/opt/quenapps/vtfileward/config\n"
    "find_filewardcoredir=/opt/quenapps/vtfileward/cores\n"
    "find_filewarddir=/opt/quenapps/vtfileward\n"
    "find_filewardkeycofferdir=/opt/quenapps/common/keycoffer\n"
    "find_filewardlibs=/opt/quenapps/vtfileward/lib\n"
    "find_filewardlogfile=/opt/quenapps/vtfileward/logs/ambrisol.log\n"
    "find_filewardlogsdir=/opt/quenapps/vtfileward/logs\n"
    "find_filewardscriptdir=/opt/quenapps/vtfileward/scripts\n"
    "find_filewardsettingsdir=/opt/quenapps/vtfileward/settings\n"
    "find_filewardtmpdir=/opt/quenapps/vtfileward/tmp\n"
    "find_fwdquoralinkbindir=/opt/quenapps/fileward/bin\n"
    "find_fwdquoralinkconfigdir=/opt/quenapps/fileward/config\n"
    "find_fwdquoralinkdir=/opt/quenapps/fileward\n"
    "find_fwdquoralinkkeycofferdir=/opt/quenapps/fileward/keycoffer\n"
    "find_fwdquoralinklibs=/opt/quenapps/fileward/lib\n"
    "find_fwdquoralinklogsdir=/opt/quenapps/fileward/logs\n"
    "find_fwdquoralinksettingsdir=/opt/quenapps/fileward/settings\n"
    "find_fwdquoralinktmpdir=/opt/quenapps/fileward/tmp\n"
    "find_jbconfigfile=<null>\n"
    "find_keycofferdir=/opt/quenapps/common/keycoffer\n"
    "find_keycofferdir_old=/var/opt/zqmora/keycoffer\n"
    "find_msagentkeycofferdir=/opt/quenapps/common/keycoffer\n"
    "find_msvmgarrisonconfigdir=/config\n"
    "find_msvmgarrisoncoredir=/cores\n"
    "find_msvmgarrisondir=\n"
    "find_msvmgarrisonkeycofferdir=<null>\n"
    "find_msvmgarrisonlibs=/\n"
    "find_msvmgarrisonlogfile=<null>\n"
    "find_msvmgarrisonlogsdir=/logs\n"
    "find_msvmgarrisontmpdir=/tmp\n"
    "find_nasagentbindir=/opt/quenapps/fileward/bin\n"
    "find_nasagentconfigdir=/opt/quenapps/fileward/config\n"
    "find_nasagentdir=/opt/quenapps/fileward\n"
    "find_nasagentlibs=/opt/quenapps/fileward/lib\n"
    "find_nasagentlogsdir=/opt/quenapps/fileward/logs\n"
    "find_nasagentsettingsdir=/opt/quenapps/fileward/settings\n"
    "find_nasagenttmpdir=/opt/quenapps/fileward/tmp\n"
    "find_ngcd_resdir=/opt/quenapps/fileward/config/resngcd\n"
    "find_rmanagentbindir=@/bin\n"
    "find_rmanagentbreadcrumbdir=@/breadcrumbs\n"
    "find_rmanagentconfigdir=@/config\n"
    "find_rmanagentlibs=@/lib\n"
    "find_rmanagentlogsdir=@/logs\n"
    "find_rmanagentsettingsdir=@/settings\n"
    "find_rmanagenttmpdir=@/logs\n"
    "find_sarnowgarrisonconfigdir=/config\n"
    "find_sarnowgarrisondir=\n"
    "find_zq_process_libs=/opt/quenapps/fileward/lib\n"
    "find_zqmorabindir=/opt/quenapps/dbgarrison/bin\n"
    "find_zqmoraconfigdir=/opt/quenapps/dbgarrison/config\n"
    "find_zqmoracoredir=/opt/quenapps/dbgarrison/cores\n"
    "find_zqmoradir=/opt/quenapps/dbgarrison\n"
    "find_zqmorahomedir=/opt/quenapps/dbgarrison\n"
    "find_zqmoralibs=/opt/quenapps/dbgarrison/lib/lib64\n"
    "find_zqmoralogfile=/opt/quenapps/dbgarrison/logs/daemon.raw\n"
    "find_zqmoralogsdir=/opt/quenapps/dbgarrison/logs\n"
    "find_zqmorasettingsdir=/opt/quenapps/dbgarrison/settings\n"
    "find_zqmoratmpdir=/opt/quenapps/dbgarrison/tmp\n";

const finder_row Finders[] = {
    {"find_app_agent_breadcrumb_dir", find_app_agent_breadcrumb_dir},
    {"find_bxrRendLogFile", find_bxrRendLogFile},
    {"find_bxradhoclogdir", find_bxradhoclogdir},
    {"find_bxrapplogsdir", find_bxrapplogsdir},
    {"find_bxrapps_logsdir", find_bxrapps_logsdir},
    {"find_bxrapps_resdir", find_bxrapps_resdir},
    {"find_bxrapps_tmpdir", find_bxrapps_tmpdir},
    {"find_bxrappsdir", find_bxrappsdir},
    {"find_bxrbindir", find_bxrbindir},
    {"find_bxrcachelocation", find_bxrcachelocation},
    {"find_bxrcertsdir", find_bxrcertsdir},
    {"find_bxrclientfixlogdir", find_bxrclientfixlogdir},
    {"find_bxrclonelogdir", find_bxrclonelogdir},
    {"find_bxrcoresdir", find_bxrcoresdir},
    {"find_bxrdebugdir", find_bxrdebugdir},
    {"find_bxrdedupcachedir", find_bxrdedupcachedir},
    {"find_bxrdedupdir", find_bxrdedupdir},
    {"find_bxrdeduplogsdir", find_bxrdeduplogsdir},
    {"find_bxrdefaulttmpdir", find_bxrdefaulttmpdir},
    {"find_bxrdir", find_bxrdir},
    {"find_bxrguidir", find_bxrguidir},
    {"find_bxrimcheck", find_bxrimcheck},
    {"find_bxrindexdir", find_bxrindexdir},
    {"find_bxrinstancedir", find_bxrinstancedir},
    {"find_bxrjbresfile", find_bxrjbresfile},
    {"find_bxrkeycofferdir", find_bxrkeycofferdir},
    {"find_bxrlaresdb", find_bxrlaresdb},
    {"find_bxrlaresfile", find_bxrlaresfile},
    {"find_bxrlockdir", find_bxrlockdir},
    {"find_bxrlogfile", find_bxrlogfile},
    {"find_bxrlogsdir", find_bxrlogsdir},
    {"find_bxrmmdir", find_bxrmmdir},
    {"find_bxrmmvolume_sqlite", find_bxrmmvolume_sqlite},
    {"find_bxrmmvolume_wiss", find_bxrmmvolume_wiss},
    {"find_bxrmmvolumetemplate", find_bxrmmvolumetemplate},
    {"find_bxrnetworkr", find_bxrnetworkr},
    {"find_bxrnmcachelocation", find_bxrnmcachelocation},
    {"find_bxrnmlogdir", find_bxrnmlogdir},
    {"find_bxrpolicylogdir", find_bxrpolicylogdir},
    {"find_bxrpolicymigrationlogdir", find_bxrpolicymigrationlogdir},
    {"find_bxrpolicyoutputdir", find_bxrpolicyoutputdir},
    {"find_bxrrapdir", find_bxrrapdir},
    {"find_bxrraplogfile", find_bxrraplogfile},
    {"find_bxrrecoverlogdir", find_bxrrecoverlogdir},
    {"find_bxrresdb", find_bxrresdb},
    {"find_bxrresdir", find_bxrresdir},
    {"find_bxrresfile", find_bxrresfile},
    {"find_bxrrundir", find_bxrrundir},
    {"find_bxrsecdir", find_bxrsecdir},
    {"find_bxrsecuredir", find_bxrsecuredir},
    {"find_bxrsettingsdir", find_bxrsettingsdir},
    {"find_bxrsgoutputdir", find_bxrsgoutputdir},
    {"find_bxrsgprgrss", find_bxrsgprgrss},
    {"find_bxrtempadhoclogdir", find_bxrtempadhoclogdir},
    {"find_bxrtmpdir", find_bxrtmpdir},
    {"find_bxrtokendir", find_bxrtokendir},
    {"find_clsdir", find_clsdir},
    {"find_filewardbindir", find_filewardbindir},
    {"find_filewardconfigdir", find_filewardconfigdir},
    {"find_filewardcoredir", find_filewardcoredir},
    {"find_filewarddir", find_filewarddir},
    {"find_filewardkeycofferdir", find_filewardkeycofferdir},
    {"find_filewardlibs", find_filewardlibs},
    {"find_filewardlogfile", find_filewardlogfile},
    {"find_filewardlogsdir", find_filewardlogsdir},
    {"find_filewardscriptdir", find_filewardscriptdir},
    {"find_filewardsettingsdir", find_filewardsettingsdir},
    {"find_filewardtmpdir", find_filewardtmpdir},
    {"find_fwdquoralinkbindir", find_fwdquoralinkbindir},
    {"find_fwdquoralinkconfigdir", find_fwdquoralinkconfigdir},
    {"find_fwdquoralinkdir", find_fwdquoralinkdir},
    {"find_fwdquoralinkkeycofferdir", find_fwdquoralinkkeycofferdir},
    {"find_fwdquoralinklibs", find_fwdquoralinklibs},
    {"find_fwdquoralinklogsdir", find_fwdquoralinklogsdir},
    {"find_fwdquoralinksettingsdir", find_fwdquoralinksettingsdir},
    {"find_fwdquoralinktmpdir", find_fwdquoralinktmpdir},
    {"find_jbconfigfile", find_jbconfigfile},
    {"find_keycofferdir", find_keycofferdir},
    {"find_keycofferdir_old", find_keycofferdir_old},
    {"find_msagentkeycofferdir", find_msagentkeycofferdir},
    {"find_msvmgarrisonconfigdir", find_msvmgarrisonconfigdir},
    {"find_msvmgarrisoncoredir", find_msvmgarrisoncoredir},
    {"find_msvmgarrisondir", find_msvmgarrisondir},
    {"find_msvmgarrisonkeycofferdir", find_msvmgarrisonkeycofferdir},
    {"find_msvmgarrisonlibs", find_msvmgarrisonlibs},
    {"find_msvmgarrisonlogfile", find_msvmgarrisonlogfile},
    {"find_msvmgarrisonlogsdir", find_msvmgarrisonlogsdir},
    {"find_msvmgarrisontmpdir", find_msvmgarrisontmpdir},
    {"find_nasagentbindir", find_nasagentbindir},
    {"find_nasagentconfigdir", find_nasagentconfigdir},
    {"find_nasagentdir", find_nasagentdir},
    {"find_nasagentlibs", find_nasagentlibs},
    {"find_nasagentlogsdir", find_nasagentlogsdir},
    {"find_nasagentsettingsdir", find_nasagentsettingsdir},
    {"find_nasagenttmpdir", find_nasagenttmpdir},
    {"find_ngcd_resdir", find_ngcd_resdir},
    {"find_rmanagentbindir", find_rmanagentbindir},
    {"find_rmanagentbreadcrumbdir", find_rmanagentbreadcrumbdir},
    {"find_rmanagentconfigdir", find_rmanagentconfigdir},
    {"find_rmanagentlibs", find_rmanagentlibs},
    {"find_rmanagentlogsdir", find_rmanagentlogsdir},
    {"find_rmanagentsettingsdir", find_rmanagentsettingsdir},
    {"find_rmanagenttmpdir", find_rmanagenttmpdir},
    {"find_sarnowgarrisonconfigdir", find_sarnowgarrisonconfigdir},
    {"find_sarnowgarrisondir", find_sarnowgarrisondir},
    {"find_zq_process_libs", find_zq_process_libs},
    {"find_zqmorabindir", find_zqmorabindir},
    {"find_zqmoraconfigdir", find_zqmoraconfigdir},
    {"find_zqmoracoredir", find_zqmoracoredir},
    {"find_zqmoradir", find_zqmoradir},
    {"find_zqmorahomedir", find_zqmorahomedir},
    {"find_zqmoralibs", find_zqmoralibs},
    {"find_zqmoralogfile", find_zqmoralogfile},
    {"find_zqmoralogsdir", find_zqmoralogsdir},
    {"find_zqmorasettingsdir", find_zqmorasettingsdir},
    {"find_zqmoratmpdir", find_zqmoratmpdir},
};

std::string every_finder()
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return "no cwd";
    std::string got;
    for (const finder_row &r : Finders) {
        std::string v = s(r.find());
        if (v.compare(0, strlen(cwd), cwd) == 0) v = "@" + v.substr(strlen(cwd));
        got += std::string(r.name) + "=" + v + "\n";
    }
    return got;
}

TEST(BxrDirs, EveryFinderOfTheServerKind)
{
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_DIR_PATH", "/x", 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    EXPECT_EQ(every_finder(), SERVER_FOLDERS);
}

TEST(BxrDirs, EveryFinderOfAnAgentKind)
{
    if (!kptest::in_fresh_process()) return;
    unsetenv("BXR_DIR_PATH");
    bxr_backup_server_type_set(BXR_INST_NASAGENT);
    EXPECT_EQ(every_finder(), AGENT_FOLDERS);
}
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
