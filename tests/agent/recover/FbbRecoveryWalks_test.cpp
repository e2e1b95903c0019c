// The container walks of a file-based recovery on a backup made by fbbdemo:
// the whole container (the image road), the tree from a file list's top
// folder and the subtree of a file list's folder. A container damaged in its
// middle or cut at its end fails each walk and leaves no half file; a link
// to a folder is made as a link and the walk goes on past it; an existing
// folder is not written into unless overwriting was asked for; the result
// counts every file and folder once. Containers written by the engine's
// container writer into a local file stand in for the appliance where a
// walk needs an element kind or a read failure fbbdemo does not make.
#include "agent/recover/FbbRecoveryTask.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/recoverattrs.h"
#include "fbbrestore.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/direlem/reparse.h"
#include "quillet/io/filedisk.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

using namespace fbbtest;
namespace fs = std::filesystem;

namespace
{

// How a walk is reached: the image road, or a file list's entry.
enum class walk { image, top, subfolder };

const char *walkname(walk w)
{
    return w == walk::image ? "the whole container"
           : w == walk::top ? "the top folder's tree"
                            : "a folder's subtree";
}

class FbbRecoveryWalks : public backupfixture
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(backupfixture::SetUp());
        set_recover_attrs(nullptr);
        Quit = 0;
        sh("cd " + q(src) +
           " && mkdir -p sub/deeper other && printf alpha > a.txt && head -c 300000 /dev/urandom > big"
           " && printf one > sub/one && printf two > sub/deeper/two && printf three > other/three"
           " && printf 'after the link' > sub/zlast && ln -s ../other sub/tofolder && ln -s sub linktop"
           " && chmod 750 sub/deeper && touch -h -d '2021-05-06 07:08:09' sub/deeper sub/tofolder");
    }
    void TearDown() override
    {
        Quit = 0;
        set_recover_attrs(nullptr);
        backupfixture::TearDown();
    }
    // Where each element sits in the container, by its path below the top folder ("" the top).
    std::map<std::string, int64_t> offsets()
    {
        std::map<std::string, int64_t> at;
        FbbRecoveryTask t(targetparams(), backupparams(), recoveroptions());
        EXPECT_TRUE(t.open());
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
            rel += e->getname().tostdstring();
            if (e->isdir() && !e->islink()) open.push_back(e->getname().tostdstring());
            at[open.size() == 1 && e->isdir() && !e->islink() ? "" : rel] = e->getdataloc()->abs_offset;
        }
        return at;
    }
    // A job of the newest backup into where: the whole container, or the
    // file list entry of the top folder or of the folder "sub".
    RecoveryJob job(walk w, const std::string &where, const std::map<std::string, int64_t> &at)
    {
        RecoveryJob j;
        j.backupTime = ustring(id);
        j.target = targetparams();
        j.backup = backupparams();
        j.options = recoveroptions();
        j.options.targetPath = ustring(where);
        j.metadataPath = ustring(dir.file("meta-" + std::to_string(copies++) + ".rec"));
        sh("cp " + q(metadatafile()) + " " + q(j.metadataPath.tostdstring()));
        if (w != walk::image) {
            j.options.fileLevel = true;
            file_index_file_location l;
            l.path = ustring(w == walk::top ? where : where + "/sub");
            l.is_folder = true;
            l.offset = at.at(w == walk::top ? "" : "sub");
            l.coverage = 0;
            j.fileLocations.push_back(l);
        }
        return j;
    }
    // Runs j on a task opened over the backup's container, with the
    // stand-in's fault rules (when not empty) while it runs; reads, when
    // given, receives the appliance reads the run made.
    bool runjob(RecoveryJob &j, const std::string &rules = "", long *reads = nullptr)
    {
        FbbRecoveryTask t(j.target, j.backup, j.options);
        if (!t.open()) return false;
        if (!rules.empty()) {
            EXPECT_EQ(zqpstub_faults(rules.c_str()), 0);
        }
        const long before = zqpstub_calls("zqp_read");
        const bool ok = t.run(j);
        if (reads != nullptr) *reads = zqpstub_calls("zqp_read") - before;
        zqpstub_faults(nullptr);
        return ok;
    }
    // The part of the source a walk restores, and where it lands.
    std::string sourceof(walk w) const { return w == walk::subfolder ? src + "/sub" : src; }
    static std::string landing(walk w, const std::string &where)
    {
        return w == walk::subfolder ? where + "/sub" : where;
    }
    // Every file written below where is its source file whole.
    void nohalffile(walk w, const std::string &where)
    {
        const std::string base = landing(w, where);
        if (!fs::exists(base)) return;
        for (const auto &e : fs::recursive_directory_iterator(base)) {
            if (e.is_symlink() || !e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), base).string();
            EXPECT_EQ(sh("cmp " + q(e.path().string()) + " " + q(sourceof(w) + "/" + rel) + " && echo same"),
                      "same\n")
                << rel;
        }
    }
    int copies = 0;
};

} // namespace

TEST_F(FbbRecoveryWalks, ADamagedOrCutContainerFailsTheWalkAndLeavesNoHalfFile)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::map<std::string, int64_t> at = offsets();
    ASSERT_EQ(at.count("other"), 1u);
    const std::string container = containerfile();
    const std::string whole = dir.file("whole.ss");
    sh("cp " + q(container) + " " + q(whole));
    const long size = (long)fs::file_size(whole);
    // The appliance reads of a whole walk: the last one, which finds the
    // container's end after every file's data, fails below.
    long reads = 0;
    {
        RecoveryJob clean = job(walk::image, dir.file("clean"), at);
        ASSERT_TRUE(runjob(clean, "", &reads));
        ASSERT_GE(reads, 2);
    }
    struct damage {
        std::string what;
        std::string how;   // shell step on the container
        std::string rules; // stand-in faults while the walk runs
    } damages[] = {
        {"a failed read at the container's end", "true",
         "zqp_read#" + std::to_string(reads) + "+=5:disk error"},
        {"the middle cut", "truncate -s " + std::to_string(size / 2) + " " + q(container), ""},
        // The top folder's close and the stream's end are the last bytes.
        {"the last 100 bytes cut", "truncate -s " + std::to_string(size - 100) + " " + q(container), ""},
        {"the last byte cut", "truncate -s " + std::to_string(size - 1) + " " + q(container), ""},
    };
    int n = 0;
    for (const damage &d : damages)
        for (walk w : {walk::image, walk::top}) {
            SCOPED_TRACE(d.what + ", " + walkname(w));
            sh("cp " + q(whole) + " " + q(container) + " && " + d.how);
            std::string where = dir.file("damaged" + std::to_string(n++));
            RecoveryJob j = job(w, where, at);
            EXPECT_FALSE(runjob(j, d.rules));
            EXPECT_EQ(j.result.status, "FAILURE");
            EXPECT_STRNE(j.result.alert.errorCode, "");
            nohalffile(w, where);
        }
    sh("cp " + q(whole) + " " + q(container));
}

TEST_F(FbbRecoveryWalks, ALinkToAFolderIsMadeAsALinkAndTheWalkGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::map<std::string, int64_t> at = offsets();
    int n = 0;
    for (walk w : {walk::image, walk::top, walk::subfolder}) {
        SCOPED_TRACE(walkname(w));
        std::string where = dir.file("linked" + std::to_string(n++));
        RecoveryJob j = job(w, where, at);
        EXPECT_TRUE(runjob(j));
        EXPECT_EQ(j.result.status, "SUCCESS");
        const std::string restored = landing(w, where);
        EXPECT_EQ(sh("diff -r --no-dereference " + q(sourceof(w)) + " " + q(restored) + " && echo same"),
                  "same\n");
        EXPECT_EQ(sh("readlink " + q(restored + "/" + (w == walk::subfolder ? "tofolder" : "sub/tofolder"))),
                  "../other\n");
        EXPECT_EQ(sh("cd " + q(sourceof(w)) + " && find . -printf '%P %y %m %TY\\n' | sort"),
                  sh("cd " + q(restored) + " && find . -printf '%P %y %m %TY\\n' | sort"));
    }
}

TEST_F(FbbRecoveryWalks, AnExistingFolderGoesToItsRenamedPathUnlessOverwriting)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::map<std::string, int64_t> at = offsets();
    int n = 0;
    for (walk w : {walk::top, walk::subfolder})
        for (bool overwrite : {false, true}) {
            SCOPED_TRACE(std::string(walkname(w)) + (overwrite ? ", overwriting" : ", not overwriting"));
            std::string where = dir.file("again" + std::to_string(n++));
            RecoveryJob first = job(w, where, at);
            ASSERT_TRUE(runjob(first));
            // The first recovery's folder is changed; a second recovery must not touch it unasked.
            sh("printf mine > " + q(where + "/sub/deeper/mine"));
            RecoveryJob second = job(w, where, at);
            second.options.overwrite = overwrite;
            second.options.renameSuffix = "again";
            ASSERT_TRUE(runjob(second));
            const std::string deeper = where + "/sub/deeper";
            EXPECT_EQ(sh("cd " + q(deeper) + " && ls -A"), "mine\ntwo\n");
            // The top folder's tree meets "sub" as an existing folder, the subtree walk "deeper".
            const std::string renamed = w == walk::top ? where + "/sub-again" : deeper + "-again";
            const std::string from = w == walk::top ? src + "/sub" : src + "/sub/deeper";
            if (overwrite) {
                EXPECT_FALSE(fs::exists(renamed));
                EXPECT_EQ(sh("cat " + q(deeper + "/two")), "two");
            } else {
                EXPECT_EQ(sh("diff -r --no-dereference " + q(from) + " " + q(renamed) + " && echo same"),
                          "same\n");
                EXPECT_FALSE(fs::exists(deeper + "/two-again"))
                    << "nothing is written into the existing folder";
            }
        }
}

TEST_F(FbbRecoveryWalks, TheResultCountsEveryFileAndFolderOnce)
{
    ASSERT_NO_FATAL_FAILURE(backup());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::map<std::string, int64_t> at = offsets();
    int n = 0;
    for (walk w : {walk::image, walk::top, walk::subfolder}) {
        SCOPED_TRACE(walkname(w));
        std::string where = dir.file("counted" + std::to_string(n++));
        RecoveryJob j = job(w, where, at);
        ASSERT_TRUE(runjob(j));
        // Folders below the walk's own top.
        const std::string base = q(sourceof(w));
        // Files and links (a link to a folder too: the backup keeps it as a file).
        const uint64_t files =
            std::stoull(sh("find " + base + " -mindepth 1 \\( -type f -o -type l \\) | wc -l"));
        const uint64_t folders = std::stoull(sh("find " + base + " -mindepth 1 -type d | wc -l"));
        EXPECT_EQ(j.result.fileCount, files);
        // The subtree walk counts its own top folder as restored.
        EXPECT_EQ(j.result.folderCount, folders + (w == walk::subfolder ? 1 : 0));
    }
}

namespace
{

using writer = ucontainer::base;

DIRELEM element(const std::string &name, uint16_t mode, uint64_t size)
{
    DIRELEM e;
    e.setname(ustring(name.c_str(), (int)name.size()));
    e.set_isdir((mode & S_IFMT) == S_IFDIR);
    e.set_unixattrs(mode, ::geteuid(), ::getegid());
    e.set_nominalsize(size);
    e.set_base_mtime(1300000000);
    return e;
}

void folder(writer &c, DIRELEM d, const std::function<void(writer &)> &fill)
{
    c.begindir(d);
    c.begindircontent(d);
    fill(c);
    c.enddir(d, 0);
}

void plainfile(writer &c, const std::string &name, const std::string &data)
{
    DIRELEM e = element(name, S_IFREG | 0644, data.size());
    c.beginfile(e, (fileoffset)data.size(), false);
    fileref piece;
    piece.create_filemem_copy(data.data(), (uint32_t)data.size());
    c.appenddata(piece, -1);
    c.endfile(e, 0, 0);
}

// A container file at path holding a top folder "/" with what fill writes,
// opened for reading as the task reads one.
ucontainer::basep container(const std::string &path, const std::function<void(writer &)> &fill)
{
    fileref bytes;
    bytes.create_filelist(0, true);
    {
        ucontainer::basep c(new qmsf_container(bytes, 0x201, ucontainer::media_disk, 1, nullptr, false));
        c->finalized = true;
        folder(*c, element("/", S_IFDIR | 0755, 0), fill);
        c->close_container();
    }
    ustring raw;
    bytes.getdata(raw);
    std::ofstream(path, std::ios::binary).write(raw.c_str(), (std::streamsize)raw.length());
    fileref in(new filedisk(ustring(path.c_str()), true, false));
    return ucontainer::basep(new qmsf_container(in, 2, 2, 1, nullptr, false));
}

} // namespace

// A writer may keep a link to a folder as a folder's element: it is made as
// a link, and what follows it is restored as well.
TEST_F(FbbRecoveryWalks, ALinkKeptAsAFolderElementIsMadeAsALinkAndTheWalkGoesOn)
{
    ReparsePoints::SetRestoreOptions(ReparsePoints::mode_linksonly, 0, false, false, false, 0);
    auto fill = [](writer &c) {
        folder(c, element("outer", S_IFDIR | 0755, 0), [](writer &o) {
            plainfile(o, "a", "first");
            DIRELEM l = element("tofolder", S_IFDIR | 0777, 0);
            l.set_islink();
            ReparsePoints::SaveReparsePointDataToDirelem(l, upath(ustring("after")),
                                                         ReparsePoints::REPARSE_USER_SYMLINK_DIR, 0);
            folder(o, l, [](writer &) {});
            folder(o, element("after", S_IFDIR | 0755, 0), [](writer &d) { plainfile(d, "b", "second"); });
            plainfile(o, "c", "third");
        });
    };
    for (bool subtree : {false, true}) {
        SCOPED_TRACE(subtree ? "a folder's subtree" : "the whole container");
        const std::string where = dir.file(subtree ? "subtree" : "chunk");
        BackupParams b = backupparams();
        b.assetName = "/";
        b.backupTime = "1767000000";
        RecoverOptions o = recoveroptions();
        o.targetPath = ustring(where);
        FbbRecoveryTask t(targetparams(), b, o);
        t.current = container(where + ".ss", fill);
        if (subtree) {
            // The folder "outer" is the container's second element.
            udirelemp e;
            fileoffset size = 0;
            ASSERT_EQ(t.current->getobj(e, size), 0);
            e = udirelemp();
            ASSERT_EQ(t.current->getobj(e, size), 0);
            ASSERT_EQ(e->getname(), ustring("outer"));
            EXPECT_TRUE(t.recoverFileEntry(ustring(where + "/outer"), e->getdataloc()->abs_offset));
        } else {
            FbbRecoveryTask::ChunkRange whole;
            whole.targetDir = ustring(where);
            EXPECT_TRUE(t.recoverChunk(whole));
        }
        EXPECT_EQ(t.options.status, 0);
        EXPECT_EQ(sh("readlink " + q(where + "/outer/tofolder")), "after\n");
        EXPECT_EQ(sh("cat " + q(where + "/outer/a") + " " + q(where + "/outer/after/b") + " " +
                     q(where + "/outer/c")),
                  "firstsecondthird");
    }
}

namespace
{

// A container file whose bytes from limit on cannot be read: the reads stop
// short before it and fail from it, as a failing disk would.
class failingdisk : public filedisk
{
  public:
    failingdisk(const std::string &path, int64_t limit)
        : filedisk(ustring(path.c_str()), true, false), limit(limit)
    {
    }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        if (position >= limit) {
            broken = true;
            return -1;
        }
        const int32_t got = filedisk::readfilenext((uint32_t)std::min<int64_t>(n, limit - position), dst);
        if (got > 0) position += got;
        return got;
    }
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override
    {
        if (offset >= limit) {
            broken = true;
            return -1;
        }
        return filedisk::readfile((uint32_t)std::min<int64_t>(n, limit - offset), offset, dst);
    }
    fileoffset seek(fileoffset to) override
    {
        position = to;
        return filedisk::seek(to);
    }
    bool iserror(uint32_t which) const override { return broken || filedisk::iserror(which); }

  private:
    int64_t limit;
    int64_t position = 0;
    bool broken = false;
};

} // namespace

// A container that cannot be read on after its first file fails the whole
// container's walk, after that file came back whole.
TEST_F(FbbRecoveryWalks, AFailedReadOfTheNextElementFailsTheWholeContainerWalk)
{
    auto fill = [](writer &c) {
        plainfile(c, "a", "first");
        folder(c, element("later", S_IFDIR | 0755, 0), [](writer &d) { plainfile(d, "b", "second"); });
    };
    const std::string where = dir.file("unreadable");
    const std::string file = where + ".ss";
    int64_t later = -1;
    {
        ucontainer::basep c = container(file, fill);
        for (;;) {
            udirelemp e;
            fileoffset size = 0;
            if (c->getobj(e, size) != 0 || e.isnull()) break;
            if (e->getname() == ustring("later") && e->isDescend()) later = e->getdataloc()->abs_offset;
        }
    }
    ASSERT_GT(later, 0);
    BackupParams b = backupparams();
    b.assetName = "/";
    b.backupTime = "1767000000";
    RecoverOptions o = recoveroptions();
    o.targetPath = ustring(where);
    FbbRecoveryTask t(targetparams(), b, o);
    t.current =
        ucontainer::basep(new qmsf_container(fileref(new failingdisk(file, later)), 2, 2, 1, nullptr, false));
    FbbRecoveryTask::ChunkRange whole;
    whole.targetDir = ustring(where);
    EXPECT_FALSE(t.recoverChunk(whole));
    EXPECT_STRNE(t.result.alert.errorCode, "");
    EXPECT_EQ(sh("cat " + q(where + "/a")), "first");
    EXPECT_FALSE(fs::exists(where + "/later/b"));
}

namespace
{

// A container whose reader answers every read after the element named at
// with an error of its own, as a damaged object header would.
class failingread : public qmsf_container
{
  public:
    failingread(const std::string &path, const char *at, int error)
        : qmsf_container(fileref(new filedisk(ustring(path.c_str()), true, false)), 2, 2, 1, nullptr, false),
          at(at), error(error)
    {
    }
    using qmsf_container::getobj;
    int getobj(udirelemp &element, fileoffset &size) override
    {
        if (seen) return error;
        const int rc = qmsf_container::getobj(element, size);
        if (rc == 0 && !element.isnull() && element->getname() == ustring(at)) seen = true;
        return rc;
    }

  private:
    const char *at;
    int error;
    bool seen = false;
};

} // namespace

// An element the whole container's walk cannot read, for whatever reason the
// reader gives, fails the walk: it is never taken for the stream's end.
TEST_F(FbbRecoveryWalks, AnElementReadErrorFailsTheWholeContainerWalk)
{
    auto fill = [](writer &c) {
        plainfile(c, "a", "first");
        folder(c, element("later", S_IFDIR | 0755, 0), [](writer &d) { plainfile(d, "b", "second"); });
    };
    const std::string file = dir.file("readerror.ss");
    container(file, fill);
    for (int error :
         {(int)ucontainer::err_io, (int)ucontainer::err_parse, (int)ucontainer::err_missingdata}) {
        SCOPED_TRACE(error);
        const std::string where = dir.file("readerror" + std::to_string(error));
        BackupParams b = backupparams();
        b.assetName = "/";
        b.backupTime = "1767000000";
        RecoverOptions o = recoveroptions();
        o.targetPath = ustring(where);
        FbbRecoveryTask t(targetparams(), b, o);
        t.current = ucontainer::basep(new failingread(file, "later", error));
        FbbRecoveryTask::ChunkRange whole;
        whole.targetDir = ustring(where);
        EXPECT_FALSE(t.recoverChunk(whole));
        EXPECT_STRNE(t.result.alert.errorCode, "");
        EXPECT_EQ(sh("cat " + q(where + "/a")), "first");
        EXPECT_FALSE(fs::exists(where + "/later/b"));
    }
}

// A stretch of a container that starts where no element can be read fails;
// one that starts at an element restores from there.
TEST_F(FbbRecoveryWalks, AStretchThatStartsWhereNoElementCanBeReadFails)
{
    auto fill = [](writer &c) {
        plainfile(c, "a", "first");
        folder(c, element("later", S_IFDIR | 0755, 0), [](writer &d) { plainfile(d, "b", "second"); });
    };
    const std::string file = dir.file("stretch.ss");
    int64_t b = -1, size = 0;
    {
        ucontainer::basep c = container(file, fill);
        for (;;) {
            udirelemp e;
            fileoffset length = 0;
            if (c->getobj(e, length) != 0 || e.isnull()) break;
            if (e->getname() == ustring("b") && e->isDescend()) b = e->getdataloc()->abs_offset;
        }
        size = (int64_t)fs::file_size(file);
    }
    ASSERT_GT(b, 0);
    struct stretch {
        const char *what;
        int64_t start;
        bool ok;
    } cases[] = {
        {"at a file's element", b, true},
        {"inside a file's element", b + 7, false},
        {"past the container's end", size + 1000, false},
    };
    int n = 0;
    for (const stretch &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string where = dir.file("stretch" + std::to_string(n++));
        BackupParams p = backupparams();
        p.assetName = "/";
        p.backupTime = "1767000000";
        RecoverOptions o = recoveroptions();
        o.targetPath = ustring(where);
        FbbRecoveryTask t(targetparams(), p, o);
        t.current = ucontainer::basep(new qmsf_container(
            fileref(new filedisk(ustring(file.c_str()), true, false)), 2, 2, 1, nullptr, false));
        FbbRecoveryTask::ChunkRange range;
        range.start = c.start;
        range.prefix = "later";
        range.targetDir = ustring(where);
        EXPECT_EQ(t.recoverChunk(range), c.ok);
        if (c.ok) {
            EXPECT_EQ(sh("cat " + q(where + "/b")), "second");
        } else {
            EXPECT_FALSE(fs::exists(where + "/b"));
        }
    }
}
