// The record cache expiry on a cache laid out in the install folder of the
// test (a folder over /opt) with a file-system table of the test's own and a
// tree aged with touch -d: only the newest record set of a kept file system
// stays, and only until it expires; the folders of file systems no longer
// kept, under the file-level-recovery mount points or in the agent's tmp
// folder go with their content; the expiry setting is read in days; links
// planted in the cache are never followed, so nothing outside it changes.
#include "agent/backup/main/AgentUtilities.h"
#include "agent/backup/main/RecordCache.h"
#include "agentbase/appcommon/Identifiers.h"
#include "liblocal/kp_mount.h"
#include "tests/support/freshprocess.h"
#include "tests/support/installroot.h"
#include "tests/support/privatens.h"
#include "tests/support/tempdir.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace
{

int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

bool there(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string hash(const std::string &dir)
{
    return libappcommon::sha1HexText(dir);
}

// A file with some bytes, last modified age ago ("" for now).
void file(const std::string &path, const std::string &age = "")
{
    std::ofstream(path) << path;
    if (!age.empty()) {
        ASSERT_EQ(sh("touch -h -d '" + age + "' '" + path + "'"), 0);
    }
}

void folder(const std::string &path)
{
    ASSERT_EQ(sh("mkdir -p '" + path + "'"), 0);
}

} // namespace

TEST(RecordCache, only_the_newest_record_set_of_a_kept_file_system_stays_and_no_link_is_followed)
{
    if (!kptest::in_fresh_process()) return;
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << opt.why();
    kptest::tempdir dir;
    // The host: local file systems, one on the network, one under the
    // file-level-recovery mount points and one in the agent's tmp folder.
    std::ofstream(dir.file("fstab")).flush();
    {
        std::ofstream mtab(dir.file("mtab"));
        mtab << "/dev/sda1 /data ext4 rw 0 0\n"
             << "/dev/sda2 /srv xfs rw 0 0\n"
             << "/dev/sda3 /opt ext4 rw 0 0\n"
             << "/dev/sda4 /home ext4 rw 0 0\n"
             << "filer:/x /net/share nfs rw 0 0\n"
             << "/dev/sda5 /opt/ovq/galdrona/flr/mountpoints/vm1 ext4 rw 0 0\n"
             << "/dev/sda6 /opt/quenapps/fileward/tmp/m ext4 rw 0 0\n";
    }
    std::string fstabPath = dir.file("fstab"), mtabPath = dir.file("mtab");
    kp_mount_methods m = {};
    m.fstab_path = fstabPath.c_str();
    m.mtab_path = mtabPath.c_str();
    kp_mount_config(&m);
    donefstab();

    std::vector<std::string> hashes = list_local_filesystem_hashes();
    std::vector<std::string> want = {hash("/data"), hash("/srv"), hash("/opt"), hash("/home")};
    EXPECT_EQ(hashes, want);

    std::string cache;
    record_cache_folder(cache);
    opt.folder("quenapps/fileward/tmp/cache01");
    std::string settings = opt.folder("quenapps/fileward/settings") + "/.kelsave.filewardconfig";
    const std::string data = cache + "/" + hash("/data"), srv = cache + "/" + hash("/srv"),
                      optd = cache + "/" + hash("/opt"), home = cache + "/" + hash("/home"),
                      net = cache + "/" + hash("/net/share"),
                      flr = cache + "/" + hash("/opt/ovq/galdrona/flr/mountpoints/vm1"),
                      tmpm = cache + "/" + hash("/opt/quenapps/fileward/tmp/m"),
                      gone = cache + "/" + hash("/nowhere");
    // Outside the cache, where planted links point.
    const std::string victim = dir.file("victim"), victim2 = dir.file("victim2"),
                      victim3 = dir.file("victim3"), victim4 = dir.file("victim4");
    for (const std::string &v : {victim, victim2, victim3}) {
        ASSERT_NO_FATAL_FAILURE(folder(v));
        ASSERT_NO_FATAL_FAILURE(file(v + "/old.rec", "30 days ago"));
    }
    ASSERT_NO_FATAL_FAILURE(file(victim4, "40 days ago"));

    ASSERT_NO_FATAL_FAILURE(folder(data));
    ASSERT_NO_FATAL_FAILURE(file(data + "/a.rec"));
    ASSERT_NO_FATAL_FAILURE(file(data + "/a.idx", "1 hour ago"));
    ASSERT_NO_FATAL_FAILURE(file(data + "/b.rec", "2 days ago"));
    ASSERT_EQ(sh("ln -s '" + victim4 + "' '" + data + "/zz.rec' && touch -h -d '40 days ago' '" + data +
                 "/zz.rec'"),
              0);
    ASSERT_NO_FATAL_FAILURE(folder(srv));
    ASSERT_NO_FATAL_FAILURE(file(srv + "/old.rec", "16 days ago"));
    ASSERT_NO_FATAL_FAILURE(folder(optd));
    ASSERT_NO_FATAL_FAILURE(file(optd + "/x.rec", "10 days ago"));
    ASSERT_EQ(sh("ln -s '" + victim3 + "' '" + home + "'"), 0);
    for (const std::string &f : {net, flr, tmpm}) {
        ASSERT_NO_FATAL_FAILURE(folder(f));
        ASSERT_NO_FATAL_FAILURE(file(f + "/r.rec"));
    }
    ASSERT_NO_FATAL_FAILURE(folder(gone + "/sub"));
    ASSERT_NO_FATAL_FAILURE(file(gone + "/sub/f.rec"));
    ASSERT_EQ(sh("ln -s '" + victim2 + "' '" + gone + "/escape'"), 0);
    ASSERT_NO_FATAL_FAILURE(file(cache + "/stray"));
    ASSERT_EQ(sh("ln -s '" + victim + "' '" + cache + "/outside'"), 0);

    ASSERT_NO_THROW(clean_record_cache());

    struct row {
        std::string path;
        bool stays;
    } rows[] = {
        {data + "/a.rec", true},
        {data + "/a.idx", true},
        {data + "/b.rec", false},
        {data + "/zz.rec", false},
        {srv, false},
        {optd + "/x.rec", true},
        {home, true},
        {net, false},
        {flr, false},
        {tmpm, false},
        {gone, false},
        {cache + "/stray", true},
        {cache + "/outside", true},
        {victim + "/old.rec", true},
        {victim2 + "/old.rec", true},
        {victim3 + "/old.rec", true},
        {victim4, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(there(r.path), r.stays) << r.path;

    // The expiry setting, in days; anything but a positive number keeps 15 days.
    struct setting {
        const char *text; // null: no settings file
        bool expires;     // a set three days old goes
    } table[] = {
        {nullptr, false},     {"--metarec-expiry-days=0\n", false}, {"--metarec-expiry-days=word\n", false},
        {"other=1\n", false}, {"--metarec-expiry-days=2\n", true},
    };
    for (const setting &s : table) {
        SCOPED_TRACE(s.text != nullptr ? s.text : "no settings file");
        remove(settings.c_str());
        if (s.text != nullptr) std::ofstream(settings) << s.text;
        ASSERT_NO_FATAL_FAILURE(folder(srv));
        ASSERT_NO_FATAL_FAILURE(file(srv + "/s.rec", "3 days ago"));
        ASSERT_NO_THROW(clean_record_cache());
        EXPECT_EQ(there(srv + "/s.rec"), !s.expires);
        // An emptied folder goes with its last set.
        EXPECT_EQ(there(srv), !s.expires);
        EXPECT_TRUE(there(data + "/a.rec"));
    }

    // One folder by its path: the older set goes at once, the newest when it expires.
    ASSERT_NO_FATAL_FAILURE(folder(optd));
    ASSERT_NO_FATAL_FAILURE(file(optd + "/n.rec", "5 hours ago"));
    ASSERT_NO_FATAL_FAILURE(file(optd + "/n.idx", "4 hours ago"));
    ASSERT_NO_FATAL_FAILURE(file(optd + "/o.rec", "6 hours ago"));
    expire_record_sets(optd, 24);
    EXPECT_TRUE(there(optd + "/n.rec") && there(optd + "/n.idx"));
    EXPECT_FALSE(there(optd + "/o.rec") || there(optd + "/x.rec"));
    expire_record_sets(optd, 3);
    EXPECT_FALSE(there(optd + "/n.rec") || there(optd + "/n.idx"));
    EXPECT_THROW(expire_record_sets(cache + "/outside", 1), std::system_error);
    EXPECT_TRUE(there(victim + "/old.rec"));

    // A cache folder that is itself a link is not entered.
    ASSERT_EQ(sh("rm -rf '" + cache + "' && ln -s '" + victim + "' '" + cache + "'"), 0);
    ASSERT_NO_FATAL_FAILURE(folder(victim + "/" + hash("/nowhere")));
    ASSERT_NO_THROW(clean_record_cache());
    EXPECT_TRUE(there(victim + "/" + hash("/nowhere")));

    kp_mount_config(nullptr);
    donefstab();
}

// A record set dated as far back as a file system can hold expires like any
// old one, and one dated ahead stays. The folder is a tmpfs of the test's own,
// which keeps 64-bit seconds, so the earliest times really reach the expiry.
TEST(RecordCache, a_record_set_dated_at_the_earliest_time_expires)
{
    KP_SKIP_WITHOUT_PRIVATE_MOUNTS();
    if (!kptest::in_fresh_process()) return;
    kptest::tempdir dir;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs of the test's own: " << strerror(errno);
    const struct {
        int64_t mtime;
        bool expires;
    } rows[] = {
        {INT64_MIN, true},
        {INT64_MIN + 1, true},
        {-(int64_t(1) << 62), true},
        {INT32_MIN, true},
        {-1, true},
        {INT64_MAX, false},
        {int64_t(time(nullptr)) + 3600, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.mtime));
        std::string f = dir.path() + "/asset";
        ASSERT_NO_FATAL_FAILURE(folder(f));
        ASSERT_NO_FATAL_FAILURE(file(f + "/s.rec"));
        struct timespec ts[2] = {{time_t(r.mtime), 0}, {time_t(r.mtime), 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (f + "/s.rec").c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(lstat((f + "/s.rec").c_str(), &st), 0);
        ASSERT_EQ(int64_t(st.st_mtime), r.mtime) << "the tmpfs clamped the time";
        ASSERT_NO_THROW(expire_record_sets(f, 360));
        EXPECT_EQ(there(f + "/s.rec"), !r.expires);
        ASSERT_EQ(sh("rm -rf '" + f + "'"), 0);
    }
    umount2(dir.path().c_str(), MNT_DETACH);
}

// After a completed backup its asset folder keeps the backup's own metadata
// file: the files of earlier save sets go with their journals, those of
// later ones, of a backup another process still writes (it holds SQLite's
// lock), names of no save set and links stay, as does another asset's.
TEST(RecordCache, a_completed_backup_keeps_its_own_metadata_file_and_what_it_cannot_know)
{
    if (!kptest::in_fresh_process()) return;
    kptest::installroot opt;
    if (!opt.ok()) GTEST_SKIP() << opt.why();
    kptest::tempdir dir;
    auto rec = [](const std::string &asset, const std::string &id) {
        std::string p;
        record_file_path(p, asset, id);
        return p;
    };
    const std::string own = rec("/data", "1700000200"), folderOf = own.substr(0, own.rfind('/'));
    ASSERT_NO_FATAL_FAILURE(folder(folderOf));
    ASSERT_NO_FATAL_FAILURE(folder(rec("/srv", "1").substr(0, rec("/srv", "1").rfind('/'))));
    const std::string victim = dir.file("victim.rec");
    ASSERT_NO_FATAL_FAILURE(file(victim));
    for (const char *name : {"1700000200.rec", "1700000100.rec", "1700000150.rec", "1700000150.rec-journal",
                             "1700000120.rec", "1700000300.rec", "notes.txt", "1700000090.idx"}) {
        ASSERT_NO_FATAL_FAILURE(file(folderOf + "/" + name));
    }
    ASSERT_EQ(sh("ln -s '" + victim + "' '" + folderOf + "/1700000110.rec'"), 0);
    ASSERT_NO_FATAL_FAILURE(file(rec("/srv", "1700000050")));

    // A backup that still writes 1700000120.rec holds a lock on SQLite's lock bytes.
    int ready[2], hold[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        close(hold[1]);
        int fd = open((folderOf + "/1700000120.rec").c_str(), O_RDWR);
        struct flock l = {};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        l.l_start = 0x40000002;
        l.l_len = 510;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        (void)!read(hold[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    ASSERT_NO_THROW(keep_newest_record("/data", "1700000200"));
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);

    struct row {
        std::string path;
        bool stays;
    } rows[] = {
        {folderOf + "/1700000200.rec", true},  {folderOf + "/1700000100.rec", false},
        {folderOf + "/1700000150.rec", false}, {folderOf + "/1700000150.rec-journal", false},
        {folderOf + "/1700000120.rec", true},  {folderOf + "/1700000300.rec", true},
        {folderOf + "/notes.txt", true},       {folderOf + "/1700000090.idx", true},
        {folderOf + "/1700000110.rec", true},  {victim, true},
        {rec("/srv", "1700000050"), true},
    };
    for (const row &r : rows)
        EXPECT_EQ(there(r.path), r.stays) << r.path;

    // Once nothing writes it, the earlier file goes too; a folder never made is no failure.
    ASSERT_NO_THROW(keep_newest_record("/data", "1700000200"));
    EXPECT_FALSE(there(folderOf + "/1700000120.rec"));
    ASSERT_NO_THROW(keep_newest_record("/nowhere", "1700000200"));
    close(ready[0]);
    close(ready[1]);
    close(hold[0]);
}
