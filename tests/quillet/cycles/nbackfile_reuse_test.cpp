// The file cycle's reuse of the previous backup on the appliance stand-in: a
// full backup of a folder, then an incremental in which unchanged files are
// copied inside the appliance without being read, a changed file is stored
// again and a file whose mode changed gets a new entry over its old data;
// both backups read back byte for byte through their catalogues. Also the
// look-up's refusals: another container form, an element with errors, a
// symbolic link, a rolled-over container and a carried-over element.
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/cycles/nbackfile.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/restore/file_index.h"
#include "quillet/run/cycleassets.h"
#include "tests/quillet/cycles/filecyclefixture.h"
#include "tests/support/containerfiles.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/filezqr.h"
#include "zqrmgr/zqr_interface.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

using kptest::pattern;

const char *datafolder = "cl/FWDB/2.0/data_ss/";

// A run whose asset may roll its container over.
class rollingassets : public cycleassets
{
  public:
    using cycleassets::cycleassets;
    bool asset_rollover(const ustring &) override { return rolling; }
    void fail_asset(const upath &path, const ustring &name, const ustring &errstring) override
    {
        failures.push_back(errstring.c_str());
        cycleassets::fail_asset(path, name, errstring);
    }
    bool rolling = false;
    std::vector<std::string> failures; // the texts the asset failed with
};

class reuse : public zqrtest::stream_appliance
{
  protected:
    kptest::quietflags<utar_flags_info> flags;
    kptest::outputlines out;
    context *ctx = nullptr;
    rollingassets *assets = nullptr;
    cycleasset *asset = nullptr;
    savesetinfo *record = nullptr;
    ucontainer::basep container;
    std::map<std::string, DIRELEMp> elements; // the last run's elements by name
    // Incrementals name the previous container by its path, as a file-based
    // backup does, so its objects can be read back from it.
    bool namedprevious = false;

    static void SetUpTestSuite() { memman::init(0, nullptr); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        clear_zqr_catalogues();
        ASSERT_NO_FATAL_FAILURE(start());
        RunStage::reset();
        flags.hashthreads = 0;
        flags.blocksize = 4096;
        std::filesystem::create_directories(dir.file("src"));
    }
    void TearDown() override
    {
        endrun();
        clear_zqr_catalogues();
        RunStage::reset();
        stream_appliance::TearDown();
    }
    void endrun()
    {
        container.release();
        delete assets;
        assets = nullptr;
        delete ctx;
        ctx = nullptr;
    }

    std::string src(const std::string &name) { return dir.file("src/" + name); }
    void write(const std::string &name, const std::string &content, time_t mtime = 1700000000)
    {
        std::ofstream(src(name), std::ios::binary) << content;
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ::utimes(src(name).c_str(), tv);
    }
    std::string rec(const std::string &id) { return dir.file(id + ".rec"); }

    // A fresh run with the asset "a" and its file index: a new one for a full
    // backup, the previous backup's copy for an incremental; its container
    // has number containerid.
    void beginrun(const std::string &id, const std::string &previous, uint32_t containerid = 1)
    {
        endrun();
        ctx = new context(&flags);
        ASSERT_TRUE(ctx->open("1", "0", "", ""));
        assets = new rollingassets(ctx);
        asset = assets->get(ustring("a"));
        asset->incremental = !previous.empty();
        asset->hasindex = true;
        record = ctx->add_asset("a", new savesetinfo());
        record->assetname = "a";
        if (!previous.empty()) std::filesystem::copy_file(rec(previous), rec(id));
        record->fileindex = file_index_impl::create(rec(id).c_str(), previous.empty() ? 0 : 1);
        ASSERT_TRUE(record->fileindex->open_for_backup(!previous.empty(), 16, false, false));

        std::filesystem::create_directories(where(datafolder + id));
        fileref w;
        open_container_filezqrwrite(w, handle, ustring::sprintf("/%s%s", datafolder, id.c_str()), "c1");
        container = ucontainer::basep(new qmsf_container(w, 0x201, 2, containerid, nullptr, false));
        container->zqrhandle = handle;
        container->clientid = "cl";
        container->zqrarg1 = "FWDB";
        container->zqrarg2 = "2.0";
        if (!previous.empty()) container->defaultbackupid = std::stoull(previous, nullptr, 16);
        if (!previous.empty() && namedprevious) {
            container->previousbackupid =
                ustring::sprintf("%llu", (unsigned long long)container->defaultbackupid);
            container->previouspaths[containerid] =
                ustring::sprintf("/%s%s/c1", datafolder, previous.c_str());
        }
    }

    // Backs the named files up as children of one folder; the parent's
    // reports. Settling, the folder's own road: each file is offered to
    // nbackfile::settle_unchanged (answers in settled) until one takes a
    // file cycle, which every later file then takes too; the settled copies
    // are flushed before it.
    kptest::parentcycle *files(const std::vector<std::string> &names, DIRELEM &root, bool settling = false,
                               std::vector<nbackfile::settled> *settled = nullptr)
    {
        root.setname(ustring("/"));
        root.set_isdir(true);
        root.set_unixattrs(0755, 0, 0);
        EXPECT_EQ(container->begindir(root), 0);
        EXPECT_EQ(container->begindircontent(root), 0);
        kptest::parentcycle *parent = new kptest::parentcycle(ctx);
        parent->setautodelete(false);
        parent->expect = 0;
        elements.clear();
        for (size_t i = 0; i < names.size(); i++) {
            upath p(ustring(src(names[i]).c_str()));
            DIRELEMp e(new DIRELEM(p));
            elements[names[i]] = e;
            e->hoststat = 1; // listed by the host's own walk
            workelem *w = new workelem(nullptr, p, e, nullptr);
            w->assetname = "a";
            w->use_container = 1;
            w->container = container;
            nbackfile::settled s =
                settling ? nbackfile::settle_unchanged(ctx, &flags, w) : nbackfile::settle_no;
            if (settling && settled != nullptr) settled->push_back(s);
            if (s != nbackfile::settle_no) {
                delete w;
                continue;
            }
            // The copies settled so far go first, as the folder's cycle has them.
            if (settling) {
                EXPECT_EQ(container->synthflush(), 0);
            }
            settling = false;
            new nbackfile(parent, w, (int64_t)i, nullptr, -1, fileref());
            parent->expect++;
        }
        if (settling) {
            EXPECT_EQ(container->synthflush(), 0);
        }
        if (parent->expect > 0) ctx->loop();
        return parent;
    }

    // One whole backup: the files (settling as files() does), the folder's
    // end, the container, the index and the catalogue.
    void backup(const std::string &id, const std::string &previous, const std::vector<std::string> &names,
                uint32_t containerid = 1, bool settling = false,
                std::vector<nbackfile::settled> *settled = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(beginrun(id, previous, containerid));
        DIRELEM root;
        kptest::parentcycle *parent = files(names, root, settling, settled);
        EXPECT_EQ(parent->reports, settling ? parent->expect : (int)names.size());
        for (uint8_t e : parent->errors)
            EXPECT_EQ(e, 0);
        delete parent;
        EXPECT_EQ(container->enddir(root, 0), 0);
        container->close_container();
        EXPECT_EQ(container->get_error(), 0);
        EXPECT_TRUE(record->fileindex->commit());
        record->fileindex->close();
        put_file(datafolder + id + "/zqr_files.xml",
                 "<zqr_files version=\"2\"><emd id=\"1\" type=\"qmsf\" zqrfile=\"c1\"/></zqr_files>");
    }

    struct stored {
        std::string data;
        uint16_t mode;
    };
    // Every file of backup id read back through its catalogue.
    std::map<std::string, stored> readback(const std::string &id)
    {
        zqrfiles_xmlp cat;
        fileref f;
        zqr_interface::open_container(f, handle, "", "cl", std::stoull(id, nullptr, 16), 1, "FWDB", "2.0",
                                      cat);
        EXPECT_FALSE(cat.isnull());
        std::map<std::string, stored> got;
        for (auto &k : kptest::containerfiles(f, 100))
            got[k.first] = {k.second.data, k.second.mode};
        return got;
    }
};

TEST_F(reuse, an_unchanged_incremental_copies_old_objects_and_stores_only_what_changed)
{
    const std::string kept = pattern(300000), small = pattern(17), before = "first version";
    const std::string after = "second version, longer than the first", added = pattern(5000);
    write("kept", kept);
    write("small", small);
    write("edited", before);
    write("modeonly", pattern(9000));
    ::chmod(src("modeonly").c_str(), 0644);
    // Whether the chmod below moves the change time to another second is the
    // clock's: with the previous container named, a moved one is checked
    // against the stored copy's hash, and an unmoved one is not, and both
    // copy the old objects.
    namedprevious = true;
    ASSERT_NO_FATAL_FAILURE(backup("1A", "", {"kept", "small", "edited", "modeonly"}));
    EXPECT_EQ(asset->progressbytes.load(), (int64_t)(kept.size() + small.size() + before.size() + 9000));
    for (const auto &e : elements)
        EXPECT_EQ(e.second->cachestate, 0u) << e.first;
    auto one = readback("1A");
    EXPECT_EQ(one["kept"].data, kept);
    EXPECT_EQ(one["edited"].data, before);

    write("edited", after, 1700000100);
    write("added", added);
    ::chmod(src("modeonly").c_str(), 0600);
    long synths = zqpstub_calls("zqp_synthesize_file");
    ASSERT_NO_FATAL_FAILURE(backup("1B", "1A", {"kept", "small", "edited", "modeonly", "added"}));
    // Only the changed and the new file were read and appended.
    EXPECT_EQ(asset->progressbytes.load(), (int64_t)(after.size() + added.size()));
    EXPECT_GT(zqpstub_calls("zqp_synthesize_file"), synths);
    std::map<std::string, uint32_t> states = {
        {"kept", 2}, {"small", 2}, {"edited", 1}, {"modeonly", 3}, {"added", 0}};
    for (const auto &s : states)
        EXPECT_EQ(elements[s.first]->cachestate, s.second) << s.first;

    auto two = readback("1B");
    ASSERT_EQ(two.size(), 5u);
    EXPECT_EQ(two["kept"].data, kept);
    EXPECT_EQ(two["small"].data, small);
    EXPECT_EQ(two["edited"].data, after);
    EXPECT_EQ(two["added"].data, added);
    EXPECT_EQ(two["modeonly"].data, pattern(9000));
    EXPECT_EQ(two["modeonly"].mode, 0600);

    // A third backup finds every file of the second unchanged (the index
    // followed the copies), and reads nothing.
    ASSERT_NO_FATAL_FAILURE(backup("1C", "1B", {"kept", "small", "edited", "modeonly", "added"}));
    EXPECT_EQ(asset->progressbytes.load(), 0);
    for (const auto &e : elements)
        EXPECT_EQ(e.second->cachestate, 2u) << e.first;
    auto three = readback("1C");
    EXPECT_EQ(three["kept"].data, kept);
    EXPECT_EQ(three["edited"].data, after);
    EXPECT_EQ(three["modeonly"].data, pattern(9000));
}

TEST_F(reuse, entries_the_look_up_must_not_settle_are_read_again)
{
    write("plain", pattern(2000));
    write("raw", pattern(3000));
    write("witherror", pattern(4000));
    ASSERT_EQ(::symlink("plain", src("link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(backup("2A", "", {"plain", "raw", "witherror", "link"}));

    ASSERT_NO_FATAL_FAILURE(beginrun("2B", "2A"));
    struct row {
        const char *name;
        int format;
        bool error;
        uint32_t state; // cache state after the look-up
        bool settled;   // check_cache's answer
    } rows[] = {
        {"plain", 11, false, 2, true},
        {"raw", 12, false, 1, false},      // stored as QMSF, a rule wants it raw now
        {"witherror", 11, true, 1, false}, // errors are never an exact match
        {"link", 11, false, 1, false},     // links are always read
    };
    kptest::parentcycle parent(ctx);
    parent.setautodelete(false);
    for (const row &r : rows) {
        upath p(ustring(src(r.name).c_str()));
        DIRELEMp e(new DIRELEM(p));
        if (r.error) e->skipped_errors.push_back(13);
        workelem *w = new workelem(nullptr, p, e, nullptr);
        w->assetname = "a";
        w->use_container = 1;
        w->container = container;
        nbackfile *f = new nbackfile(&parent, w, 0, nullptr, -1, fileref());
        // Take the cycle's own queued step off: the look-up is asked directly.
        delete static_cast<todoelem *>(ctx->todo_queue->dequeue());
        f->format = r.format;
        EXPECT_EQ(f->check_cache(*e), r.settled) << r.name;
        EXPECT_EQ(e->cachestate, r.state) << r.name;
        EXPECT_EQ(f->in_cache, r.format == 11) << r.name;
        if (r.settled) {
            EXPECT_EQ(f->phase, (unsigned)nbackfile::phase_synthfile) << r.name;
            EXPECT_EQ(f->location.abs_offset, (int64_t)elements[r.name]->location().abs_offset) << r.name;
        }
        while (todoelem *t = static_cast<todoelem *>(ctx->todo_queue->dequeue()))
            delete t;
        f->notifyparent();
    }
}

TEST_F(reuse, a_rolled_over_container_settles_unchanged_files_without_copying)
{
    // An unchanged file is finished at once; one whose mode changed gets its
    // new entry over the data of its previous copy, named by the prev fields.
    struct row {
        const char *name;
        bool modechange;
        uint32_t state;
        const char *full, *incremental; // backup ids
    } rows[] = {{"same", false, 2, "3A", "3B"}, {"modeonly", true, 3, "6A", "6B"}};
    // With the previous container named, a change time the chmod moved to
    // another second is checked against the stored copy's hash.
    namedprevious = true;
    for (const row &r : rows) {
        write(r.name, pattern(6000));
        ::chmod(src(r.name).c_str(), 0644);
        ASSERT_NO_FATAL_FAILURE(backup(r.full, "", {r.name}));
        ::location old = elements[r.name]->location();
        if (r.modechange) ::chmod(src(r.name).c_str(), 0600);
        ASSERT_NO_FATAL_FAILURE(beginrun(r.incremental, r.full));
        assets->rolling = true;
        DIRELEM root;
        long synths = zqpstub_calls("zqp_synthesize_file");
        kptest::parentcycle *parent = files({r.name}, root);
        EXPECT_EQ(parent->reports, 1) << r.name;
        EXPECT_EQ(parent->errors[0], 0) << r.name;
        delete parent;
        DIRELEM &e = *elements[r.name];
        EXPECT_EQ(e.cachestate, r.state) << r.name;
        EXPECT_EQ(zqpstub_calls("zqp_synthesize_file"), synths) << r.name;
        EXPECT_EQ(asset->progressbytes.load(), 0) << r.name;
        if (!r.modechange) continue;
        EXPECT_EQ(e.get_useelemloc(), 0) << "the data location is the previous copy's";
        EXPECT_EQ(e.get_prevcontainer(), old.containerid);
        EXPECT_EQ((int64_t)e.get_prevoffset(), old.abs_offset);
    }
}

TEST_F(reuse, a_carried_over_element_is_synthesized_without_a_look_up)
{
    write("carried", pattern(7000));
    ASSERT_NO_FATAL_FAILURE(backup("4A", "", {"carried"}));
    ::location was = elements["carried"]->location();
    // The file changed on disk, but the change list says it did not: it is
    // taken from the previous backup as it was.
    write("carried", "different now", 1700000200);
    ASSERT_NO_FATAL_FAILURE(beginrun("4B", "4A"));
    DIRELEM root;
    root.setname(ustring("/"));
    root.set_isdir(true);
    ASSERT_EQ(container->begindir(root), 0);
    ASSERT_EQ(container->begindircontent(root), 0);
    kptest::parentcycle parent(ctx);
    parent.setautodelete(false);
    upath p(ustring(src("carried").c_str()));
    DIRELEMp e(new DIRELEM(p));
    e->known_unchanged = 1;
    was.media = location::media_zqr;
    e->set_location(was, false);
    workelem *w = new workelem(nullptr, p, e, nullptr);
    w->assetname = "a";
    w->use_container = 1;
    w->container = container;
    new nbackfile(&parent, w, 0, nullptr, -1, fileref());
    ctx->loop();
    EXPECT_EQ(parent.reports, 1);
    EXPECT_EQ(parent.errors[0], 0);
    EXPECT_EQ(e->cachestate, 2u);
    EXPECT_EQ(asset->progressbytes.load(), 0);
    ASSERT_EQ(container->enddir(root, 0), 0);
    container->close_container();
    record->fileindex->commit();
    record->fileindex->close();
    put_file(std::string(datafolder) + "4B/zqr_files.xml",
             "<zqr_files version=\"2\"><emd id=\"1\" type=\"qmsf\" zqrfile=\"c1\"/></zqr_files>");
    EXPECT_EQ(readback("4B")["carried"].data, pattern(7000));
}

TEST_F(reuse, a_record_the_index_cannot_keep_fails_the_asset_naming_the_entry)
{
    // An unchanged file whose record the index cannot mark as this backup's
    // would be dropped at the commit, and the backup would miss it. On both
    // roads of an unchanged file the asset fails instead, with an error line
    // naming the file; the file before it was settled as ever (none after it
    // is: the asset has failed).
    struct row {
        bool settling; // the folder's road, else the file cycle's
        const char *full, *incremental;
    } rows[] = {{true, "CA", "CB"}, {false, "CC", "CD"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.settling ? "settled by the folder" : "the file cycle");
        write("refused", pattern(4000));
        write("beside", pattern(5000));
        ASSERT_NO_FATAL_FAILURE(backup(r.full, "", {"refused", "beside"}));
        ASSERT_NO_FATAL_FAILURE(beginrun(r.incremental, r.full));
        record->fileindex->close();
        auto *refusing = new kptest::refusingindex(
            rec(r.incremental), file_index_path_id(upath(ustring(src("refused").c_str()))));
        record->fileindex = file_index_implp(refusing);
        ASSERT_TRUE(record->fileindex->open_for_backup(true, 16, false, false));
        DIRELEM root;
        std::vector<nbackfile::settled> settled;
        kptest::parentcycle *parent = files({"beside", "refused"}, root, r.settling, &settled);
        if (r.settling) {
            EXPECT_EQ(settled,
                      (std::vector<nbackfile::settled>{nbackfile::settle_done, nbackfile::settle_failed}));
        } else {
            ASSERT_EQ(parent->errors.size(), 2u);
            EXPECT_EQ(parent->errors.back(), 1) << "a cycle failed";
        }
        delete parent;
        EXPECT_EQ(refusing->refusals, 1);
        EXPECT_EQ(out.channel_of("Unable to update the metadata for '" + src("refused") +
                                 "': database or disk is full"),
                  1)
            << out.text();
        EXPECT_EQ(asset->status.load(), 0) << "the asset failed";
        EXPECT_EQ(assets->failures, (std::vector<std::string>{
                                        "Unable to update the metadata. Error: database or disk is full"}));
        EXPECT_EQ(elements["beside"]->cachestate, 2u);
    }
}

TEST_F(reuse, an_unchanged_file_in_a_container_of_another_number_is_read_again)
{
    // Copied under the run container's number, the old object would be
    // taken from another file than the one it lies in.
    write("moved", pattern(8000));
    ASSERT_NO_FATAL_FAILURE(backup("5A", "", {"moved"}));
    ASSERT_NO_FATAL_FAILURE(backup("5B", "5A", {"moved"}, 2));
    EXPECT_EQ(elements["moved"]->cachestate, 2u) << "unchanged all the same";
    EXPECT_EQ(asset->progressbytes.load(), 8000) << "its data was read again";
    EXPECT_EQ(readback("5B")["moved"].data, pattern(8000));
}

TEST_F(reuse, an_entry_that_cannot_be_read_is_counted_and_told_as_an_error_and_a_vanished_one_is_not)
{
    // Both go after the walk listed them. A file that is gone has nothing to
    // back up (a warning). One that a folder took the place of is never read
    // as what it now is: it is named as changed while it was read and left
    // out with a warning, never counted read; and nothing stored in its
    // place is reused by the next backup.
    flags.continue_On_Access_Denied = true;
    struct row {
        const char *name, *id;
        bool vanish; // else a folder takes the file's place
        long failed;
        int errors, warnings; // lines the run counts
    } rows[] = {{"gone", "7A", true, 0, 0, 1}, {"nowafolder", "7B", false, 0, 0, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write(r.name, pattern(3000));
        ASSERT_NO_FATAL_FAILURE(beginrun(r.id, ""));
        DIRELEM root;
        root.setname(ustring("/"));
        root.set_isdir(true);
        ASSERT_EQ(container->begindir(root), 0);
        ASSERT_EQ(container->begindircontent(root), 0);
        kptest::parentcycle parent(ctx);
        parent.setautodelete(false);
        upath p(ustring(src(r.name).c_str()));
        DIRELEMp e(new DIRELEM(p));
        ASSERT_EQ(::unlink(src(r.name).c_str()), 0);
        if (!r.vanish) {
            ASSERT_EQ(::mkdir(src(r.name).c_str(), 0755), 0);
        }
        workelem *w = new workelem(nullptr, p, e, nullptr);
        w->assetname = "a";
        w->use_container = 1;
        w->container = container;
        int warnings0 = 0, errors0 = 0, fatals0 = 0;
        output::global()->counts(warnings0, errors0, fatals0);
        new nbackfile(&parent, w, 0, nullptr, -1, fileref());
        ctx->loop();
        EXPECT_EQ(parent.reports, 1);
        EXPECT_EQ((long)record->files_failed(), r.failed);
        EXPECT_EQ(record->files_read(), 0.0);
        EXPECT_EQ(record->files_reused(), 0.0);
        int warnings = 0, errors = 0, fatals = 0;
        output::global()->counts(warnings, errors, fatals);
        EXPECT_EQ(errors - errors0, r.errors) << out.text();
        EXPECT_EQ(warnings - warnings0, r.warnings) << out.text();
        EXPECT_EQ(fatals, 0);
        if (!r.vanish) {
            EXPECT_TRUE(
                out.has("<5137>Unable to open '" + src(r.name) +
                        "' for backup: it changed while it was read (listed as a file, opened as a folder)"))
                << out.text();
        }
        ASSERT_EQ(container->enddir(root, 0), 0);
        container->close_container();
        ASSERT_TRUE(record->fileindex->commit());
        record->fileindex->close();
        put_file(std::string(datafolder) + r.id + "/zqr_files.xml",
                 "<zqr_files version=\"2\"><emd id=\"1\" type=\"qmsf\" zqrfile=\"c1\"/></zqr_files>");
        if (r.vanish) continue;
        // The file is back as it was listed (size and time): read, not the zeros copied.
        ASSERT_EQ(::rmdir(src(r.name).c_str()), 0);
        write(r.name, pattern(3000));
        ASSERT_NO_FATAL_FAILURE(backup("7C", r.id, {r.name}));
        EXPECT_EQ(record->files_read(), 1.0);
        EXPECT_EQ(record->files_reused(), 0.0);
        EXPECT_EQ(readback("7C")[r.name].data, pattern(3000));
    }
}

TEST_F(reuse, files_its_folder_settles_are_stored_counted_and_indexed_as_their_file_cycles_would)
{
    const std::vector<std::string> names = {"kept", "small", "edited", "modeonly", "later", "link"};
    write("kept", pattern(300000));
    write("small", pattern(17));
    write("edited", "first version");
    write("modeonly", pattern(9000));
    ::chmod(src("modeonly").c_str(), 0644);
    write("later", pattern(4000));
    ASSERT_EQ(::symlink("small", src("link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(backup("8A", "", names));
    write("edited", "second version, longer than the first", 1700000100);
    ::chmod(src("modeonly").c_str(), 0600);

    // The same incremental by the file cycles alone, and with the folder
    // settling the unchanged files up to the first it must hand on.
    struct road {
        bool settling;
        const char *id, *next;
        std::vector<nbackfile::settled> answers;
        std::map<std::string, stored> got;
        double read, reused;
        int64_t finished, bytes;
        std::map<std::string, uint32_t> states;
    } roads[] = {{false, "8B", "8D", {}, {}, 0, 0, 0, 0, {}}, {true, "8C", "8E", {}, {}, 0, 0, 0, 0, {}}};
    for (road &r : roads) {
        SCOPED_TRACE(r.id);
        ASSERT_NO_FATAL_FAILURE(backup(r.id, "8A", names, 1, r.settling, &r.answers));
        r.read = record->files_read();
        r.reused = record->files_reused();
        r.finished = asset->finishedfiles.load();
        r.bytes = asset->bytes.load();
        for (const auto &e : elements)
            r.states[e.first] = e.second->cachestate;
        r.got = readback(r.id);
        // The index followed the copies: the next incremental reads nothing.
        ASSERT_NO_FATAL_FAILURE(backup(r.next, r.id, names));
        EXPECT_EQ(asset->progressbytes.load(), 0);
        EXPECT_EQ(record->files_read(), 0.0);
        EXPECT_EQ(record->files_reused(), 5.0) << "all but the link, written afresh each time";
    }
    const road &cycles = roads[0], &settled = roads[1];
    EXPECT_EQ(settled.answers, (std::vector<nbackfile::settled>{
                                   nbackfile::settle_done, nbackfile::settle_done, nbackfile::settle_no}));
    EXPECT_EQ(settled.read, cycles.read);
    EXPECT_EQ(settled.reused, cycles.reused);
    EXPECT_EQ(settled.finished, cycles.finished);
    EXPECT_EQ(settled.bytes, cycles.bytes);
    EXPECT_EQ(settled.states, cycles.states);
    ASSERT_EQ(settled.got.size(), names.size());
    for (const std::string &n : names) {
        EXPECT_EQ(settled.got.at(n).data, cycles.got.at(n).data) << n;
        EXPECT_EQ(settled.got.at(n).mode, cycles.got.at(n).mode) << n;
    }
    EXPECT_EQ(settled.got.at("kept").data, pattern(300000));
    EXPECT_EQ(settled.got.at("edited").data, "second version, longer than the first");
}

TEST_F(reuse, a_folder_hands_on_every_file_its_file_cycle_must_decide)
{
    write("edited", "first version");
    write("modeonly", pattern(9000));
    ::chmod(src("modeonly").c_str(), 0644);
    write("witherror", pattern(4000));
    write("elsewhere", pattern(5000));
    write("sparse", "");
    ASSERT_EQ(::truncate(src("sparse").c_str(), 1 << 20), 0);
    write("same", pattern(6000));
    ASSERT_EQ(::symlink("same", src("link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(
        backup("9A", "", {"edited", "modeonly", "witherror", "elsewhere", "sparse", "same", "link"}));
    write("edited", "second version", 1700000100);
    ::chmod(src("modeonly").c_str(), 0600);

    ASSERT_NO_FATAL_FAILURE(beginrun("9B", "9A"));
    struct row {
        const char *name;
        bool error, listed_here;
        nbackfile::settled answer;
    } rows[] = {
        {"edited", false, true, nbackfile::settle_no},     // changed: read again
        {"modeonly", false, true, nbackfile::settle_no},   // a new entry over its old data
        {"witherror", true, true, nbackfile::settle_no},   // errors are never an exact match
        {"elsewhere", false, false, nbackfile::settle_no}, // listed by a share: its kind is asked
        {"sparse", false, true, nbackfile::settle_no},     // may have holes
        {"link", false, true, nbackfile::settle_no},       // links are written afresh
        {"same", false, true, nbackfile::settle_done},
    };
    for (const row &r : rows) {
        upath p(ustring(src(r.name).c_str()));
        DIRELEMp e(new DIRELEM(p));
        e->hoststat = r.listed_here ? 1 : 0;
        if (r.error) e->skipped_errors.push_back(13);
        workelem w(nullptr, p, e, nullptr);
        w.assetname = "a";
        w.use_container = 1;
        w.container = container;
        EXPECT_EQ(nbackfile::settle_unchanged(ctx, &flags, &w), r.answer) << r.name;
    }
    EXPECT_EQ(record->files_reused(), 1.0);
    EXPECT_EQ(asset->finishedfiles.load(), 1);
}

TEST_F(reuse, unchanged_files_stored_back_to_back_are_copied_by_one_append)
{
    const std::vector<std::string> names = {"one", "two", "three"};
    for (size_t i = 0; i < names.size(); i++)
        write(names[i], pattern(1000 + 300 * i));
    ASSERT_NO_FATAL_FAILURE(backup("AA", "", names));
    // The same incremental by the file cycles, where the container ends.
    ASSERT_NO_FATAL_FAILURE(backup("AB", "AA", names));
    ASSERT_NO_FATAL_FAILURE(beginrun("AC", "AA"));
    // The previous container named by its path, as a file-based backup
    // names it: a run of copies is read back from it.
    container->previousbackupid = ustring::sprintf("%llu", (unsigned long long)container->defaultbackupid);
    container->previouspaths[1] = ustring::sprintf("/%sAA/c1", datafolder);
    DIRELEM root;
    root.setname(ustring("/"));
    root.set_isdir(true);
    root.set_unixattrs(0755, 0, 0);
    ASSERT_EQ(container->begindir(root), 0);
    ASSERT_EQ(container->begindircontent(root), 0);
    std::vector<fileoffset> after;
    for (const std::string &n : names) {
        upath p(ustring(src(n).c_str()));
        DIRELEMp e(new DIRELEM(p));
        e->hoststat = 1;
        workelem w(nullptr, p, e, nullptr);
        w.assetname = "a";
        w.use_container = 1;
        w.container = container;
        ASSERT_EQ(nbackfile::settle_unchanged(ctx, &flags, &w), nbackfile::settle_done) << n;
        after.push_back(container->get_curroffset());
    }
    // The first is copied at once; the two behind it wait for the flush, at
    // the places the cycles' copies took.
    EXPECT_EQ(after[1], after[0]);
    EXPECT_EQ(after[2], after[0]);
    ASSERT_EQ(container->synthflush(), 0);
    ASSERT_EQ(container->enddir(root, 0), 0);
    container->close_container();
    ASSERT_EQ(container->get_error(), 0);
    ASSERT_TRUE(record->fileindex->commit());
    record->fileindex->close();
    put_file(std::string(datafolder) + "AC/zqr_files.xml",
             "<zqr_files version=\"2\"><emd id=\"1\" type=\"qmsf\" zqrfile=\"c1\"/></zqr_files>");
    EXPECT_EQ(std::filesystem::file_size(where(std::string(datafolder) + "AC/c1")),
              std::filesystem::file_size(where(std::string(datafolder) + "AB/c1")));
    auto got = readback("AC");
    for (size_t i = 0; i < names.size(); i++)
        EXPECT_EQ(got[names[i]].data, pattern(1000 + 300 * i)) << names[i];
    ASSERT_NO_FATAL_FAILURE(backup("AD", "AC", names));
    EXPECT_EQ(asset->progressbytes.load(), 0) << "the records name where the copies lie";
    EXPECT_EQ(readback("AD")["three"].data, pattern(1600));
}

} // namespace
