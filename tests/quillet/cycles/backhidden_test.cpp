// The hidden metadata directory: which entries a run writes and in what
// order (debug word x05 switches them off one by one), the copy of files
// with its 16 MiB cut and retries, the comment list and backup tag rules,
// the exit codes that write it or not, and the work order stored without
// the appliance password. Entries are caught by a handler pushed onto the
// writer beside the directory cycle; one run goes end to end through the
// real manual directory cycle.
#include "liblocal/kp_attrtext.h"
#include "quillet/base/debugkept.h"
#include "quillet/base/runstage.h"
#include "quillet/base/xslots.h"
#include "quillet/cycles/backhidden.h"
#include "quillet/run/backupresources.h"
#include "tests/quillet/cycles/filecyclefixture.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdlib.h>

namespace
{

using kptest::contentof;

// Records every synthetic file it is handed.
struct recorder : hiddendirfuncs {
    // Keeps every call, repeats included, whereas files folds a repeated name into its last
    // content; a test on the sequence must therefore read order.
    std::vector<std::string> order;
    std::map<std::string, std::string> files;
    int finished = 0;
    context *endloop = nullptr; // ends this context's loop when the entries are complete
    void do_file(const ustring &name, int attributes, const fileref &data, bool) override
    {
        EXPECT_EQ(attributes, 32);
        order.push_back(name.c_str());
        // A null reference is recorded as empty text, so has() is still true for an entry that was
        // written without data.
        files[name.c_str()] = data.get() != nullptr ? contentof(data) : std::string();
    }
    void do_file_finish() override
    {
        finished++;
        // Only a test that runs ctx->loop() to wait for the entries sets endloop. Tests that call
        // do_hidden_dir themselves leave it null, so that no K_DONE step stays in the queue for a
        // later loop.
        if (endloop != nullptr) endloop->add(context::K_DONE, nullptr, 0);
    }
    bool has(const std::string &name) const { return files.count(name) != 0; }
};

// A manual directory that keeps what it is given and never finishes, so its
// element list can be read after the entries were written.
class keepdir : public nbackdir
{
  public:
    keepdir(cycle *parent, workelem *w)
        : nbackdir(parent, w, 0, true, false, false, false, 0, 0, false, nullptr, false, true, nullptr,
                   nullptr, true)
    {
    }
    // A name in direct came in as an ordinary file. An inline backup tag shows up in the inherited
    // elements list instead, and the tag test tells the two ways apart by that.
    void do_file(const ustring &name, int, const fileref &, bool) override { direct.push_back(name.c_str()); }
    void do_file_finish() override {}
    // Counts the report and goes no further: nothing is passed to nbackdir, so a child's end
    // cannot complete the directory while a test still reads it.
    void childdone(cycle *) override { reports++; }
    std::vector<std::string> direct;
    int reports = 0;
};

// Fixture that replaces the two outside inputs of backhidden, the locale document and the pause,
// and clears the process-wide state (run stage, debug word, kept texts) that one test could leave
// to the next.
class hiddendir : public kptest::filecyclefixture
{
  protected:
    recorder rec;
    // Set anew by each hiddeninfo() call. The test shares it with the work element, so it can read
    // the size that the run put on the directory.
    DIRELEMp element;

    // Static because the lambda stored in backhidden::pausefor captures nothing and so cannot
    // reach the fixture object. The list outlives a test, which is why SetUp clears it.
    static std::vector<int> &pauses()
    {
        static std::vector<int> p;
        return p;
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::filecyclefixture::SetUp());
        for (int c = 0; c < output::CHANNELS; c++)
            output::global()->setlevel(c, 4);
        // A termination started by one test would change the exit code seen by the next, so the
        // stage is reset here and again in TearDown.
        RunStage::reset();
        xslots[5] = 0;
        pauses().clear();
        backhidden::localedoc = [] { return kptest::bytesof("<locale/>"); };
        // Notes the seconds asked for instead of sleeping, so the retry tests can check long waits
        // without spending them.
        backhidden::pausefor = [](int s) { pauses().push_back(s); };
        // With these emptied, a run has no work order entry, as the first test's list shows. The
        // mounts entry is written even so, as several rows of the x05 test expect.
        for (const char *k : {"mounts", "statsfile", "workorder"})
            debugkept::keeptext(k, ustring());
    }
    void TearDown() override
    {
        xslots[5] = 0;
        RunStage::reset();
        kptest::filecyclefixture::TearDown();
    }

    workelem *hiddeninfo()
    {
        upath p(ustring(dir.file(".system_info").c_str()));
        element = DIRELEMp(new DIRELEM());
        element->setname(ustring(".system_info"));
        element->setpath(p);
        element->set_isdir(true);
        workelem *w = new workelem(nullptr, p, element, nullptr);
        w->assetname = ustring("a");
        return w;
    }
    // A hidden directory whose entries go to rec only: the cycle's own
    // directory is replaced by the handlers given (keep null: rec alone).
    backhidden *detached(keepdir **keep = nullptr)
    {
        backhidden *h = new backhidden(parent, hiddeninfo(), 0, false);
        // The cycle is built with its real directory, which is then taken out. The handler list
        // must be emptied along with it, or the writer would go on to call the deleted directory,
        // and the pointer is nulled so that nothing follows it later.
        delete h->dir;
        h->dir = nullptr;
        h->writer->handlers.clear();
        if (keep != nullptr) {
            upath p(ustring(dir.file(".system_info").c_str()));
            workelem *w = new workelem(nullptr, p, element, nullptr);
            *keep = new keepdir(parent, w);
            // Entered ahead of rec, so rec's do_file_finish, which may end the loop, comes after
            // the directory has its entries. The caller owns *keep and must delete it after the
            // returned cycle, whose writer still points to it.
            h->writer->push(*keep);
        }
        h->writer->push(&rec);
        return h;
    }
    // Writes the entries of a detached cycle and disposes of it.
    void entries(keepdir **keep = nullptr)
    {
        // Calls do_hidden_dir directly, without the loop, so what a test finds in rec was handed
        // over before the call returned.
        backhidden *h = detached(keep);
        h->do_hidden_dir();
        delete h;
    }
};

TEST_F(hiddendir, a_run_writes_its_entries_in_order_and_the_directory_reports_its_size)
{
    debugkept::keeptext("mounts", ustring("/dev/sda1 / ext4"));
    ctx->statsfilepending = true;
    debugkept::keeptext("statsfile", ustring("stats"));
    flags.logfile = ustring(write("session.log", "log lines").c_str());
    xml_message *res = new xml_message(ustring("resource"));
    ctx->backupresources->children.push_back(xml_messagep(res));
    ctx->internalfiles[ustring("internal1")] = kptest::bytesof("in");
    uint8_t digest[20];
    memset(digest, 0xab, sizeof digest);
    ctx->encryptdigest = hashcode(digest);

    // With filestats at 0 no "filestats" entry is due. No comment file, work order or backup tag
    // is given either, which is why the expected list below has none of them.
    flags.filestats = 0;
    workelem *w = hiddeninfo();
    w->container = container;
    backhidden *h = new backhidden(parent, w, 0, true);
    // rec joins the real directory here and does not replace it, so the same entries can be
    // checked both as handed over and as read back from the container.
    h->writer->push(&rec);
    EXPECT_EQ(runfor(1), 0);
    EXPECT_EQ(parent->errors.back(), 0);
    std::vector<std::string> want = {
        "archive_info", "archive_info.xml",     "mounts",     "statsfile", "locale.xml", "users",
        "groups",       "backup_resources.xml", "sessionlog", "encrypted", "internal1",  "errors"};
    EXPECT_EQ(rec.order, want);
    EXPECT_EQ(rec.finished, 1);
    EXPECT_EQ(rec.files["mounts"], "/dev/sda1 / ext4");
    EXPECT_EQ(rec.files["sessionlog"], "log lines");
    EXPECT_EQ(rec.files["encrypted"], hashcode(digest).hexdigest().c_str());
    EXPECT_NE(rec.files["backup_resources.xml"].find("<resource"), std::string::npos);
    // The run uses up what was pending: the stats flag is down and the internal files are gone
    // from the context, and the in-progress mark does not outlast the directory.
    EXPECT_FALSE(ctx->statsfilepending);
    EXPECT_TRUE(ctx->internalfiles.empty());
    EXPECT_FALSE(ctx->hiddendirinprogress);
    EXPECT_TRUE(out.has("<5163>") && out.has("Backup complete, wrapping-up session with Server"));
    // The directory's size is the sum of its entries' sizes.
    uint64_t sum = 0;
    // Summing over the map is right only because the twelve names in want are distinct; a name
    // written twice would count once here.
    for (const auto &f : rec.files)
        sum += f.second.size();
    EXPECT_EQ(element->file_size(), sum);
    // Every entry reads back from the container inside ".system_info".
    kptest::filecontents want_back = {{".system_info/", ""}};
    for (const auto &f : rec.files)
        want_back[".system_info/" + f.first] = f.second;
    EXPECT_EQ(readback(true), want_back);
}

TEST_F(hiddendir, each_x05_bit_leaves_out_its_entries)
{
    // Each row sets one bit and names entries that must go and one that must stay. Bit 0x20 is
    // tried with filestats 3 because at 0 the entry would be missing anyway; the last two rows,
    // with no bit set, show that the flag alone decides it.
    struct row {
        uint32_t x05;
        int filestats;
        std::set<std::string> absent;
        std::set<std::string> present;
    } rows[] = {
        {0x1, 0, {"archive_info", "archive_info.xml"}, {"mounts"}},
        {0x2, 0, {"mounts"}, {"archive_info"}},
        {0x40, 0, {"users", "groups"}, {"mounts"}},
        {0x80, 0, {"sessionlog"}, {"comment"}},
        {0x100, 0, {"comment"}, {"sessionlog"}},
        {0x10, 0, {"workorder", "errors"}, {"users"}},
        {0x80000, 0, {"backup_resources.xml"}, {"users"}},
        {0x20, 3, {"filestats"}, {"users"}},
        {0, 0, {"filestats"}, {"backup_resources.xml", "workorder", "errors", "comment"}},
        {0, 3, {}, {"filestats"}},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        xslots[5] = (int32_t)r.x05;
        flags.filestats = r.filestats;
        // Log, comment file, work order and resources are supplied in every row, so an entry that
        // is absent is absent because of the bit and not for want of input.
        flags.logfile = ustring(write("session.log", "log").c_str());
        flags.commentfile.push_back(ustring(write("note", "n").c_str()));
        debugkept::keeptext("workorder", ustring("hostname: h;"));
        ctx->backupresources->children.push_back(xml_messagep(new xml_message(ustring("resource"))));
        rec = recorder();
        entries();
        for (const std::string &a : r.absent)
            EXPECT_FALSE(rec.has(a)) << a << " with x05 " << std::hex << r.x05;
        for (const std::string &p : r.present)
            EXPECT_TRUE(rec.has(p)) << p << " with x05 " << std::hex << r.x05;
        // The finish call comes exactly once, whichever entries were left out.
        EXPECT_EQ(rec.finished, 1);
    }
}

TEST_F(hiddendir, the_work_order_is_stored_without_the_appliance_password)
{
    attrlist order = attrlist_build("hostname", "client1", nullptr, "password", "s3cret!", nullptr,
                                    "username", "backup", nullptr, nullptr);
    // The text kept for the run is the unmasked one.
    int masked = attr_passwords_masked();
    // The masking switch is shared by the process. It is off only while the text is built and is
    // put back before the first assertion, so a failing test cannot leave passwords unmasked for
    // the others.
    attr_passwords(0);
    size_t size = 0;
    // The first call, with no buffer, only yields the size needed; the second fills the text.
    attrlist_build_str(order, nullptr, &size);
    std::string text(size + 1, '\0');
    attrlist_build_str(order, &text[0], &size);
    // Cuts the text at its terminator. A zero byte left inside would end c_str() early below, and
    // the two lines appended after it would never reach the kept text.
    text.resize(strlen(text.c_str()));
    attrlist_free(order);
    attr_passwords(masked);
    ASSERT_NE(text.find("s3cret!"), std::string::npos) << "the unmasked text holds the password";
    // The kept text may also hold "name=value" lines and another case.
    text += "\nPassword=other\nretention=7\n";
    debugkept::keeptext("workorder", ustring(text.c_str()));
    entries();
    std::string stored = rec.files["workorder"];
    EXPECT_EQ(stored.find("s3cret"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("other"), std::string::npos) << stored;
    // Searched without the first letter so that "password" and "Password" are both caught: the
    // name has to go together with its value.
    EXPECT_EQ(stored.find("assword"), std::string::npos) << stored;
    for (const char *kept : {"client1", "username", "backup", "retention=7"})
        EXPECT_NE(stored.find(kept), std::string::npos) << kept << " in " << stored;
}

TEST_F(hiddendir, a_password_value_with_quoted_separators_goes_whole)
{
    // A quoted value runs to its closing quote: in the first row neither the ; nor the escaped
    // quote inside ends it, and the line break after the item goes too. A name that merely ends in
    // "password" counts, and a comma does not end a value. An item without a separator after it is
    // removed to the end of the text, while text with no password comes back unchanged.
    struct row {
        std::string text, want;
    } rows[] = {
        {"a: 1;\npassword: \"x;y\\\"z\";\nb: 2;\n", "a: 1;\nb: 2;\n"},
        {"zqr-password: p, q;b: 2;", "b: 2;"},
        {"password: last", ""},
        {"user=u\npassword=p\n", "user=u\n"},
        {"no separator at all", "no separator at all"},
    };
    for (const row &r : rows)
        EXPECT_EQ(backhidden::without_passwords(ustring(r.text.c_str())).c_str(), r.want) << r.text;
}

TEST_F(hiddendir, copies_keep_16_mib_and_note_a_cut)
{
    const size_t limit = backhidden::COPY_LIMIT;
    struct row {
        size_t size;
        bool cut;
    } rows[] = {{limit, false}, {limit + 1, true}};
    for (const row &r : rows) {
        rec = recorder();
        std::string path = write("big", std::string(r.size, 'z'));
        backhidden *h = detached();
        EXPECT_TRUE(h->copy_to_hidden(ustring("sessionlog"), ustring(path.c_str()), 1));
        delete h;
        const std::string &got = rec.files["sessionlog"];
        std::string note =
            "\n***** FILE TRUNCATED FROM " + std::to_string(r.size) + " TO 16777216 BYTES *****";
        if (r.cut) {
            // The note comes on top of the limit, so a cut entry is longer than COPY_LIMIT by the
            // length of the note.
            ASSERT_EQ(got.size(), limit + note.size());
            EXPECT_EQ(got.substr(limit), note);
            EXPECT_EQ(got.find_first_not_of('z'), limit);
        } else {
            EXPECT_EQ(got.size(), limit);
            EXPECT_EQ(got.find("TRUNCATED"), std::string::npos);
        }
    }
}

TEST_F(hiddendir, a_missing_file_is_retried_then_reported_and_skipped)
{
    std::string missing = dir.file("nothere");
    backhidden *h = detached();
    EXPECT_FALSE(h->copy_to_hidden(ustring("sessionlog"), ustring(missing.c_str()), 2));
    delete h;
    // Pauses lie between attempts, so there is one fewer than there are attempts; none follows the
    // last failure. The message gives their total.
    EXPECT_EQ(pauses().size(), (size_t)backhidden::COPY_ATTEMPTS - 1);
    EXPECT_TRUE(out.has("Could not open file '" + missing + "' (waited 58 secs)"));
    EXPECT_FALSE(rec.has("sessionlog"));
    // A run that has stopped running does not wait.
    pauses().clear();
    // Termination is started before the copy, so the file is still reported as not copied, but
    // without a single pause.
    RunStage::current().startTermination(163, "test cancel", false);
    h = detached();
    EXPECT_FALSE(h->copy_to_hidden(ustring("sessionlog"), ustring(missing.c_str()), 2));
    delete h;
    EXPECT_TRUE(pauses().empty());
}

TEST_F(hiddendir, comment_files_are_named_by_their_list_element)
{
    // A bare path is stored as "comment", and so is "path=" with nothing after the sign. Names are
    // compared without regard to case and the first one wins: after "a=x" the element "A=z" is
    // refused, and a bare path already takes the name that "comment=z" asks for.
    std::string x = write("x", "content x"), y = write("y", "content y"), z = write("z", "content z");
    struct row {
        std::vector<std::string> list;
        std::map<std::string, std::string> want;
        int refused;
    } rows[] = {
        {{"a=" + x, y, "A=" + z}, {{"a", "content x"}, {"comment", "content y"}}, 1},
        {{x + "="}, {{"comment", "content x"}}, 0},
        {{y, "comment=" + z}, {{"comment", "content y"}}, 1},
    };
    for (const row &r : rows) {
        rec = recorder();
        int before = out.count("<6748>");
        stringlist list;
        for (const std::string &e : r.list)
            list.push_back(ustring(e.c_str()));
        backhidden *h = detached();
        h->add_comments(list);
        delete h;
        // Comparing the whole map also shows that a refused element wrote nothing, since a second
        // write under the same name would have replaced the first content.
        EXPECT_EQ(rec.files, r.want);
        EXPECT_EQ(out.count("<6748>") - before, r.refused);
    }
    // A missing comment file: a warning normally, an error when the input is a
    // stream, which also waits 30 seconds between attempts.
    for (int stream : {0, 1}) {
        pauses().clear();
        std::string note = "Comment entry \"n\" file \"" + dir.file("gone") + "\" not found.";
        int before = out.count(note);
        flags.streamformat_in = stream;
        stringlist list;
        list.push_back(ustring(("n=" + dir.file("gone")).c_str()));
        backhidden *h = detached();
        h->add_comments(list);
        delete h;
        EXPECT_EQ(out.count(note) - before, 1);
        // Must be an ASSERT: front() on an empty vector is undefined, so the test has to stop here
        // if no pause was made.
        ASSERT_FALSE(pauses().empty());
        EXPECT_EQ(pauses().front(), stream ? 30 : 1);
    }
}

TEST_F(hiddendir, a_backup_tag_up_to_4096_bytes_goes_inline_with_its_element)
{
    for (size_t length : {(size_t)4096, (size_t)4097}) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        // Outside a container the inline tag's data child stores nothing: it
        // completes only where nothing is sent.
        flags.degenerate = true;
        rec = recorder();
        // Has to follow the assignment above, which resets endloop to null; without it nothing
        // would end the loop below.
        rec.endloop = ctx;
        flags.backuptag = ustring(std::string(length, 't').c_str());
        keepdir *keep = nullptr;
        backhidden *h = detached(&keep);
        ctx->loop();
        // 4096 bytes still go inline: the tag sits in its element's record 20 and counts as the
        // element's size. At 4097 the <7523> message appears and the tag goes through do_file as a
        // plain file.
        bool inline_ = length <= backhidden::INLINE_TAG;
        EXPECT_EQ(out.has("<7523>"), !inline_) << length;
        EXPECT_EQ(std::count(keep->direct.begin(), keep->direct.end(), "backuptag"), inline_ ? 0 : 1)
            << length;
        DIRELEMp tagged;
        for (const DIRELEMp &e : keep->elements)
            if (e.get() != nullptr && e->getname() == "backuptag") tagged = e;
        EXPECT_EQ(tagged.get() != nullptr, inline_) << length;
        if (inline_) {
            ustring text;
            ASSERT_TRUE(tagged->getrecord20(text));
            EXPECT_EQ(text.length(), length);
            EXPECT_EQ(tagged->file_size(), length);
            // Its data child was counted and has reported.
            EXPECT_EQ(keep->nforked, 1);
            EXPECT_EQ(keep->reports, 1);
        }
        EXPECT_FALSE(rec.has("backuptag")) << "only directory cycles take the tag";
        // The cycle goes first because its writer still lists keep as a handler.
        delete h;
        delete keep;
    }
}

TEST_F(hiddendir, a_cancelled_run_still_writes_it_and_a_failed_run_does_not)
{
    // Code 163 still writes the directory but with message <7202> in place of <5163>; code 171
    // writes no entry and does not even signal the finish.
    struct row {
        unsigned code;
        bool written;
        const char *message;
    } rows[] = {{163, true, "<7202>"}, {171, false, nullptr}, {0, true, "<5163>"}};
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fresh());
        rec = recorder();
        RunStage::reset();
        // Code 0 stands for a run that goes on normally, so no termination may be started for it.
        if (r.code != 0) RunStage::current().startTermination(r.code, "test", false);
        int before = r.message != nullptr ? out.count(r.message) : 0;
        entries();
        EXPECT_EQ(rec.finished, r.written ? 1 : 0) << r.code;
        EXPECT_EQ(rec.has("users"), r.written) << r.code;
        if (r.message != nullptr) {
            EXPECT_EQ(out.count(r.message) - before, 1) << r.code;
        }
    }
}

} // namespace
