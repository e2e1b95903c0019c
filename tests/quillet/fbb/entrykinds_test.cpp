// Entries of every kind through a whole run onto the appliance stand-in and
// read back through the container reader: each symbolic link keeps its target
// text, a FIFO and the devices are entries without data that keep their kind
// and device number, a socket is left out with a line in the log, a sparse
// file stores only its data ranges with a map that puts them back in place,
// and both names of a hard-linked file come back as one inode. The same holds
// after an unchanged incremental; a changed incremental stores the new target
// and the new map, and one that changes only a mode still reads back whole.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/dataextents.h"
#include "quillet/direlem/reparse.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackroot.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/io/filedisk.h"
#include "quillet/run/client.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/zqrmgr/zqrio_fixture.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

// One object of a backup as read back: its element and its data by offset.
struct stored {
    udirelemp e;
    std::map<int64_t, std::string> pieces; // object offset -> bytes read there
    int64_t bytes = 0;                     // data bytes the container holds
    int errors = 0;                        // reads that failed
};

// The sparse file's size when it is made.
const int64_t sparsesize = 8 << 20;

class entrykinds : public zqrtest::stream_appliance
{
  protected:
    kptest::logcapture log;
    kptest::outputlines out;
    attrlist order = nullptr;
    std::vector<std::string> argstore{"kelsave"};
    std::vector<char *> argv;
    const std::string S = "17344800001";
    std::string tree, keptcatalog;
    bool root = geteuid() == 0;

    void SetUp() override
    {
        stream_appliance::SetUp();
        RunStage::reset();
        setenv("HOME", dir.path().c_str(), 1);
        nbackroot::dircycle = nullptr;
        for (int i = 0; i < 32; i++)
            xslots[i] = 0;
        tree = dir.file("tree");
        std::filesystem::create_directories(tree + "/sub");
        for (const char *kind : {"data_ss", "meta_rec"})
            std::filesystem::create_directories(
                where("cid/1/2.0/" + std::string(kind) + "/_ts10k_" + S.substr(0, 6)));
        attrlist_set(&order, "hostname", "cid");
        attrlist_set(&order, "hosts", host().c_str());
        attrlist_set(&order, "username", "backup");
        attrlist_set(&order, "Server independent device path", "su");
        attrlist_set(&order, "BXR_DFA_SI_DEVICE_PATH", "su");
        std::string password = "Sec-ret9";
        rap_crypt_keyed(password.data(), rap_default_key());
        attrlist_set(&order, "password", password.c_str());
        keptcatalog = fwdb_local_catalog_path();
        fwdb_set_local_catalog_path(dir.file("fwdb.rec"));
    }
    void TearDown() override
    {
        fwdb_set_local_catalog_path(keptcatalog);
        attrlist_free(order);
        RunStage::reset();
        stream_appliance::TearDown();
    }

    // One run over the tree as save set ssid (an incremental on previous when given).
    int run(const std::string &ssid, const std::string &previous = "")
    {
        attrlist_set(&order, "BackupLevel", previous.empty() ? "0" : "1");
        argv.clear();
        for (auto &a : argstore)
            argv.push_back(a.data());
        client *c = kptest::backupclient(argv, order, tree, dir.file("tmp"), ssid, previous);
        int rc = c->runex();
        delete c;
        RunStage::reset();
        return rc;
    }

    // Every object of the save set's container, by its path below the tree.
    std::map<std::string, stored> readback(const std::string &ssid)
    {
        std::map<std::string, stored> got;
        std::string name = "cid/1/2.0/data_ss/_ts10k_" + S.substr(0, 6) + "/" + ssid + ".ss";
        EXPECT_TRUE(std::filesystem::exists(where(name))) << where(name);
        // Read as the appliance reads it (an incremental's copied ranges may lie in another
        // container), into a file of the test's own.
        std::string file = dir.file(ssid + ".readback");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << read_file(name);
        fileref in(new filedisk(ustring(file.c_str()), true, false));
        ucontainer::basep reader(new qmsf_container(in, 0x2, 2, 1, nullptr, false));
        std::vector<std::string> open;
        std::string top = tree.substr(tree.rfind('/') + 1);
        for (int guard = 0; guard < 10000; guard++) {
            udirelemp e;
            fileoffset size = 0;
            int rc = reader->getobj(e, size);
            if (rc != 0) {
                EXPECT_EQ(rc, ucontainer::err_endofstream) << "the container reads to its end";
                break;
            }
            if (e->isAscend()) {
                if (e->isdir() && !open.empty()) open.pop_back();
                continue;
            }
            std::string path;
            for (const std::string &level : open)
                path += level + "/";
            path += e->getname().tostdstring();
            if (e->isdir()) open.push_back(e->getname().tostdstring());
            // The levels above the tree, if any, end in its name.
            std::string mark = top + "/";
            size_t at = path.rfind("/" + mark) != std::string::npos ? path.rfind("/" + mark) + 1
                        : path.rfind(mark, 0) == 0                  ? 0
                                                                    : std::string::npos;
            std::string rel = at == std::string::npos ? path : path.substr(at + mark.size());
            stored &s = got[rel];
            s.e = e;
            if (e->isdir()) continue;
            for (int pieces = 0; pieces < 100000; pieces++) {
                fileref piece;
                fileoffset offset = 0;
                rc = reader->getdata(1 << 20, piece, offset);
                if (rc == ucontainer::err_endoffile) break;
                if (rc != 0) {
                    s.errors++;
                    break;
                }
                if (piece.isnull() || piece.size64() == 0) break;
                ustring copy;
                piece.getdata(copy);
                s.pieces[offset] = std::string(copy.c_str(), copy.length());
                s.bytes += copy.length();
            }
        }
        return got;
    }

    static std::string contents(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    static void writeat(const std::string &path, int64_t offset, const std::string &text)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), offset), (ssize_t)text.size());
        ::close(fd);
    }

    // The fixture: a file with a second name, links relative, absolute and
    // dangling, a FIFO, a socket, a sparse file with three small writes, and
    // (as root) a character and a block device.
    void maketree()
    {
        std::ofstream(tree + "/a") << "hello";
        ASSERT_EQ(::link((tree + "/a").c_str(), (tree + "/sub/a2").c_str()), 0);
        ASSERT_EQ(::symlink("a", (tree + "/rel").c_str()), 0);
        ASSERT_EQ(::symlink((tree + "/a").c_str(), (tree + "/abs").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere/at/all", (tree + "/dang").c_str()), 0);
        ASSERT_EQ(::mkfifo((tree + "/fifo").c_str(), 0640), 0);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string sock = tree + "/sock";
        ASSERT_LT(sock.size(), sizeof addr.sun_path);
        memcpy(addr.sun_path, sock.c_str(), sock.size());
        ASSERT_EQ(::bind(s, (struct sockaddr *)&addr, sizeof addr), 0);
        ::close(s);
        ASSERT_NO_FATAL_FAILURE(writeat(tree + "/sparse", 0, "alpha"));
        ASSERT_NO_FATAL_FAILURE(writeat(tree + "/sparse", 3 << 20, "beta"));
        ASSERT_NO_FATAL_FAILURE(writeat(tree + "/sparse", sparsesize - 5, "gamma"));
        if (root) {
            ASSERT_EQ(::mknod((tree + "/cdev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
            ASSERT_EQ(::mknod((tree + "/bdev").c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
        }
    }

    // What the tree holds now, checked against a backup of it.
    void checkbackup(std::map<std::string, stored> &got, const char *which, int runs)
    {
        SCOPED_TRACE(which);
        for (const char *link : {"rel", "abs", "dang"}) {
            SCOPED_TRACE(link);
            ASSERT_EQ(got.count(link), 1u);
            const udirelem &e = *got[link].e;
            EXPECT_TRUE(e.islink());
            upath target;
            uint32_t type = 0;
            ASSERT_TRUE(ReparsePoints::GetReparsePointDataFromDirelem(e, target, type, nullptr));
            EXPECT_EQ(type, (uint32_t)ReparsePoints::REPARSE_USER_SYMLINK_FILE);
            char buf[4096];
            ssize_t n = ::readlink((tree + "/" + link).c_str(), buf, sizeof buf);
            ASSERT_GT(n, 0);
            EXPECT_EQ(target.unix_image().tostdstring(), std::string(buf, (size_t)n));
            EXPECT_EQ(got[link].bytes, 0);
        }

        struct special {
            const char *name;
            mode_t type;
        };
        std::vector<special> specials = {{"fifo", S_IFIFO}};
        if (root) {
            specials.push_back({"cdev", S_IFCHR});
            specials.push_back({"bdev", S_IFBLK});
        }
        for (const special &k : specials) {
            SCOPED_TRACE(k.name);
            ASSERT_EQ(got.count(k.name), 1u);
            const udirelem &e = *got[k.name].e;
            struct stat st;
            ASSERT_EQ(::lstat((tree + "/" + k.name).c_str(), &st), 0);
            EXPECT_EQ((mode_t)(e.get_mode() & S_IFMT), k.type);
            EXPECT_EQ((mode_t)(e.get_mode() & 07777), st.st_mode & 07777);
            if (k.type != S_IFIFO) {
                EXPECT_EQ(e.get_rdev(), (uint32_t)st.st_rdev);
            }
            EXPECT_TRUE(e.is_special_nonlink());
            EXPECT_EQ(got[k.name].bytes, 0) << "a FIFO or device has no data in the backup";
            EXPECT_EQ(got[k.name].errors, 0);
        }

        EXPECT_EQ(got.count("sock"), 0u) << "a socket is left out";
        EXPECT_EQ(out.count("Skipping socket '" + tree + "/sock'"), runs) << "once in every run\n"
                                                                          << out.text();

        ASSERT_EQ(got.count("sparse"), 1u);
        stored &sp = got["sparse"];
        struct stat sst;
        ASSERT_EQ(::stat((tree + "/sparse").c_str(), &sst), 0);
        const int64_t sparsesize = sst.st_size;
        EXPECT_EQ(sp.errors, 0);
        EXPECT_EQ((int64_t)sp.e->file_size(), sparsesize);
        EXPECT_LT(sp.bytes, 3 * 65536) << "holes are not stored as data";
        dataextents map;
        ASSERT_TRUE(sp.e->get_dataextents(map));
        EXPECT_EQ(map.get_filesize(), sparsesize);
        EXPECT_EQ(map.usedbytes(), sp.bytes);
        // Each piece at its offset, zeros elsewhere: the file itself.
        std::string back((size_t)sparsesize, '\0');
        for (const auto &p : sp.pieces) {
            ASSERT_TRUE(map.contains(p.first)) << p.first;
            ASSERT_LE(p.first + (int64_t)p.second.size(), sparsesize);
            back.replace((size_t)p.first, p.second.size(), p.second);
        }
        EXPECT_TRUE(back == contents(tree + "/sparse")) << "the sparse file comes back byte for byte";
        for (int64_t hole : {(int64_t)(1 << 20), (int64_t)(5 << 20)})
            EXPECT_FALSE(map.contains(hole)) << hole;

        // Both names, each with the data, recognisable as one inode.
        struct stat st;
        ASSERT_EQ(::stat((tree + "/a").c_str(), &st), 0);
        for (const char *name : {"a", "sub/a2"}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(got.count(name), 1u);
            const udirelem &e = *got[name].e;
            EXPECT_EQ(e.get_links(), 2u);
            EXPECT_EQ(e.get_fstype(), (uint32_t)st.st_dev);
            EXPECT_EQ(e.effective_inode(), (uint64_t)st.st_ino);
            ASSERT_EQ(got[name].pieces.size(), 1u);
            EXPECT_EQ(got[name].pieces.begin()->second, "hello");
        }
    }
};

TEST_F(entrykinds, every_kind_of_entry_is_kept_in_a_full_and_in_incrementals)
{
    ASSERT_NO_FATAL_FAILURE(maketree());
    ASSERT_EQ(run(S), 0) << out.text();
    auto full = readback(S);
    checkbackup(full, "full", 1);

    std::string incr = std::to_string(std::stoull(S) + 1);
    ASSERT_EQ(run(incr, S), 0) << out.text();
    auto same = readback(incr);
    checkbackup(same, "unchanged incremental", 2);

    // A link pointed elsewhere and a file grown by a write past a new hole
    // reach the next backup.
    ASSERT_EQ(::unlink((tree + "/rel").c_str()), 0);
    ASSERT_EQ(::symlink("sub/a2", (tree + "/rel").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(writeat(tree + "/sparse", 9 << 20, "delta"));
    std::string next = std::to_string(std::stoull(S) + 2);
    ASSERT_EQ(run(next, incr), 0) << out.text();
    auto changed = readback(next);
    checkbackup(changed, "changed incremental", 3);
    dataextents map;
    ASSERT_EQ(changed.count("sparse"), 1u);
    ASSERT_TRUE(changed["sparse"].e->get_dataextents(map));
    EXPECT_TRUE(map.contains(9 << 20));
    EXPECT_FALSE(map.contains((8 << 20) + 65536));

    // Only the mode of the sparse file changes: its new entry still reads
    // back whole through its map.
    ASSERT_EQ(::chmod((tree + "/sparse").c_str(), 0600), 0);
    std::string modeonly = std::to_string(std::stoull(S) + 3);
    ASSERT_EQ(run(modeonly, next), 0) << out.text();
    auto chmodded = readback(modeonly);
    checkbackup(chmodded, "mode-only incremental", 4);
    ASSERT_EQ(chmodded.count("sparse"), 1u);
    EXPECT_EQ(chmodded["sparse"].e->get_mode() & 07777, 0600);
    if (!root) GTEST_SKIP() << "devices are made and checked only as root";
}

} // namespace
