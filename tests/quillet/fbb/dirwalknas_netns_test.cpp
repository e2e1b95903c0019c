// The NAS share walker against nfs-ganesha and rpcbind on the loopback
// address (NFS version 3, one export of a temporary folder), through a
// connection source made from a work order's "naslibParams" on the run's
// context: the walker group chooses it, each entry carries what stat gives
// for the exported folder, a directory removed between create and the first
// read is retried and read once it is back, one left removed fails with
// error number 2; a whole backup of the export, nothing mounted, lists as
// the folder does; and an incremental of the export from a change list
// (changed, deleted, renamed and new entries) restores as the changed folder
// is. The cases take the well-known ports: they run only under
// tests/support/netns-run.
#include "agent/backup/nas/fwdNasLibConn.h"
#include "quillet/fbb/dirwalknas.h"
#include "tests/libbqnfs/ganesha.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/textfiles.h"

#include <algorithm>
#include <errno.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const char MNT[] = "/mnt/share";

std::shared_ptr<fwdNasLibConn> source(const std::string &exportpath, const std::string &mountpoint)
{
    json_t *o = json_object();
    json_object_set_new(o, "UseNasfsApi", json_string("true"));
    json_object_set_new(o, "naslibServer", json_string("127.0.0.1"));
    json_object_set_new(o, "naslibProto", json_string("nasfs_nfsv3"));
    json_object_set_new(o, "naslibExppath", json_string(exportpath.c_str()));
    json_object_set_new(o, "naslibMntpath", json_string(mountpoint.c_str()));
    auto conn = std::make_shared<fwdNasLibConn>(o);
    json_decref(o);
    return conn;
}

std::function<void()> onpause;
int pauses = 0;
bool hookpause(uint32_t)
{
    pauses++;
    if (onpause) onpause();
    return true;
}

class NasWalkNetns : public fbbtest::contexttest
{
  protected:
    std::unique_ptr<nfstest::server> srv;
    std::string dirpath; // the walked folder on the export's disk

    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        ASSERT_NO_FATAL_FAILURE(contexttest::SetUp());
        // The cases change the folder on disk between calls: the server sees each at once.
        srv.reset(new nfstest::server("Attr_Expiration_Time = 0;"));
        dirpath = srv->sys + "/dir";
        fs::create_directories(dirpath + "/sub folder");
        std::ofstream(dirpath + "/plain") << "some bytes\n";
        std::ofstream(dirpath + "/with space") << std::string(70000, 's');
        std::ofstream(dirpath + "/caf\xc3\xa9") << "utf8\n";
        ASSERT_EQ(symlink("plain", (dirpath + "/link").c_str()), 0);
        mkfifo((dirpath + "/fifo").c_str(), 0640);
        ASSERT_EQ(chown((dirpath + "/plain").c_str(), 1234, 567), 0);
        ctx->nasconn = source(srv->sys, MNT);
        pauses = 0;
        onpause = nullptr;
        dirwalknas::pause = hookpause;
    }
    void TearDown() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) return;
        dirwalknas::pause = savedpause;
        onpause = nullptr;
        ctx->nasconn.reset();
        srv.reset();
        contexttest::TearDown();
    }
    bool (*savedpause)(uint32_t) = dirwalknas::pause;

    std::map<std::string, DIRELEM> walk(treewalk &w)
    {
        std::map<std::string, DIRELEM> got;
        DIRELEM e;
        while (w.getnext(e))
            got[e.getname().c_str()] = e;
        return got;
    }
};

TEST_F(NasWalkNetns, the_group_chooses_the_nas_walker_and_entries_carry_the_attributes_of_the_export)
{
    std::unique_ptr<workelem> w = fbbtest::workfor("none");
    dirwalkgroup group(0, upath((std::string(MNT) + "/dir").c_str()), nullptr, true, nullptr, ctx, w.get());
    dirwalknas *walker = dynamic_cast<dirwalknas *>(group.getwalker());
    ASSERT_NE(walker, nullptr);
    EXPECT_EQ(walker->errorcode(), 0) << walker->errortext().c_str();
    std::map<std::string, DIRELEM> got = walk(*walker);
    std::set<std::string> want{".", ".."};
    for (const fs::directory_entry &e : fs::directory_iterator(dirpath))
        want.insert(e.path().filename().string());
    std::set<std::string> names;
    for (auto &kv : got)
        names.insert(kv.first);
    EXPECT_EQ(names, want);
    for (const std::string &n : want) {
        SCOPED_TRACE(n);
        struct stat st;
        ASSERT_EQ(lstat((dirpath + "/" + n).c_str(), &st), 0);
        const DIRELEM &e = got[n];
        EXPECT_EQ(e.getpath().image('/'), ustring((std::string(MNT) + "/dir/" + n).c_str()));
        EXPECT_EQ(e.get_mode(), (uint16_t)st.st_mode);
        EXPECT_EQ(e.get_uid(), st.st_uid);
        EXPECT_EQ(e.get_gid(), st.st_gid);
        EXPECT_EQ(e.base_mtime(), (uint32_t)st.st_mtime);
        EXPECT_EQ(e.get_inode(), (uint32_t)st.st_ino);
        EXPECT_EQ(e.isdir(), S_ISDIR(st.st_mode));
        EXPECT_EQ(e.islink(), S_ISLNK(st.st_mode));
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(e.file_size(), (uint64_t)st.st_size);
        }
    }
    EXPECT_EQ(walker->dotelement().getname(), ustring("."));
}

TEST_F(NasWalkNetns, a_directory_removed_before_the_first_read_is_read_once_back_and_one_left_removed_fails)
{
    kptest::outputlines out;
    DIRELEM d;
    d.setpath(upath((std::string(MNT) + "/dir/sub folder").c_str()));
    {
        std::unique_ptr<dirwalknas> w(
            dirwalknas::create(d, false, true, false, nullptr, nullptr, ctx, nullptr));
        ASSERT_EQ(w->errorcode(), 0) << w->errortext().c_str();
        fs::remove(dirpath + "/sub folder");
        onpause = [&] {
            fs::create_directories(dirpath + "/sub folder");
            std::ofstream(dirpath + "/sub folder/back") << "again\n";
        };
        std::map<std::string, DIRELEM> got = walk(*w);
        EXPECT_EQ(w->errorcode(), 0) << w->errortext().c_str() << out.text();
        EXPECT_EQ(pauses, 1);
        EXPECT_EQ(got.count("back"), 1u) << out.text();
        // A retry that reads the directory leaves no error: its steps are information.
        EXPECT_EQ(out.channel_of("rd+ passed for path /mnt/share/dir/sub folder after 1 retry."), 3)
            << out.text();
    }
    {
        pauses = 0;
        onpause = nullptr;
        std::unique_ptr<dirwalknas> w(
            dirwalknas::create(d, false, true, false, nullptr, nullptr, ctx, nullptr));
        ASSERT_EQ(w->errorcode(), 0);
        fs::remove_all(dirpath + "/sub folder");
        EXPECT_TRUE(walk(*w).empty());
        EXPECT_EQ(pauses, 1);
        EXPECT_EQ(w->errorcode(), 2);
        EXPECT_FALSE(w->errortext().empty());
        EXPECT_EQ(out.channel_of("opening dir again failed. Error is: '"), 1) << out.text();
    }
}

// A share that answers for its root skips a directory it cannot read (2, as
// above); one that does not answer at all fails the backup (ENOTCONN), before
// the first read and after it.
TEST_F(NasWalkNetns, a_directory_of_a_share_that_no_longer_answers_fails_as_not_connected)
{
    kptest::outputlines out;
    DIRELEM d;
    d.setpath(upath((std::string(MNT) + "/dir/sub folder").c_str()));
    std::ofstream(dirpath + "/sub folder/f") << "x\n";
    std::unique_ptr<dirwalknas> open(
        dirwalknas::create(d, false, true, false, nullptr, nullptr, ctx, nullptr));
    ASSERT_EQ(open->errorcode(), 0) << open->errortext().c_str();
    srv->stop();
    EXPECT_TRUE(walk(*open).empty());
    EXPECT_EQ(open->errorcode(), ENOTCONN) << open->errortext().c_str() << out.text();
    EXPECT_FALSE(open->errortext().empty());
    std::unique_ptr<dirwalknas> later(
        dirwalknas::create(d, false, true, false, nullptr, nullptr, ctx, nullptr));
    EXPECT_TRUE(walk(*later).empty());
    EXPECT_EQ(later->errorcode(), ENOTCONN) << later->errortext().c_str() << out.text();
    EXPECT_FALSE(later->errortext().empty());
}

TEST_F(NasWalkNetns, a_backup_of_an_unmounted_export_lists_as_the_exported_folder)
{
    // The export's own folder is the mount point, so that the paths name the
    // same entries on the host; no NFS mount exists, and the directories are
    // read through the NAS connection source only.
    std::string appliance = srv->dir.path() + "/appliance";
    std::string folder = dirpath;
    fs::remove(folder + "/fifo");
    pid_t pid = fork();
    if (pid == 0) {
        std::shared_ptr<fwdNasLibConn> conn = source(folder, folder);
        kptest::demorun r = kptest::applianceBackup(folder, appliance, "17344800001", "",
                                                    [&](client &c) { c.ctx->nasconn = conn; });
        // The connection source was used: it holds the walking thread's connection.
        _exit(r.code == 0 && conn->openCount() > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string listing = kptest::command_output("'" KP_FBBDEMO "' list '" + appliance + "'");
    std::string found =
        kptest::command_output("find '" + folder + "' -mindepth 1 -printf '%P %s %y\\n' | sort");
    // The listing's lines: kind, size ("-" for other than files), hash, path.
    std::map<std::string, std::string> listed;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string kind, size, hash, path;
        l >> kind >> size >> hash;
        std::getline(l, path);
        path = path.substr(path.find_first_not_of(' '));
        if (kind == "l") path = path.substr(0, path.find(" -> "));
        if (path == "." || path.rfind(".system_info", 0) == 0) continue;
        listed[path] = kind + " " + size;
    }
    std::map<std::string, std::string> ondisk;
    std::istringstream f(found);
    for (std::string line; std::getline(f, line);) {
        size_t y = line.rfind(' '), s = line.rfind(' ', y - 1);
        std::string path = line.substr(0, s), size = line.substr(s + 1, y - s - 1), kind = line.substr(y + 1);
        ondisk[path] = kind + " " + (kind == "f" ? size : "-");
    }
    EXPECT_EQ(listed, ondisk) << listing << "\n" << found;
}

// Runs a backup of folder in a child (the run sets the process's environment)
// over the NAS connection source; adjust may change the run. 0 when it
// succeeded and used the connection source.
int nasbackup(const std::string &folder, const std::string &appliance, const std::string &id,
              const std::string &previous, const std::function<void(client &)> &adjust = {})
{
    pid_t pid = fork();
    if (pid == 0) {
        std::shared_ptr<fwdNasLibConn> conn = source(folder, folder);
        kptest::demorun r = kptest::applianceBackup(folder, appliance, id, previous, [&](client &c) {
            c.ctx->nasconn = conn;
            if (adjust) adjust(c);
        });
        _exit(r.code == 0 && conn->openCount() > 0 ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// One line per entry below d, in name order: kind, mode, owner, size of
// non-folders, modification second of non-links, link target.
std::string describe(const std::string &d)
{
    std::vector<std::string> lines;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(d)) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) != 0) return "cannot stat " + e.path().string();
        std::ostringstream l;
        l << e.path().lexically_relative(d).string() << " mode=" << std::oct << st.st_mode << std::dec
          << " owner=" << st.st_uid << ":" << st.st_gid;
        if (!S_ISDIR(st.st_mode)) l << " size=" << st.st_size;
        if (!S_ISLNK(st.st_mode)) l << " mtime=" << st.st_mtime;
        if (S_ISLNK(st.st_mode)) l << " target=" << fs::read_symlink(e.path()).string();
        lines.push_back(l.str());
    }
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    return all;
}

TEST_F(NasWalkNetns, a_change_list_incremental_of_the_export_restores_as_the_changed_folder)
{
    std::string appliance = srv->dir.path() + "/appliance";
    std::string folder = dirpath;
    fs::remove(folder + "/fifo");
    std::ofstream(folder + "/sub folder/kept") << "kept below\n";
    std::ofstream(folder + "/sub folder/to move") << "moved to the top\n";
    fs::create_directories(folder + "/old name");
    std::ofstream(folder + "/old name/inside") << "in a renamed folder\n";
    const std::string full = "17344800001", incr = "17344800002";
    // The share is one sub-asset of its asset, in the full backup as in the
    // incremental; only the incremental comes with a change list.
    auto subasset = [&](client &c, const std::string &id) -> subassetinfo & {
        subassetinfo &sub = c.ctx->asset(id.c_str())->subassets[(id + "_0").c_str()];
        sub.name = folder.c_str();
        return sub;
    };
    ASSERT_EQ(nasbackup(folder, appliance, full, "", [&](client &c) { subasset(c, full); }), 0);

    // The share changes, and its crawl lists each change by its path below
    // the share: modified, deleted, renamed (the old name without a parent,
    // the new one under its folder) and new.
    std::ofstream(folder + "/plain", std::ios::trunc) << "other and more bytes\n";
    fs::remove(folder + "/caf\xc3\xa9");
    fs::rename(folder + "/sub folder/to move", folder + "/moved");
    fs::rename(folder + "/old name", folder + "/new name");
    std::ofstream(folder + "/sub folder/added") << "new below\n";
    fs::create_directories(folder + "/newdir");
    std::ofstream(folder + "/newdir/f") << "in a new folder\n";
    std::string changes = srv->dir.path() + "/crawl.db";
    std::string sql = srv->dir.path() + "/crawl.sql";
    std::ofstream(sql) << "CREATE TABLE crawl_data (idx INTEGER, FileName TEXT, type TEXT, parentpath TEXT, "
                          "size INTEGER, dirent_blob BLOB, stat_blob BLOB);"
                          "INSERT INTO crawl_data (idx, FileName, type, parentpath) VALUES "
                          "(1, 'plain', 'M', ''), (2, 'caf\xc3\xa9', 'D', ''),"
                          "(3, 'sub folder/to move', 'R', NULL), (4, 'moved', 'R', ''),"
                          "(5, 'sub folder/added', 'N', 'sub folder'), (6, 'newdir', 'N', ''),"
                          "(7, 'newdir/f', 'N', 'newdir'), (8, 'old name', 'R', NULL),"
                          "(9, 'new name', 'R', '');\n";
    kptest::command_output("sqlite3 '" + changes + "' < '" + sql + "'");
    // The appliance keeps it as a chunk-metadata record file of the client.
    fs::path remote = fs::path(appliance) / "demo/fbbdemo/cl/crawl.db";
    fs::create_directories(remote.parent_path());
    fs::copy_file(changes, remote);
    int code = nasbackup(folder, appliance, incr, full, [&](client &c) {
        subassetinfo &sub = subasset(c, incr);
        sub.changelistpath = "cl/crawl.db";
        sub.crawldbname = "cl/crawl.db";
    });
    std::string log = kptest::command_output("cat '" + appliance + "'/.agent/logs/* 2>&1");
    ASSERT_EQ(code, 0) << log;
    EXPECT_EQ(log.find("Error creating temp changelist table"), std::string::npos) << log;
    // The walk came from the change list; the renamed folder was listed over
    // the NAS connection.
    EXPECT_NE(log.find("[NAS-Changelist]: Changelist entry for file=plain : M"), std::string::npos) << log;
    EXPECT_NE(log.find("[NAS-Changelist]: Changelist entry for file=" + folder + "/moved : R"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("mount point inside the original target"), std::string::npos) << log;

    std::string into = srv->dir.path() + "/restored";
    std::string r = kptest::command_output("'" KP_FBBDEMO "' restore '" + appliance + "' '" + into +
                                           "' --backup " + incr + " 2>&1; echo exit=$?");
    ASSERT_NE(r.find("exit=0"), std::string::npos) << r;
    EXPECT_EQ(kptest::command_output("diff -r --no-dereference '" + folder + "' '" + into + "' 2>&1"), "");
    EXPECT_EQ(describe(into), describe(folder));
    for (const char *tool : {"getfacl -R -P -p", "getfattr -R -h -d"}) {
        auto listing = [&](const std::string &d) {
            return kptest::command_output("cd '" + d + "' && " + tool + " . 2>&1");
        };
        EXPECT_EQ(listing(into), listing(folder)) << tool;
    }
}

} // namespace
