// The volumes a recover needs: ranges of the marked entries gathered per save
// time and merged, the volumes request through the backup server daemon
// stand-in on 127.0.0.1 (one node per volume of a disposition, a short or
// refused answer falling back to the per-file question), the files of an
// unknown volume unmarked while the others stay, and the list's header for
// each mix of volume states. An offline system state entry adds the whole of
// the save sets its critical volumes name (served by a media-database
// stand-in), and each kind of bad property reports its message. The dates of
// an entry's save-set properties add the conventional save set of each
// date's cover (or nothing of its snapshot save set) and the stream-metadata
// save set of its snapshot session; an incremental entry also asks for its
// older versions. An MSSQL entry adds its backups back to the full one.
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "liblocal/kp_getdate.h"
#include "rpc/lib/auth.h"
#include "rpc/lib/gsskrzmv1.h"
#include "rpc/lib/pmap_clnt.h"
#include "rpc/lib/rpc_state.h"
#include "tests/bxr/browser/index_standin.h"
#include "tests/bxr/lib/bxrsvr/bxrd_standin.h"
#include "tests/bxr/lib/media/mmdb_recordsvc.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/bxr/lib/support/authsvc.h"
#include "tests/bxr/lib/support/unixauth.h"
#include "tests/support/fdcapture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The nodes of a list as "time:first-end name status" joined by "; ".
std::string nodes(const volreq *head)
{
    std::string s;
    // The head is a dummy kept by value, so the walk starts at its next and an empty list gives
    // "". The name is written only when set: a node without one reads "100:0-60 4", a named one
    // "200:0-1 v2 8".
    for (const volreq *n = head->next; n != nullptr; n = n->next) {
        if (!s.empty()) s += "; ";
        s += std::to_string(n->save_time) + ":" + std::to_string(n->first) + "-" + std::to_string(n->end);
        if (n->name != nullptr) s += std::string(" ") + n->name;
        s += " " + std::to_string(n->status);
    }
    return s;
}

// Covers both ways a node finds its place. An unnamed range of a save time already listed is
// merged: 0-10 and 50-60 at 100 become 0-60, gap included, and the statuses 0 and 4 give 4.
// Otherwise a new node is put in by save time and then by first, so 50 lands before 100 and v2
// (0-1) before v1 (1-2) although both were added later. Different names keep the two ranges of 200
// apart.
TEST(RequiredVolumes, RangesOfOneSaveTimeWidenAndOthersKeepTheirOrder)
{
    volreq head = {};
    volreq_add(100, 0, 10, nullptr, 0, &head);
    volreq_add(100, 50, 60, nullptr, 4, &head);
    volreq_add(50, 5, 6, nullptr, 0, &head);
    volreq_add(200, 1, 2, "v1", 8, &head);
    volreq_add(200, 0, 1, "v2", 8, &head);
    EXPECT_EQ(nodes(&head), "50:5-6 0; 100:0-60 4; 200:0-1 v2 8; 200:1-2 v1 8");
    // The head lives on the stack, so only the nodes behind it are freed. The other tests follow
    // the same rule for a head of their own.
    volreq_free(head.next);
}

TEST(RequiredVolumes, NameSplitsAtItsLocation)
{
    volreq head = {};
    // The text is cut at " at ": "tape7 at rack 3" gives the volume "tape7" and the location "rack
    // 3".
    volreq_add(1, 0, 1, "tape7 at rack 3", 4, &head);
    ASSERT_NE(head.next, nullptr);
    EXPECT_STREQ(head.next->volume, "tape7");
    EXPECT_STREQ(head.next->location, "rack 3");
    // Setting a node again replaces both parts. "disk2" has no " at ", so the old location must
    // become null and not linger from the tape.
    volreq_set(head.next, "disk2", 1, 0, 1, 4);
    EXPECT_STREQ(head.next->volume, "disk2");
    EXPECT_EQ(head.next->location, nullptr);
    volreq_free(head.next);
}

TEST(RequiredVolumes, HeaderSaysWhatStateTheVolumesAreIn)
{
    vallist names = nullptr;
    vallist_add(&names, "vol1");
    vallist_add(&names, "vol2");
    // The status is a set of bits gathered over all volumes, and the rows fix which bit wins. 12
    // is 4 and 8 together and still counts as all on-line. 16 or 2 with a better bit beside it
    // turns "all" into "some". 0 and the unlisted bit 0x40 leave a bare colon.
    struct {
        int status;
        const char *header;
    } cases[] = {
        {4, " (all on-line):\n"},
        {8, " (all near-line):\n"},
        {12, " (all on-line):\n"},
        {4 | 16, " (some off-line):\n"},
        {16, " (all off-line):\n"},
        {2, " (all had errors):\n"},
        {2 | 4, " (some had errors):\n"},
        {0, ":\n"},
        {0x40, ":\n"},
    };
    for (auto &c : cases) {
        // The text is built as title, state header, one line per name indented by eight spaces,
        // question and tail. The returned string belongs to the caller, hence the free at the end
        // of each round.
        char *t = format_volume_list(names, c.status, "Volumes needed", "Proceed?", "\n");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string(t),
                  std::string("Volumes needed") + c.header + "        vol1\n        vol2\nProceed?\n")
            << c.status;
        free(t);
    }
    vallist_free(names);
    // For one volume the wording differs from the list header: 4 alone is "mounted", while 12 is
    // "on-line".
    struct {
        int status;
        const char *text;
    } texts[] = {{4, "mounted"}, {8, "near-line"}, {12, "on-line"}, {16, "off-line"}, {2, "unknown status"}};
    for (auto &t : texts)
        EXPECT_STREQ(volume_status_text(t.status), t.text);
}

using kptest::no_session_key;
using kptest::unix_table;

struct VolumesFromServer : ::testing::Test {
    void SetUp() override
    {
        kptest::name_v6_loopback();
        gsskrzmv1_set_ssnkey_source(no_session_key);
        krzm_auth_set_retry_wait(10);
        auth.route();
        set_global_auth_methods(&unix_table);
        krzm_authinit(nullptr, "bxrd", 1, nullptr);
        ASSERT_GT(bxrd.port, 0);
        populate_pmaps(BXRPROG, BXRVERS, 6, bxrd.port, 0);
        errinfo *e = bxr_init("localhost");
        ASSERT_EQ(e, nullptr) << e->text;
        get_bxr_t_varp()->bxr_cid = 4711;
        // The list goes before Recover is overwritten, since the assignment would drop the pointer
        // to it.
        free_recover_list();
        Recover = recover_state{};
        set_client_namespace(NS_UNIX);
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
    }
    void TearDown() override
    {
        free_recover_list();
        // common_path is a heap string inside Recover, so it has to be freed before the reset
        // clears the pointer.
        free(Recover.common_path);
        Recover = recover_state{};
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
        bxr_exit();
        set_global_auth_methods(nullptr);
        bxrd_.reset();
        auth_.reset();
        rpc_lib_t_clean_afteruse();
    }
    // Adds a marked regular file directly under Root. Its range in the save set is off up to off +
    // len, end excluded: offset 7 and length 3 give 7-10. The pointer returned is the one
    // dirsortadd gives back.
    entry *add(const char *name, int64_t t, uint64_t off, uint64_t len)
    {
        entry *ep = newentry();
        ep->e_name = strdup(name);
        ep->e_type = ET_REG;
        ep->e_savetime = t;
        ep->e_offset = off;
        ep->e_length = len;
        ep->e_flags = E_MARKED;
        return dirsortadd(Root, ep);
    }
    struct names {
        names() { kptest::name_v6_loopback(); }
    } names_;
    std::unique_ptr<kptest::auth_standin> auth_{new kptest::auth_standin};
    std::unique_ptr<bxrtest::bxrd_standin> bxrd_{new bxrtest::bxrd_standin};
    // Plain references keep the tests short. They are bound to the objects above, so they have to
    // stay declared after the two pointers.
    kptest::auth_standin &auth = *auth_;
    bxrtest::bxrd_standin &bxrd = *bxrd_;
};

TEST_F(VolumesFromServer, OneRequestPerRangeAndOneNodePerVolume)
{
    add("a", 100, 0, 10);
    add("b", 100, 50, 10);
    add("c", 200, 7, 3);
    // a covers 0-10 and b 50-60 of the same save time, so they are asked for as one range of id 0
    // and size 60. c, at another save time, needs a request of its own.
    volreq *head = list_required_volumes(Root, nullptr);
    ASSERT_NE(head, nullptr);
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        ASSERT_EQ(bxrd.reqs.size(), 2u);
        EXPECT_EQ(bxrd.reqs[0].savetime, 100);
        EXPECT_EQ(bxrd.reqs[0].id, 0u);
        EXPECT_EQ(bxrd.reqs[0].size, 60u);
        EXPECT_EQ(bxrd.reqs[1].savetime, 200);
        EXPECT_EQ(bxrd.reqs[1].id, 7u);
        EXPECT_EQ(bxrd.reqs[1].size, 3u);
    }
    // the stand-in names two volumes per range ("vol<i>, clone<i>") with the code i
    EXPECT_EQ(nodes(head), "100:0-60 vol0 0; 100:0-60 clone0 0; 200:7-10 vol1 1; 200:7-10 clone1 1");
    volreq_free(head);

    vallist names = nullptr;
    int status = 0;
    // The same tree asked for names only: each volume is listed once in the order of the ranges,
    // and the codes 0 and 1 of the two ranges are combined into the status 1.
    volumes_needed(Root, &names, &status);
    std::string all;
    for (val *v = names; v != nullptr; v = v->next)
        all += std::string(v->text) + " ";
    EXPECT_EQ(all, "vol0 clone0 vol1 clone1 ");
    EXPECT_EQ(status, 1);
    vallist_free(names);
}

TEST_F(VolumesFromServer, ShortAnswerLeavesAnEmptyList)
{
    add("a", 100, 0, 10);
    add("c", 200, 7, 3);
    // Two ranges are sent but fewer answers come back. The answers can then no longer be matched
    // to ranges, so the call returns 0 and leaves not even a partial list.
    bxrd.short_vols = true;
    volreq head = {};
    int status = -1;
    EXPECT_EQ(required_volumes(Root, &head, &status, nullptr), 0);
    EXPECT_EQ(head.next, nullptr);
}

TEST_F(VolumesFromServer, RefusedVolumesRequestAsksFileByFile)
{
    add("a", 100, 0, 10);
    add("b", 100, 2, 5); // within a's range: not asked
    add("c", 200, 7, 3);
    bxrd.refuse_volumes = 2;
    // the stand-in's versions name "vol-a, vol-b" with the code 10
    vallist names = nullptr;
    int status = 0;
    volumes_needed(Root, &names, &status);
    std::string all;
    for (val *v = names; v != nullptr; v = v->next)
        all += std::string(v->text) + " ";
    // Both a and c are answered with vol-a and vol-b, yet each name appears once in the list. The
    // node list further down keeps them per range instead, which makes four nodes.
    EXPECT_EQ(all, "vol-a vol-b ");
    EXPECT_EQ(status, 10);
    vallist_free(names);

    volreq head = {};
    // Called directly, the walk over the tree asks for a and c, and returns their combined code
    // 10. b spans 2-7 and is skipped because a's answer has already put 0-10 of the same save time
    // into the list.
    EXPECT_EQ(volreq_tree(Root, &head), 10);
    EXPECT_EQ(nodes(&head), "100:0-10 vol-a 10; 100:0-10 vol-b 10; 200:7-10 vol-a 10; 200:7-10 vol-b 10");
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.key_name, "/c");
    }
    // a file already covered asks nothing
    char bpath[] = "/b";
    entry *b = lookupentry(bpath, 100, 0);
    ASSERT_NE(b, nullptr);
    // Uses the list filled above: 2-7 at save time 100 lies inside 0-10, so the result is 0 and no
    // node is added.
    EXPECT_EQ(volreq_entry(b, &head), 0);
    volreq_free(head.next);

    // a versions question that fails names the file and counts as an error
    bxrd.fail = true;
    // A fresh head is needed here. Against the earlier one the files would count as covered and
    // the failing question would not be asked at all.
    volreq none = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(volreq_tree(Root, &none), VOL_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(none.next, nullptr);
    EXPECT_NE(err.find("can't get volume info for `/a'"), std::string::npos) << err;
    EXPECT_NE(err.find("can't get volume info for `/c'"), std::string::npos) << err;

    // a Windows client's file is asked by its index name
    bxrd.fail = false;
    // The Unix entries go before the namespace changes, so the walk below meets only the Windows
    // file. Its name is put together from the tree: the drive "C" and "a.txt" become "C:\a.txt".
    free_entries(&Root->e_child);
    set_client_namespace(NS_WIN);
    entry *drive = newentry();
    drive->e_name = strdup("C");
    drive->e_type = ET_DIR;
    dirsortadd(Root, drive);
    entry *f = newentry();
    f->e_name = strdup("a.txt");
    f->e_type = ET_REG;
    f->e_savetime = 300;
    f->e_length = 4;
    f->e_flags = E_MARKED;
    dirsortadd(drive, f);
    volreq win = {};
    EXPECT_EQ(volreq_tree(Root, &win), 10);
    EXPECT_EQ(nodes(&win), "300:0-4 vol-a 10; 300:0-4 vol-b 10");
    {
        std::lock_guard<std::mutex> g(bxrd.mutex);
        EXPECT_EQ(bxrd.key_name, "C:\\a.txt");
    }
    volreq_free(win.next);
    // TearDown of this fixture does not restore the namespace, so the test does it itself.
    set_client_namespace(NS_UNIX);
}

TEST_F(VolumesFromServer, FilesOfAnUnknownVolumeAreUnmarkedAndTheOthersStay)
{
    entry *a = add("a", 100, 0, 10);
    entry *b = add("b", 200, 0, 10);
    entry *c = add("c", 300, 0, 10);
    // the save set of 200 lies on an off-line volume, that of 300 on none the server knows
    bxrd.volume_texts = {"disk1", "tape9 at vault", "Unknown"};
    // Texts and codes pair up by position, one per range in save-time order: 100 gets disk1 with
    // 4, 200 gets tape9 with 16, 300 gets Unknown with 2.
    bxrd.volume_codes = {4, 16, 2};
    // Declared before the two captures, so the directory outlives the files they write into it.
    kptest::tempdir dir;
    kptest::fdcapture out(1, dir.file("stdout"));
    kptest::fdcapture err(2, dir.file("stderr"));
    unmark_invalid_volumes(Root);
    std::string said = out.finish() + err.finish();
    // Being off-line is no reason to unmark: b needs a tape that can still be fetched. Only c,
    // whose volume the server does not know, loses its mark.
    EXPECT_NE(a->e_flags & E_MARKED, 0u);
    EXPECT_NE(b->e_flags & E_MARKED, 0u);
    EXPECT_EQ(c->e_flags & E_MARKED, 0u);
    EXPECT_NE(said.find("Unmarking files from invalid required volume"), std::string::npos) << said;
    EXPECT_NE(said.find("Unmarking:c"), std::string::npos) << said;
    // the recover list is rebuilt without the unmarked file
    EXPECT_EQ(Recover.n.total_files, 2u);
    // The recover list holds one group per save set still needed, here those of 100 and 200.
    int groups = 0;
    for (rlist_t *g = Recover.recover_list; g != nullptr; g = g->next)
        groups++;
    EXPECT_EQ(groups, 2);

    vallist names = nullptr;
    int status = 0;
    // With c unmarked only two ranges are asked for, so the third volume and its code 2 no longer
    // count. The status is 4 and 16 together, which gives "some off-line", and the location "at
    // vault" is left out of the printed name.
    volumes_needed(Root, &names, &status);
    char *t = format_volume_list(names, status, "Required volumes", nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "Required volumes (some off-line):\n        disk1\n        tape9\n");
    free(t);
    vallist_free(names);
}

} // namespace

namespace
{

// Offline system state entries over a media database that serves two of the save sets their volumes name.
struct SystemState : recordsvc::World {
    std::deque<std::string> texts;
    kpui_t served[2];
    void SetUp() override
    {
        // Without this check a failure in the base set-up would only be recorded and the lines
        // below would run on a half-built world.
        ASSERT_NO_FATAL_FAILURE(recordsvc::World::SetUp());
        set_client_namespace(NS_WIN);
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
        const int64_t times[2] = {3000, 1000};
        const uint64_t sizes[2] = {700, 900};
        // served[0] is the save set at 3000 with size 700, served[1] the one at 1000 with size
        // 900. Whole save sets appear as 0 up to their size, and sorted by time, so served[1]
        // comes first in the expected nodes.
        for (int i = 0; i < 2; i++) {
            served[i] = recordsvc::id(KPUI_TYPE_SAVESET, recordsvc::Next_id++);
            ss_t s = {};
            s.ss_ssid = served[i];
            s.ss_time = times[i];
            s.ss_size = sizes[i];
            std::lock_guard<std::mutex> g(recordsvc::db().m);
            recordsvc::db().sss.push_back(s);
        }
    }
    void TearDown() override
    {
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
        set_client_namespace(NS_UNIX);
        recordsvc::World::TearDown();
    }
    std::string text(const kpui_t &id)
    {
        char b[KPUI_STRING_SIZE];
        // The text is copied into the returned string before the local buffer goes away.
        return kpui_to_long_string(&id, b, sizeof b);
    }
    // A marked entry at 2000 [40,50) whose critical volumes carry these save-set id texts (null: no record).
    entry *add(const char *name, const std::vector<const char *> *ids)
    {
        entry *ep = newentry();
        ep->e_name = strdup(name);
        ep->e_type = ET_REG;
        ep->e_savetime = 2000;
        ep->e_offset = 40;
        ep->e_length = 10;
        ep->e_size = 10;
        ep->e_flags = E_MARKED;
        // A null ids and an empty one are different cases: null leaves the entry without
        // properties, an empty vector gives it properties with no volumes.
        if (ids != nullptr) {
            OSSR_opaque_props *p = (OSSR_opaque_props *)calloc(1, sizeof *p);
            critical_volume_list **tail = &p->vols;
            for (const char *id : *ids) {
                critical_volume_list *l = (critical_volume_list *)calloc(1, sizeof *l);
                // A null id still adds a list element, but one whose volume record is missing.
                if (id != nullptr) {
                    l->vol = (critical_volume_t *)calloc(1, sizeof *l->vol);
                    // Of the seven strings only the last, index 6, carries the save-set id. The
                    // others are filler so that none is null.
                    for (int i = 0; i < 7; i++)
                        l->vol->s[i] = strdup(i == 6 ? id : "x");
                }
                *tail = l;
                // Appending through the tail keeps the volumes in the order of ids, which matters
                // to the cases where one of them is bad.
                tail = &l->next;
            }
            // The entry takes over the properties; the test does not free them itself.
            entry_set_ossrprops(ep, p);
        }
        return dirsortadd(Root, ep);
    }
};

TEST_F(SystemState, CriticalVolumesAddTheirWholeSaveSetsAndBadPropertiesAreReported)
{
    std::string a = text(served[0]), b = text(served[1]);
    // This id is well formed but was not put into the database, so looking it up finds nothing.
    std::string lost = text(recordsvc::id(KPUI_TYPE_SAVESET, recordsvc::Next_id++));
    // The vectors hold bare pointers into a, b and lost, so those strings have to live as long as
    // the cases. The order inside each vector matters too: in "empty" the good id comes before the
    // bad one and its save set stays in the list, while in "unknown" the good id follows the one
    // not found and is not reached.
    std::vector<const char *> both = {a.c_str(), b.c_str()}, empty = {a.c_str(), ""}, norec = {nullptr},
                              unknown = {lost.c_str(), b.c_str()}, none = {};
    struct {
        const char *what;
        const char *name;
        const std::vector<const char *> *ids;
        const char *nodes; // the entry's own range always follows its save sets'
        const char *message;
    } cases[] = {
        {"two save sets", "DISASTER_RECOVERY:\\", &both, "1000:0-900 0; 2000:40-50 0; 3000:0-700 0", nullptr},
        {"case of the name ignored", "disaster_recovery:\\", &both,
         "1000:0-900 0; 2000:40-50 0; 3000:0-700 0", nullptr},
        {"no volumes", "DISASTER_RECOVERY:\\", &none, "2000:40-50 0", nullptr},
        {"no properties", "DISASTER_RECOVERY:\\", nullptr, "2000:40-50 0",
         "Call to function get_ossr_props() failed."},
        {"an id missing", "DISASTER_RECOVERY:\\", &empty, "2000:40-50 0; 3000:0-700 0",
         "Failed to get required Brellix volumes info in build_ossr_vollist()."},
        {"an element without its record", "DISASTER_RECOVERY:\\", &norec, "2000:40-50 0",
         "Failed to get required Brellix volumes info in build_ossr_vollist()."},
        {"a save set not found", "DISASTER_RECOVERY:\\", &unknown, "2000:40-50 0",
         "Failed to get save set for ssid"},
        {"another name", "C:\\", &both, "2000:40-50 0", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        add(c.name, c.ids);
        volreq head = {};
        testing::internal::CaptureStderr();
        // The result is 1 even where a property is bad: the message is printed, and the entry's
        // own range 40-50 at 2000 is still added.
        EXPECT_EQ(volreq_collect(Root, &head), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(nodes(&head), c.nodes);
        if (c.message != nullptr) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // The message must also name the id that was looked up. The case is picked by its text, so
        // renaming it in the table would drop this check without a failure.
        if (std::string(c.what) == "a save set not found") {
            EXPECT_NE(err.find(lost), std::string::npos) << err;
        }
        volreq_free(head.next);
        // Each case adds its own entry, so the tree is emptied before the next one.
        free_entries(&Root->e_child);
    }
}

} // namespace

namespace
{

// The text bxr_getdate reads back as t.
std::string date(time64_t t)
{
    char b[64];
    return bxr_putdate(t, b, sizeof b);
}

// Save-set properties over the media-database stand-in. Cover 10 at 5000 holds snapshot 11, conventional 12
// and stream metadata 13 of session "s1"; conventional 14 at 6000 and snapshot 15 at 7000 (session "s7",
// its stream metadata 17) have no cover. Sizes are 100 times the number.
struct SaveSetDates : mmdbtest::StandinTest {
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        char cid[KPUI_STRING_SIZE];
        kpui_t cover = mmdbtest::sid(10);
        // Membership of a cover is expressed by text: the members below carry this string as their
        // "*coverid".
        kpui_to_string(&cover, cid, 1);
        struct {
            uint32_t n;
            int64_t time;
            const char *kind;
            bool member;
            const char *session;
        } recs[] = {
            {10, 5000, "*coverset", false, nullptr},
            {11, 5001, "*snapset", true, "s1"},
            {12, 5002, nullptr, true, "s1"},
            {13, 5003, "*stream_metadata", true, "s1"},
            {14, 6000, nullptr, false, nullptr},
            {15, 7000, "*snapset", false, "s7"},
            {17, 7003, "*stream_metadata", false, "s7"},
        };
        for (const auto &r : recs) {
            ss_t *ss = mmdbtest::mkss(r.n, "alpha", "C:\\", r.time);
            // The size tells the save sets apart in the expected nodes: a range 0-1200 can only
            // come from number 12.
            ss->ss_size = 100 * r.n;
            // A record without a kind gets no such attribute, and that is what makes it a
            // conventional save set.
            if (r.kind != nullptr) attrlist_set(&ss->ss_al, r.kind, "Yes");
            if (r.member) attrlist_set(&ss->ss_al, "*coverid", cid);
            if (r.session != nullptr) attrlist_set(&ss->ss_al, "*snap_sessionid", r.session);
            add(ss);
        }
        free(get_mif_t_varp()->server);
        get_mif_t_varp()->server = strdup("localhost");
        free(RecoverServer);
        RecoverServer = strdup("localhost");
        free(recover_client);
        // The same client name the records above were made with.
        recover_client = strdup("alpha");
        set_client_namespace(NS_WIN);
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
    }
    void TearDown() override
    {
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
        set_client_namespace(NS_UNIX);
        free(RecoverServer);
        // Set to null because the next SetUp frees the old value before it assigns a new one.
        // recover_client is treated the same way.
        RecoverServer = nullptr;
        free(recover_client);
        recover_client = nullptr;
        mmdbtest::StandinTest::TearDown();
    }
    // Adds up the save-set fetches by range and by time, so a test can tell whether the database
    // was asked without depending on which call was used.
    int queries() { return d->count(MMDB_FETCHSS_RANGE6_PROC) + d->count(MMDB_FETCHSS_TIME6_PROC); }
    // A marked entry at 2000 [40,50) with save-set properties of these dates and level.
    entry *add_entry(const char *name, const std::vector<std::string> &dates, const char *level)
    {
        entry *ep = newentry();
        ep->e_name = strdup(name);
        ep->e_type = ET_REG;
        ep->e_savetime = 2000;
        ep->e_offset = 40;
        ep->e_length = 10;
        ep->e_flags = E_MARKED;
        VSS_opaque_props *p = (VSS_opaque_props *)calloc(1, sizeof *p);
        for (const std::string &d : dates)
            vallist_add(&p->vals, d.c_str());
        // Without a level the field stays null from calloc, which the tests use as a case of its
        // own.
        if (level != nullptr) p->t[1] = strdup(level);
        entry_set_vssprops(ep, p);
        return dirsortadd(Root, ep);
    }
};

TEST_F(SaveSetDates, EachDateAddsTheConventionalSaveSetOfItsCover)
{
    // For 5000 the cover 10 leads to its members: snapshot 11 adds nothing, conventional 12 adds
    // 5002:0-1200, and metadata 13 adds 5003:0-1300. For 6000 there is no cover, so save set 14
    // itself is added. For 7000 snapshot 15 adds no range, but its session s7 leads to metadata 17
    // and so to 7003:0-1700.
    struct {
        const char *what;
        std::vector<std::string> dates;
        const char *nodes;
        bool queried;
        const char *said; // part of what is printed, or null for nothing
    } cases[] = {
        {"a cover's conventional save set and its session's metadata",
         {date(5000)},
         "5002:0-1200 0; 5003:0-1300 0",
         true,
         nullptr},
        {"a save set without cover", {date(6000)}, "6000:0-1400 0", true, "did not find any save-sets"},
        {"a snapshot alone adds only its metadata",
         {date(7000)},
         "7003:0-1700 0",
         true,
         "did not find any save-sets"},
        {"two dates", {date(6000), date(5000)}, "5002:0-1200 0; 5003:0-1300 0; 6000:0-1400 0", true, nullptr},
        {"an unknown date",
         {date(9000)},
         "",
         true,
         "No snap-sets found in BQ server [localhost] for time of [9000]"},
        {"time 2147483647", {date(2147483647)}, "", false, "the cover savetime is incorrect"},
        {"a text that is no date", {"no such day"}, "", false, "the cover savetime is incorrect"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        vallist dates = nullptr;
        for (const std::string &d : c.dates)
            vallist_add(&dates, d.c_str());
        volreq head = {};
        // The counters run on over all cases, so only the difference tells whether this one asked.
        // The two bad dates must be turned down before any query is sent.
        int before = queries();
        testing::internal::CaptureStderr();
        volreq_add_pit(dates, &head);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(nodes(&head), c.nodes);
        EXPECT_EQ(queries() > before, c.queried);
        // A null said leaves the captured output unchecked; it does not require it to be empty.
        if (c.said != nullptr) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
        volreq_free(head.next);
        vallist_free(dates);
    }
}

TEST_F(SaveSetDates, EntriesWithSaveSetPropertiesAddTheirDatesInsteadOfTheirOwnRange)
{
    struct {
        const char *what;
        const char *name;
        const char *level;
        bool ossr; // critical volumes naming save set 14
        const char *nodes;
        const char *said;
    } cases[] = {
        {"a full backup", "C:\\", "full", false, "5002:0-1200 0; 5003:0-1300 0", nullptr},
        {"no level", "C:\\", nullptr, false, "5002:0-1200 0; 5003:0-1300 0", nullptr},
        // no server session: the versions cannot be asked for, the dates found so far stay
        {"an incremental backup", "C:\\", "INCR", false, "5002:0-1200 0; 5003:0-1300 0",
         "can't get volume info for"},
        {"a system state entry", "DISASTER_RECOVERY:\\", "full", true,
         "5002:0-1200 0; 5003:0-1300 0; 6000:0-1400 0", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The entry's own range, 40-50 at 2000, appears in none of the expected lists: once an
        // entry has save-set properties, their dates stand in for it.
        entry *ep = add_entry(c.name, {date(5000)}, c.level);
        // This entry has both kinds of properties, and both count: the date gives 5002 and 5003,
        // the critical volume naming save set 14 gives 6000:0-1400.
        if (c.ossr) {
            OSSR_opaque_props *p = (OSSR_opaque_props *)calloc(1, sizeof *p);
            p->vols = (critical_volume_list *)calloc(1, sizeof *p->vols);
            p->vols->vol = (critical_volume_t *)calloc(1, sizeof *p->vols->vol);
            kpui_t id = mmdbtest::sid(14);
            char t[KPUI_STRING_SIZE];
            for (int i = 0; i < 7; i++)
                p->vols->vol->s[i] = strdup(i == 6 ? kpui_to_string(&id, t, 1) : "x");
            entry_set_ossrprops(ep, p);
        }
        volreq head = {};
        testing::internal::CaptureStderr();
        // Even the incremental case, whose versions cannot be read, returns 1.
        EXPECT_EQ(volreq_collect(Root, &head), 1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(nodes(&head), c.nodes);
        if (c.said != nullptr) {
            EXPECT_NE(err.find(c.said), std::string::npos) << err;
        }
        volreq_free(head.next);
        free_entries(&Root->e_child);
    }
}

TEST_F(SaveSetDates, AnIncrementalEntryAddsTheDatesOfItsOlderVersionsBatchByBatch)
{
    // 150 backups of the entry, ten seconds apart from its own at 2000: the second names 6000, the 121st
    // (in the second batch of 100) 7000.
    indexstandin::index_table &ix = indexstandin::ix;
    ix = indexstandin::index_table{};
    ix.nt = true;
    for (int i = 0; i < 150; i++) {
        indexstandin::rec r{"C:\\", 2000 - 10 * i, false, 0, 0};
        r.vss = true;
        if (i == 1) r.dates = {date(6000)};
        if (i == 120) r.dates = {date(7000)};
        ix.recs.push_back(r);
    }
    // Both are locals that the installed session refers to, which is why the session is detached
    // before the test returns.
    index_funcs funcs{};
    index_handle h{};
    indexstandin::install_index_standin(funcs, h);
    add_entry("C:\\", {date(5000)}, "incr");
    volreq head = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(volreq_collect(Root, &head), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // 5000 is the entry's own date, 6000 comes from the first batch and 7000 from the second.
    // Finding 7003 therefore shows that the walk went past the first hundred. Versions without
    // dates add nothing.
    EXPECT_EQ(nodes(&head), "5002:0-1200 0; 5003:0-1300 0; 6000:0-1400 0; 7003:0-1700 0");
    EXPECT_EQ(err.find("can't get volume info"), std::string::npos) << err;
    // two batches and the empty answer that ends the walk
    EXPECT_EQ(std::count_if(ix.asked.begin(), ix.asked.end(),
                            [](const std::string &a) { return a.rfind("versions ", 0) == 0; }),
              3);
    volreq_free(head.next);
    // volreq_free releases the nodes but cannot reset the caller's pointer, and this head is used
    // again below.
    head.next = nullptr;
    // an index that fails is reported and what was found stays
    ix.failing = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(volreq_collect(Root, &head), 1);
    err = testing::internal::GetCapturedStderr();
    // The entry's own date needs no index, so its two ranges are there although the versions
    // failed.
    EXPECT_EQ(nodes(&head), "5002:0-1200 0; 5003:0-1300 0");
    EXPECT_NE(err.find("can't get volume info for"), std::string::npos) << err;
    volreq_free(head.next);
    bxr_t *t = get_bxr_t_varp();
    // Takes the index off this thread's session while the handle still exists, and clears the
    // session marks so that later tests on the thread start without one.
    t->bxr_sc.index_handle = nullptr;
    t->session_open = 0;
    t->si_mode = 0;
    ix = indexstandin::index_table{};
}

// An MSSQL entry's backups, newest first, as "level@time" words.
entry_version *versions(const std::vector<std::pair<const char *, int64_t>> &list)
{
    // Appending through the tail keeps the order given, newest first; an empty list returns null.
    entry_version *first = nullptr, **tail = &first;
    for (const auto &v : list) {
        entry_version *n = (entry_version *)calloc(1, sizeof *n);
        n->level = strdup(v.first);
        n->save_time = v.second;
        *tail = n;
        tail = &n->next;
    }
    return first;
}

TEST(RequiredVolumes, MssqlEntryNeedsItsBackupsBackToTheFullOne)
{
    set_client_namespace(NS_MSSQL);
    // With save time 300 the walk passes over 400 as newer, takes 300 and 200, and stops after the
    // full backup at 100, so 50 is not needed. The entry's range 7-10 is used for each backup
    // taken. A chain without a full backup, or without the entry's own time, gives 0 and no nodes
    // at all, not a partial list.
    struct {
        const char *what;
        const char *name;
        int64_t savetime;
        std::vector<std::pair<const char *, int64_t>> list; // empty: no version information
        int result;
        const char *nodes;
    } cases[] = {
        {"incremental back to the full",
         "db",
         300,
         {{"incr", 400}, {"incr", 300}, {"incr", 200}, {"full", 100}, {"incr", 50}},
         1,
         "100:7-10 0; 200:7-10 0; 300:7-10 0"},
        {"a full backup alone", "db", 100, {{"incr", 200}, {"full", 100}, {"full", 50}}, 1, "100:7-10 0"},
        {"no full backup in the list", "db", 300, {{"incr", 300}, {"incr", 200}}, 0, ""},
        {"its own save time missing", "db", 250, {{"incr", 300}, {"full", 200}}, 0, ""},
        {"no version information", "db", 300, {}, 0, ""},
        {"the root without version information", "/", 300, {}, 1, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        entry *ep = newentry();
        ASSERT_NE(ep, nullptr);
        ep->e_name = strdup(c.name);
        ep->e_savetime = c.savetime;
        ep->e_offset = 7;
        ep->e_length = 3;
        ep->e_flags = E_MARKED;
        // An empty list leaves the entry without version information. That is a failure for "db"
        // but not for the root, which is no database and returns 1.
        if (!c.list.empty()) entry_set_versions(ep, versions(c.list));
        volreq head = {};
        // The entry is passed as the top of the walk itself, so no Root or directory is needed.
        EXPECT_EQ(volreq_collect(ep, &head), c.result);
        EXPECT_EQ(nodes(&head), c.nodes);
        volreq_free(head.next);
        freeentry(ep);
    }
    // This test has no fixture to put the namespace back.
    set_client_namespace(NS_UNIX);
}

} // namespace
