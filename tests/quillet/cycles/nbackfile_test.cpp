// The file cycle with its data step and the append cycle: files of the test's
// folder written into a QMSF container and read back byte for byte, with and
// without read-ahead; symbolic links, hard links, the access-denied policy,
// long names, a file that shrinks or grows while it is read, a stopping run,
// mandatory locks, what stays out of read-ahead, and reparse records.
#include "quillet/base/runstage.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/cycles/prefetchpool.h"
#include "quillet/direlem/dirrec.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/connerror.h"
#include "tests/quillet/cycles/filecyclefixture.h"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using kptest::pattern;

class filecycle : public kptest::filecyclefixture
{
};

TEST_F(filecycle, files_come_back_byte_for_byte_with_and_without_read_ahead)
{
    // Empty, one byte, an exact multiple of the read size, and one that is not.
    const size_t sizes[] = {0, 1, 8192, 10000, 300000};
    for (int prefetchers : {0, 2}) {
        asset->maxprefetchers = prefetchers;
        asset->maxprefetchmb = 1;
        asset->maxprefetchfilesize = 1024;
        std::map<std::string, std::string> want;
        int n = 0;
        for (size_t s : sizes) {
            std::string name = "f" + std::to_string(s);
            want[name] = pattern(s);
            new nbackfile(parent, entry(write(name, want[name])), n++, nullptr, -1, fileref());
        }
        EXPECT_EQ(runfor(n), 0);
        for (uint8_t e : parent->errors)
            EXPECT_EQ(e, 0);
        EXPECT_EQ(asset->finishedfiles.load(), n);
        EXPECT_EQ(asset->progressbytes.load(), 8192 + 10000 + 300000 + 1);
        EXPECT_EQ(out.has("prefecth is enabled, created prefetch pool"), prefetchers > 0);
        kptest::filecontents got = readback();
        EXPECT_EQ(got.size(), want.size());
        for (const auto &w : want)
            EXPECT_TRUE(got[w.first] == w.second) << w.first << " read ahead by " << prefetchers;
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(filecycle, read_ahead_takes_files_up_to_the_size_limit_only)
{
    // A file of exactly the limit makes the pool; one byte more does not.
    for (size_t size : {4096, 4097}) {
        asset->maxprefetchers = 1;
        asset->maxprefetchmb = 1;
        asset->maxprefetchfilesize = 4; // KiB
        new nbackfile(parent, entry(write("f", pattern(size))), 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(asset->pool != nullptr, size == 4096) << size;
        EXPECT_TRUE(readback()["f"] == pattern(size)) << size;
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(filecycle, a_symbolic_link_is_finished_without_data)
{
    std::string target = write("t", "target data");
    std::string link = dir.file("l");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    new nbackfile(parent, entry(link), 0, nullptr, -1, fileref());
    EXPECT_EQ(runfor(1), 0);
    EXPECT_EQ(parent->errors[0], 0);
    EXPECT_EQ(asset->progressbytes.load(), 0);
    // Its entry in the container carries no bytes: none padded in as zeros.
    kptest::filecontents got = readback();
    ASSERT_EQ(got.count("l"), 1u);
    EXPECT_EQ(got["l"], "");
    EXPECT_FALSE(out.has("changed during backup"));
}

TEST_F(filecycle, each_hard_link_is_backed_up_with_its_data_in_container_mode)
{
    ctx->runstate = new backstate(stringlist(), false, 0, false, stringlist(), false);
    std::string first = write("one", pattern(5000));
    std::string second = dir.file("two");
    ASSERT_EQ(link(first.c_str(), second.c_str()), 0);
    new nbackfile(parent, entry(first), 0, nullptr, -1, fileref());
    new nbackfile(parent, entry(second), 1, nullptr, -1, fileref());
    EXPECT_EQ(runfor(2), 0);
    EXPECT_TRUE(log.has("backup file data with zqr for hard link"));
    kptest::filecontents got = readback();
    EXPECT_TRUE(got["one"] == pattern(5000));
    EXPECT_TRUE(got["two"] == pattern(5000));
    delete ctx->runstate;
    ctx->runstate = nullptr;
}

TEST_F(filecycle, a_file_that_cannot_be_opened_follows_the_access_denied_policy)
{
    for (bool carryon : {false, true}) {
        flags.continue_On_Access_Denied = carryon;
        std::string p = write("gone", "x");
        workelem *w = entry(p);
        unlink(p.c_str());
        new nbackfile(parent, w, 0, nullptr, -1, fileref());
        new nbackfile(parent, entry(write("kept", "kept data")), 1, nullptr, -1, fileref());
        EXPECT_EQ(runfor(2), 0);
        EXPECT_TRUE(out.has("<5137>Unable to open '" + p + "' for backup"));
        if (carryon) {
            EXPECT_EQ(asset->status.load(), 1);
            EXPECT_EQ(asset->skippedfiles.load(), 1);
            EXPECT_EQ(parent->errors[0], 0);
            EXPECT_EQ(asset->alert_code(), ustring(""));
        } else {
            EXPECT_EQ(asset->status.load(), 0);
            EXPECT_EQ(parent->errors[0], 1);
            EXPECT_EQ(asset->alert_code(), ustring("ABF0001"));
            EXPECT_EQ(asset->alert_argument(ustring("errString")),
                      ustring("Unable to backup the file due to permission or locked state."));
            // The file after the failure is not written: its asset has failed.
            EXPECT_EQ(parent->errors[1], 1);
            EXPECT_TRUE(log.has("Backup canceled for 'a' as one of the sub-assets"));
        }
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(filecycle, a_file_opened_by_its_name_in_the_walked_folder_meets_what_its_path_would)
{
    // Each entry is looked at, then changed, then backed up: once opened by
    // its path and once by its name in the folder the walk holds open.
    struct outcome {
        bool refused;     // "Unable to open" was reported
        uint8_t error;    // the parent's error flag after the file's report
        std::string data; // what the container holds for the file
    };
    struct {
        std::string name;
        std::function<void(const std::string &folder)> change;
    } cases[] = {
        {"kept", [](const std::string &) {}},
        {"link",
         [](const std::string &f) {
             std::ofstream(f + "/other", std::ios::binary) << "other data";
             ASSERT_EQ(unlink((f + "/f").c_str()), 0);
             ASSERT_EQ(symlink("other", (f + "/f").c_str()), 0);
         }},
        {"gone", [](const std::string &f) { ASSERT_EQ(unlink((f + "/f").c_str()), 0); }},
        {"rewritten", [](const std::string &f) { std::ofstream(f + "/f", std::ios::binary) << "new"; }},
    };
    auto backup = [&](const std::string &folder, bool byname,
                      const std::function<void(const std::string &)> &change) {
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/f", std::ios::binary) << "walked data";
        workelem *w = entry(folder + "/f");
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        if (byname) {
            w->atfolder = fd;
            w->atname = ustring("f");
        }
        change(folder);
        new nbackfile(parent, w, 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        outcome o{out.has("<5137>Unable to open '" + folder + "/f' for backup"), parent->errors[0],
                  readback()["f"]};
        close(fd);
        fresh();
        return o;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome bypath = backup(dir.file(c.name + ".path"), false, c.change);
        outcome byname = backup(dir.file(c.name + ".name"), true, c.change);
        EXPECT_EQ(byname.refused, bypath.refused);
        EXPECT_EQ(byname.error, bypath.error);
        EXPECT_EQ(byname.data, bypath.data);
        // A link put in the file's place is never read through.
        EXPECT_EQ(byname.refused, c.name == "gone" || c.name == "link");
    }

    // The folder moved away and another put at its path: the name is opened
    // in the folder that was walked, not in the one now at its path.
    std::string folder = dir.file("moved");
    outcome moved = backup(folder, true, [&](const std::string &f) {
        ASSERT_EQ(rename(f.c_str(), (f + ".walked").c_str()), 0);
        mkdir(f.c_str(), 0755);
        std::ofstream(f + "/f", std::ios::binary) << "another file";
    });
    EXPECT_FALSE(moved.refused);
    EXPECT_EQ(moved.data, "walked data");
}

TEST_F(filecycle, long_names_follow_the_policy)
{
    struct row {
        size_t namelen;
        int policy;
        int32_t status;  // the asset's afterwards
        int64_t skipped; // files whose data was skipped
    } rows[] = {{255, 2, 1, 0}, {256, 0, 1, 0}, {256, 1, 1, 1}, {256, 2, 0, 0}};
    for (const row &r : rows) {
        assets->longnamepolicy = r.policy;
        workelem *w = entry(write("n", "data"));
        w->direlemp->setname(ustring(std::string(r.namelen, 'n').c_str()));
        new nbackfile(parent, w, 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(asset->status.load(), r.status) << r.namelen << " " << r.policy;
        EXPECT_EQ(asset->skippedfiles.load(), r.skipped) << r.namelen << " " << r.policy;
        if (r.status == 0) {
            EXPECT_EQ(
                asset->alert_argument(ustring("errString")),
                ustring("Failing the backup as a folder with name length more than 255 bytes encountered."));
        }
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(filecycle, a_file_that_shrinks_while_read_is_recorded_with_the_bytes_read)
{
    workelem *w = entry(write("s", pattern(3000)));
    w->direlemp->set_nominalsize(9000); // the size seen when the directory was read
    DIRELEMp e = w->direlemp;
    new nbackfile(parent, w, 0, nullptr, -1, fileref());
    EXPECT_EQ(runfor(1), 0);
    EXPECT_TRUE(out.has("Total processed bytes 3000 is inconsistent with original data size 9000"));
    EXPECT_TRUE(e->isinternal());
    EXPECT_EQ(e->file_size(), 3000u);
}

TEST_F(filecycle, a_stopping_run_ends_cycles_and_refuses_new_ones)
{
    for (bool cancel : {false, true}) {
        new nbackfile(parent, entry(write("f", "data")), 0, nullptr, -1, fileref());
        asset->cancel = cancel;
        if (!cancel) {
            RunStage::current().startTermination(163, "cancelled", false);
            // A cycle made now is refused, and its workelem freed.
            EXPECT_THROW(new nbackfile(parent, entry(write("g", "x")), 1, nullptr, -1, fileref()), connerror);
        }
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(asset->status.load(), cancel ? 3 : 0);
        EXPECT_EQ(parent->errors[0], 1);
        EXPECT_EQ(asset->progressbytes.load(), 0);
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(filecycle, the_creation_counter_orders_cycles)
{
    nbackfile *a = new nbackfile(parent, entry(write("a", "1")), 0, nullptr, -1, fileref());
    nbackfile *b = new nbackfile(parent, entry(write("b", "2")), 1, nullptr, -1, fileref());
    EXPECT_EQ(b->ord, a->ord + 1);
    EXPECT_EQ(a->phase, (unsigned)nbackfile::phase_checkcache);
    EXPECT_STREQ(nbackfile::phasename(5), "phase_synthfile");
    EXPECT_STREQ(nbackfile::phasename(7), "unknown         ");
    EXPECT_EQ(runfor(2), 0);
}

} // namespace

TEST_F(filecycle, morph_files_are_stored_xored_only_with_the_morph_setting)
{
    const std::string data = pattern(5000);
    std::string xored = data;
    for (char &c : xored)
        c = (char)(c ^ 0x5A);
    struct row {
        int factor;
        const char *name;
        bool morphed;
    } rows[] = {
        {0x5A, "a.MORPH", true}, {0x5A, "b.morph", true}, {0x5A, "c.txt", false}, {0, "d.morph", false}};
    for (const row &r : rows) {
        flags.morphfactor = r.factor;
        new nbackfile(parent, entry(write(r.name, data)), 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_TRUE(readback()[r.name] == (r.morphed ? xored : data)) << r.name;
        EXPECT_EQ(out.has(std::string("<16375>Morphing \"") + dir.file(r.name)), r.morphed) << r.name;
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
    flags.morphfactor = 0;
}

TEST_F(filecycle, a_finished_file_is_listed_with_its_hash_when_asked)
{
    output::global()->setlevel(5, 1);
    struct row {
        bool windebug, showhash;
    } rows[] = {{false, false}, {true, false}, {true, true}};
    for (const row &r : rows) {
        flags.windebug = r.windebug;
        flags.showhash = r.showhash;
        std::string path = write("listed", "content");
        new nbackfile(parent, entry(path), 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(out.has(path), r.windebug) << r.windebug << r.showhash;
        EXPECT_EQ(out.has("] " + path), r.showhash) << r.windebug << r.showhash;
        ASSERT_NO_FATAL_FAILURE(fresh());
        output::global()->setlevel(5, 1);
    }
    flags.windebug = flags.showhash = false;
}

TEST_F(filecycle, appended_bytes_reach_the_asset_record_of_the_run)
{
    savesetinfo *record = ctx->add_asset("a", new savesetinfo());
    record->assetname = "a";
    new nbackfile(parent, entry(write("f", pattern(70000))), 0, nullptr, -1, fileref());
    EXPECT_EQ(runfor(1), 0);
    EXPECT_EQ(record->stats->bytesread.get(), 70000.0);
    // The container's own figure of bytes written, which includes its framing.
    EXPECT_GE(record->stats->byteswritten.get(), 70000.0);
    EXPECT_EQ(readback()["f"], pattern(70000));
}

namespace
{

class pathrecord : public kptest::filecyclefixture
{
};

// Without a chunker size the path record of an entry is dropped, unless its
// asset is in single-container mode (1): the file cycle and the directory
// cycle decide alike when they are made.
TEST_F(pathrecord, the_path_record_stays_only_in_single_container_mode)
{
    struct row {
        int64_t chunkersize;
        int32_t mode;
        bool kept;
    } rows[] = {{0, 6, false}, {0, 1, true}, {0, 2, false}, {4096, 6, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "chunkersize " << r.chunkersize << " mode " << r.mode);
        flags.chunkersize = r.chunkersize;
        asset->mode = r.mode;
        workelem *w = entry(write("f", "data"));
        DIRELEMp fe = w->direlemp;
        ASSERT_TRUE(fe->setpath51());
        nbackfile *f = new nbackfile(parent, w, 0, nullptr, -1, fileref());
        upath p;
        EXPECT_EQ(fe->getpath51(p), r.kept);

        workelem *dw = entry(dir.path());
        dw->direlemp->set_isdir(true);
        DIRELEMp de = dw->direlemp;
        ASSERT_TRUE(de->setpath51());
        // Manual: its constructor queues nothing.
        nbackdir *d = new nbackdir(parent, dw, 1, true, false, false, false, 0, 0, false, nullptr, true,
                                   false, nullptr, nullptr, true);
        EXPECT_EQ(de->getpath51(p), r.kept);
        delete d;
        EXPECT_EQ(runfor(1), 0);
        (void)f;
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

} // namespace

namespace
{

// An asset whose item list names a form for some files.
class itemassets : public cycleassets
{
  public:
    using cycleassets::cycleassets;
    ustring item_format(const ustring &, const upath &path) override
    {
        std::string p = path.image('/').c_str();
        for (const auto &r : rows)
            if (p.size() >= r.first.size() &&
                p.compare(p.size() - r.first.size(), r.first.size(), r.first) == 0)
                return ustring(r.second.c_str());
        return ustring();
    }
    std::map<std::string, std::string> rows;
};

class itemform : public kptest::filecyclefixture
{
};

TEST_F(itemform, the_item_list_row_chooses_the_container_form)
{
    delete assets;
    itemassets *items = new itemassets(ctx);
    assets = items;
    asset = assets->get(ustring("a"));
    items->rows = {{"/raw", "RAW"}, {"/qmsf", "qmsf"}, {"/other", "vhd"}};
    struct row {
        const char *name;
        bool own;   // the file leaves the run's container
        int format; // 11 QMSF, 12 raw
    } rows[] = {{"raw", true, 12}, {"qmsf", true, 11}, {"other", false, 11}, {"none", false, 11}};
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        nbackfile *f = new nbackfile(parent, entry(write(r.name, "x")), n++, nullptr, -1, fileref());
        EXPECT_EQ(f->use_run_container, !r.own);
        EXPECT_EQ(f->format, r.format);
        EXPECT_EQ(f->container.get() == nullptr, r.own);
    }
    // Those with a form of their own get no container from this run's
    // services and end with their error; the others are stored.
    EXPECT_EQ(runfor(n), 0);
    ASSERT_EQ(parent->reports, n);
    kptest::filecontents got = readback();
    EXPECT_EQ(got.count("other"), 1u);
    EXPECT_EQ(got.count("none"), 1u);
    EXPECT_EQ(got.count("raw"), 0u);
    EXPECT_EQ(got.count("qmsf"), 0u);
}

} // namespace

namespace
{

class appendslices : public kptest::filecyclefixture
{
};

// A file is appended in slices of the read size; each slice continues the
// file's entry in the container. The file read back is the file on disk up
// to the size the walk saw, also exactly at a slice boundary; a file that
// grew since is named as changed while it was read, its further bytes never
// read (a writer that never stops would keep the read going).
TEST_F(appendslices, a_file_appended_in_slices_comes_back_as_listed)
{
    struct row {
        size_t seen, actual; // the size when the directory was read, and on disk
    } rows[] = {{20000, 20000}, {8192, 8192}, {8192, 12288}, {4096, 10000}, {3000, 10000}, {0, 5000}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.seen << " seen, " << r.actual << " on disk");
        workelem *w = entry(write("f", pattern(r.actual)));
        w->direlemp->set_nominalsize(r.seen);
        new nbackfile(parent, w, 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(parent->errors[0], 0);
        kptest::filecontents got = readback();
        EXPECT_EQ(got["f"].size(), r.seen);
        EXPECT_TRUE(got["f"] == pattern(r.actual).substr(0, r.seen));
        EXPECT_EQ(out.has("changed while it was read: it grew past the " + std::to_string(r.seen) + " bytes"),
                  r.actual > r.seen);
        EXPECT_EQ(emptycontinuations, 0);
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

} // namespace

namespace
{

// Another process holding a write lock on a file while it lives.
class lockholder
{
  public:
    explicit lockholder(const std::string &path)
    {
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        child = fork();
        if (child == 0) {
            int fd = ::open(path.c_str(), O_RDWR);
            struct flock lk = {};
            lk.l_type = F_WRLCK;
            lk.l_whence = SEEK_SET;
            char c = fd >= 0 && fcntl(fd, F_SETLKW, &lk) == 0 ? 'y' : 'n';
            if (::write(ready[1], &c, 1) != 1) _exit(1);
            if (::read(release[0], &c, 1) != 1) _exit(1);
            _exit(0);
        }
        char c = 0;
        locked = child > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
    }
    ~lockholder()
    {
        if (child > 0) {
            if (::write(release[1], "x", 1) != 1) kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
        }
        for (int d : {ready[0], ready[1], release[0], release[1]})
            if (d >= 0) ::close(d);
    }
    bool locked = false;

  private:
    pid_t child = -1;
    int ready[2] = {-1, -1}, release[2] = {-1, -1};
};

class mandatorylock : public kptest::filecyclefixture
{
  protected:
    void TearDown() override
    {
        delete ctx->runstate;
        ctx->runstate = nullptr;
        filecyclefixture::TearDown();
    }
    // The run's file systems, read from a mount table that holds the test's
    // folder with the given options.
    void mount(const char *options)
    {
        ctx->runstate = new backstate(stringlist(), false, 0, false, stringlist(), false);
        std::string table = dir.file("mounts");
        FILE *f = fopen(table.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "dev_t %s ext4 %s 0 0\n", dir.path().c_str(), options);
        fclose(f);
        file_system_info::setmounttable(table.c_str());
        file_system_info &fs = ctx->runstate->fsinfo;
        fs.enter_rules(false, false, stringlist(), stringlist());
        int32_t files = 0;
        double bytes = 0;
        fs.load_system_mount_descriptions(false, false, files, bytes, nullptr);
        file_system_info::setmounttable(ustring());
        unlink(table.c_str());
    }
};

// A file another process holds a write lock on is read as usual, unless it
// is set-group-ID without group execute on a file system mounted with
// mandatory locking: then reading it would block, and it is skipped under
// the access-denied policy, marked internal and without data.
TEST_F(mandatorylock, a_mandatory_locked_file_is_skipped_under_the_access_denied_policy)
{
    struct row {
        mode_t mode;
        const char *options;
        bool locked; // another process holds a write lock
        bool skipped;
        bool fifo; // a FIFO in place of the file: never opened, stored without data
    } rows[] = {
        {02640, "rw,mand", true, true, false},    {02640, "rw,mand", false, false, false},
        {02650, "rw,mand", true, false, false},   {0640, "rw,mand", true, false, false},
        {02640, "rw,nomand", true, false, false}, {02650, "rw", true, false, false},
        {0640, "rw", true, false, false},         {02640, "rw,mand", false, false, true},
    };
    int n = 0;
    for (bool carryon : {false, true}) {
        for (const row &r : rows) {
            // A name of its own: the output of the run is kept over the cases.
            const std::string name = "f" + std::to_string(n++);
            SCOPED_TRACE(testing::Message() << std::oct << r.mode << " " << r.options
                                            << (r.locked ? " locked" : "") << " continue " << carryon);
            flags.continue_On_Access_Denied = carryon;
            ASSERT_NO_FATAL_FAILURE(mount(r.options));
            std::string p = dir.file(name);
            if (r.fifo) {
                ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
            } else {
                write(name, pattern(5000));
            }
            ASSERT_EQ(chmod(p.c_str(), r.mode), 0);
            struct stat st;
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            ASSERT_EQ(st.st_mode & 07777, r.mode) << "the test's folder does not keep set-group-ID";
            std::unique_ptr<lockholder> other(r.locked ? new lockholder(p) : nullptr);
            if (r.locked) {
                ASSERT_TRUE(other->locked);
            }
            workelem *w = entry(p);
            DIRELEMp e = w->direlemp;
            new nbackfile(parent, w, 0, nullptr, -1, fileref());
            EXPECT_EQ(runfor(1), 0);
            const std::string msg = "<10507>Skipping file '" + p +
                                    "' because a mandatory lock has been set by another application.";
            EXPECT_EQ(out.has(msg), r.skipped);
            kptest::filecontents got = readback();
            if (!r.skipped) {
                EXPECT_EQ(parent->errors[0], 0);
                EXPECT_FALSE(e->isinternal());
                EXPECT_TRUE(got[name] == (r.fifo ? std::string() : pattern(5000)));
            } else if (carryon) {
                // Left out of the backup and counted, the asset goes on; the
                // file was readable, so its recorded error is none.
                EXPECT_EQ(asset->status.load(), 1);
                EXPECT_EQ(asset->skippedfiles.load(), 1);
                EXPECT_TRUE(e->isinternal());
                EXPECT_TRUE(e->dont_stat());
                EXPECT_EQ(e->skipped_errors, std::vector<int32_t>{0});
                EXPECT_EQ(got.count(name), 0u);
            } else {
                EXPECT_EQ(asset->status.load(), 0);
                EXPECT_EQ(parent->errors[0], 1);
                EXPECT_EQ(asset->alert_code(), ustring("ABF0001"));
                EXPECT_EQ(
                    asset->alert_argument(ustring("errString")),
                    ustring("Skipping file because a mandatory lock has been set by another application."));
                EXPECT_EQ(got.count(name), 0u);
            }
            ASSERT_NO_FATAL_FAILURE(fresh());
        }
    }
    flags.continue_On_Access_Denied = false;
}

} // namespace

namespace
{

// A reparse-data record (kind 46) of the given reparse kind.
void addreparse(DIRELEM &e, uint16_t kind)
{
    const std::string target = "/elsewhere";
    std::vector<unsigned char> b(6, 0);
    uint16_t len = (uint16_t)target.size();
    memcpy(&b[2], &kind, 2);
    memcpy(&b[4], &len, 2);
    b.insert(b.end(), target.begin(), target.end());
    b.insert(b.end(), 4, 0);
    fileref f;
    f.create_filemem_copy(b.data(), (uint32_t)b.size());
    dirrecref r(new dirrec(dirrec::KIND_REPARSE2));
    r->setdata(f);
    e.dirrecs()->add(r);
}

class readahead : public kptest::filecyclefixture
{
};

// Only an entry whose data is read from disk is handed to the read-ahead
// pool; the pool is made by the first such request.
TEST_F(readahead, entries_without_data_to_read_are_kept_out_of_read_ahead)
{
    enum kind { plain, symlinked, fifo, nodata, skipped, reparse };
    struct row {
        kind what;
        bool pooled;
    } rows[] = {{plain, true},   {symlinked, false}, {fifo, false},
                {nodata, false}, {skipped, false},   {reparse, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)r.what);
        asset->maxprefetchers = 1;
        asset->maxprefetchmb = 1;
        asset->maxprefetchfilesize = 1024;
        std::string p = write("f", pattern(3000));
        if (r.what == symlinked) {
            std::string l = dir.file("l");
            ASSERT_EQ(symlink(p.c_str(), l.c_str()), 0);
            p = l;
        } else if (r.what == fifo) {
            p = dir.file("pipe");
            ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        }
        workelem *w = entry(p);
        if (r.what == nodata) w->direlemp->set_nodata(true);
        if (r.what == skipped) {
            // A name too long under the skipping policy: its data is not read.
            assets->longnamepolicy = 1;
            w->direlemp->setname(ustring(std::string(256, 'n').c_str()));
        }
        if (r.what == reparse) addreparse(*w->direlemp, 10);
        new nbackfile(parent, w, 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(parent->errors[0], 0);
        EXPECT_EQ(asset->pool != nullptr, r.pooled);
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

class reparsedata : public kptest::filecyclefixture
{
};

// The reparse kinds 3, 9, 11 and 12 keep no reparse data: the element's
// record goes before it is stored; other kinds keep theirs.
TEST_F(reparsedata, the_kinds_that_keep_no_reparse_data_lose_their_record)
{
    struct row {
        uint16_t kind;
        bool kept;
    } rows[] = {{3, false}, {9, false}, {11, false}, {12, false}, {10, true}, {2, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "reparse kind " << r.kind);
        workelem *w = entry(write("f", "data"));
        DIRELEMp e = w->direlemp;
        addreparse(*e, r.kind);
        ASSERT_EQ(e->reparsetype(), (int)r.kind);
        new nbackfile(parent, w, 0, nullptr, -1, fileref());
        EXPECT_EQ(runfor(1), 0);
        EXPECT_EQ(parent->errors[0], 0);
        EXPECT_EQ(e->hasdirrec(dirrec::KIND_REPARSE2), r.kept);
        EXPECT_EQ(readback()["f"], "data");
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

} // namespace
