// The directory records of a directory cycle and the cache check: an
// unchanged directory found in the previous backup's file index has its
// header and footer copied from there (by appliance checksum case, one
// table), a changed or new one is written; a top-level directory without
// containers gets neither; entries added by hand count as children.
#include "quillet/base/xslots.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/restore/file_index.h"
#include "tests/quillet/cycles/filecyclefixture.h"
#include "tests/quillet/cycles/walkfixture.h"

#include <sys/stat.h>

namespace
{

// A container that records the copies it is asked for and answers them
// with a chosen code; everything else is written for real.
class copyingcontainer : public qmsf_container
{
  public:
    explicit copyingcontainer(const fileref &t) : qmsf_container(t, 0x201, 2, 1, nullptr, false) {}
    int synthbegindir(location &source, DIRELEM &) override { return copied(source, "begin"); }
    int synthenddir(location &source, DIRELEM &, int) override { return copied(source, "end"); }
    int copied(const location &source, const char *which)
    {
        copies.push_back(which);
        sources.push_back(source);
        return answer;
    }
    std::vector<std::string> copies;
    std::vector<location> sources;
    int answer = 0;
};

class dirrecords : public kptest::filecyclefixture
{
  protected:
    savesetinfo saveset;
    copyingcontainer *copier = nullptr;
    ucontainer::basep held;
    DIRELEMp de;
    nbackdir *cycle_ = nullptr;
    std::string indexpath;

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::filecyclefixture::SetUp());
        xslots[10] = 0;
        static int runs = 0;
        indexpath = dir.file("m" + std::to_string(++runs) + ".rec");
        saveset.fileindex = file_index_impl::create(ustring(indexpath.c_str()), 0);
        ASSERT_TRUE(saveset.fileindex->open_for_backup(false, 16, false, false));
        ::mkdir(dir.file("d").c_str(), 0755);
        copier = new copyingcontainer(fileref(new kptest::reservingfile()));
        held = ucontainer::basep(copier);
        held->finalized = true;
        held->previousbackupid = "7";
    }
    void TearDown() override
    {
        delete cycle_;
        cycle_ = nullptr;
        xslots[10] = 0;
        held.release();
        kptest::filecyclefixture::TearDown();
    }
    // The previous backup knew the directory with this appliance checksum,
    // its records in container containerid.
    void previous(uint32_t checksum, uint32_t containerid = 1, int64_t coverage = 900)
    {
        DIRELEMp old(new DIRELEM(upath(ustring(dir.file("d").c_str()))));
        location loc;
        loc.media = location::media_zqr;
        loc.format = location::format_qmsf;
        loc.abs_offset = 4096;
        loc.header_size = 300;
        loc.footer_size = 20;
        loc.coverage_size = coverage;
        loc.chksum = checksum;
        loc.containerid = containerid;
        old->set_location(loc, false);
        // The index keys directories without the trailing separator.
        upath bare = old->getpath();
        bare.settrailingsep(false);
        old->setpath(bare);
        ASSERT_TRUE(saveset.fileindex->insert_record(old));
        // This backup starts from that index, as an incremental run does.
        ASSERT_TRUE(saveset.fileindex->commit());
        saveset.fileindex->close();
        saveset.fileindex = file_index_impl::create(ustring(indexpath.c_str()), 1);
        ASSERT_TRUE(saveset.fileindex->open_for_backup(true, 16, false, false));
    }
    // A manual directory cycle over name (not queued) writing into the copier.
    nbackdir *directory(const std::string &name = "d")
    {
        upath p(ustring(dir.file(name).c_str()));
        de = DIRELEMp(new DIRELEM(p));
        workelem *w = new workelem(nullptr, p, de, &saveset);
        w->assetname = "a";
        w->use_container = 1;
        w->container = held;
        cycle_ = new nbackdir(parent, w, 0, true, false, false, false, 3, 0, false, nullptr, true, false,
                              nullptr, nullptr, true);
        return cycle_;
    }
};

TEST_F(dirrecords, an_unchanged_directory_is_copied_by_its_appliance_checksum)
{
    struct row {
        uint32_t checksum;
        bool ignorebad; // x10 bit 0x2000000
        int answer;     // of the copy
        bool copied;
        const char *message;
        uint32_t containerid = 1; // where the index places the previous records
        int64_t coverage = 900;   // the bytes the previous records span
    } rows[] = {
        {0x1234, false, 0, true, nullptr},
        {0xbad0bad, false, 0, true, nullptr},
        {0xbad0bad, true, 0, false, "Ignoring filename cache entry use for"},
        {0, false, 0, false, "has no checksum", 1, 0},
        // A region whose lane sum is 0 is written afresh without a warning.
        {0, false, 0, false, nullptr},
        {0x1234, false, 5, false, nullptr},
        // Copied under the current container's number, they would be read
        // from another file than the one they lie in.
        {0x1234, false, 0, false, nullptr, 2},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        ASSERT_NO_FATAL_FAILURE(previous(r.checksum, r.containerid, r.coverage));
        xslots[10] = r.ignorebad ? 0x2000000 : 0;
        copier->answer = r.answer;
        nbackdir *d = directory();
        int before = r.message != nullptr ? out.count(r.message) : 0;
        int warned = out.count("has no checksum");
        EXPECT_EQ(d->check_cache(true, de, de->getpath().image('/')), r.copied) << std::hex << r.checksum;
        EXPECT_EQ(de->cachestate, 2u) << "a hit whatever the copy did";
        bool asked = !copier->copies.empty();
        EXPECT_EQ(asked, r.answer != 0 || r.copied) << std::hex << r.checksum;
        if (asked) {
            const location &src = copier->sources.back();
            EXPECT_EQ(src.abs_offset, 4096);
            EXPECT_EQ(src.header_size, 300);
            EXPECT_EQ(src.chktype, 1u) << "the checksum is marked as usable";
            EXPECT_EQ(src.containerid, held->getcontainerid()) << "the current container's number";
            EXPECT_EQ(src.backupid, 0u) << "the container's default names the previous backup";
        }
        if (r.message != nullptr) {
            EXPECT_EQ(out.count(r.message) - before, 1) << r.message;
        }
        if (r.message == nullptr) {
            EXPECT_EQ(out.count("has no checksum"), warned) << std::hex << r.checksum;
        }
    }
}

TEST_F(dirrecords, header_and_footer_come_from_the_copy_or_are_written)
{
    struct row {
        bool known;
        bool changed;
        int answer;
        uint32_t cachestate;
        bool copied;
    } rows[] = {
        {true, false, 0, 2, true},  // unchanged: both records copied, nothing written
        {true, false, 5, 2, false}, // the copy failed: both written
        {true, true, 0, 1, false},  // changed since
        {false, false, 0, 0, false} // new
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        if (r.known) {
            ASSERT_NO_FATAL_FAILURE(previous(0x1234));
        }
        copier->answer = r.answer;
        nbackdir *d = directory();
        if (r.changed) de->set_base_mtime(de->base_mtime() + 100);
        int64_t start = (int64_t)held->get_curroffset();
        d->container_begindir(de, "test");
        d->container_enddir(de, "test");
        EXPECT_EQ(de->cachestate, r.cachestate);
        if (r.copied) {
            EXPECT_EQ(copier->copies, (std::vector<std::string>{"begin", "end"}));
            EXPECT_EQ((int64_t)held->get_curroffset(), start) << "nothing written by the copier stand-in";
        } else {
            EXPECT_GT((int64_t)held->get_curroffset(), start) << "the records were written";
            EXPECT_EQ(held->get_error(), 0);
        }
        EXPECT_FALSE(out.has("Unable to query the metadata")) << "a fresh index answers misses quietly";
    }
}

TEST_F(dirrecords, a_directory_new_in_an_incremental_keeps_its_index_record)
{
    ASSERT_NO_FATAL_FAILURE(previous(0x1234));
    ::mkdir(dir.file("d/new").c_str(), 0755);
    nbackdir *d = directory("d/new");
    cycle_ = nullptr; // it finishes and deletes itself
    d->container_begindir(de, "test");
    EXPECT_EQ(de->cachestate, 0u);
    d->do_file_finish();
    EXPECT_EQ(runfor(1), 0);
    // The commit of a carried-over index drops what this backup did not name.
    ASSERT_TRUE(saveset.fileindex->commit());
    saveset.fileindex->close();
    saveset.fileindex = file_index_impl::create(ustring(indexpath.c_str()), 1);
    ASSERT_TRUE(saveset.fileindex->open_for_backup(true, 16, false, false));
    DIRELEMp again(new DIRELEM(upath(ustring(dir.file("d/new").c_str()))));
    location loc;
    file_metadata md;
    uint8_t found = 0;
    ustring id;
    saveset.fileindex->lookup_previous(again, loc, md, found, id);
    EXPECT_EQ(found, 1) << "the new directory's record survived the commit";
}

TEST_F(dirrecords, a_directory_record_the_index_cannot_keep_fails_the_asset_naming_it)
{
    // Dropped at the commit, a folder's record would take everything below
    // it out of the backup: the asset fails instead, naming the folder.
    ASSERT_NO_FATAL_FAILURE(previous(0x1234));
    saveset.fileindex->close();
    auto *refusing =
        new kptest::refusingindex(indexpath, file_index_path_id(upath(ustring(dir.file("d").c_str()))));
    saveset.fileindex = file_index_implp(refusing);
    ASSERT_TRUE(saveset.fileindex->open_for_backup(true, 16, false, false));
    nbackdir *d = directory();
    d->check_cache(true, de, de->getpath().image('/'));
    EXPECT_EQ(refusing->refusals, 1);
    EXPECT_EQ(out.channel_of("Unable to update the metadata for '" + dir.file("d")), 1) << out.text();
    EXPECT_TRUE(out.has("database or disk is full"));
    EXPECT_EQ(asset->status.load(), 0) << "the asset failed";
}

TEST_F(dirrecords, a_top_level_directory_without_containers_has_no_records_and_no_lookup)
{
    ASSERT_NO_FATAL_FAILURE(previous(0x1234));
    nbackdir *d = directory();
    d->no_container_records = true;
    int64_t start = (int64_t)held->get_curroffset();
    d->container_begindir(de, "test");
    d->container_enddir(de, "test");
    EXPECT_TRUE(copier->copies.empty());
    EXPECT_EQ(de->cachestate, 0u) << "the index was not consulted";
    EXPECT_EQ((int64_t)held->get_curroffset(), start);
}

TEST_F(dirrecords, entries_made_by_hand_are_listed_and_counted)
{
    nbackdir *d = directory();
    ::mkdir(dir.file("d/real").c_str(), 0700);
    struct row {
        std::string path;
        int attributes, kind;
        bool dont_stat;
    } rows[] = {
        {dir.file("d/.system_info"), 48, 1, true},
        {dir.file("d/node"), 0, 2, true},
        {dir.file("d/real"), 0, 1, false},
    };
    for (const row &r : rows) {
        DIRELEMp got;
        int before = d->nforked;
        int index =
            d->do_direlem(upath(ustring(r.path.c_str())), r.attributes, r.kind, r.dont_stat, false, &got);
        ASSERT_NE(got.get(), nullptr);
        EXPECT_EQ(d->elements.at(index).get(), got.get());
        EXPECT_EQ(d->nforked, before + 1) << "one more child reports for it";
        EXPECT_EQ(got->getname(), r.path.substr(r.path.rfind('/') + 1).c_str());
        if (r.dont_stat) {
            EXPECT_TRUE(got->gethash() == hashcode::nullhash());
            EXPECT_EQ(got->file_size(), 0u);
        }
        if (r.kind == 1 && r.dont_stat) {
            EXPECT_EQ(got->get_mode() & 0777, 0666);
        }
        if (r.attributes == 48) {
            EXPECT_TRUE(got->isdir() && got->isinternal());
        }
        if (!r.dont_stat) {
            EXPECT_EQ(got->get_mode() & 0777, 0700) << "read from the disk";
        }
    }
}

TEST_F(dirrecords, an_index_failure_at_the_end_fails_the_asset_with_its_text)
{
    static kptest::testasset *view = nullptr;
    kptest::testasset a;
    a.assetname = "a";
    view = &a;
    auto programfind = walkasset::find;
    walkasset::find = [](context *, const ustring &) -> walkasset * { return view; };
    nbackdir *d = directory();
    cycle_ = nullptr; // it finishes and deletes itself
    // A closed index throws on every statement.
    saveset.fileindex->close();
    d->do_file_finish();
    EXPECT_EQ(runfor(1), 0);
    walkasset::find = programfind;
    EXPECT_EQ(parent->errors.back(), 1);
    EXPECT_TRUE(out.has("Exception occurred in updating metadata for '" + dir.file("d") + "'"));
    EXPECT_EQ(a.alert.rfind("Unable to update the metadata. Error: ", 0), 0u) << a.alert;
    ASSERT_FALSE(a.statuses.empty());
    EXPECT_EQ(a.statuses.back().first, 0);
}

} // namespace
