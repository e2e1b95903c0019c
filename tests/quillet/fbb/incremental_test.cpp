// Incrementals of the whole engine (run entry, directory, file and reuse
// cycles, file index) onto the appliance stand-in: after a table of changes
// every entry of the new backup, read back through the container reader,
// holds the folder as it is now (data, mode, owner, extended attributes,
// ACLs), and the engine's counters show that only what changed was read.
// And a file the engine cannot read makes the run end "completed with
// errors" with true counts: it is never counted as read or reused.
//
// Each run is a child process of the test (the engine's globals are made
// for one run a process); the child reports its exit code and counters
// through a pipe.
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/io/filedisk.h"
#include "quillet/io/linuxsecurity.h"
#include "quillet/run/client.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/support/changetimes.h"
#include "tests/support/tempdir.h"

#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

const char *const unit = "demo";

// What one run reports.
using outcome = kptest::demorun;

// One stored or found entry.
struct entry {
    char type = '?'; // f file, d folder, l link
    unsigned mode = 0, uid = 0, gid = 0;
    std::string data;
    std::map<std::string, std::string> security; // attribute or ACL name -> value
    bool operator==(const entry &o) const
    {
        return type == o.type && mode == o.mode && uid == o.uid && gid == o.gid && data == o.data &&
               security == o.security;
    }
};
using tree = std::map<std::string, entry>;

std::ostream &operator<<(std::ostream &o, const entry &e)
{
    o << e.type << " mode " << std::oct << e.mode << std::dec << " owner " << e.uid << ":" << e.gid << " "
      << e.data.size() << " bytes";
    for (const auto &s : e.security)
        o << " " << s.first << "=" << s.second.size() << ":" << s.second;
    return o;
}

std::map<std::string, std::string> securitymap(const fileref &object)
{
    std::map<std::string, std::string> out;
    if (object.isnull()) return out;
    seclist list(object);
    ustring name;
    fileref value;
    uint32_t magic = 0;
    while (list.next(name, value, magic)) {
        ustring bytes;
        value.getdata(bytes);
        out[name.tostdstring()] = std::string(bytes.c_str(), bytes.length());
    }
    EXPECT_FALSE(list.hasfailed());
    return out;
}

// The folder as it is now, as the engine's element capture sees it.
tree ondisk(const std::string &folder)
{
    tree t;
    for (const fs::directory_entry &d : fs::recursive_directory_iterator(folder)) {
        struct stat st;
        EXPECT_EQ(::lstat(d.path().c_str(), &st), 0);
        entry e;
        e.type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        e.mode = st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        if (e.type == 'f') {
            std::ifstream in(d.path(), std::ios::binary);
            e.data.assign(std::istreambuf_iterator<char>(in), {});
        }
        DIRELEM element{upath(ustring(d.path().c_str()))};
        fileref sec;
        element.getsecurity(sec);
        e.security = securitymap(sec);
        t[fs::relative(d.path(), folder).string()] = e;
    }
    return t;
}

// Every entry of backup id on the appliance, read through the container reader.
tree stored(const std::string &appliance, const std::string &id)
{
    std::map<unsigned long, fs::path> containers;
    for (const fs::directory_entry &d : fs::recursive_directory_iterator(fs::path(appliance) / unit)) {
        std::string name = d.path().filename().string();
        if (name == id + ".ss") containers[1] = d.path();
        if (name.rfind(id + "_", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".ss") == 0)
            containers[strtoul(name.c_str() + id.size() + 1, nullptr, 10)] = d.path();
    }
    EXPECT_FALSE(containers.empty()) << "no container of " << id;
    tree t;
    unsigned number = 0;
    for (const auto &c : containers) {
        // Read as the appliance reads it: a copied range may lie in another stored file.
        fs::path plain = fs::temp_directory_path() /
                         ("incremental." + std::to_string(getpid()) + "." + std::to_string(number) + ".ss");
        std::string copy = kptest::stored_copy(c.second.string(), plain.string());
        fileref in(new filedisk(ustring(copy.c_str()), true, false));
        ucontainer::basep reader(new qmsf_container(in, 0x2, 2, ++number, nullptr, false));
        std::vector<std::string> open; // the open folders; the first is the backed-up one
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            if (reader->getobj(e, size) != 0) break;
            if (e->isAscend()) {
                if (e->isdir() && !open.empty()) open.pop_back();
                continue;
            }
            std::string path;
            for (size_t k = 1; k < open.size(); k++)
                path += open[k] + "/";
            path += e->getname().tostdstring();
            bool top = open.empty();
            if (e->isdir()) open.push_back(e->getname().tostdstring());
            if (top || path == ".system_info" || path.rfind(".system_info/", 0) == 0) continue;
            entry s;
            s.type = e->isdir() ? 'd' : e->islink() ? 'l' : 'f';
            s.mode = e->get_mode() & 07777;
            s.uid = e->get_uid();
            s.gid = e->get_gid();
            fileref sec;
            e->getsecurity(sec);
            s.security = securitymap(sec);
            while (!e->isdir() && reader->get_bytes_remaining() > 0) {
                fileref piece;
                EXPECT_EQ(reader->getdata(1 << 20, piece), 0) << path;
                ustring b;
                piece.getdata(b);
                if (b.empty()) break;
                s.data.append(b.c_str(), b.length());
            }
            t[path] = s;
        }
        // 1: the stream ended where the last object did.
        EXPECT_LE(reader->get_error(), 1) << c.second;
        reader = ucontainer::basep();
        in = fileref();
        fs::remove(plain);
    }
    return t;
}

// A backup of folder as the backup program's driver starts one, in a child
// process, as user (root when 0); previous names the incremental's base.
outcome run(const std::string &folder, const std::string &appliance, const std::string &id,
            const std::string &previous, bool detect, uid_t user = 0)
{
    return kptest::inchild([&] {
        if (user != 0) {
            struct passwd *pw = getpwuid(user);
            if (pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(user) != 0)
                _exit(99);
        }
        return kptest::applianceBackup(folder, appliance, id, previous,
                                       [&](client &c) { c.flags.detect_acl_changes = detect; });
    });
}

void put(const std::string &path, const std::string &content, time_t mtime = 1700000000)
{
    std::ofstream(path, std::ios::binary) << content;
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

void shell(const std::string &command)
{
    ASSERT_EQ(system(command.c_str()), 0) << command;
}

std::string q(const std::string &p)
{
    return "'" + p + "'";
}

TEST(incremental, every_change_of_the_table_is_in_the_new_backup_and_only_changed_files_are_read)
{
    // With detect-acl-changes a file whose attributes or ACLs changed gets a
    // metadata-only entry over its old data; without it, the moved change
    // time has it read again. Both keep every change.
    struct kind {
        bool detect;
        long read, reused; // files of the incremental
    } kinds[] = {{false, 8, 3}, {true, 5, 6}};
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.detect ? "detect-acl-changes" : "default");
        kptest::tempdir dir;
        std::string src = dir.file("src"), app = dir.file("app");
        fs::create_directories(src + "/folder");
        ASSERT_NO_FATAL_FAILURE(put(src + "/same", std::string(70000, 's')));
        ASSERT_NO_FATAL_FAILURE(put(src + "/xattradded", "attribute to come"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/xattrchanged", "attribute changes"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/aclchanged", "acl changes"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/mode", "mode changes"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/owner", "owner changes"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/puttime", "content changes, time put back"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/timeonly", "only the time changes"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/grows", "short"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/renamed", "renamed file"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/deleted", "deleted file"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/becomesfolder", "a file, then a folder"));
        ASSERT_EQ(::chmod((src + "/mode").c_str(), 0644), 0);
        ASSERT_EQ(setxattr((src + "/xattrchanged").c_str(), "user.k", "one", 3, 0), 0);
        ASSERT_EQ(setxattr((src + "/folder").c_str(), "user.d", "one", 3, 0), 0);
        ASSERT_NO_FATAL_FAILURE(shell("setfacl -m u:nobody:r " + q(src + "/aclchanged")));

        // Each backup after every change before it (times are kept to the second).
        kptest::pass_change_times(src);
        outcome full = run(src, app, "17000000001", "", k.detect);
        EXPECT_EQ(full.code, 0);
        EXPECT_EQ(full.read, 12);
        EXPECT_EQ(full.reused, 0);
        EXPECT_EQ(full.failed, 0);
        EXPECT_EQ(stored(app, "17000000001"), ondisk(src));

        kptest::pass_change_times(src);
        ASSERT_EQ(setxattr((src + "/xattradded").c_str(), "user.new", "added", 5, 0), 0);
        ASSERT_EQ(setxattr((src + "/xattrchanged").c_str(), "user.k", "two", 3, 0), 0);
        ASSERT_EQ(setxattr((src + "/folder").c_str(), "user.d", "two", 3, 0), 0);
        // Another named entry: the ACL mask, and so the mode, stays as it was.
        ASSERT_NO_FATAL_FAILURE(shell("setfacl -m u:daemon:r " + q(src + "/aclchanged")));
        ASSERT_EQ(::chmod((src + "/mode").c_str(), 0600), 0);
        ASSERT_EQ(::chown((src + "/owner").c_str(), 65534, 65534), 0);
        ASSERT_NO_FATAL_FAILURE(put(src + "/puttime", "CONTENT CHANGES, TIME PUT BACK"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/timeonly", "only the time changes", 1700000500));
        ASSERT_NO_FATAL_FAILURE(put(src + "/grows", "longer than before"));
        ASSERT_EQ(::rename((src + "/renamed").c_str(), (src + "/newname").c_str()), 0);
        ASSERT_EQ(::unlink((src + "/deleted").c_str()), 0);
        ASSERT_EQ(::unlink((src + "/becomesfolder").c_str()), 0);
        fs::create_directories(src + "/becomesfolder");
        ASSERT_NO_FATAL_FAILURE(put(src + "/becomesfolder/inner", "inside the new folder"));

        kptest::pass_change_times(src);
        outcome incr = run(src, app, "17000000002", "17000000001", k.detect);
        EXPECT_EQ(incr.code, 0);
        EXPECT_EQ(incr.read, k.read) << "puttime, timeonly, grows, newname, inner, and without detection the "
                                        "three whose attributes or ACLs changed";
        EXPECT_EQ(incr.reused, k.reused);
        EXPECT_EQ(incr.failed, 0);
        tree now = ondisk(src), back = stored(app, "17000000002");
        EXPECT_EQ(back, now);
        for (const auto &e : now)
            EXPECT_EQ(back[e.first], e.second) << e.first;
        EXPECT_EQ(back.count("renamed") + back.count("deleted"), 0u);
        EXPECT_EQ(back["xattradded"].security["user.new"], "added");
        EXPECT_EQ(back["becomesfolder"].type, 'd');

        // Nothing changed since: a third backup reads nothing and still holds it all.
        kptest::pass_change_times(src);
        outcome again = run(src, app, "17000000003", "17000000002", k.detect);
        EXPECT_EQ(again.code, 0);
        EXPECT_EQ(again.read, 0);
        EXPECT_EQ(again.reused, 11);
        EXPECT_EQ(stored(app, "17000000003"), now);
    }
}

TEST(incremental, an_entry_the_engine_cannot_read_ends_the_run_with_errors_and_is_never_reused)
{
    // The engine runs as nobody; the locked entry is root's alone. Neither a
    // file nor a folder it cannot open is taken for a success, in a full
    // backup or in the incremental after it, and neither is counted as read
    // or reused.
    struct kind {
        const char *what, *locked; // the entry only root opens
        bool folder;
    } kinds[] = {{"a file", "locked", false}, {"a folder", "closed/inside", true}};
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.what);
        kptest::tempdir dir{kptest::tempdir::reachable};
        std::string src = dir.file("src"), app = dir.file("app");
        fs::create_directories(src + "/closed");
        fs::create_directories(app);
        ASSERT_NO_FATAL_FAILURE(put(src + "/one", "first readable file"));
        ASSERT_NO_FATAL_FAILURE(put(src + "/two", std::string(9000, 't')));
        ASSERT_NO_FATAL_FAILURE(put(src + "/" + k.locked, "only root reads this"));
        ASSERT_EQ(::chmod((src + "/" + (k.folder ? "closed" : k.locked)).c_str(), k.folder ? 0700 : 0600), 0);
        ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);

        struct step {
            const char *id, *previous;
            long read, reused;
        } steps[] = {{"17100000001", "", 2, 0}, {"17100000002", "17100000001", 0, 2}};
        kptest::pass_change_times(src);
        for (const step &s : steps) {
            SCOPED_TRACE(s.id);
            outcome o = run(src, app, s.id, s.previous, false, 65534);
            EXPECT_EQ(o.code, 170) << "completed with errors";
            EXPECT_EQ(o.read, s.read);
            EXPECT_EQ(o.reused, s.reused);
            EXPECT_EQ(o.failed, 1);
            tree back = stored(app, s.id), now = ondisk(src);
            EXPECT_EQ(back["one"], now["one"]);
            EXPECT_EQ(back["two"], now["two"]);
            // No entry stands for its data: a restore cannot give back an empty file in its place.
            EXPECT_EQ(back.count(k.locked), 0u);
        }
    }
}

} // namespace
