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

// Resolves symbolic links when the path exists and otherwise returns it unchanged, so the expected
// root is right both on a machine with the product installed and on one without it.
std::string real_or(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// Building a std::string from a null pointer is undefined, so null becomes the visible text
// "<null>". The table of agent kinds below uses the same text for a finder that has no answer.
std::string s(const char *t)
{
    return t != nullptr ? std::string(t) : std::string("<null>");
}

TEST(BxrDirs, Kind6FoldersAndTheDirPathOverride)
{
    // The folders and the library folder are fixed once per process.
    if (!kptest::in_fresh_process()) return;
    // Removed first, so that the value "1" seen after the kind is set can have come from nowhere
    // but that call.
    unsetenv("COMSSL_NOOP");
    setenv("BXR_DIR_PATH", "/x", 1);
    bxr_backup_server_type_set(BXR_INST_FWDQUORALINK);
    EXPECT_EQ(bxr_backup_server_type_get(), 6);
    EXPECT_STREQ(getenv("COMSSL_NOOP"), "1");
    // The folders that BXR_DIR_PATH does not move are expected below the resolved install root.
    const std::string root = real_or("/opt/quenapps/fileward");

    EXPECT_EQ(s(find_bxrdir()), "/x");
    EXPECT_EQ(s(find_bxrlogsdir()), "/x/logs");
    EXPECT_EQ(s(find_bxrtmpdir()), "/x/tmp");
    // From here on the answers stay under the install root although the variable is set. This kind
    // has no debug or res folder of its own: debug output goes to logs, and the res finder names
    // config.
    EXPECT_EQ(s(find_bxrsettingsdir()), root + "/settings");
    EXPECT_EQ(s(find_bxrdebugdir()), root + "/logs");
    EXPECT_EQ(s(find_bxrresdir()), root + "/config");
    EXPECT_EQ(s(find_bxrkeycofferdir()), root + "/keycoffer");
    // For this kind the general key coffer finder gives the same folder as the specific one; the
    // server kind below answers with the common key coffer instead.
    EXPECT_EQ(s(find_keycofferdir()), root + "/keycoffer");
    EXPECT_EQ(s(find_zq_process_libs()), root + "/lib");
    EXPECT_EQ(s(find_bxrinstancedir()), "/x"); // no marker file under /x
    // The cache follows the moved root, unlike settings and config.
    EXPECT_EQ(s(find_bxrnmcachelocation()), "/x/cache/nimbrel");
    // Null is the regular answer for a folder this kind lacks, so a caller has to test for it
    // before building a path. The log file finder is among them.
    for (auto f : {find_bxrsecuredir, find_bxrtokendir, find_bxrindexdir, find_bxrdedupdir,
                   find_bxrdeduplogsdir, find_bxrdedupcachedir, find_bxrlogfile})
        EXPECT_EQ(f(), nullptr);

    // The variable is read on every call; the same text comes back as the same slot.
    const char *logs = find_bxrlogsdir();
    // This compares addresses, not texts: an unchanged folder must come back as the very same
    // pointer, so repeated calls do not pile up copies.
    EXPECT_EQ(find_bxrlogsdir(), logs);
    // The trailing slash must not double in the result: "/y/" with logs gives "/y/logs".
    setenv("BXR_DIR_PATH", "/y/", 1);
    EXPECT_EQ(s(find_bxrlogsdir()), "/y/logs");
    // The earlier pointer is read again after the folder changed. Reusing its storage for the new
    // text would alter a path that a caller still holds.
    EXPECT_EQ(s(logs), "/x/logs"); // texts handed out stay valid
    unsetenv("BXR_DIR_PATH");
    // With the variable gone, root, logs and tmp fall back to the install root, so a value
    // computed under the variable does not stick.
    EXPECT_EQ(s(find_bxrdir()), root);
    EXPECT_EQ(s(find_bxrlogsdir()), root + "/logs");
    EXPECT_EQ(s(find_bxrtmpdir()), root + "/tmp");

    // A library folder set by the caller takes precedence over the one derived from the kind.
    set_zq_process_libs("/opt/other/lib");
    EXPECT_EQ(s(find_zq_process_libs()), "/opt/other/lib");
    // Null withdraws that choice and brings the derived folder back; it does not make the finder
    // return null.
    set_zq_process_libs(nullptr);
    EXPECT_EQ(s(find_zq_process_libs()), root + "/lib");
}

TEST(BxrDirs, KindZeroSetsNoEnvironmentAndUsesTheServerLayout)
{
    // The folders and the library folder are fixed once per process.
    if (!kptest::in_fresh_process()) return;
    // An inherited value would hide whether the call below sets the variable, so it is removed
    // beforehand.
    unsetenv("COMSSL_NOOP");
    kptest::tempdir dir;
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    EXPECT_EQ(getenv("COMSSL_NOOP"), nullptr);
    EXPECT_EQ(s(find_bxrdir()), dir.path());
    // The secure folder lies under tmp and the token folder inside it, so both move together with
    // BXR_DIR_PATH.
    EXPECT_EQ(s(find_bxrsecuredir()), dir.path() + "/tmp/sec");
    EXPECT_EQ(s(find_bxrtokendir()), dir.path() + "/tmp/sec/tokens");
    EXPECT_EQ(s(find_bxrdedupcachedir()), dir.path() + "/dedup/cache");
    EXPECT_EQ(s(find_bxrdebugdir()), dir.path() + "/debug");
    EXPECT_EQ(s(find_bxrresdb()), dir.path() + "/res/bxrdb");
    // The shared key coffer and its old location are fixed paths outside the server's root;
    // BXR_DIR_PATH has no effect on them.
    EXPECT_EQ(s(find_keycofferdir()), "/opt/quenapps/common/keycoffer");
    EXPECT_EQ(s(find_keycofferdir_old()), "/var/opt/zqmora/keycoffer");
    // Just its presence is checked here; the finder table below gives the path for this kind.
    EXPECT_EQ(find_bxrkeycofferdir() != nullptr, true);
    // Kind 2 then answers with its own family, except slots the kind-0 rule filled.
    bxr_backup_server_type_set(BXR_INST_FILEWARD);
    // Kind 2 does not follow BXR_DIR_PATH, which is still set to the temporary folder at this
    // point.
    EXPECT_EQ(s(find_bxrlogsdir()), "/opt/quenapps/vtfileward/logs");
    EXPECT_EQ(s(find_bxrlogfile()), "/opt/quenapps/vtfileward/logs/ambrisol.log");
    // The server kind gave a folder for this finder a few lines above. Null now shows that the
    // kind is looked at before any text kept from that call.
    EXPECT_EQ(find_bxrsecuredir(), nullptr);
    EXPECT_EQ(s(find_keycofferdir()), "/opt/quenapps/common/keycoffer");
    // A WWN is accepted as 16 hexadecimal digits. The next two lines fail on one condition each: a
    // last character "g" outside the hexadecimal range, and a length of 9.
    EXPECT_EQ(isWWN("0123456789abcdef"), 1);
    EXPECT_EQ(isWWN("0123456789abcdeg"), 0);
    EXPECT_EQ(isWWN("012345678"), 0);
}

// The order of the calls is the point: the empty argument comes first and settles on the current
// folder, so "/a" in the second call changes nothing.
TEST(BxrDirs, RmanRootIsFixedByTheFirstCall)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(s(find_rmanagentdir("")), cwd);
    EXPECT_EQ(s(find_rmanagentdir("/a")), cwd);
    // The temporary folder of this agent is its logs folder, and it is derived from the root fixed
    // above.
    EXPECT_EQ(s(find_rmanagenttmpdir()), std::string(cwd) + "/logs");
}

// One state of the marker file and the folder name it must lead to, relative to the root.
struct marker_case {
    const char *content; // null: no marker file
    const char *leaf;    // null: the root itself
};

// The fixture holds no state; it just gives the test below its parameter type.
class BxrInstance : public ::testing::TestWithParam<marker_case>
{
};

// A marker file with a name selects that subfolder, one with nothing but white space selects the
// default instance, and no marker file at all leaves the root itself as the instance folder.
TEST_P(BxrInstance, MarkerFileNamesTheInstanceFolder)
{
    // The instance folder is fixed at its first use in the process.
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    // The stream lives in this block, so it is flushed and closed before the finder reads the
    // file. An empty text still creates the file, which is a different case from null.
    if (GetParam().content != nullptr) {
        std::ofstream f(dir.file("use_bxr_instance_dir"));
        f << GetParam().content;
    }
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    // For the content "  inst1\n" this is the temporary folder followed by "/inst1"; for a null
    // leaf it is the temporary folder alone.
    std::string want = GetParam().leaf != nullptr ? dir.path() + "/" + GetParam().leaf : dir.path();
    EXPECT_EQ(s(find_bxrinstancedir()), want);
    // The index belongs to the instance and moves with it, whereas the logs checked next stay
    // beside it under the root.
    EXPECT_EQ(s(find_bxrindexdir()), want + "/index");
    // BXR_DIR_PATH, not the instance, holds logs and tmp.
    EXPECT_EQ(s(find_bxrlogsdir()), dir.path() + "/logs");
}

// The first two rows show that white space around the name is dropped and that the final newline
// is optional. The next three are different forms of a blank file, and the last has no file.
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
    // Used in the failure message, where the function pointer would not tell which row went wrong.
    const char *name;
    // The finders in the table take no argument, so their answer depends on process-wide state:
    // the kind, the environment and what earlier calls have fixed.
    const char *(*find)(void);
    // Null here or in the next column is an expectation of its own: the finder must return null,
    // not an empty string.
    const char *server; // with BXR_DIR_PATH=/x
    const char *agent;  // of the NAS agent, without BXR_DIR_PATH
};

// Finders that carry a product family in their name give the same folder in both columns, whatever
// the kind or BXR_DIR_PATH. The ones that depend on the kind differ, as find_bxrlogsdir does with
// "/x/logs" against "/opt/quenapps/fileward/logs". A few server folders, such as "/bxr/tmp" and
// "/bxr/run", do not follow the variable. An empty root is a real answer and leads to folders like
// "/config".
const finder_row Finders[] = {
    {"find_app_agent_breadcrumb_dir", find_app_agent_breadcrumb_dir, "/opt/quenapps/dbgarrison/breadcrumbs",
     "/opt/quenapps/dbgarrison/breadcrumbs"},
    {"find_bxrRendLogFile", find_bxrRendLogFile, "/x/logs/daemon.log", nullptr},
    {"find_bxradhoclogdir", find_bxradhoclogdir, "/x/logs/adhoc", "/opt/quenapps/fileward/logs/adhoc"},
    {"find_bxrapplogsdir", find_bxrapplogsdir, "/x/applogs", "/opt/quenapps/fileward/logs"},
    {"find_bxrapps_logsdir", find_bxrapps_logsdir, "/x/apps/logs", "/opt/quenapps/fileward/logs"},
    {"find_bxrapps_resdir", find_bxrapps_resdir, "/x/apps/res", "/opt/quenapps/fileward/config"},
    {"find_bxrapps_tmpdir", find_bxrapps_tmpdir, "/x/apps/tmp", "/opt/quenapps/fileward/tmp"},
    {"find_bxrappsdir", find_bxrappsdir, "/x/apps", "/opt/quenapps/fileward/bin"},
    {"find_bxrbindir", find_bxrbindir, "/x/bin", "/opt/quenapps/fileward/bin"},
    {"find_bxrcachelocation", find_bxrcachelocation, "/x/cache", "/opt/quenapps/fileward/cache"},
    {"find_bxrcertsdir", find_bxrcertsdir, "/x/sec/authcerts", "/opt/quenapps/fileward/sec/authcerts"},
    {"find_bxrclientfixlogdir", find_bxrclientfixlogdir, "/x/logs/client_fix",
     "/opt/quenapps/fileward/logs/client_fix"},
    {"find_bxrclonelogdir", find_bxrclonelogdir, "/x/logs/clone", "/opt/quenapps/fileward/logs/clone"},
    {"find_bxrcoresdir", find_bxrcoresdir, "/x/cores", "/opt/quenapps/fileward/tmp"},
    {"find_bxrdebugdir", find_bxrdebugdir, "/x/debug", "/opt/quenapps/fileward/logs"},
    {"find_bxrdedupcachedir", find_bxrdedupcachedir, "/x/dedup/cache", nullptr},
    {"find_bxrdedupdir", find_bxrdedupdir, "/x/dedup", nullptr},
    {"find_bxrdeduplogsdir", find_bxrdeduplogsdir, "/x/dedup/logs", nullptr},
    {"find_bxrdefaulttmpdir", find_bxrdefaulttmpdir, "/bxr/tmp", "/opt/quenapps/fileward/tmp"},
    {"find_bxrdir", find_bxrdir, "/x", "/opt/quenapps/fileward"},
    {"find_bxrguidir", find_bxrguidir, "/x/gui", nullptr},
    {"find_bxrimcheck", find_bxrimcheck, "/x/mm/bxrim.prv", nullptr},
    {"find_bxrindexdir", find_bxrindexdir, "/x/index", nullptr},
    {"find_bxrinstancedir", find_bxrinstancedir, "/x", "/opt/quenapps/fileward"},
    {"find_bxrjbresfile", find_bxrjbresfile, "/x/res/bxrjb.res", nullptr},
    {"find_bxrkeycofferdir", find_bxrkeycofferdir, "/x/keycoffer", nullptr},
    {"find_bxrlaresdb", find_bxrlaresdb, "/x/res/bxrladb", nullptr},
    {"find_bxrlaresfile", find_bxrlaresfile, "/x/res/bxrla.res", nullptr},
    {"find_bxrlockdir", find_bxrlockdir, "/x/tmp/lock", nullptr},
    {"find_bxrlogfile", find_bxrlogfile, "/x/logs/daemon.raw", "/opt/quenapps/fileward/logs"},
    {"find_bxrlogsdir", find_bxrlogsdir, "/x/logs", "/opt/quenapps/fileward/logs"},
    {"find_bxrmmdir", find_bxrmmdir, "/x/mm", nullptr},
    {"find_bxrmmvolume_sqlite", find_bxrmmvolume_sqlite, "/x/mm/mmvolrel", nullptr},
    {"find_bxrmmvolume_wiss", find_bxrmmvolume_wiss, "/x/mm/mmvolume6", nullptr},
    {"find_bxrmmvolumetemplate", find_bxrmmvolumetemplate, "/x/mm/mmvolXXXXXX", nullptr},
    {"find_bxrnetworkr", find_bxrnetworkr, "/x/logs/networkr.raw", nullptr},
    {"find_bxrnmcachelocation", find_bxrnmcachelocation, "/x/cache/nimbrel",
     "/opt/quenapps/fileward/cache/nimbrel"},
    {"find_bxrnmlogdir", find_bxrnmlogdir, "/x/logs/nimbrel", "/opt/quenapps/fileward/logs/nimbrel"},
    {"find_bxrpolicylogdir", find_bxrpolicylogdir, "/x/logs/policy", nullptr},
    {"find_bxrpolicymigrationlogdir", find_bxrpolicymigrationlogdir, "/x/logs/migration", nullptr},
    {"find_bxrpolicyoutputdir", find_bxrpolicyoutputdir, "/x/tmp/policy", nullptr},
    {"find_bxrrapdir", find_bxrrapdir, "/x/rap", nullptr},
    {"find_bxrraplogfile", find_bxrraplogfile, "/x/logs/rap.log", nullptr},
    {"find_bxrrecoverlogdir", find_bxrrecoverlogdir, "/x/logs/recover", nullptr},
    {"find_bxrresdb", find_bxrresdb, "/x/res/bxrdb", nullptr},
    {"find_bxrresdir", find_bxrresdir, "/x/res", "/opt/quenapps/fileward/config"},
    {"find_bxrresfile", find_bxrresfile, "/x/res/bxr.res", nullptr},
    {"find_bxrrundir", find_bxrrundir, "/bxr/run", nullptr},
    {"find_bxrsecdir", find_bxrsecdir, "/x/sec", "/opt/quenapps/fileward/sec"},
    {"find_bxrsecuredir", find_bxrsecuredir, "/x/tmp/sec", nullptr},
    {"find_bxrsettingsdir", find_bxrsettingsdir, "/x/settings", "/opt/quenapps/fileward/settings"},
    {"find_bxrsgoutputdir", find_bxrsgoutputdir, "/x/tmp/sg", nullptr},
    {"find_bxrsgprgrss", find_bxrsgprgrss, "/x/tmp/sec/sg", nullptr},
    {"find_bxrtempadhoclogdir", find_bxrtempadhoclogdir, "/x/tmp/adhoc", "/opt/quenapps/fileward/tmp/adhoc"},
    {"find_bxrtmpdir", find_bxrtmpdir, "/x/tmp", "/opt/quenapps/fileward/tmp"},
    {"find_bxrtokendir", find_bxrtokendir, "/x/tmp/sec/tokens", nullptr},
    {"find_clsdir", find_clsdir, "/x/cls", "/opt/quenapps/fileward/cls"},
    {"find_filewardbindir", find_filewardbindir, "/opt/quenapps/vtfileward/bin",
     "/opt/quenapps/vtfileward/bin"},
    {"find_filewardconfigdir", find_filewardconfigdir, "/opt/quenapps/vtfileward/config",
     "/opt/quenapps/vtfileward/config"},
    {"find_filewardcoredir", find_filewardcoredir, "/opt/quenapps/vtfileward/cores",
     "/opt/quenapps/vtfileward/cores"},
    {"find_filewarddir", find_filewarddir, "/opt/quenapps/vtfileward", "/opt/quenapps/vtfileward"},
    {"find_filewardkeycofferdir", find_filewardkeycofferdir, "/opt/quenapps/common/keycoffer",
     "/opt/quenapps/common/keycoffer"},
    {"find_filewardlibs", find_filewardlibs, "/opt/quenapps/vtfileward/lib", "/opt/quenapps/vtfileward/lib"},
    {"find_filewardlogfile", find_filewardlogfile, "/opt/quenapps/vtfileward/logs/ambrisol.log",
     "/opt/quenapps/vtfileward/logs/ambrisol.log"},
    {"find_filewardlogsdir", find_filewardlogsdir, "/opt/quenapps/vtfileward/logs",
     "/opt/quenapps/vtfileward/logs"},
    {"find_filewardscriptdir", find_filewardscriptdir, "/opt/quenapps/vtfileward/scripts",
     "/opt/quenapps/vtfileward/scripts"},
    {"find_filewardsettingsdir", find_filewardsettingsdir, "/opt/quenapps/vtfileward/settings",
     "/opt/quenapps/vtfileward/settings"},
    {"find_filewardtmpdir", find_filewardtmpdir, "/opt/quenapps/vtfileward/tmp",
     "/opt/quenapps/vtfileward/tmp"},
    {"find_fwdquoralinkbindir", find_fwdquoralinkbindir, "/opt/quenapps/fileward/bin",
     "/opt/quenapps/fileward/bin"},
    {"find_fwdquoralinkconfigdir", find_fwdquoralinkconfigdir, "/opt/quenapps/fileward/config",
     "/opt/quenapps/fileward/config"},
    {"find_fwdquoralinkdir", find_fwdquoralinkdir, "/opt/quenapps/fileward", "/opt/quenapps/fileward"},
    {"find_fwdquoralinkkeycofferdir", find_fwdquoralinkkeycofferdir, "/opt/quenapps/fileward/keycoffer",
     "/opt/quenapps/fileward/keycoffer"},
    {"find_fwdquoralinklibs", find_fwdquoralinklibs, "/opt/quenapps/fileward/lib",
     "/opt/quenapps/fileward/lib"},
    {"find_fwdquoralinklogsdir", find_fwdquoralinklogsdir, "/opt/quenapps/fileward/logs",
     "/opt/quenapps/fileward/logs"},
    {"find_fwdquoralinksettingsdir", find_fwdquoralinksettingsdir, "/opt/quenapps/fileward/settings",
     "/opt/quenapps/fileward/settings"},
    {"find_fwdquoralinktmpdir", find_fwdquoralinktmpdir, "/opt/quenapps/fileward/tmp",
     "/opt/quenapps/fileward/tmp"},
    {"find_jbconfigfile", find_jbconfigfile, "/x/jbconfig", nullptr},
    {"find_keycofferdir", find_keycofferdir, "/opt/quenapps/common/keycoffer",
     "/opt/quenapps/common/keycoffer"},
    {"find_keycofferdir_old", find_keycofferdir_old, "/var/opt/zqmora/keycoffer",
     "/var/opt/zqmora/keycoffer"},
    {"find_msagentkeycofferdir", find_msagentkeycofferdir, "/opt/quenapps/common/keycoffer",
     "/opt/quenapps/common/keycoffer"},
    {"find_msvmgarrisonconfigdir", find_msvmgarrisonconfigdir, "/config", "/config"},
    {"find_msvmgarrisoncoredir", find_msvmgarrisoncoredir, "/cores", "/cores"},
    {"find_msvmgarrisondir", find_msvmgarrisondir, "", ""},
    {"find_msvmgarrisonkeycofferdir", find_msvmgarrisonkeycofferdir, nullptr, nullptr},
    {"find_msvmgarrisonlibs", find_msvmgarrisonlibs, "/", "/"},
    {"find_msvmgarrisonlogfile", find_msvmgarrisonlogfile, nullptr, nullptr},
    {"find_msvmgarrisonlogsdir", find_msvmgarrisonlogsdir, "/logs", "/logs"},
    {"find_msvmgarrisontmpdir", find_msvmgarrisontmpdir, "/tmp", "/tmp"},
    {"find_nasagentbindir", find_nasagentbindir, "/opt/quenapps/fileward/bin", "/opt/quenapps/fileward/bin"},
    {"find_nasagentconfigdir", find_nasagentconfigdir, "/opt/quenapps/fileward/config",
     "/opt/quenapps/fileward/config"},
    {"find_nasagentdir", find_nasagentdir, "/opt/quenapps/fileward", "/opt/quenapps/fileward"},
    {"find_nasagentlibs", find_nasagentlibs, "/opt/quenapps/fileward/lib", "/opt/quenapps/fileward/lib"},
    {"find_nasagentlogsdir", find_nasagentlogsdir, "/opt/quenapps/fileward/logs",
     "/opt/quenapps/fileward/logs"},
    {"find_nasagentsettingsdir", find_nasagentsettingsdir, "/opt/quenapps/fileward/settings",
     "/opt/quenapps/fileward/settings"},
    {"find_nasagenttmpdir", find_nasagenttmpdir, "/opt/quenapps/fileward/tmp", "/opt/quenapps/fileward/tmp"},
    {"find_ngcd_resdir", find_ngcd_resdir, "/x/res/resngcd", "/opt/quenapps/fileward/config/resngcd"},
    {"find_rmanagentbindir", find_rmanagentbindir, "@/bin", "@/bin"},
    {"find_rmanagentbreadcrumbdir", find_rmanagentbreadcrumbdir, "@/breadcrumbs", "@/breadcrumbs"},
    {"find_rmanagentconfigdir", find_rmanagentconfigdir, "@/config", "@/config"},
    {"find_rmanagentlibs", find_rmanagentlibs, "@/lib", "@/lib"},
    {"find_rmanagentlogsdir", find_rmanagentlogsdir, "@/logs", "@/logs"},
    {"find_rmanagentsettingsdir", find_rmanagentsettingsdir, "@/settings", "@/settings"},
    {"find_rmanagenttmpdir", find_rmanagenttmpdir, "@/logs", "@/logs"},
    {"find_sarnowgarrisonconfigdir", find_sarnowgarrisonconfigdir, "/config", "/config"},
    {"find_sarnowgarrisondir", find_sarnowgarrisondir, "", ""},
    {"find_zq_process_libs", find_zq_process_libs, "/opt/quenapps/dbgarrison/lib/lib64",
     "/opt/quenapps/fileward/lib"},
    {"find_zqmorabindir", find_zqmorabindir, "/opt/quenapps/dbgarrison/bin", "/opt/quenapps/dbgarrison/bin"},
    {"find_zqmoraconfigdir", find_zqmoraconfigdir, "/opt/quenapps/dbgarrison/config",
     "/opt/quenapps/dbgarrison/config"},
    {"find_zqmoracoredir", find_zqmoracoredir, "/opt/quenapps/dbgarrison/cores",
     "/opt/quenapps/dbgarrison/cores"},
    {"find_zqmoradir", find_zqmoradir, "/opt/quenapps/dbgarrison", "/opt/quenapps/dbgarrison"},
    {"find_zqmorahomedir", find_zqmorahomedir, "/opt/quenapps/dbgarrison", "/opt/quenapps/dbgarrison"},
    {"find_zqmoralibs", find_zqmoralibs, "/opt/quenapps/dbgarrison/lib/lib64",
     "/opt/quenapps/dbgarrison/lib/lib64"},
    {"find_zqmoralogfile", find_zqmoralogfile, "/opt/quenapps/dbgarrison/logs/daemon.raw",
     "/opt/quenapps/dbgarrison/logs/daemon.raw"},
    {"find_zqmoralogsdir", find_zqmoralogsdir, "/opt/quenapps/dbgarrison/logs",
     "/opt/quenapps/dbgarrison/logs"},
    {"find_zqmorasettingsdir", find_zqmorasettingsdir, "/opt/quenapps/dbgarrison/settings",
     "/opt/quenapps/dbgarrison/settings"},
    {"find_zqmoratmpdir", find_zqmoratmpdir, "/opt/quenapps/dbgarrison/tmp", "/opt/quenapps/dbgarrison/tmp"},
};

// Each finder's answer against the column of the kind.
void expect_every_finder(const char *finder_row::*column)
{
    // The RMAN rows are relative to the folder the process runs in, so it has to be read at run
    // time.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (const finder_row &r : Finders) {
        const char *got = r.find();
        // The pointer to member picks the column, so one loop serves both kinds.
        const char *want = r.*column;
        // Handled first, because the code below reads the first character of the expected text.
        if (want == nullptr) {
            EXPECT_EQ(got, nullptr) << r.name;
            continue;
        }
        // A fatal check, since the string built from the answer below must not start from null. It
        // ends this function at the first such row, and later rows are then not examined.
        ASSERT_NE(got, nullptr) << r.name;
        // The marker is replaced by the current folder and the rest is appended: with "/w" as
        // current folder, "@/bin" becomes "/w/bin". An empty expected text has no marker and stays
        // empty.
        std::string w = want[0] == '@' ? cwd + std::string(want + 1) : std::string(want);
        EXPECT_EQ(std::string(got), w) << r.name;
    }
}

TEST(BxrDirs, EveryFinderOfTheServerKind)
{
    if (!kptest::in_fresh_process()) return;
    // Set before the first finder runs, because some answers, such as the instance folder, are
    // fixed at their first use.
    setenv("BXR_DIR_PATH", "/x", 1);
    bxr_backup_server_type_set(BXR_INST_SERVER);
    // Passes the member itself, not a value, so the helper can read that column from each row.
    expect_every_finder(&finder_row::server);
}

TEST(BxrDirs, EveryFinderOfAnAgentKind)
{
    if (!kptest::in_fresh_process()) return;
    // The variable could be inherited from the calling shell and would then move folders that the
    // agent column expects under the install root.
    unsetenv("BXR_DIR_PATH");
    bxr_backup_server_type_set(BXR_INST_NASAGENT);
    expect_every_finder(&finder_row::agent);
}
} // namespace

// Every agent kind's folders through the kind-dispatched finders, with
// BXR_DIR_PATH set to /x: it moves the logs and tmp of kinds 6 and 7 (and the
// root of kind 6), and nothing of the agents 1 to 4; kind 5 keeps only its
// settings and config folders and takes the server's rule for the rest.
// '@' stands for the kind's root (the RMAN agent's is the current folder).
struct kind_case {
    // The numeric kind is handed to bxr_backup_server_type_set as it stands.
    int kind;
    // Null and the empty string differ: null stands for the current folder, the empty string for a
    // root that is really empty, as kind 3 has it.
    const char *root;
    // The entries are separated by spaces and the text ends with one, because the test adds a
    // space after each answer. Adding a finder means adding an entry at the same position in each
    // row.
    const char *folders; // root, logs, tmp, settings, debug, applogs, res, default tmp,
                         // cores, apps, apps tmp, apps logs, apps res, log file
};

// An empty fixture again; the kind, its root and the expected folders come from the parameter.
class BxrKindFolders : public ::testing::TestWithParam<kind_case>
{
};

// The answers of the finders are joined into one string and compared with the expanded row, so a
// failure shows the complete layout of the kind at once.
TEST_P(BxrKindFolders, EachFinderAnswersWithTheKindsOwnFolder)
{
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_DIR_PATH", "/x", 1);
    bxr_backup_server_type_set(GetParam().kind);
    // The order must match the order of the entries in the folders text; swapping two finders
    // would make rows fail although each finder is right.
    const char *(*finders[])(void) = {find_bxrdir,         find_bxrlogsdir,       find_bxrtmpdir,
                                      find_bxrsettingsdir, find_bxrdebugdir,      find_bxrapplogsdir,
                                      find_bxrresdir,      find_bxrdefaulttmpdir, find_bxrcoresdir,
                                      find_bxrappsdir,     find_bxrapps_tmpdir,   find_bxrapps_logsdir,
                                      find_bxrapps_resdir, find_bxrlogfile};
    std::string got;
    // A null answer enters the text as "<null>", which keeps the positions of the following
    // entries and can be matched by the table.
    for (auto f : finders)
        got += s(f()) + " ";
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // This declares two strings: the root with its value, and the still empty expected text that
    // the loop fills.
    std::string root = GetParam().root != nullptr ? GetParam().root : cwd, want;
    // Expands the row character by character. With the root "/opt/quenapps/fileward", "@/logs"
    // becomes "/opt/quenapps/fileward/logs". For kind 3 the marker expands to nothing, so its row
    // starts with a bare space followed by "/logs".
    for (const char *c = GetParam().folders; *c != '\0'; c++)
        want += *c == '@' ? root : std::string(1, *c);
    EXPECT_EQ(got, want);
}

// The rows show where kinds share folders. Kinds 1 to 3 answer the apps finder with logs, while
// kind 7 answers with bin. Kind 4 uses logs for tmp and cores too. Kind 7 takes logs and tmp from
// "/x" but keeps its debug and application logs under its own root. The last entry is null for
// kinds 3 and 4, and for kind 7 it is the logs folder rather than a file. Kind 6 has its own test
// above.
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
