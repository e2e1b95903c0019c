// The entry rules of the directory walk, one table: the options (no
// recursion, maximum file size, dereference), mount points inside a target,
// the asset's and sub-asset's filters, the exclude, include and target lists
// with their numbered messages, an entry carried over from the previous
// backup (the place of its data kept, no device to compare), and the stop
// of a run past wrap-up.
#include "tests/quillet/cycles/walkfixture.h"

#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <unistd.h>

namespace
{

using namespace kptest;

// Decides single directory entries outside any running loop: a test builds a directory cycle with
// manualdir, makes an element for one entry and hands both to evaluate_entry. The returned
// decision is then compared with the expected one, together with the messages written and the
// marks left on the element. The outcome depends on state the tests share through the fixture
// (flags, xslots, asset and the context's runstate), so that state has to be in place before the
// evaluation. The cycles are never queued, and each test ends its own with deleteonce.
class entryrules : public walkfixture
{
  protected:
    // A directory whose entries are evaluated one by one (built by hand, not queued).
    struct setting {
        std::string dir;           // below the top; "" the top
        // True for a directory that is itself excluded and was entered only for its includes; its
        // entries are then skipped unless an include names them.
        bool inherit_excluded = false;
        // Also decides ownership: a kept workelem is freed by the fixture, any other goes with its
        // directory cycle.
        bool keep = false;
        bool skip_contents = false;
        std::string subasset;
    };
    // The caller must end the returned cycle with deleteonce while its parent still exists. The
    // element is built from the real directory, so its device is the one an entry's device is
    // compared with.
    nbackdir *manualdir(cycle *parent, const setting &s)
    {
        upath p(s.dir.empty() ? dir.path().c_str() : dir.file(s.dir).c_str());
        workelem *w = new workelem(nullptr, p, DIRELEMp(new DIRELEM(p)), nullptr);
        w->assetname = "asset";
        w->keep = s.keep;
        w->subasset = s.subasset.c_str();
        nbackdir *d = new nbackdir(parent, w, 0, true, false, s.inherit_excluded, true, 1, 0, s.skip_contents,
                                   nullptr, false, false, nullptr, nullptr, true);
        if (s.keep) kept.emplace_back(w); // the directory does not own a kept element
        return d;
    }
    // The tests have ended their directory cycles by now, so no cycle still uses the kept elements
    // when they are freed; the run itself is taken down last.
    void TearDown() override
    {
        kept.clear();
        walkfixture::TearDown();
    }
    std::string extraroot;                     // a second target of the run
    std::vector<std::unique_ptr<workelem>> kept; // kept elements, owned here
};

// The rows run in one temporary tree that is built once and not changed by them; only options,
// lists and filters differ from row to row.
TEST_F(entryrules, each_rule_decides_in_order_with_its_message)
{
    mkfile("plain");
    mkdir("sub");
    mkfile("sub/in");
    mkfile("big");
    // A sparse file of 3 * 1024 * 1024 = 3145728 bytes, the size quoted in the message.
    // maxfilesize counts in units of 1048576 bytes, so a limit of 2 gives 2097152 and skips the
    // file, while a limit of 3 equals its size and lets it pass.
    ASSERT_EQ(truncate(dir.file("big").c_str(), 3 * 1024 * 1024), 0);
    mkfile("note.log");
    mkdir("ex");
    mkfile("ex/keep");
    mkfile("ex/other");
    mkfile("tgt");
    mkfile("filt");
    // The link text is relative and resolves from the link's own directory, so it leads to the sub
    // made above.
    ASSERT_EQ(symlink("sub", dir.file("link").c_str()), 0);

    struct row {
        const char *name;
        std::string entry; // below the top
        setting where;
        // Runs after the defaults are restored and before the run state is built; a null one
        // leaves the defaults.
        std::function<void()> setup;
        // skipcontents is compared only for a directory that is sent, since it says nothing about
        // other entries.
        bool send, inherit, skipcontents;
        std::string message; // a line that must be written; "" none checked
    };
    // The exclude and include lists and the targets hold full paths, so they are built from this
    // prefix; the asset's filters are keyed by the bare name below the top, such as "filt".
    std::string top = dir.path();
    const std::vector<row> rows = {
        {"a plain file is sent", "plain", {}, nullptr, true, false, false, ""},
        {"a directory is sent and traversed", "sub", {}, nullptr, true, false, false, ""},
        {"no-recursion skips a directory", "sub", {}, [this]() { flags.no_recursion = true; }, false,
         false, false, "skipping recursion into dir"},
        {"a file larger than the maximum is skipped", "big", {}, [this]() { flags.maxfilesize = 2; },
         false, false, false,
         "<5134>: Excluding file \"" + top + "/big\" (3145728 bytes) because it exceeds maximum file size of 2097152"},
        {"a file at the maximum passes", "big", {}, [this]() { flags.maxfilesize = 3; }, true, false,
         false, ""},
        {"an excluded file is skipped", "note.log", {},
         [this, top]() { flags.exclude = stringlist(std::vector<ustring>{(top + "/note.log").c_str()}); },
         false, false, false, "<5247>: Excluding \"" + top + "/note.log\" from backup."},
        {"an excluded directory with includes is traversed", "ex", {},
         [this, top]() {
             // The directory is excluded, yet it must be entered to reach ex/keep. The decision
             // therefore sends it with inherit_excluded set, and the rows for ex/keep and ex/other
             // pass that flag on by hand.
             flags.exclude = stringlist(std::vector<ustring>{(top + "/ex").c_str()});
             flags.include = stringlist(std::vector<ustring>{(top + "/ex/keep").c_str()});
         },
         true, true, false, "<5246>: Traversing excluded directory \"" + top + "/ex\""},
        {"an excluded directory without includes is skipped", "ex", {},
         [this, top]() { flags.exclude = stringlist(std::vector<ustring>{(top + "/ex").c_str()}); }, false,
         false, false, "<5247>: Excluding"},
        {"inside an excluded directory an included entry is sent", "ex/keep", {"ex", true, false, false, ""},
         [this, top]() {
             flags.exclude = stringlist(std::vector<ustring>{(top + "/ex").c_str()});
             // The entry named here is sent although its directory is excluded, and it raises the
             // directory's included count to 1.
             flags.include = stringlist(std::vector<ustring>{(top + "/ex/keep").c_str()});
         },
         true, false, false, "<5245>: Including \"" + top + "/ex/keep\" in backup."},
        {"inside an excluded directory another entry is skipped", "ex/other", {"ex", true, false, false, ""},
         [this, top]() {
             flags.exclude = stringlist(std::vector<ustring>{(top + "/ex").c_str()});
             flags.include = stringlist(std::vector<ustring>{(top + "/ex/keep").c_str()});
         },
         false, false, false, "<5247>: Excluding \"" + top + "/ex/other\""},
        {"an excluded target is backed up", "tgt", {},
         [this, top]() {
             // Makes the file a second target of the run; only a target is exempt from the exclude
             // list, and the inherit flag still comes back set.
             extraroot = top + "/tgt";
             flags.exclude = stringlist(std::vector<ustring>{(top + "/tgt").c_str()});
         },
         true, true, false,
         "<8026>: Backing up path \"" + top + "/tgt\" even though it is excluded because it is in the targets list"},
        {"an excluded target with x21 bit 0x800 is excluded", "tgt", {},
         [this, top]() {
             extraroot = top + "/tgt";
             flags.exclude = stringlist(std::vector<ustring>{(top + "/tgt").c_str()});
             // The lists and targets are those of the row before; this bit alone turns the
             // decision from sent to skipped.
             xslots[21] = 0x800;
         },
         false, false, false, "<5247>: Excluding"},
        {"an excluded target with x13 bit 0x200000 is excluded", "tgt", {},
         [this, top]() {
             extraroot = top + "/tgt";
             flags.exclude = stringlist(std::vector<ustring>{(top + "/tgt").c_str()});
             // Works without the x21 bit, which the loop has cleared, so either bit is enough to
             // end the exemption.
             xslots[13] = 0x200000;
         },
         false, false, false, "<5247>: Excluding"},
        {"an asset filter that records the exclusion", "filt", {},
         [this]() {
             asset.hasfilters = true;
             // The recorded form leaves a trace: excludedfiles goes up by one, the element is
             // marked dont_stat and it gains one attribute kind. Plain EXCLUDE skips the entry too
             // but leaves the count at 0.
             asset.filtered["filt"] = walkasset::EXCLUDE_RECORDED;
         },
         false, false, false, "Excluding file '" + top + "/filt' from backup '" + top},
        {"an asset filter without record", "filt", {},
         [this]() {
             asset.hasfilters = true;
             asset.filtered["filt"] = walkasset::EXCLUDE;
         },
         false, false, false, ""},
        {"a sub-asset filter", "filt", {"", false, false, false, "part1"},
         [this]() { asset.subfiltered["filt"] = walkasset::EXCLUDE; }, false, false, false, ""},
        {"a directory without contents skips its entries", "plain", {"", false, false, true, ""}, nullptr, false, false,
         false, "skipping directory contents"},
        {"a link to a directory is sent as a link, not traversed", "link", {}, nullptr, true, false, false,
         ""},
        {"with dereference a link is filled from its target and traversed", "link", {},
         [this]() { flags.dereference = true; }, true, false, false, "traversing symlink"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Everything a setup may change is put back first, so that no row depends on the one
        // before it. A new option used by a row needs its reset here as well.
        flags.no_recursion = false;
        flags.maxfilesize = 0;
        flags.dereference = false;
        flags.exclude = stringlist();
        flags.include = stringlist();
        xslots[21] = xslots[13] = 0;
        asset.hasfilters = false;
        asset.filtered.clear();
        asset.subfiltered.clear();
        asset.excludedfiles = 0;
        asset.subexcluded = 0;
        extraroot.clear();
        // Has to come before the run state: extraroot is read just below, and checkroots is given
        // the flags.
        if (r.setup) r.setup();
        std::vector<ustring> roots{dir.path().c_str()};
        if (!extraroot.empty()) roots.push_back(extraroot.c_str());
        // The context holds a plain pointer, so the previous row's state is freed before the new
        // one, with this row's targets, takes its place.
        delete ctx->runstate;
        ctx->runstate = new backstate(stringlist(roots), false, 0, false, stringlist(), false);
        ASSERT_EQ(ctx->runstate->checkroots(&flags, true), 0);
        // Set only after the targets are checked and cleared again at the end of the row.
        xslots[2] = 0x8;
        toproot root(ctx);
        nbackdir *d = manualdir(&root, r.where);
        upath p(dir.file(r.entry).c_str());
        DIRELEMp e(new DIRELEM(p));
        entrydecision got = d->evaluate_entry(e, p);
        EXPECT_EQ(got.send, r.send);
        EXPECT_EQ(got.inherit_excluded, r.inherit);
        if (r.send && e->isdir()) { EXPECT_EQ(got.skip_contents, r.skipcontents); }
        if (!r.message.empty()) { EXPECT_TRUE(said(r.message)) << r.message; }
        // The extra checks find their row by its name, so renaming a row without changing the text
        // here drops its checks silently.
        if (std::string(r.name) == "an asset filter that records the exclusion") {
            EXPECT_EQ(asset.excludedfiles, 1);
            EXPECT_TRUE(e->dont_stat());
            EXPECT_EQ(e->getattrkinds().size(), 1u);
        }
        if (std::string(r.name) == "an asset filter without record") { EXPECT_EQ(asset.excludedfiles, 0); }
        if (std::string(r.name) == "a sub-asset filter") { EXPECT_EQ(asset.subexcluded, 1); }
        // The fragment matches one row only, the include inside an excluded directory.
        if (std::string(r.name).find("included entry") != std::string::npos) { EXPECT_EQ(d->included, 1); }
        // Must come before root leaves scope at the end of the pass, as root is the parent of d.
        d->deleteonce();
        xslots[2] = 0;
    }
}

TEST_F(entryrules, a_mount_point_inside_the_target_is_skipped_unless_the_element_is_kept)
{
    mkfile("m");
    runstate();
    for (bool keep : {false, true}) {
        toproot root(ctx);
        setting s;
        s.keep = keep;
        nbackdir *d = manualdir(&root, s);
        upath p(dir.file("m").c_str());
        DIRELEMp e(new DIRELEM(p));
        // Any device other than the directory's makes the entry look like a mount point; adding
        // one to its real value guarantees the difference.
        e->set_fstype(e->get_fstype() + 1);
        entrydecision got = d->evaluate_entry(e, p);
        // The same foreign device is skipped for an ordinary element and sent for a kept one.
        EXPECT_EQ(got.send, keep);
        EXPECT_EQ(out.count("Ignoring '" + dir.file("m") + "' from backup as it is a mount point inside the original target."),
                  1);
        d->deleteonce();
    }
}

TEST_F(entryrules, an_entry_carried_over_from_the_previous_backup_keeps_its_data_and_is_no_mount_point)
{
    mkfile("c");
    runstate();
    toproot root(ctx);
    nbackdir *d = manualdir(&root, setting());
    upath p(dir.file("c").c_str());
    DIRELEMp e(new DIRELEM(p));
    // As the change-list walker hands it out: no device, the carried-over
    // mark and the place of its data in the previous backup.
    e->set_fstype(0);
    // With this mark a device of 0 must not be taken for a difference from the directory's device.
    e->known_unchanged = 1;
    ::location before;
    before.media = location::media_zqr;
    // Values unlike one another, so that a field lost or swapped during the evaluation shows in
    // the comparison below.
    before.containerid = 3;
    before.abs_offset = 4096;
    before.coverage_size = 70;
    e->set_location(before, false);
    entrydecision got = d->evaluate_entry(e, p);
    EXPECT_TRUE(got.send);
    // The entry stays an ordinary one, without the mark a recorded exclusion leaves.
    EXPECT_FALSE(e->dont_stat());
    EXPECT_EQ(out.count("mount point inside the original target"), 0);
    ::location after = e->location();
    EXPECT_EQ(after.containerid, 3u);
    EXPECT_EQ(after.abs_offset, 4096);
    EXPECT_EQ(after.coverage_size, 70);
    d->deleteonce();
}

TEST_F(entryrules, a_run_past_wrap_up_abandons_the_walk)
{
    mkfile("a");
    runstate();
    toproot root(ctx);
    nbackdir *d = manualdir(&root, setting{});
    upath p(dir.file("a").c_str());
    DIRELEMp e(new DIRELEM(p));
    // Comes after the cycle and the element are built, so that the evaluation is the first step to
    // meet the ended run.
    RunStage::current().startTermination(171, "fatal", false);
    // The stop arrives as an exception, not as a decision to skip, so the walk cannot go on to the
    // next entry. The cycle survives the throw and still has to be deleted.
    EXPECT_THROW(d->evaluate_entry(e, p), connerror);
    d->deleteonce();
}

} // namespace
