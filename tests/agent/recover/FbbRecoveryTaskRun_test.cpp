// Whole recoveries of real backups through the task's run: a fixture tree
// with ACLs, extended attributes, symbolic and hard links, sparse and empty
// files and nested folders is backed up by fbbdemo (full, then incremental
// after changes) and recovered into a fresh folder, which must match the
// source under diff, getfacl, getfattr, stat and readlink; selected entries
// of a file list recovered to their own paths; a quit request ends the run
// as cancelled; a damaged container or metadata copy fails with its alert;
// only the listed offsets of a container are recovered, also when it is
// entered at its offsets; an incremental's selected paths come back as they
// are now; selected files of a backup over two containers come back from each.
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"
#include "tests/support/filetext.h"

#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace fbbtest;
namespace fs = std::filesystem;

namespace
{

// Lays out a source tree with the cases a recovery can lose and offers the steps the tests share.
// A test calls backup() and then connect(), recovers through runjob() or a task of its own, and
// compares the result with the source. The id names the backup in use, so a test that makes a
// second backup has to set it before building a job.
class FbbRecoveryTaskRun : public backupfixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(backupfixture::SetUp());
        // The recovery attributes and Quit belong to the process, not to a task. They are reset
        // here and in TearDown, so that a cancelled or a single-image recovery does not steer the
        // test after it.
        set_recover_attrs(nullptr);
        Quit = 0;
        // The order of the steps matters. notrunc keeps the 3000000 byte length of sparse when
        // "middle" is written at 1500000. The default ACL is set on 'sub dir' after its entries
        // exist, so they do not inherit it. The touch comes last because creating an entry would
        // renew the time of its folder, and -h dates the link itself and not its target.
        sh("cd " + q(src) +
           " && printf 'hello\\n' > 'plain file.txt' && : > empty && chmod 640 empty"
           " && truncate -s 3000000 sparse && printf middle | dd of=sparse bs=1 seek=1500000 conv=notrunc "
           "status=none"
           " && head -c 400000 /dev/urandom > big && ln big hard"
           " && ln -s 'plain file.txt' link && ln -s /nowhere/at/all dangling"
           " && mkdir -p 'sub dir/deeper' 'ünïcödé' emptydir && printf x > 'ünïcödé/файл'"
           " && printf deep > 'sub dir/deeper/in deeper' && printf one > 'sub dir/one'"
           " && setfacl -m u:nobody:r-- 'plain file.txt' && setfacl -d -m u:nobody:rwx 'sub dir'"
           " && setfattr -n user.colour -v blue big && setfattr -n user.empty -v '' 'ünïcödé/файл'"
           " && setfattr -n user.onfolder -v yes 'sub dir/deeper'"
           " && chmod 750 'sub dir' && chmod 711 emptydir"
           " && touch -h -d '2020-01-02 03:04:05' 'plain file.txt' link 'sub dir/deeper'");
    }
    void TearDown() override
    {
        Quit = 0;
        set_recover_attrs(nullptr);
        backupfixture::TearDown();
    }
    // A job of the whole newest backup into where, with its own metadata copy.
    RecoveryJob job(const std::string &where)
    {
        RecoveryJob j;
        j.backupTime = ustring(id);
        j.target = targetparams();
        j.backup = backupparams();
        j.options = recoveroptions();
        j.options.targetPath = ustring(where);
        // A run removes its metadata copy, so each job lays out a new one. The name comes from the
        // backup's id: two jobs of one backup share the path, and the later one writes the file
        // again.
        j.metadataPath = ustring(dir.file("meta-" + id + ".rec"));
        copymetadata(j.metadataPath.tostdstring());
        return j;
    }
    // Runs job on a task opened over the backup's container.
    bool runjob(RecoveryJob &j, RecoveryResult *after = nullptr)
    {
        FbbRecoveryTask t(j.target, j.backup, j.options);
        // If the open fails, j.result keeps its initial state, so a caller sees false with an
        // empty status.
        if (!t.open()) return false;
        bool ok = t.run(j);
        // The task's own result goes away with the task at the end of this function, so it is
        // copied out for a caller that wants it; j.result is the job's and outlives the task.
        if (after != nullptr) *after = t.result;
        return ok;
    }
    // What the tools say of every entry of a tree, by relative path.
    static std::string treefacts(const std::string &root)
    {
        std::string r = q(root);
        // Paths are printed relative to the root and sorted bytewise, so two trees give the same
        // text whatever their location or the order in which their folders list entries.
        std::string s = sh("cd " + r + " && find . -printf '%P %y %m %U %G %s\\n' | LC_ALL=C sort");
        // The backup keeps whole seconds.
        s += sh("cd " + r + " && find . -print0 | LC_ALL=C sort -z | xargs -0 stat -c '%n %Y'");
        // The target text is listed as it stands, so a dangling link is compared like one that
        // resolves.
        s += sh("cd " + r + " && find . -type l -printf '%P -> %l\\n' | LC_ALL=C sort");
        s += sh("cd " + r + " && getfacl -R -p . 2>/dev/null");
        // By default getfattr -d dumps names of the user namespace, so the ACLs are covered by
        // getfacl above. With -h it reads a link itself.
        s += sh("cd " + r + " && getfattr -d -h -R . 2>/dev/null");
        return s;
    }
    // The recovered tree matches the source entry for entry.
    void expectsame(const std::string &restored)
    {
        // diff prints nothing and exits with 0 for equal trees, so "same" is the whole output. Any
        // difference puts diff's own text there and leaves "same" out, which makes the failure
        // message show what differs.
        EXPECT_EQ(sh("diff -r --no-dereference " + q(src) + " " + q(restored) + " && echo same"), "same\n");
        EXPECT_EQ(treefacts(restored), treefacts(src));
        struct stat a, b;
        ASSERT_EQ(stat((restored + "/hard").c_str(), &a), 0);
        ASSERT_EQ(stat((restored + "/sparse").c_str(), &b), 0);
        // st_blocks counts units of 512 bytes. Written out in full, the file would take about
        // 3000000 bytes; with its holes kept it needs little more than the blocks around "middle".
        EXPECT_LT(b.st_blocks * 512, 1000000) << "the sparse file keeps its holes";
    }
};

} // namespace

TEST_F(FbbRecoveryTaskRun, FullAndIncrementalBackupsRecoverWholeIntoFreshFolders)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    // Kept because id is overwritten by the incremental backup below, and the two must be shown to
    // differ.
    const std::string fullId = id;
    {
        std::string where = dir.file("full");
        RecoveryJob j = job(where);
        const std::string meta = j.metadataPath.tostdstring();
        ASSERT_TRUE(runjob(j));
        EXPECT_EQ(j.result.status, "SUCCESS");
        EXPECT_EQ(j.result.subStatus, "");
        EXPECT_STREQ(j.result.alert.errorCode, "");
        // The tree has ten entries that are not folders, but big and hard are two names of one
        // file, so nine is the least when a linked file counts once.
        EXPECT_GE(j.result.fileCount, 9u);
        EXPECT_EQ(j.result.folderCount, 4u); // sub dir, deeper, ünïcödé, emptydir; not the top
        EXPECT_GE(j.result.elapsedTime, 1u);
        // An unsigned counter that went below zero would show up as a huge number; the bound of 1
        // TiB catches that.
        EXPECT_LT(j.result.dataTransferred, 1ull << 40);
        EXPECT_EQ(std::stoull(j.result.endTime.tostdstring()) >=
                      std::stoull(j.result.startTime.tostdstring()),
                  true);
        EXPECT_FALSE(fs::exists(meta)) << "the metadata copy is removed";
        ASSERT_NO_FATAL_FAILURE(expectsame(where));
    }
    // Changes, then an incremental backup: the recovery shows the tree as it is now.
    sh("cd " + q(src) + " && printf changed > 'sub dir/one' && rm 'ünïcödé/файл' && printf new > added" +
       " && printf more >> big && setfattr -n user.colour -v red big && setfacl -m u:nobody:rw- empty && "
       "mkdir later");
    // The source is changed before this call, so the backup has changed, removed and added entries
    // to carry. Its output names the new backup, and the expression below picks the number out.
    std::string out = sh(q(KP_FBBDEMO) + " backup " + q(src) + " " + q(app) + " --incremental");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("backup ([0-9]+) of"))) << out;
    // Set before job(), which takes the backup time and the name of the metadata copy from id.
    id = m[1];
    ASSERT_NE(id, fullId);
    // The data folder's name ends in a number derived from the id. The first six digits and id /
    // 10000 agree for ten digits: 1700000123 gives 170000 both ways. A longer id such as
    // 1700000123456 gives 170000 and 170000012, so the link below makes the file reachable under
    // the second name too.
    std::string base = app + "/demo/fbbdemo/1/2.0/data_ss/_ts10k_";
    sh("mkdir -p " + q(base + std::to_string(std::stoull(id) / 10000)) + " && ln -f " +
       q(base + id.substr(0, 6) + "/" + id + ".ss") + " " +
       q(base + std::to_string(std::stoull(id) / 10000) + "/" + id + ".ss"));
    std::string where = dir.file("incremental");
    RecoveryJob j = job(where);
    ASSERT_TRUE(runjob(j));
    EXPECT_EQ(j.result.status, "SUCCESS");
    // The source now holds the changes, so a removed file that came back or old bytes in 'sub
    // dir/one' would fail here.
    expectsame(where);
}

TEST_F(FbbRecoveryTaskRun, SelectedEntriesOfAFileListRecoverToTheirPaths)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    // Where each element sits in the container, from a walk of it.
    std::map<std::string, int64_t> offsets;
    {
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        ASSERT_TRUE(t.open());
        // The names of the folders entered and not yet left, outermost first; the first one is the
        // backup's top folder.
        std::vector<std::string> open;
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            // An error and the null element at the end both stop the walk, so a walk that broke
            // off early shows up as a missing path in the count check below.
            if (t.current->getobj(e, size) != 0 || e.isnull()) break;
            // An ascend element marks the end of a folder and has no offset worth keeping; it
            // takes the folder off the stack.
            if (e->isAscend()) {
                if (e->isdir() && !open.empty()) open.pop_back();
                continue;
            }
            std::string rel;
            // Starts at 1 to leave the top folder's name out: with the top folder and "sub dir"
            // open, the element "one" becomes "sub dir/one".
            for (size_t k = 1; k < open.size(); k++)
                rel += open[k] + "/";
            rel += e->getname().tostdstring();
            if (e->isdir()) open.push_back(e->getname().tostdstring());
            // A folder has already been pushed here, so a stack of one together with a folder
            // means the top folder, which is stored under the empty path. A file directly below it
            // also sees a stack of one, but is no folder and keeps its name.
            offsets[open.size() == 1 && e->isdir() ? "" : rel] = e->getdataloc()->abs_offset;
        }
    }
    ASSERT_EQ(offsets.count("sub dir/deeper/in deeper"), 1u);
    struct entrycase {
        std::string name;
        std::vector<std::string> picks; // relative paths in the backup
        bool ok;
    } cases[] = {
        {"one file", {"plain file.txt"}, true},
        {"a link", {"link"}, true},
        {"a folder with its subtree", {"sub dir"}, true},
        {"files of two folders", {"sub dir/deeper/in deeper", "ünïcödé/файл"}, true},
        {"an offset that holds no element", {"<nowhere>"}, false},
    };
    int n = 0;
    for (const entrycase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string where = dir.file("pick" + std::to_string(n++));
        RecoveryJob j = job(where);
        j.options.fileLevel = true;
        for (const std::string &p : c.picks) {
            file_index_file_location l;
            l.path = ustring(where + "/" + p);
            // Left false for "sub dir" as well, and that case still expects the whole subtree to
            // come back.
            l.is_folder = false;
            // The offset of 1 TiB lies far beyond the container. For real picks at() throws on an
            // unknown path, where operator[] would quietly give offset 0, the top folder.
            l.offset = p == "<nowhere>" ? 1ll << 40 : offsets.at(p);
            l.coverage = 0;
            j.fileLocations.push_back(l);
        }
        RecoveryResult r;
        EXPECT_EQ(runjob(j, &r), c.ok);
        EXPECT_EQ(j.result.status, c.ok ? "SUCCESS" : "FAILURE");
        if (!c.ok) {
            EXPECT_STRNE(j.result.alert.errorCode, "");
            continue;
        }
        for (const std::string &p : c.picks) {
            EXPECT_EQ(sh("diff -r --no-dereference " + q(src + "/" + p) + " " + q(where + "/" + p) +
                         " && echo same"),
                      "same\n");
            // getfacl follows a link: a link is compared by its target text instead.
            const std::string facts = fs::is_symlink(src + "/" + p)
                                          ? "readlink " + q(p)
                                          : "getfacl -R -p " + q(p) + " && getfattr -d -h -R " + q(p);
            EXPECT_EQ(sh("cd " + q(src) + " && " + facts), sh("cd " + q(where) + " && " + facts));
            // stat without -L describes a link and not its target, so this comparison needs no
            // special case for links.
            EXPECT_EQ(sh("stat -c '%F %a %Y' " + q(src + "/" + p)),
                      sh("stat -c '%F %a %Y' " + q(where + "/" + p)));
        }
        // Nothing beyond the picks is written.
        std::string listed =
            sh("cd " + q(where) + " && find . -mindepth 1 -maxdepth 1 -printf '%P\\n' | sort");
        // Reduces the picks to their first path component: "sub dir/deeper/in deeper" gives "sub
        // dir", and a pick without a slash gives itself. The set drops duplicates and puts the
        // names in order for the comparison with the sorted listing.
        std::set<std::string> tops;
        for (const std::string &p : c.picks)
            tops.insert(p.substr(0, p.find('/')));
        std::string expected;
        for (const std::string &t : tops)
            expected += t + "\n";
        EXPECT_EQ(listed, expected);
    }
}

TEST_F(FbbRecoveryTaskRun, QuitDuringTheWalkEndsCancelled)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    std::string where = dir.file("cancelled");
    RecoveryJob j = job(where);
    // Set before the walk: it stops after its first element.
    Quit = 1;
    EXPECT_FALSE(runjob(j));
    // Cleared straight after the run, so the checks below work with an undisturbed process.
    Quit = 0;
    EXPECT_EQ(j.result.status, "CANCELED");
    EXPECT_EQ(j.result.subStatus, "CANCEL_COMPLETED");
    // The exit status is echoed so that the shell command itself succeeds. A partial tree gives 1
    // and a target that was never made gives 2; either shows that the recovery was not completed.
    EXPECT_NE(sh("diff -r --no-dereference " + q(src) + " " + q(where) + " >/dev/null; echo $?"), "0\n");
}

TEST_F(FbbRecoveryTaskRun, DamagedInputsFailWithTheirAlerts)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    {
        // A metadata copy that is no database.
        std::string where = dir.file("nometa");
        RecoveryJob j = job(where);
        // Overwrites the good copy that job() has just laid out, so the index is the one damaged
        // input of this block.
        sh("printf 'not a database at all' > " + q(j.metadataPath.tostdstring()));
        // A run may refuse the copy by returning false or by throwing; both end with ok false, and
        // a run that succeeds fails the expectation below.
        bool ok = true;
        try {
            FbbRecoveryTask t(j.target, j.backup, j.options);
            ASSERT_TRUE(t.open());
            ok = t.run(j);
        } catch (const std::exception &) {
            ok = false; // the open's exception passes to the caller
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(j.result.status, "") << "the job's result is left alone";
    }
    {
        // A container cut short: the walk cannot reach the end of the tree.
        std::string where = dir.file("cut");
        RecoveryJob j = job(where);
        std::string c = containerfile();
        // The container on the appliance stays cut for the rest of the test, which is why this
        // block comes after the one that needs it whole.
        sh("truncate -s " + std::to_string(fs::file_size(c) / 2) + " " + q(c));
        EXPECT_FALSE(runjob(j));
        EXPECT_EQ(j.result.status, "FAILURE");
        EXPECT_STRNE(j.result.alert.errorCode, "");
        // The same cut container walked from a file list's top folder.
        RecoveryJob k = job(dir.file("cut list"));
        // The same damage is met on the other path through run(): by an entry of a file list
        // instead of the whole backup.
        k.options.fileLevel = true;
        file_index_file_location l;
        l.path = ustring(dir.file("cut list"));
        l.is_folder = true;
        l.offset = 0;
        l.coverage = 0;
        k.fileLocations.push_back(l);
        EXPECT_FALSE(runjob(k));
        EXPECT_EQ(k.result.status, "FAILURE");
        EXPECT_STRNE(k.result.alert.errorCode, "");
    }
}

namespace
{

// A task over the newest backup whose file index is a fresh copy of the backup's.
struct indexedtask {
    FbbRecoveryTask t;
    indexedtask(const DataTargetParams &target, const BackupParams &backup, const RecoverOptions &options,
                const std::string &copy)
        : t(target, backup, options)
    {
        // The record is filled in before initBackupMetadata, since that call has just the task to
        // take the path of the copy from. Afterwards the tests find metadata and containerTable
        // ready and call the recovery steps directly, without run() or runTask().
        t.task.metadataPath = ustring(copy);
        t.task.backup = backup;
        t.task.target = target;
        t.initBackupMetadata();
    }
};

} // namespace

TEST_F(FbbRecoveryTaskRun, WholeBackupRecoversThroughItsFileIndex)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    std::string where = dir.file("through index");
    std::string copy = dir.file("index.rec");
    ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
    RecoverOptions o = recoveroptions();
    o.targetPath = ustring(where);
    indexedtask it(targetparams(), backupparams(), o, copy);
    // An index without containers would leave nothing to recover, so this separates a failed load
    // from a failed recovery.
    ASSERT_FALSE(it.t.containerTable.empty());
    EXPECT_TRUE(it.t.recoverChunkedBackup());
    // This step is called below run() and has no job to report to, so its outcome is read from the
    // task's own options and result.
    EXPECT_EQ(it.t.options.status, 0);
    EXPECT_STREQ(it.t.result.alert.errorCode, "");
    expectsame(where);
}

TEST_F(FbbRecoveryTaskRun, SelectedPathsRecoverThroughTheFileIndex)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    struct selectcase {
        std::string name;
        std::vector<std::string> picks; // relative to the source; "<missing>" is not in the backup
        bool ok;
    } cases[] = {
        {"one file", {"plain file.txt"}, true},
        {"a folder", {"sub dir"}, true},
        {"a symbolic link", {"link"}, true},
        {"files of two folders", {"sub dir/deeper/in deeper", "ünïcödé/файл"}, true},
        {"a path not in the backup beside a file", {"big", "<missing>"}, false},
    };
    // The index keeps the source's paths as the backup saw them.
    const std::string real = fs::canonical(src).string();
    int n = 0;
    for (bool hierarchy : {true, false}) {
        for (const selectcase &c : cases) {
            SCOPED_TRACE(c.name + (hierarchy ? " keeping the hierarchy" : " flat"));
            std::string where = dir.file("sel" + std::to_string(n));
            // The number is raised here and not in the line above, so a target and its index copy
            // share it: sel0 with sel0.rec, up to sel9 for five cases in two modes.
            std::string copy = dir.file("sel" + std::to_string(n++) + ".rec");
            ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
            sh("mkdir -p " + q(where));
            RecoverOptions o = recoveroptions();
            o.targetPath = ustring(where);
            o.fileLevel = true;
            o.keepHierarchy = hierarchy;
            indexedtask it(targetparams(), backupparams(), o, copy);
            std::vector<upath> paths;
            for (const std::string &p : c.picks)
                paths.push_back(upath(ustring(real + "/" + (p == "<missing>" ? "no such file" : p))));
            // The call takes the paths it has found out of the list, so what remains afterwards
            // names the missing ones. Found files are recovered even when another path is missing,
            // which the last case checks with "big".
            EXPECT_EQ(it.t.recoverSelectedFiles(paths), c.ok);
            EXPECT_EQ(paths.size(), c.ok ? 0u : 1u) << "the paths not found stay in the list";
            for (const std::string &p : c.picks) {
                if (p == "<missing>") continue;
                const std::string from = src + "/" + p;
                // With the hierarchy kept, the source's absolute path is rebuilt below the target.
                // Flat, "sub dir/deeper/in deeper" becomes "in deeper" directly in the target.
                const std::string to =
                    hierarchy ? where + real + "/" + p : where + "/" + fs::path(p).filename().string();
                EXPECT_EQ(sh("diff -r --no-dereference " + q(from) + " " + q(to) + " && echo same"),
                          "same\n");
                const std::string facts = fs::is_symlink(from) ? "readlink " : "getfacl -R -p ";
                // getfacl prints the file's path in its header, which differs between source and
                // target. sed replaces both prefixes with X; it uses the bar as its delimiter
                // because the paths contain slashes.
                EXPECT_EQ(sh(facts + q(from) + " | sed 's|" + from + "|X|'"),
                          sh(facts + q(to) + " | sed 's|" + to + "|X|'"));
                // Links are left out here; their target text has been compared above.
                if (!fs::is_symlink(from)) {
                    EXPECT_EQ(sh("cd " + q(from) + "/.. && getfattr -d -h -R " +
                                 q(fs::path(from).filename().string())),
                              sh("cd " + q(to) + "/.. && getfattr -d -h -R " +
                                 q(fs::path(to).filename().string())));
                }
                EXPECT_EQ(sh("stat -c '%F %a %Y' " + q(from)), sh("stat -c '%F %a %Y' " + q(to)));
            }
            // With the hierarchy kept, the target's first level holds the start of the source's
            // absolute path, so this listing makes sense for the flat mode alone.
            if (!hierarchy) {
                // Flat: the picks side by side, nothing else.
                std::set<std::string> names;
                for (const std::string &p : c.picks)
                    if (p != "<missing>") names.insert(fs::path(p).filename().string());
                std::set<std::string> listed;
                for (const auto &e : fs::directory_iterator(where))
                    listed.insert(e.path().filename().string());
                EXPECT_EQ(listed, names);
            }
        }
    }
}

TEST_F(FbbRecoveryTaskRun, TaskRecordsRecoverTheWholeBackupOrTheirFilesOrNothingOnceQuitIsSet)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string real = fs::canonical(src).string();
    struct recordcase {
        std::string name;
        bool fileLevel;
        bool quit;
    } cases[] = {{"the whole backup", false, false},
                 {"selected files", true, false},
                 {"quit already set", false, true}};
    int n = 0;
    for (const recordcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string where = dir.file("record" + std::to_string(n));
        std::string copy = dir.file("record" + std::to_string(n++) + ".rec");
        ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
        // Unlike a job, the record names selected files by their source paths and leaves it to the
        // index to find their offsets.
        recover_chunked_asset_info record;
        record.backupId = ustring(id);
        record.target = targetparams();
        record.backup = backupparams();
        record.options = recoveroptions();
        record.options.targetPath = ustring(where);
        record.options.fileLevel = c.fileLevel;
        record.options.keepHierarchy = false;
        record.metadataPath = ustring(copy);
        if (c.fileLevel) record.files = {upath(ustring(real + "/sub dir")), upath(ustring(real + "/big"))};
        // Given a known value first, so that the check after the run proves that the task moved
        // the step on.
        set_recover_attr("RESTORE_STEP", "Restoring");
        bool ok;
        {
            FbbRecoveryTask t(record.target, record.backup, record.options);
            ASSERT_TRUE(t.open());
            // Set after the open has succeeded, so the request is met by runTask and not by the
            // opening of the backup.
            Quit = c.quit ? 1 : 0;
            ok = t.runTask(record);
            Quit = 0;
        }
        const std::string step = get_recover_attr("RESTORE_STEP");
        // Checked before the cases part: a cancelled task must reach the unmounting step and
        // remove its index copy just as a successful one does.
        EXPECT_EQ(step, "Unmounting the " + src + " backup copy");
        EXPECT_FALSE(fs::exists(copy)) << "the index copy goes with the task";
        EXPECT_LT(record.result.dataTransferred, 1ull << 40);
        EXPECT_GE(record.result.elapsedTime, 1u);
        if (c.quit) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(record.result.status, "CANCELED");
            EXPECT_EQ(record.result.subStatus, "CANCEL_COMPLETED");
            // The request was there before any element was walked, so not even the target folder
            // appears. A quit during a job's walk may leave a partial tree instead.
            EXPECT_FALSE(fs::exists(where)) << "nothing is recovered";
            continue;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(record.result.status, "SUCCESS");
        EXPECT_STREQ(record.result.alert.errorCode, "");
        if (!c.fileLevel) {
            ASSERT_NO_FATAL_FAILURE(expectsame(where));
        } else {
            for (const char *p : {"sub dir", "big"}) {
                EXPECT_EQ(sh("diff -r --no-dereference " + q(src + "/" + p) + " " + q(where + "/" + p) +
                             " && echo same"),
                          "same\n");
                EXPECT_EQ(
                    sh("cd " + q(src) + " && getfacl -R -p " + q(p) + " && getfattr -d -h -R " + q(p)),
                    sh("cd " + q(where) + " && getfacl -R -p " + q(p) + " && getfattr -d -h -R " + q(p)));
            }
        }
    }
}

TEST_F(FbbRecoveryTaskRun, AFileListEntryOfTheTopFolderRecoversTheWholeTree)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    std::string where = dir.file("top entry");
    RecoveryJob j = job(where);
    j.options.fileLevel = true;
    file_index_file_location l;
    // The entry's path is the target itself, so the top folder's contents land directly in it and
    // the tree can be compared root to root.
    l.path = ustring(where);
    l.is_folder = true;
    l.offset = 0; // the top folder opens the container
    l.coverage = 0;
    j.fileLocations.push_back(l);
    EXPECT_TRUE(runjob(j));
    EXPECT_EQ(j.result.status, "SUCCESS");
    // The same count as in a recovery of the whole backup: the top folder is not counted although
    // it is the entry asked for.
    EXPECT_EQ(j.result.folderCount, 4u);
    expectsame(where);
}

namespace
{

// Where each element of a freshly opened task's container sits, by its path
// relative to the top folder ("" is the top folder), from a walk from the start.
std::map<std::string, int64_t> elementoffsets(FbbRecoveryTask &t)
{
    // Filled by reading the container to its end, which leaves the task's position there; a task
    // used for this cannot start a recovery from the beginning.
    std::map<std::string, int64_t> offsets;
    std::vector<std::string> open;
    for (;;) {
        udirelemp e;
        fileoffset size = 0;
        if (t.current->getobj(e, size) != 0 || e.isnull()) break;
        if (e->isAscend()) {
            if (e->isdir() && !open.empty()) open.pop_back();
            continue;
        }
        std::string rel;
        for (size_t k = 1; k < open.size(); k++)
            rel += open[k] + "/";
        // The path is finished before the folder is pushed; the other way round "sub dir" would be
        // stored as "sub dir/sub dir".
        rel += e->getname().tostdstring();
        if (e->isdir()) open.push_back(e->getname().tostdstring());
        offsets[open.size() == 1 && e->isdir() ? "" : rel] = e->getdataloc()->abs_offset;
    }
    return offsets;
}

} // namespace

TEST_F(FbbRecoveryTaskRun, OnlyTheListedOffsetsOfAContainerAreRecoveredInTheirFolders)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    struct offsetcase {
        std::string name;
        // A listed folder brings itself and not its subtree: the first case lists "sub dir" and
        // "sub dir/one" and expects "sub dir/deeper" to stay away. A file whose folders are not
        // listed still gets them made.
        std::vector<std::string> listed;  // relative paths whose offsets are listed
        // Folders are compared with their contents, so one may be named here only if its whole
        // content is listed too, as with "ünïcödé" and its single file.
        std::vector<std::string> present; // recovered, equal to the source
        std::vector<std::string> absent;  // not recovered
        bool ok;
        // Defaults to false, so the cases that walk the container from its start can leave it out.
        bool later = false; // the container is of a later generation: entered at its offsets
    } cases[] = {
        {"a file whose folder is listed too",
         {"sub dir", "sub dir/one"},
         {"sub dir/one"},
         {"sub dir/deeper", "plain file.txt"},
         true},
        {"a file without its folders",
         {"sub dir/deeper/in deeper"},
         {"sub dir/deeper/in deeper"},
         {"sub dir/one"},
         true},
        {"files of two folders",
         {"ünïcödé/файл", "plain file.txt"},
         {"ünïcödé/файл", "plain file.txt"},
         {"sub dir", "big"},
         true},
        {"an offset past the container's end beside a file", {"big", "<past>"}, {"big"}, {"sub dir"}, false},
        {"a later generation: a folder with its file, then a file of the top folder",
         {"ünïcödé", "ünïcödé/файл", "plain file.txt"},
         {"ünïcödé", "plain file.txt"},
         {"sub dir", "big", "link"},
         true,
         true},
        {"a later generation: an offset past the end beside a file",
         {"big", "<past>"},
         {"big"},
         {"sub dir"},
         false,
         true},
    };
    std::map<std::string, int64_t> at;
    {
        // A task of its own does the walk, so that each case below starts with a container that
        // has not been read.
        FbbRecoveryTask walker(targetparams(), backupparams(), recoveroptions());
        ASSERT_TRUE(walker.open());
        at = elementoffsets(walker);
    }
    ASSERT_EQ(at.count("sub dir/one"), 1u);
    const std::string real = fs::canonical(src).string();
    int n = 0;
    for (const offsetcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string where = dir.file("offs" + std::to_string(n));
        std::string copy = dir.file("offs" + std::to_string(n++) + ".rec");
        ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
        sh("mkdir -p " + q(where));
        RecoverOptions o = recoveroptions();
        o.targetPath = ustring(where);
        o.fileLevel = true;
        o.keepHierarchy = false; // the destination mirrors the top folder
        indexedtask it(targetparams(), backupparams(), o, copy);
        FbbRecoveryTask &t = it.t;
        // recoverContainerOffsets is called directly here, so the root element, the root path and
        // the open container it works with are put in place by hand.
        ASSERT_TRUE(t.metadata->get_root_element(t.task.root));
        t.rootPath = ustring(real);
        // The steps below take the first table entry as the container the offsets belong to, which
        // holds only while there is exactly one.
        ASSERT_EQ(t.containerTable.size(), 1u);
        // The flag alone selects the way the container is entered, so both ways are tested on the
        // same bytes and offsets without a second backup.
        t.containerTable.begin()->second.hasGeneration = c.later ? 1 : 0;
        const int32_t cid = t.containerTable.begin()->first;
        ASSERT_TRUE(t.openContainer(cid));
        t.current = t.containerTable.begin()->second.container;
        std::deque<int64_t> offsets;
        for (const std::string &p : c.listed)
            offsets.push_back(p == "<past>" ? t.containerTable.begin()->second.size + 4096 : at.at(p));
        std::vector<ustring> folders;
        EXPECT_EQ(t.recoverContainerOffsets(cid, offsets, folders), c.ok);
        // A folder left on the stack would mean that its end was not handled. It is checked for
        // the failing cases too, where the walk stops with an offset still open.
        EXPECT_TRUE(t.dirStack.empty()) << "the walk leaves no folder on the stack";
        for (const std::string &p : c.present) {
            EXPECT_EQ(sh("diff -r --no-dereference " + q(src + "/" + p) + " " + q(where + "/" + p) +
                         " && echo same"),
                      "same\n")
                << p;
            EXPECT_EQ(sh("cd " + q(src) + " && getfattr -d -h " + q(p) + " && getfacl -p " + q(p) +
                         " && stat -c '%F %a %s %Y' " + q(p)),
                      sh("cd " + q(where) + " && getfattr -d -h " + q(p) + " && getfacl -p " + q(p) +
                         " && stat -c '%F %a %s %Y' " + q(p)))
                << p;
        }
        for (const std::string &p : c.absent)
            EXPECT_FALSE(fs::exists(fs::symlink_status(where + "/" + p))) << p;
        if (c.ok) {
            EXPECT_STREQ(t.result.alert.errorCode, "");
        }
    }
}

TEST_F(FbbRecoveryTaskRun, SelectedPathsOfAnIncrementalBackupRecoverAsTheyAreNow)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    // Changes, then an incremental backup: the newest generation of a path is recovered.
    sh("cd " + q(src) +
       " && printf changed > 'sub dir/one' && printf 'deeper now' > 'sub dir/deeper/in deeper'" +
       " && printf new > 'sub dir/added'");
    std::string out = sh(q(KP_FBBDEMO) + " backup " + q(src) + " " + q(app) + " --incremental");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("backup ([0-9]+) of"))) << out;
    // The jobs and index copies below go by id, so from here on they mean the incremental backup.
    id = m[1];
    std::string base = app + "/demo/fbbdemo/1/2.0/data_ss/_ts10k_";
    sh("mkdir -p " + q(base + std::to_string(std::stoull(id) / 10000)) + " && ln -f " +
       q(base + id.substr(0, 6) + "/" + id + ".ss") + " " +
       q(base + std::to_string(std::stoull(id) / 10000) + "/" + id + ".ss"));
    // The cases mix paths changed since the full backup with untouched ones, since both have to
    // come back from one selection.
    struct selectcase {
        std::string name;
        std::vector<std::string> picks;
    } cases[] = {
        {"a changed file", {"sub dir/one"}},
        {"a changed file and an unchanged one", {"sub dir/deeper/in deeper", "ünïcödé/файл"}},
        {"unchanged files beside a changed one", {"big", "plain file.txt", "sub dir/one"}},
        {"a folder with changed and new files", {"sub dir"}},
    };
    const std::string real = fs::canonical(src).string();
    int n = 0;
    for (bool hierarchy : {true, false}) {
        for (const selectcase &c : cases) {
            SCOPED_TRACE(c.name + (hierarchy ? " keeping the hierarchy" : " flat"));
            std::string where = dir.file("inc" + std::to_string(n));
            // Two modes of four cases give inc0 to inc7, each with its own index copy.
            std::string copy = dir.file("inc" + std::to_string(n++) + ".rec");
            ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
            sh("mkdir -p " + q(where));
            RecoverOptions o = recoveroptions();
            o.targetPath = ustring(where);
            o.fileLevel = true;
            o.keepHierarchy = hierarchy;
            indexedtask it(targetparams(), backupparams(), o, copy);
            std::vector<upath> paths;
            for (const std::string &p : c.picks)
                paths.push_back(upath(ustring(real + "/" + p)));
            EXPECT_TRUE(it.t.recoverSelectedFiles(paths));
            // An empty list means that the index of the incremental backup also knows the paths
            // that have not changed since the full one.
            EXPECT_TRUE(paths.empty());
            EXPECT_STREQ(it.t.result.alert.errorCode, "");
            for (const std::string &p : c.picks) {
                const std::string from = src + "/" + p;
                const std::string to =
                    hierarchy ? where + real + "/" + p : where + "/" + fs::path(p).filename().string();
                // The source has its new contents by now: 'sub dir/one' must read "changed", and
                // the "one" of the full backup would show up as a difference.
                EXPECT_EQ(sh("diff -r --no-dereference " + q(from) + " " + q(to) + " && echo same"), "same\n")
                    << p;
                EXPECT_EQ(
                    sh("cd " + q(from) + "/.. && getfattr -d -h -R " + q(fs::path(from).filename().string()) +
                       " && stat -c '%F %a %s %Y' " + q(fs::path(from).filename().string())),
                    sh("cd " + q(to) + "/.. && getfattr -d -h -R " + q(fs::path(to).filename().string()) +
                       " && stat -c '%F %a %s %Y' " + q(fs::path(to).filename().string())))
                    << p;
            }
        }
    }
}

// A backup over two containers: selected files of folders in each come back
// through the file index, each from its own container, with their bytes,
// modes, times, ACLs and attributes, and nothing else is written. The smallest
// container is 1 GiB and the next begins at a folder's start, so a first
// folder holds 1 GiB of zeros, written as data, not holes.
TEST_F(FbbRecoveryTaskRun, SelectedFilesOfTwoContainersRecoverThroughTheFileIndex)
{
    struct statvfs fsinfo;
    ASSERT_EQ(statvfs(dir.path().c_str(), &fsinfo), 0);
    // f_bavail counts blocks of f_frsize bytes that an ordinary user may take. The cast comes
    // before the product, so it is computed in 64 bits even where the fields are narrower.
    const uint64_t available = (uint64_t)fsinfo.f_bavail * fsinfo.f_frsize;
    // The source and the appliance hold 1 GiB each, with room to spare.
    if (available < (4ull << 30))
        GTEST_SKIP() << (available >> 30) << " GiB free in " << dir.path() << ", the test needs 4";
    // 1025 MiB is 1 MiB more than the smallest container holds. The chmod has to follow the
    // setfacl: on a file with an ACL the group digit sets the mask, so 604 empties the mask while
    // the entry for nobody keeps rw-. The touch comes after the writes, which would renew the
    // times.
    sh("cd " + q(src) + " && mkdir 'a zeros' && head -c 1025M /dev/zero > 'a zeros/zeros'" +
       " && printf 'first\\n' > 'a zeros/note' && setfacl -m u:nobody:rw- 'a zeros/note'" +
       " && setfattr -n user.where -v first 'a zeros/note' && chmod 604 'a zeros/note'" +
       " && setfacl -m u:nobody:r-x 'sub dir/deeper/in deeper'" +
       " && setfattr -n user.where -v second 'sub dir/deeper/in deeper'" +
       " && touch -d '2012-03-04 05:06:07' 'a zeros/note' 'sub dir/deeper/in deeper'");
    ASSERT_NO_FATAL_FAILURE(backup("--container-gb 1"));
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string real = fs::canonical(src).string();
    const std::vector<std::string> picks = {"a zeros/note", "plain file.txt", "sub dir/deeper/in deeper",
                                            "ünïcödé/файл"};
    // The container of each pick, by the index: the picks must span two.
    std::map<std::string, uint32_t> containerof;
    {
        std::string copy = dir.file("where.rec");
        ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
        indexedtask it(targetparams(), backupparams(), recoveroptions(), copy);
        // With one container the test would pass without ever changing containers, so it stops
        // here instead.
        ASSERT_GE(it.t.containerTable.size(), 2u) << "the backup is of one container: the road is not taken";
        for (const std::string &p : picks) {
            // Each pick is looked up alone, so the offsets that come back have a single key, and
            // that key is the container of this pick.
            std::vector<upath> one = {upath(ustring(real + "/" + p))};
            std::vector<upath> links;
            file_index_selection chosen;
            file_index_container_offsets at;
            uint64_t total = 0;
            it.t.metadata->find_selected_elements(one, links, chosen, at, total, false, false);
            // A path that was found is removed from the list; one left over would mean that the
            // index does not know it.
            ASSERT_TRUE(one.empty()) << p;
            ASSERT_EQ(at.size(), 1u) << p;
            containerof[p] = at.begin()->first;
        }
    }
    std::set<uint32_t> spanned;
    for (const auto &c : containerof)
        spanned.insert(c.second);
    // Four picks must reduce to two different containers; otherwise the recovery below would not
    // have to move from one to the other.
    ASSERT_EQ(spanned.size(), 2u) << "the picks lie in one container";
    int n = 0;
    for (bool hierarchy : {true, false}) {
        SCOPED_TRACE(hierarchy ? "keeping the hierarchy" : "flat");
        std::string where = dir.file("two" + std::to_string(n));
        std::string copy = dir.file("two" + std::to_string(n++) + ".rec");
        ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
        sh("mkdir -p " + q(where));
        RecoverOptions o = recoveroptions();
        o.targetPath = ustring(where);
        o.fileLevel = true;
        o.keepHierarchy = hierarchy;
        indexedtask it(targetparams(), backupparams(), o, copy);
        std::vector<upath> paths;
        for (const std::string &p : picks)
            paths.push_back(upath(ustring(real + "/" + p)));
        EXPECT_TRUE(it.t.recoverSelectedFiles(paths));
        EXPECT_TRUE(paths.empty());
        EXPECT_STREQ(it.t.result.alert.errorCode, "");
        std::set<std::string> expected; // every entry below where
        for (const std::string &p : picks) {
            const std::string from = src + "/" + p;
            const std::string name = fs::path(p).filename().string();
            // The leading slash is dropped to make the path relative. This also lets the loop
            // below end: the parent of "tmp" is empty, while the parent of "/" is "/" again.
            const std::string rel = hierarchy ? real.substr(1) + "/" + p : name;
            // Adds the pick and each folder above it: "a/b/c" gives "a/b/c", "a/b" and "a".
            // Folders made on the way to a pick are thus expected, and anything else in the target
            // is not.
            for (fs::path up = fs::path(rel); !up.empty(); up = up.parent_path())
                expected.insert(up.string());
            const std::string to = where + "/" + rel;
            EXPECT_EQ(sh("cmp " + q(from) + " " + q(to) + " && echo same"), "same\n") << p;
            // The commands get the bare name and run in the entry's own folder, so the file names
            // in their output are the same on both sides.
            const std::string facts = "getfacl -p " + q(name) + " && getfattr -d -h " + q(name) +
                                      " && stat -c '%F %a %s %Y' " + q(name);
            EXPECT_EQ(sh("cd " + q(fs::path(from).parent_path().string()) + " && " + facts),
                      sh("cd " + q(fs::path(to).parent_path().string()) + " && " + facts))
                << p;
        }
        std::set<std::string> listed;
        for (const auto &e : fs::recursive_directory_iterator(where))
            listed.insert(fs::relative(e.path(), where).string());
        // The sets are compared both ways: a missing pick fails the test just as an extra entry
        // does.
        EXPECT_EQ(listed, expected) << "only the picks and their folders are written";
    }
}

// A backup in the single-image layout: its container lies on the appliance as
// cur/<client>/<backup>/container.1.qmsf and comes back whole through the
// image road, its top folder below the destination; a missing image or one
// cut short fails with its alert.
TEST_F(FbbRecoveryTaskRun, ASingleImageBackupRecoversWholeAndAMissingOrCutImageFails)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string image = app + "/demo/cur/fbbdemo/" + id + "/container.1.qmsf";
    struct imagecase {
        std::string name;
        // The cases run in order and build on each other: the first makes the image's folder, the
        // second removes the image from it, and the third writes 40 bytes of the container into
        // the same folder.
        std::string prepare; // shell step that lays the image out
        bool ok;
        const char *alert;
    } cases[] = {
        {"the whole image",
         "mkdir -p " + q(fs::path(image).parent_path().string()) + " && cp " + q(containerfile()) + " " +
             q(image),
         true, ""},
        {"no image", "rm -f " + q(image), false, "ARF0008"},
        {"a cut image", "head -c 40 " + q(containerfile()) + " > " + q(image), false, "ARF0015"},
    };
    int n = 0;
    for (const imagecase &c : cases) {
        SCOPED_TRACE(c.name);
        sh(c.prepare);
        std::string where = dir.file("image" + std::to_string(n++));
        // The record gets no metadata path and no files, and the task is not opened first: this
        // kind of backup is recovered from the image alone.
        recover_chunked_asset_info record;
        record.backupId = ustring(id);
        record.target = targetparams();
        record.backup = backupparams();
        record.options = recoveroptions();
        record.options.targetPath = ustring(where);
        // These two attributes send runTask down the image road. They are set again for each case
        // and cleared by the fixture's TearDown.
        set_recover_attr("DFA_SI_USE_ORUVEL", "True");
        set_recover_attr("DFA_SI_USE_ORUVEL_QMSF_FORMAT", "True");
        set_recover_attr("RESTORE_STEP", "Restoring");
        bool ok;
        {
            FbbRecoveryTask t(record.target, record.backup, record.options);
            ok = t.runTask(record);
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_STREQ(record.result.alert.errorCode, c.alert);
        if (c.ok) {
            EXPECT_EQ(record.result.status, "SUCCESS");
            // The walk makes the backup's top folder below the destination.
            ASSERT_NO_FATAL_FAILURE(expectsame(where + "/" + fs::path(src).filename().string()));
        } else {
            // The status is held only to not being a success; the exact reason is checked through
            // the alert code above.
            EXPECT_NE(record.result.status, "SUCCESS");
        }
    }
}

TEST_F(FbbRecoveryTaskRun, ARecoveryWhoseCountsDoNotAddUpIsAFailureWithTheCounts)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string real = fs::canonical(src).string();
    struct countcase {
        std::string name;
        bool fileLevel;
        // Added to the number asked for, while the recovery itself works normally, so the counts
        // fail to add up by exactly this much.
        uint64_t unaccounted; // elements asked for that the walk is made to have lost silently
        bool ok;
    } cases[] = {{"the whole backup", false, 0, true},
                 {"selected files", true, 0, true},
                 {"the whole backup with one element unaccounted for", false, 1, false},
                 {"selected files with two elements unaccounted for", true, 2, false}};
    int n = 0;
    for (const countcase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string where = dir.file("counted" + std::to_string(n));
        std::string copy = dir.file("counted" + std::to_string(n++) + ".rec");
        ASSERT_NO_FATAL_FAILURE(copymetadata(copy));
        recover_chunked_asset_info record;
        record.backupId = ustring(id);
        record.target = targetparams();
        record.backup = backupparams();
        record.options = recoveroptions();
        record.options.targetPath = ustring(where);
        record.options.fileLevel = c.fileLevel;
        record.options.keepHierarchy = false;
        record.metadataPath = ustring(copy);
        if (c.fileLevel) record.files = {upath(ustring(real + "/sub dir")), upath(ustring(real + "/big"))};
        bool ok;
        {
            FbbRecoveryTask t(record.target, record.backup, record.options);
            ASSERT_TRUE(t.open());
            // Set before the run, which adds its own elements on top. If the walk asks for 14 and
            // restores 14, a start of 1 leaves 14 restored of 15 asked for.
            t.result.askedCount = c.unaccounted;
            ok = t.runTask(record);
        }
        const RecoveryResult &r = record.result;
        EXPECT_EQ(ok, c.ok);
        EXPECT_GT(r.restoredCount, 0u);
        // Zero in the failing cases as well: no element reported an error, and the sum alone gives
        // the gap away.
        EXPECT_EQ(r.failedCount, 0u);
        if (c.ok) {
            EXPECT_EQ(r.status, "SUCCESS");
            // With no failures, what was restored and what was skipped must make up the whole
            // number asked for.
            EXPECT_EQ(r.restoredCount + r.skippedCount, r.askedCount);
            continue;
        }
        // Everything came back, but the walk cannot show it: no success.
        EXPECT_EQ(r.status, "FAILURE");
        EXPECT_STREQ(r.alert.errorCode, "ARF0001");
        // Built from the result's own counts, so the text has to agree with the numbers the caller
        // gets, for example "14 restored, 0 failed, 0 skipped of 15 asked for."
        const std::string line =
            "The recovery of backup '" + id +
            "' does not account for every element asked for: " + std::to_string(r.restoredCount) +
            " restored, 0 failed, " + std::to_string(r.skippedCount) + " skipped of " +
            std::to_string(r.askedCount) + " asked for.";
        bool named = false;
        // The whole list is searched, because the test does not depend on which argument carries
        // the line.
        for (uint64_t k = 0; k < r.alert.count; k++)
            named = named || line == r.alert.arguments[k].argumentValue;
        EXPECT_TRUE(named) << line;
    }
    {
        // A file list counts its entries.
        std::string where = dir.file("listed");
        RecoveryJob j = job(where);
        j.options.fileLevel = true;
        file_index_file_location l;
        l.path = ustring(where);
        l.is_folder = true;
        l.offset = 0;
        l.coverage = 0;
        j.fileLocations.push_back(l);
        EXPECT_TRUE(runjob(j));
        // The entry stands for the whole tree, yet it counts as one: a file list is measured by
        // its entries and not by the elements below them.
        EXPECT_EQ(j.result.askedCount, 1u);
        EXPECT_EQ(j.result.restoredCount, 1u);
    }
}
