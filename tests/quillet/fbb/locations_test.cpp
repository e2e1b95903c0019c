// Locations of elements read back from a backup on the appliance: a backup
// put on the appliance stand-in, its catalogue registered by opening one of
// its containers, and its children read back through the directory iterator
// with the run context placing them; then the edge cases of the lookup over
// catalogue fixtures (missing catalogue, raw containers, a format conflict),
// each fixture checked by xmllint first.
#include "quillet/base/lowhash.h"
#include "quillet/direlem/direlem.h"
#include "quillet/direlem/direlem_iter.h"
#include "quillet/direlem/dirrec_views.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "tests/quillet/direlem/memchunks.h"
#include "tests/quillet/fbb/contextfixture.h"
#include "tests/support/textfiles.h"
#include "tests/zqrmgr/zqrio_fixture.h"
#include "zqrmgr/zqr_interface.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace
{

// Runs xmllint over the fixture before returning its text, so a malformed file shows up as its own
// failure and not as a puzzling location further on. The check needs xmllint on the command path,
// since a missing tool also gives a non-zero status.
std::string fixture(const char *name)
{
    std::string path = std::string(KP_FBB_FIXTURES) + "/" + name;
    std::string cmd = "xmllint --noout '" + path + "'";
    EXPECT_EQ(system(cmd.c_str()), 0) << path;
    return kptest::slurp(path);
}

// Takes a fixture through the loader to a catalogue that a test can register under any client and
// backup id, without an appliance.
zqrfiles_xmlp catalogue(const char *name)
{
    std::string text = fixture(name);
    fileref f;
    f.create_filemem_copy(text.data(), (uint32_t)text.size());
    zqrfiles_xmlp x(new zqrfiles_xml());
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void. A catalogue that failed to load is therefore still returned.
    EXPECT_TRUE(x->loadXmlBackupFileList(f)) << name;
    return x;
}

::location zqrloc(const char *client, uint64_t backup, uint32_t format = 0)
{
    ::location l;
    l.media = ::location::media_zqr;
    l.clientid = client;
    l.backupid = backup;
    l.format = format;
    return l;
}

// The hash is the digest of the name alone, so two elements of the same name share it. The
// read-back test relies on the hash of "data" to file that directory's records.
DIRELEM element(const char *name, bool dir, const ::location &loc)
{
    DIRELEM e;
    e.set_fields(lowhash_digest(name, (uint32_t)strlen(name)), 1600000000, 1600000000, 1600000000, 10,
                 dir ? DIRELEM::attr_dir : 0, ustring(name));
    // Octal mode with the file type included: 040000 marks a directory and 0100000 a regular file.
    // The larger value, 0100644, is 33188 and fits the 16 bits it is cast to.
    e.set_unixattrs((uint16_t)(dir ? 040755 : 0100644), 0, 0);
    e.set_location(loc, false);
    return e;
}

// The run context as the iterator reaches it.
struct placer : hfs_runcontext {
    // Keeps a reference only, so the context must outlive the placer.
    explicit placer(context &c) : ctx(c) {}
    bool set_location_info(const char *caller, const ::location &parent, DIRELEM &de) override
    {
        return ctx.set_location_info(caller, parent, de);
    }
    // These answers are fixed: strict placement, neither of the looser modes, and no backup id
    // accepted as a substitute.
    bool strictlocation() const override { return true; }
    bool relaxedlocation() const override { return false; }
    bool toleratelocation() const override { return false; }
    bool backupaccepted(uint64_t) const override { return false; }
    context &ctx;
};

// Registered catalogues outlive a single context, so they are cleared on both sides of each test.
// Otherwise backup 1 registered by one test could answer a look-up in the next, and the tests that
// expect backup 9 to be missing would depend on run order.
class locations : public fbbtest::contexttest
{
  protected:
    void SetUp() override
    {
        contexttest::SetUp();
        clear_zqr_catalogues();
    }
    void TearDown() override
    {
        clear_zqr_catalogues();
        contexttest::TearDown();
    }
};

class readback : public zqrtest::stream_appliance
{
  protected:
    void SetUp() override
    {
        // A fatal failure inside the base set-up returns only from that function. The wrapper
        // passes it on, so that start() does not run on a half-made fixture.
        ASSERT_NO_FATAL_FAILURE(stream_appliance::SetUp());
        clear_zqr_catalogues();
        start();
    }
    void TearDown() override
    {
        clear_zqr_catalogues();
        stream_appliance::TearDown();
    }
};

TEST_F(readback, children_of_a_backup_on_the_appliance_get_their_container_and_entry)
{
    // The backup as it lies on the appliance: its catalogue and two containers.
    std::string dir = "cl/FWDB/2.0/data_ss/1A";
    // The folder has to agree with the arguments of open_container below: client cl, FWDB, 2.0,
    // and backup id 0x1A written in hex as 1A.
    std::filesystem::create_directories(where(dir));
    put_file(dir + "/zqr_files.xml", fixture("zqr_files_backup.xml"));
    put_file(dir + "/c1", "qmsf stream");
    // The test checks only where the element "raw" is placed and never opens this container
    // itself, so no content is needed.
    put_file(dir + "/c2", "");
    // Opening a container registers the catalogue; nothing is fetched afterwards.
    zqrfiles_xmlp none;
    fileref c1;
    zqr_interface::open_container(c1, handle, "", "cl", 0x1A, 1, "FWDB", "2.0", none);
    // The pointer went in null and must come back holding the catalogue. The test stops here if it
    // does not, as every placement below rests on it.
    ASSERT_FALSE(none.isnull());

    kptest::quietflags<utar_flags_info> flags;
    // The order of these declarations matters: the context points to the flags, the placer refers
    // to the context and hfs points to the placer. Destruction runs in reverse, so nothing is left
    // pointing at a dead object.
    context ctx(&flags);
    placer p(ctx);
    hfs_info hfs;
    hfs.context = &p;

    // The top directory /data and its children, whose locations name no
    // backup yet: they take their parent's.
    ::location top = zqrloc("cl", 0x1A, ::location::format_qmsf);
    top.relpath = upath("/data");
    top.containerid = 1;
    DIRELEM data = element("data", true, top);
    // An empty client and backup id 0 count as not filled in. After iteration both children must
    // carry cl and 0x1A from the parent.
    DIRELEM a = element("a", false, zqrloc("", 0)), raw = element("raw", true, zqrloc("", 0));
    fileref records;
    // Both records are laid into one buffer, "a" first. The expectations are matched by position,
    // so this order must be the same as that of the wants table.
    a.dolayout(records, true);
    raw.dolayout(records, true);
    auto chunks = std::make_shared<kptest::memchunks>();
    // Filed under the hash of "data", which is how the iterator finds the children when it is
    // given that element.
    chunks->add(data.gethash(), 9, std::string((const char *)records.data(), records.size()));

    // The two rows differ in kind. "a" lies below its entry's path and keeps "a" as relative path,
    // while "raw" is itself the path of its entry, so its relative path is empty although its full
    // path is /data/raw.
    struct want {
        const char *name;
        uint32_t container, format;
        const char *relpath, *full;
    } wants[] = {
        {"a", 1, ::location::format_qmsf, "a", "/data/a"},
        {"raw", 2, ::location::format_raw, "", "/data/raw"},
    };
    size_t n = 0;
    for (direlem_iter it(data, &hfs, false, chunks), end; it != end; ++it, ++n) {
        // Guards the index into wants: a third child would read past the table, so it ends the
        // test instead.
        ASSERT_LT(n, 2u);
        const want &w = wants[n];
        ::location l = it->location();
        EXPECT_EQ(it->getname(), w.name);
        EXPECT_EQ(l.clientid, "cl") << w.name;
        EXPECT_EQ(l.backupid, 0x1Au) << w.name;
        EXPECT_EQ(l.containerid, w.container) << w.name;
        EXPECT_EQ(l.format, w.format) << w.name;
        // Fatal, because the next line reads through the pointer.
        ASSERT_FALSE(l.emd.isnull()) << w.name;
        EXPECT_EQ(l.emd->streamIndex, w.container) << w.name;
        EXPECT_EQ(l.relpath.unix_image(), w.relpath) << w.name;
        EXPECT_EQ(l.fullpath().unix_image(), w.full) << w.name;
    }
    // Needed beside the checks in the loop, which would all pass unseen if the iterator yielded
    // nothing.
    EXPECT_EQ(n, 2u);
}

TEST_F(locations, client_and_backup_ids_are_filled_only_where_empty)
{
    ::location l = ctx->fill_in_location_clientid_and_backupid(zqrloc("", 0));
    // With no previous backup known, an empty client becomes forty zeros, while the backup id has
    // no source and stays 0.
    EXPECT_EQ(l.clientid, std::string(40, '0'));
    EXPECT_EQ(l.backupid, 0u);
    // Without a backup id the catalogue is not looked up at all.
    EXPECT_TRUE(ctx->get_backup_zqrfiles_xmlp(zqrloc("", 0)).isnull());

    // A minimal previous backup. Only its save set id, 77, matters here; the other members return
    // neutral values to satisfy the interface.
    struct savedbackup : backupmeta::backupobject {
        location_types::SavesetId savesetid() const override
        {
            return location_types::SavesetId(uint64_t(77));
        }
        uint64_t created() const override { return 0; }
        uint64_t expires() const override { return 0; }
        int64_t totalbytes() const override { return 0; }
        ustring label() const override { return ustring(); }
        bool partial() const override { return false; }
        ::backuptype backuptype() const override { return ::backuptype(); }
        ::retentiontypes retentiontypes() const override { return ::retentiontypes(); }
        ::pluginid pluginid() const override { return ::pluginid(); }
        bool metadataid(location_types::MetadataId &) const override { return false; }
    };
    ctx->prevbackup = backupmeta(backupmeta::kind_catalogue, std::make_shared<savedbackup>());
    l = ctx->fill_in_location_clientid_and_backupid(zqrloc("cl", 0));
    EXPECT_EQ(l.clientid, "cl");
    EXPECT_EQ(l.backupid, 77u);
    // An id that is already set wins over the previous backup: 5 stays 5 and does not become 77.
    l = ctx->fill_in_location_clientid_and_backupid(zqrloc("cl", 5));
    EXPECT_EQ(l.backupid, 5u);
}

TEST_F(locations, a_missing_catalogue_fails_the_lookup_and_warns_only_when_asked)
{
    // Each row sets the two switches and the backup state, then names how many of each message one
    // failed look-up may add. State 3 silences only the second message, whereas no lookup silences
    // both even with warnings on.
    struct row {
        const char *what;
        bool warn, nolookup;
        int32_t backupstate;
        int retrieve, get; // expected counts of the two warnings
    } rows[] = {
        {"warning on", true, false, 0, 1, 1},
        {"backupstate 3", true, false, 3, 1, 0},
        {"warning off", false, false, 0, 0, 0},
        {"no lookup", true, true, 0, 0, 0},
    };
    const char *retrieve = "Unable to retrieve ZQR info for '",
               *get = "Unable to get zqr_files.xml for clientid cl and backupid 9";
    for (const row &r : rows) {
        // The captured output grows across rows, so each row compares against the counts taken
        // just before its own call.
        int retrieved = out.count(retrieve), got = out.count(get);
        ctx->zqrwarn = r.warn;
        ctx->nolookup = r.nolookup;
        flags.backupstate = r.backupstate;
        DIRELEM e = element("f", false, zqrloc("cl", 9));
        EXPECT_FALSE(ctx->set_location_info_from_upath(upath("/data/f"), e)) << r.what;
        EXPECT_TRUE(e.location().emd.isnull()) << r.what;
        EXPECT_EQ(out.count(retrieve) - retrieved, r.retrieve) << r.what;
        EXPECT_EQ(out.count(get) - got, r.get) << r.what;
    }
    // Not on the appliance: false, nothing changed, nothing said.
    int lines = out.count("");
    // The last row left warnings off and look-ups disabled. Both are reset so that the silence
    // checked below can only come from the element's media.
    ctx->zqrwarn = true;
    ctx->nolookup = false;
    ::location disk;
    disk.media = ::location::media_disk;
    DIRELEM e = element("f", false, disk);
    EXPECT_FALSE(ctx->set_location_info("test", zqrloc("cl", 9), e));
    EXPECT_EQ(e.location().media, (uint32_t)::location::media_disk);
    EXPECT_EQ(out.count(""), lines);
}

TEST_F(locations, elements_resolve_against_the_catalogue_entry_covering_their_path)
{
    // One client with three backups, so that a row picks its catalogue simply by its backup id.
    zqr_interface::set_zqr_files("cl", 1, catalogue("zqr_files_backup.xml"));
    zqr_interface::set_zqr_files("cl", 2, catalogue("zqr_files_raw.xml"));
    zqr_interface::set_zqr_files("cl", 3, catalogue("zqr_files_conflict.xml"));
    ::location parent = zqrloc("cl", 1);
    // Element names are resolved below this path: "f" is looked up as /data/f, and "/" as /data
    // itself.
    parent.relpath = upath("/data");
    // The first columns describe the element and the skip flag, the rest the expected result.
    // Format 0 leaves the choice to the catalogue, and backup 0 leaves the id to the parent. In
    // the skipped row no entry is attached, so container and format stay 0 and the relative path
    // is the whole /data/d.
    struct row {
        const char *what, *name;
        bool dir;
        uint64_t backup;
        uint32_t format;
        bool skipraw, result;
        uint32_t container, wantformat;
        const char *relpath;
        bool hasemd;
        int conflicts;
    } rows[] = {
        {"file below an entry", "f", false, 1, 0, false, true, 1, ::location::format_qmsf, "f", true, 0},
        {"the entry's own path", "/", true, 1, 0, false, true, 1, ::location::format_qmsf, "", true, 0},
        {"inherits the parent's backup", "f", false, 0, 0, false, true, 1, ::location::format_qmsf, "f", true,
         0},
        {"raw catalogue, directory, skipped", "d", true, 2, 0, true, false, 0, 0, "/data/d", false, 0},
        {"raw catalogue, file, searched", "f", false, 2, 0, true, true, 3, ::location::format_raw, "f", true,
         0},
        {"raw catalogue, directory, searched", "d", true, 2, 0, false, true, 3, ::location::format_raw, "d",
         true, 0},
        {"format conflict keeps its own", "f", false, 3, ::location::format_qmsf, false, true, 7,
         ::location::format_qmsf, "f", true, 1},
        {"format agreeing", "f", false, 3, ::location::format_pax, false, true, 7, ::location::format_pax,
         "f", true, 0},
    };
    // The element says qmsf and the catalogue pax. The look-up reports this once, yet still
    // succeeds with container 7 and keeps the element's own format.
    const char *conflict = "Internal logic error: conflicting format information: qmsf != pax";
    for (const row &r : rows) {
        int conflicts = out.count(conflict);
        flags.skip_search_zqrxml_for_dir = r.skipraw;
        ::location p = parent;
        // Parent and element name the same backup, except in the row with 0, where the parent
        // keeps backup 1 and the element has to inherit it.
        if (r.backup != 0) p.backupid = r.backup;
        DIRELEM e = element(r.name, r.dir, zqrloc("cl", r.backup, r.format));
        EXPECT_EQ(ctx->set_location_info("test", p, e), r.result) << r.what;
        ::location l = e.location();
        EXPECT_EQ(l.backupid, p.backupid) << r.what;
        EXPECT_EQ(l.containerid, r.container) << r.what;
        EXPECT_EQ(l.format, r.wantformat) << r.what;
        EXPECT_EQ(l.relpath.unix_image(), r.relpath) << r.what;
        EXPECT_EQ(!l.emd.isnull(), r.hasemd) << r.what;
        EXPECT_EQ(out.count(conflict) - conflicts, r.conflicts) << r.what;
    }
    // A path no entry covers: false; an unknown or raw format keeps the whole
    // path as its relative path and loses any entry it had.
    DIRELEM e = element("x", false, zqrloc("cl", 1, ::location::format_raw));
    // This look-up has to succeed first: it gives the element an entry, without which the null
    // check after the failing one would prove nothing.
    EXPECT_TRUE(ctx->set_location_info_from_upath(upath("/data/x"), e));
    EXPECT_FALSE(ctx->set_location_info_from_upath(upath("/other/x"), e));
    EXPECT_TRUE(e.location().emd.isnull());
    EXPECT_EQ(e.location().relpath.unix_image(), "/other/x");
    // The counterpart with a known format that is not raw: the failed look-up leaves the relative
    // path empty instead of storing /other/x.
    DIRELEM q = element("x", false, zqrloc("cl", 1, ::location::format_qmsf));
    EXPECT_FALSE(ctx->set_location_info_from_upath(upath("/other/x"), q));
    EXPECT_TRUE(q.location().relpath.isempty());
}

TEST_F(locations, a_raw_container_location_with_its_record_is_trusted_without_a_catalogue)
{
    ::location raw = zqrloc("cl", 9, ::location::format_raw);
    raw.containerid = 4;
    DIRELEM e = element("f", false, raw);
    // The record names container 4, the same as the location. This is the only thing that sets
    // this element apart from the plain one below.
    ASSERT_TRUE(dirrec_pack::containerloc_data(e.dirrecs()).set(4, 0, 10));
    EXPECT_TRUE(ctx->set_location_info("test", zqrloc("cl", 9), e));
    EXPECT_EQ(e.location().containerid, 4u);
    // Must come before the second half, which produces this very message in the same captured
    // output.
    EXPECT_FALSE(out.has("Unable to retrieve ZQR info"));
    // Without the record it needs its catalogue, which is missing.
    DIRELEM plain = element("f", false, raw);
    EXPECT_FALSE(ctx->set_location_info("test", zqrloc("cl", 9), plain));
    EXPECT_TRUE(out.has("Unable to retrieve ZQR info for '"));
}

} // namespace
