// Element restores of a real backup: a fixture tree with every kind of entry
// (regular, empty, sparse and large files, symbolic links, a hard link, a
// FIFO, ACLs, extended attributes, names with blanks and UTF-8) backed up by
// fbbdemo onto the local-folder appliance, read back through the recovery
// task's container access and restored element by element, then compared
// with cmp, getfacl, getfattr and stat; faults of the appliance while data
// are read, existing files renamed around, links planted in the destination,
// an element found through the file index, and plain files of a backup folder.
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"
#include "quillet/base/debug.h"
#include "quillet/io/filestream.h"
#include "tests/support/filetext.h"
#include "tests/support/waiting.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace fbbtest;
namespace fs = std::filesystem;

namespace
{

class FbbElementRestore : public backupfixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(backupfixture::SetUp());
        set_recover_attrs(nullptr);
        const std::string s = q(src);
        sh("cd " + s +
           " && printf 'hello\\n' > 'plain file.txt' && : > empty && chmod 640 empty"
           " && truncate -s 5000000 sparse && printf middle | dd of=sparse bs=1 seek=2000000 conv=notrunc "
           "status=none"
           " && head -c 600000 /dev/urandom > big && head -c 3000000 /dev/urandom > large"
           " && ln -s 'plain file.txt' link && ln -s /nowhere/at/all dangling"
           " && mkdir 'sub dir' 'ünïcödé' && printf 'x' > 'ünïcödé/файл' && printf 'deep' > 'sub dir/in sub'"
           " && ln big hard && mkfifo fifo"
           " && setfacl -m u:nobody:r-- 'plain file.txt' && setfacl -d -m u:nobody:rwx 'sub dir'"
           " && setfattr -n user.colour -v blue big && setfattr -n user.empty -v '' 'ünïcödé/файл'"
           " && chmod 750 'sub dir' && touch -h -d '2020-01-02 03:04:05' 'plain file.txt' link");
        ASSERT_NO_FATAL_FAILURE(backup());
        connect();
    }
    void TearDown() override
    {
        set_recover_attrs(nullptr);
        backupfixture::TearDown();
    }
    // What the tools say of an entry, the path's own name left out.
    static std::string facts(const std::string &path)
    {
        std::string p = q(path);
        std::string s = sh("stat -c '%F %a %u %g %Y' " + p);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return s + sh("readlink " + p);
        if (S_ISREG(st.st_mode)) s += sh("stat -c %s " + p);
        s += sh("getfacl -p --omit-header " + p);
        s += sh("getfattr -d --absolute-names " + p + " | grep -v '^# file:' || true");
        return s;
    }
    static std::string content(const std::string &path) { return kptest::filetext(path); }
};

} // namespace

TEST_F(FbbElementRestore, EveryElementOfABackupRestoresWithItsDataAndAttributes)
{
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    ASSERT_TRUE(t.open());
    std::vector<restored> got = restoreall(t, dest);
    std::set<std::string> seen;
    for (const restored &r : got) {
        if (r.relative.rfind(".system_info", 0) == 0) continue;
        seen.insert(r.relative);
        EXPECT_TRUE(r.ok) << r.relative;
        EXPECT_EQ(r.written, dest + (r.relative.empty() ? "" : "/" + r.relative));
    }
    for (const char *name : {"", "plain file.txt", "empty", "sparse", "big", "large", "link", "dangling",
                             "sub dir", "sub dir/in sub", "ünïcödé", "ünïcödé/файл", "hard", "fifo"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen.count(name), 1u);
        std::string from = src + (*name ? "/" : "") + name, to = dest + (*name ? "/" : "") + name;
        struct stat st;
        ASSERT_EQ(lstat(to.c_str(), &st), 0) << to;
        EXPECT_EQ(facts(to), facts(from));
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(content(to), content(from));
        }
    }
    // The sparse file keeps its holes.
    struct stat sp;
    ASSERT_EQ(stat((dest + "/sparse").c_str(), &sp), 0);
    EXPECT_LT(sp.st_blocks * 512, 1000000);
    EXPECT_EQ(t.options.status, 0);
    EXPECT_STREQ(t.result.alert.errorCode, "");
    EXPECT_GE(t.result.sizeInBytes, 600000u + 3000000u);
}

TEST_F(FbbElementRestore, ExistingFilesAreRenamedAroundUnlessOverwritingWasAsked)
{
    std::string before = content(src + "/big");
    sh("printf mine > " + q(dest + "/big") + " && printf older > " + q(dest + "/big-old"));
    {
        RecoverOptions o = recoveroptions();
        o.renameSuffix = "old";
        FbbRecoveryTask t(targetparams(), backupparams(), o);
        ASSERT_TRUE(t.open());
        restoreall(t, dest);
    }
    // The user's file and the file an earlier recovery left are both kept.
    EXPECT_EQ(content(dest + "/big"), "mine");
    EXPECT_EQ(content(dest + "/big-old"), "older");
    std::string renamed;
    for (const fs::directory_entry &e : fs::directory_iterator(dest))
        if (e.path().filename().string().rfind("big-" + id + "-", 0) == 0) renamed = e.path().string();
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(content(renamed), before);
    // The three digits of the unique suffix end the name.
    EXPECT_TRUE(
        std::regex_match(renamed, std::regex(".*/big-" + id + "-[A-Z][a-z]{2}[0-9]{8}-[1-9][0-9]{2}")))
        << renamed;

    // Without a suffix of the user's the plain suffix is the backup and the stamp.
    sh("printf again > " + q(dest + "/empty-x"));
    {
        RecoverOptions o = recoveroptions();
        o.renameStamp = "Jan01000000";
        FbbRecoveryTask t(targetparams(), backupparams(), o);
        ASSERT_TRUE(t.open());
        restoreall(t, dest);
    }
    EXPECT_TRUE(fs::exists(dest + "/large-" + id + "-Jan01000000"));
    EXPECT_EQ(content(dest + "/large-" + id + "-Jan01000000"), content(src + "/large"));
    EXPECT_EQ(content(dest + "/big"), "mine");

    // Overwriting replaces the file in place.
    {
        RecoverOptions o = recoveroptions();
        o.overwrite = true;
        FbbRecoveryTask t(targetparams(), backupparams(), o);
        ASSERT_TRUE(t.open());
        restoreall(t, dest);
    }
    EXPECT_EQ(content(dest + "/big"), before);
}

TEST_F(FbbElementRestore, LinksPlantedInTheDestinationAreNeverWrittenThrough)
{
    kptest::tempdir outside;
    sh("printf precious > " + q(outside.file("victim")) + " && mkdir " + q(outside.file("folder")));
    sh("ln -s " + q(outside.file("victim")) + " " + q(dest + "/large"));
    sh("ln -s " + q(outside.file("folder")) + " " + q(dest + "/sub dir"));
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        RecoverOptions o = recoveroptions();
        o.overwrite = overwrite;
        FbbRecoveryTask t(targetparams(), backupparams(), o);
        ASSERT_TRUE(t.open());
        std::vector<restored> got = restoreall(t, dest);
        // Nothing is written through the linked folder, not even its attributes.
        for (const restored &r : got)
            if (r.relative == "sub dir/in sub" || r.relative == "sub dir") {
                EXPECT_FALSE(r.ok) << r.relative;
            }
        EXPECT_EQ(content(outside.file("victim")), "precious");
        EXPECT_TRUE(fs::is_empty(outside.file("folder")));
        struct stat st;
        ASSERT_EQ(lstat((dest + "/large").c_str(), &st), 0);
        // Renamed around the link, or the link replaced by the file; never followed.
        if (overwrite) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(content(dest + "/large"), content(src + "/large"));
        } else {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
    }
}

namespace
{
struct faultcase {
    const char *name;
    const char *rules; // stand-in fault rules while the element's data are read
};
void PrintTo(const faultcase &c, std::ostream *os)
{
    *os << c.name;
}
class FbbElementFault : public FbbElementRestore, public ::testing::WithParamInterface<faultcase>
{
};
} // namespace

// A container whose data cannot be read fails the file: status -1 and a coded
// alert, never a cut file counted as restored.
TEST_P(FbbElementFault, AReadFaultFailsTheFile)
{
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    ASSERT_TRUE(t.open());
    bool met = false, ok = true;
    std::vector<std::string> open;
    for (;;) {
        udirelemp e;
        fileoffset size = 0;
        int rc = t.current->getobj(e, size);
        if (rc != 0 || e.isnull()) break;
        if (e->isAscend() || e->isdir()) continue;
        if (e->getname() == "large") {
            met = true;
            ASSERT_EQ(zqpstub_faults(GetParam().rules), 0);
            ustring w;
            ASSERT_TRUE(t.prepareFileDestination(ustring(dest + "/large"), w));
            ok = t.restoreElement(w, e, size);
            zqpstub_faults(nullptr);
            break;
        }
    }
    ASSERT_TRUE(met);
    EXPECT_FALSE(ok);
    EXPECT_EQ(t.options.status, -1);
    EXPECT_STREQ(t.result.alert.errorCode, "ARF0035");
    // The alert names the file and says why.
    std::map<std::string, std::string> args;
    for (uint64_t i = 0; i < t.result.alert.count; i++)
        args[t.result.alert.arguments[i].argumentName] = t.result.alert.arguments[i].argumentValue;
    EXPECT_EQ(args["fileOrDirName"], dest + "/large");
    EXPECT_FALSE(args["errString"].empty());
    EXPECT_NE(content(dest + "/large"), content(src + "/large"));
}

INSTANTIATE_TEST_SUITE_P(Faults, FbbElementFault,
                         ::testing::Values(faultcase{"FailedReadInTheMiddle", "zqp_read#2+=5:disk error"},
                                           faultcase{"ShortReads", "zqp_read=short:100"},
                                           faultcase{"NothingRead", "zqp_read=zero"}));

TEST_F(FbbElementRestore, AFileThatCannotBeOpenedFailsAndTheNextOneStillRestores)
{
    RecoverOptions o = recoveroptions();
    o.overwrite = true;
    // A folder where a file goes cannot be opened as the file.
    sh("mkdir " + q(dest + "/big"));
    FbbRecoveryTask t(targetparams(), backupparams(), o);
    ASSERT_TRUE(t.open());
    std::vector<restored> got = restoreall(t, dest);
    bool bigfailed = false, largeok = false;
    for (const restored &r : got) {
        if (r.relative == "big") bigfailed = !r.ok;
        if (r.relative == "large") largeok = r.ok;
    }
    EXPECT_TRUE(bigfailed);
    EXPECT_TRUE(largeok);
    EXPECT_EQ(t.options.status, -1);
    EXPECT_EQ(content(dest + "/large"), content(src + "/large"));
}

TEST_F(FbbElementRestore, AFailedWriteFailsThatFileOnly)
{
    // Files beyond 1 MB cannot be written while the limit holds; the target
    // is not given its length first, so the failure comes with the writes.
    struct rlimit was;
    restoreoptions::notruncate = true;
    file_stream_indicators::writesok = true;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    std::vector<restored> got;
    if (t.open()) got = restoreall(t, dest);
    setrlimit(RLIMIT_FSIZE, &was);
    signal(SIGXFSZ, SIG_DFL);
    restoreoptions::notruncate = false;
    std::map<std::string, bool> ok;
    for (const restored &r : got)
        ok[r.relative] = r.ok;
    ASSERT_EQ(ok.count("large"), 1u);
    EXPECT_FALSE(ok["large"]);
    EXPECT_EQ(t.options.status, -1);
    EXPECT_STREQ(t.result.alert.errorCode, "ARF0035");
    std::string why;
    for (uint64_t i = 0; i < t.result.alert.count; i++)
        if (std::string(t.result.alert.arguments[i].argumentName) == "errString")
            why = t.result.alert.arguments[i].argumentValue;
    EXPECT_NE(why.find("too large"), std::string::npos) << why;
    // The stream's process-wide indicator saw the failure ...
    EXPECT_FALSE(file_stream_indicators::writesok);
    // ... but files written before and after it are judged by their own writes.
    for (const char *name : {"big", "plain file.txt", "ünïcödé/файл"}) {
        EXPECT_TRUE(ok[name]) << name;
        EXPECT_EQ(content(dest + "/" + name), content(src + "/" + name)) << name;
    }
}

TEST_F(FbbElementRestore, AContainerThatCannotBeOpenedIsCoded)
{
    for (const char *cloud : {"False", "True"}) {
        set_recover_attr("DFA_SI_USE_CLOUD", cloud);
        BackupParams b = backupparams();
        b.containerName = "missing.ss";
        FbbRecoveryTask t(targetparams(), b, recoveroptions());
        EXPECT_FALSE(t.open());
        // The alert table does not list the cloud's code: it becomes the message.
        if (std::string(cloud) == "True")
            EXPECT_STREQ(t.result.alert.errorMessage, "ARF0064");
        else
            EXPECT_STREQ(t.result.alert.errorCode, "ARF0008");
        EXPECT_TRUE(t.current.isnull());
    }
}

TEST_F(FbbElementRestore, AnElementIsFoundByItsIndexRecordAndTheContainersAreTotalled)
{
    std::string local = dir.file("local.rec");
    {
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        fs::copy_file(metadatafile(), local);
        t.task.metadataPath = ustring(local);
        t.initBackupMetadata();
        ASSERT_TRUE(t.metadata);
        ASSERT_EQ(t.containerTable.size(), 1u);
        EXPECT_EQ(t.containerTable.begin()->second.name, ustring(id + ".ss"));
        EXPECT_FALSE(t.openContainer(99));

        udirelemp e;
        int64_t size = 0;
        EXPECT_FALSE(t.setDataContainerFromRec(upath(ustring(src + "/not there")), e, size));
        EXPECT_TRUE(t.current.isnull());
        ASSERT_TRUE(t.setDataContainerFromRec(upath(ustring(src + "/ünïcödé/файл")), e, size));
        ASSERT_FALSE(e.isnull());
        EXPECT_EQ(e->getname(), ustring("файл"));
        // A file is written only in its folder reached and held, as the walks reach it.
        ASSERT_TRUE(t.holdFileFolder(dest + "/found"));
        EXPECT_TRUE(t.restoreElement(ustring(dest + "/found"), e, size));
        EXPECT_EQ(content(dest + "/found"), "x");
        ASSERT_TRUE(t.setDataContainerFromRec(upath(ustring(src + "/large")), e, size));
        EXPECT_EQ(size, 3000000);
        ASSERT_TRUE(t.holdFileFolder(dest + "/large"));
        EXPECT_TRUE(t.restoreElement(ustring(dest + "/large"), e, size));
        EXPECT_EQ(content(dest + "/large"), content(src + "/large"));

        t.updateContainerTotals();
        EXPECT_GE(t.containerBytes, 3000000u);
        EXPECT_NE(t.containerBytes, ~0ULL);
        EXPECT_TRUE(t.containerTable.begin()->second.container.isnull());
        EXPECT_TRUE(fs::exists(local));
    }
    // The task removes its local copy of the index when it ends.
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(FbbElementRestore, TheRootWalksAndSkipsFollowTheContainer)
{
    // The first element is the backed-up folder itself; the walk ends on its first child.
    {
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        ASSERT_TRUE(t.open());
        udirelemp e;
        int64_t size = 0;
        ASSERT_TRUE(t.buildRootPath(e, size));
        ASSERT_FALSE(e.isnull());
        EXPECT_NE(e->getname(), ustring("source tree"));
    }
    {
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        ASSERT_TRUE(t.open());
        udirelemp e;
        fileoffset first = 0;
        ASSERT_EQ(t.current->getobj(e, first), 0);
        int64_t size = first;
        ustring target(dest + "/root");
        ASSERT_TRUE(t.recoverRootFileElement(e, target, size));
        EXPECT_EQ(target, ustring(dest + "/root/"));
        EXPECT_TRUE(fs::is_directory(dest + "/root"));
        EXPECT_EQ(t.dirStack.size(), 1u);
        // A second walk on the same task is refused.
        EXPECT_FALSE(t.recoverRootFileElement(e, target, size));
    }
    {
        // Skipping the data of every file reaches each one's end.
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        ASSERT_TRUE(t.open());
        int files = 0;
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            if (t.current->getobj(e, size) != 0 || e.isnull()) break;
            if (e->isdir() || e->isAscend() || !e->isDescend() || size == 0) continue;
            int64_t s = size;
            ASSERT_TRUE(t.skipElementData(e, s));
            ASSERT_FALSE(e.isnull());
            EXPECT_TRUE(e->isAscend());
            files++;
        }
        EXPECT_GE(files, 4);
    }
}

TEST_F(FbbElementRestore, PlainFilesOfABackupFolderAreCopiedAndExistingOnesKept)
{
    std::string folder = app + "/demo/cur/fbbdemo/77";
    sh("mkdir -p " + q(folder) + " && head -c 700000 /dev/urandom > " + q(folder + "/one.img") +
       " && printf two > " + q(folder + "/two"));
    sh("printf mine > " + q(dest + "/two"));
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    t.task.target = targetparams();
    t.task.backup = backupparams();
    t.task.backupId = "77";
    ASSERT_TRUE(t.recoverZQFiles());
    EXPECT_EQ(content(dest + "/one.img"), content(folder + "/one.img"));
    EXPECT_EQ(content(dest + "/two"), "mine");
    bool renamed = false;
    for (const fs::directory_entry &e : fs::directory_iterator(dest))
        if (e.path().filename().string().rfind("two-" + id, 0) == 0)
            renamed = content(e.path().string()) == "two";
    EXPECT_TRUE(renamed);
    EXPECT_EQ(t.dataTransferred, 700003u);
    EXPECT_EQ(t.result.fileCount, 0u);

    // An empty folder restores nothing and succeeds; a missing one fails with its code.
    sh("mkdir -p " + q(app + "/demo/cur/fbbdemo/78"));
    FbbRecoveryTask empty(targetparams(), backupparams(), recoveroptions());
    empty.task.target = targetparams();
    empty.task.backup = backupparams();
    empty.task.backupId = "78";
    EXPECT_TRUE(empty.recoverZQFiles());
    FbbRecoveryTask missing(targetparams(), backupparams(), recoveroptions());
    missing.task.target = targetparams();
    missing.task.backup = backupparams();
    missing.task.backupId = "79";
    EXPECT_FALSE(missing.recoverZQFiles());
    EXPECT_STREQ(missing.result.alert.errorCode, "ARF0014");
    EXPECT_EQ(missing.options.status, -1);

    // With the quit flag set nothing is asked of the appliance.
    FbbRecoveryTask quit(targetparams(), backupparams(), recoveroptions());
    quit.task.target = targetparams();
    quit.task.backup = backupparams();
    quit.task.backupId = "77";
    fs::remove(dest + "/one.img");
    Quit = 1;
    EXPECT_FALSE(quit.recoverZQFiles());
    Quit = 0;
    EXPECT_EQ(quit.result.status, ustring("CANCELED"));
    EXPECT_FALSE(fs::exists(dest + "/one.img"));
}

TEST_F(FbbElementRestore, FolderAttributesAreSetOnceTheirStartIsReadAndMissingOnesCoded)
{
    {
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        ASSERT_TRUE(t.open());
        restoreall(t, dest);
    }
    chmod((dest + "/sub dir").c_str(), 0700);
    std::string local = dir.file("local.rec");
    fs::copy_file(metadatafile(), local);
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    t.task.metadataPath = ustring(local);
    t.initBackupMetadata();
    t.rootPath = "/source tree";
    std::map<int32_t, std::vector<ustring>> pending = {
        {1, {ustring("/source tree/sub dir"), ustring("/source tree/not there")}}};
    EXPECT_FALSE(t.restoreFolderAttributes(pending));
    EXPECT_EQ(facts(dest + "/sub dir"), facts(src + "/sub dir"));
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_EQ(pending[1].size(), 1u);
    EXPECT_EQ(pending[1][0], ustring("/source tree/not there"));
    EXPECT_STREQ(t.result.alert.errorCode, "ARF0012");
    EXPECT_STREQ(t.result.alert.arguments[0].argumentValue, (dest + "/not there/").c_str());

    // Once every folder is done the container's entry leaves the map.
    chmod((dest + "/sub dir").c_str(), 0700);
    std::map<int32_t, std::vector<ustring>> done = {{1, {ustring("/source tree/sub dir")}}};
    t.result.alert = ErrorAlert();
    EXPECT_TRUE(t.restoreFolderAttributes(done));
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(facts(dest + "/sub dir"), facts(src + "/sub dir"));
}

TEST_F(FbbElementRestore, TheQuitFlagStopsAPlainFileCopyAndLeavesNoCutFileAtItsName)
{
    std::string folder = app + "/demo/cur/fbbdemo/80";
    sh("mkdir -p " + q(folder) + " && head -c 5000000 /dev/urandom > " + q(folder + "/big.img"));
    FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
    t.task.target = targetparams();
    t.task.backup = backupparams();
    t.task.backupId = "80";
    // The appliance holds its second read until the quit flag is set.
    std::string gate = dir.file("gate");
    ASSERT_EQ(zqpstub_faults(("zqp_read#2=hold:" + gate).c_str()), 0);
    std::thread quitter([&] {
        kptest::waituntil([&] { return fs::exists(gate + ".held"); });
        Quit = 1;
        std::ofstream(gate) << "go";
    });
    EXPECT_FALSE(t.recoverZQFiles());
    quitter.join();
    Quit = 0;
    zqpstub_faults(nullptr);
    EXPECT_EQ(t.result.status, ustring("CANCELED"));
    // The copy stopped part way: nothing stands at the file's name, and its
    // spare name is gone too.
    EXPECT_GT(t.dataTransferred, 0u);
    EXPECT_LT(t.dataTransferred, fs::file_size(folder + "/big.img"));
    EXPECT_FALSE(fs::exists(dest + "/big.img"));
    for (const auto &e : fs::directory_iterator(dest))
        ADD_FAILURE() << "left behind: " << e.path();
}

// A file of other bytes and attributes holds the name of the backup's "large"
// (or of a plain file of a backup folder) and overwriting is asked for: when
// the replacement fails (a read of the appliance, a write, the quit flag)
// the file there keeps its inode, bytes and attributes, and nothing of the
// failed copy is left beside it; a replacement that works gives the backup's
// bytes.
TEST_F(FbbElementRestore, AReplacementThatFailsLeavesTheFileThereAsItWas)
{
    enum { readFails, writeFails, quits, works };
    struct {
        const char *what;
        bool plain; // a plain file of a backup folder, not an element
        int how;
    } cases[] = {
        {"an element whose read fails", false, readFails},
        {"an element whose write fails", false, writeFails},
        {"an element that replaces", false, works},
        {"a plain file whose read fails", true, readFails},
        {"a plain file stopped by the quit flag", true, quits},
        {"a plain file that replaces", true, works},
    };
    const std::string folder = app + "/demo/cur/fbbdemo/81";
    sh("mkdir -p " + q(folder) + " && head -c 3000000 /dev/urandom > " + q(folder + "/large"));
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string there = dest + "/large";
        sh("rm -rf " + q(dest) + " && mkdir " + q(dest) + " && printf 'mine, not the backup\\n' > " +
           q(there) + " && chmod 0604 " + q(there) + " && setfattr -n user.kp -v mine " + q(there) +
           " && setfacl -m u:daemon:rw " + q(there) + " && touch -d @1400000000 " + q(there));
        const std::string before = facts(there) + sh("stat -c %i " + q(there));
        RecoverOptions o = recoveroptions();
        o.overwrite = true;
        FbbRecoveryTask t(targetparams(), backupparams(), o);
        std::string gate = dir.file("gate" + std::string(c.what));
        std::thread quitter;
        // Beyond 1 MB nothing can be written while the limit holds.
        struct rlimit was;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
        const char *readFault = "zqp_read#2+=5:disk error";
        if (c.how == readFails && c.plain) {
            ASSERT_EQ(zqpstub_faults(readFault), 0);
        }
        if (c.how == quits) {
            ASSERT_EQ(zqpstub_faults(("zqp_read#2=hold:" + gate).c_str()), 0);
            quitter = std::thread([&] {
                kptest::waituntil([&] { return fs::exists(gate + ".held"); });
                Quit = 1;
                std::ofstream(gate) << "go";
            });
        }
        if (c.how == writeFails) {
            restoreoptions::notruncate = true;
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit small = was;
            small.rlim_cur = 1 << 20;
            EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        bool ok = false, met = c.plain;
        if (c.plain) {
            t.task.target = targetparams();
            t.task.backup = backupparams();
            t.task.backupId = "81";
            ok = t.recoverZQFiles();
        } else if (t.open()) {
            for (;;) {
                udirelemp e;
                fileoffset size = 0;
                if (t.current->getobj(e, size) != 0 || e.isnull()) break;
                if (e->isAscend() || e->isdir() || e->getname() != "large") continue;
                met = true;
                // From here on: the element's own data fail to arrive.
                if (c.how == readFails) zqpstub_faults(readFault);
                ustring w;
                if (t.prepareFileDestination(ustring(there), w)) ok = t.restoreElement(w, e, size);
                break;
            }
        }
        setrlimit(RLIMIT_FSIZE, &was);
        signal(SIGXFSZ, SIG_DFL);
        restoreoptions::notruncate = false;
        file_stream_indicators::writesok = true;
        zqpstub_faults(nullptr);
        if (quitter.joinable()) quitter.join();
        Quit = 0;
        EXPECT_TRUE(met);
        EXPECT_EQ(sh("cd " + q(dest) + " && find . -name '.large.kelrecover-*'"), "");
        if (c.how == works) {
            EXPECT_TRUE(ok);
            EXPECT_TRUE(content(there) == content(c.plain ? folder + "/large" : src + "/large"));
            if (!c.plain) {
                EXPECT_EQ(facts(there), facts(src + "/large"));
            }
            EXPECT_EQ(t.result.replacedCount, c.plain ? 0u : 1u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(facts(there) + sh("stat -c %i " + q(there)), before);
            EXPECT_TRUE(content(there) == "mine, not the backup\n");
            EXPECT_EQ(t.result.replacedCount, 0u);
        }
    }
}
