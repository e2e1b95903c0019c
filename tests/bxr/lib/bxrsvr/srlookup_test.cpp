// Save-record look-up by name against an index that answers from a table:
// a folder found under its name with the separator, the file-number check
// and its exceptions, files found by their file id under the rename rules
// (parent renamed, renamed outright, hard links), a newer name-only record
// winning, the two environment switches, old folder lists converted with a
// continuation, and the tries over a list of save times.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/srlookup.h"
#include "bxr/lib/media/index.h"
#include "bxr/lib/storage/unixattr.h"
#include "tests/support/freshprocess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// One indexed record.
struct row {
    std::string name;
    // Compared with the file number the caller asks for; a difference makes the record a name-only
    // match.
    unsigned long fileid;
    bool dir;
    uint32_t nlink;
    int64_t savetime;
    // Of an entry's four words, the second is the device and the third the file number. An entry
    // with an empty name is no file: its words are the file id of the record that continues the
    // list.
    std::vector<std::pair<std::string, std::vector<unsigned long>>> odir; // old folder list: name, fid words
};

// The single instance ix is shared by the tests, which fill it, and lookup_1, which answers from
// it and logs the queries. It has to be reset between cases, or records of one case would answer
// the next.
struct index_table {
    std::map<std::string, row> by_name;
    std::map<std::string, row> by_fid; // key bytes
    std::vector<int64_t> times;        // times asked, in order
    std::vector<int> matches;          // time conditions of the name look-ups
    int64_t only_at = -1;              // answer only for this time (-1: any)
} ix;

// Builds a file id key as the index sees it, each word in network byte order: {3, 7} becomes the
// eight bytes 0 0 0 3 0 0 0 7. The zero bytes are part of the key, so lengths are passed
// explicitly.
std::string fid_bytes(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t w : words) {
        uint32_t be = htonl(w);
        s.append((const char *)&be, 4);
    }
    return s;
}

// Each look-up gets a newly allocated record, since the caller frees what it receives. The
// attributes are stored XDR-encoded, so the code under test has to decode them itself.
saverec *make(const row &r)
{
    saverec *s = (saverec *)calloc(1, sizeof *s);
    s->sr_filename = strdup(r.name.c_str());
    s->sr_savetime = r.savetime;
    unixattr ua{};
    ua.type = r.dir ? 2 : 1;
    ua.nlink = r.nlink;
    ua.fileid = r.fileid;
    // The tail pointer keeps the entries in the order of the row, which the folder list test
    // compares.
    odirentry *head = nullptr, **tail = &head;
    for (auto &e : r.odir) {
        odirentry *o = (odirentry *)calloc(1, sizeof *o);
        o->name = strdup(e.first.c_str());
        // Words the row leaves out stay zero from calloc.
        for (size_t i = 0; i < 4 && i < e.second.size(); i++)
            o->fid.w[i] = e.second[i];
        *tail = o;
        tail = &o->next;
    }
    if (head != nullptr) {
        ua.ext.exttype = 1;
        ua.ext.odir = head;
    }
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_unixattr(&x, &ua));
    // The position is the number of bytes really written; only those are copied, as the 4096-byte
    // buffer ends with this function.
    s->clientattr_len = xdr_getpos(&x);
    s->clientattr_val = (char *)malloc(s->clientattr_len);
    memcpy(s->clientattr_val, buf.data(), s->clientattr_len);
    s->sr_catype = CATYPE_UNIX_2;
    xdr_destroy(&x);
    XDR f;
    // The free pass walks ua and releases the duplicated names and list entries. The record needs
    // none of them, as it holds the encoded bytes.
    f.x_op = XDR_FREE;
    xdr_unixattr(&f, &ua);
    return s;
}

// A file id in the query takes precedence over a name. Finding nothing is not an error: the record
// stays null and the returned error is null as well.
errinfo *lookup_1(index_handle *, bxrfx_query *q, idxrec6 **r)
{
    *r = nullptr;
    // Logged before the time filter, so that times which get no answer still show up in the list.
    ix.times.push_back(q->qtime.time);
    if (q->fid == nullptr) ix.matches.push_back(q->qtime.match);
    if (ix.only_at != -1 && q->qtime.time != ix.only_at) return nullptr;
    if (q->fid != nullptr && q->fid->fileid_len > 0) {
        auto it = ix.by_fid.find(std::string(q->fid->fileid_val, q->fid->fileid_len));
        if (it != ix.by_fid.end()) *r = make(it->second);
    } else if (q->name != nullptr) {
        auto it = ix.by_name.find(q->name);
        if (it != ix.by_name.end()) *r = make(it->second);
    }
    return nullptr;
}

struct SaveRecordLookup : ::testing::Test {
    index_funcs funcs{};
    index_handle h{};
    void SetUp() override
    {
        // This is the one entry filled in; the rest of the table is null, so the look-ups must
        // manage with this function alone.
        funcs.index_lookup_1 = lookup_1;
        h.funcs = &funcs;
        bxr_t *t = get_bxr_t_varp();
        t->session_open = 1;
        t->si_mode = 0;
        t->bxr_sc.index_handle = &h;
        ix = index_table{};
    }
    void TearDown() override
    {
        bxr_t *t = get_bxr_t_varp();
        // The handle is a member of the fixture while the thread's record outlives it, so the
        // pointer must not stay behind.
        t->bxr_sc.index_handle = nullptr;
        t->session_open = 0;
        t->si_mode = 0;
    }
    void name(const row &r) { ix.by_name[r.name] = r; }
    void fid(std::initializer_list<uint32_t> w, const row &r) { ix.by_fid[fid_bytes(w)] = r; }
};

struct expect {
    const char *rec; // the record's name; null: nothing found
    // 1 when the record was reached through its file id under another name, 0 when it was reached
    // by name. Ignored if nothing is expected.
    int by_fid;
};

// Takes ownership of the entry and frees it, so callers must look at other fields beforehand. A
// fatal failure leaves only this function, hence the ASSERT_NO_FATAL_FAILURE around calls that
// more steps follow.
void check(saverec_entry *e, const expect &want)
{
    if (want.rec == nullptr) {
        EXPECT_EQ(e, nullptr);
        free_saverec_entry(e);
        return;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->rec->sr_filename, want.rec);
    EXPECT_EQ(e->by_fid, want.by_fid);
    free_saverec_entry(e);
}

TEST_F(SaveRecordLookup, ByNameFileNumberAndRenameRules)
{
    // The name switches are read once per process.
    if (!kptest::in_fresh_process()) return;
    struct {
        const char *what;
        std::vector<row> names;
        // Index keys with their records. {3, 7} is device then file number, and {0, 3, 7, 0} is
        // the older four-word form of the same id.
        std::vector<std::pair<std::vector<uint32_t>, row>> fids;
        bool si;
        const char *ask;
        // A file number of -1 means unknown and turns the number check off, so a record numbered
        // 99 is accepted.
        long long fileno, devno;
        // The rename rules, traced for file 7 recorded as /a/x: asked as /b/x the last part is
        // unchanged, so only the parent moved and the record is accepted. Asked as /a/y it is
        // refused, unless its link count is 2, when the other name may be a hard link.
        expect want;
    } cases[] = {
        {"same file", {{"/d/f", 7, false, 1, 100, {}}}, {}, false, "/d/f", 7, 3, {"/d/f", 0}},
        {"folder kept with its separator", {{"/d/", 5, true, 1, 100, {}}}, {}, false, "/d", 5, 3, {"/d/", 0}},
        {"file number unknown", {{"/d/f", 99, false, 1, 100, {}}}, {}, false, "/d/f", -1, 3, {"/d/f", 0}},
        {"no number check when server independent",
         {{"/d/f", 99, false, 1, 100, {}}},
         {},
         true,
         "/d/f",
         7,
         3,
         {"/d/f", 0}},
        {"parent folder renamed",
         {},
         {{{3, 7}, {"/a/x", 7, false, 1, 100, {}}}},
         false,
         "/b/x",
         7,
         3,
         {"/a/x", 1}},
        {"old form of the file id",
         {},
         {{{0, 3, 7, 0}, {"/a/x", 7, false, 1, 100, {}}}},
         false,
         "/b/x",
         7,
         3,
         {"/a/x", 1}},
        {"renamed outright is refused",
         {},
         {{{3, 7}, {"/a/x", 7, false, 1, 100, {}}}},
         false,
         "/a/y",
         7,
         3,
         {nullptr, 0}},
        {"hard link found by file id",
         {},
         {{{3, 7}, {"/a/x", 7, false, 2, 100, {}}}},
         false,
         "/a/y",
         7,
         3,
         {"/a/x", 1}},
        {"a file cannot stand for a folder",
         {},
         {{{3, 7}, {"/a/x", 7, false, 1, 100, {}}}},
         false,
         "/b/x/",
         7,
         3,
         {nullptr, 0}},
        {"a folder cannot stand for a file",
         {},
         {{{3, 7}, {"/a/x/", 7, true, 1, 100, {}}}},
         false,
         "/b/x",
         7,
         3,
         {nullptr, 0}},
        {"newer name-only record wins",
         {{"/b/x", 8, false, 1, 200, {}}},
         {{{3, 7}, {"/a/x", 7, false, 1, 100, {}}}},
         false,
         "/b/x",
         7,
         3,
         {"/b/x", 0}},
        {"file id record newer than the name-only one",
         {{"/b/x", 8, false, 1, 50, {}}},
         {{{3, 7}, {"/a/x", 7, false, 1, 100, {}}}},
         false,
         "/b/x",
         7,
         3,
         {"/a/x", 1}},
        {"name-only record when the file id finds nothing",
         {{"/b/x", 8, false, 1, 50, {}}},
         {},
         false,
         "/b/x",
         7,
         3,
         {"/b/x", 0}},
        {"nothing at all", {}, {}, false, "/b/x", 7, 3, {nullptr, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ix = index_table{};
        for (auto &r : c.names)
            name(r);
        for (auto &f : c.fids) {
            std::string k;
            // Same packing as fid_bytes, which takes an initializer list and so cannot be given
            // this vector.
            for (uint32_t w : f.first) {
                uint32_t be = htonl(w);
                k.append((const char *)&be, 4);
            }
            ix.by_fid[k] = f.second;
        }
        get_bxr_t_varp()->si_mode = c.si ? 1 : 0;
        // The table answers whatever time is asked here, so which record is newer is decided by
        // the code under test from the save times: a name-only record of 200 beats a file id
        // record of 100, one of 50 loses to it.
        saverec_entry *e = getsrbyname_ex_wrap(c.ask, 1000, c.fileno, c.devno, 1);
        if (e != nullptr && std::string(c.what) == "hard link found by file id") {
            // The entry for /a/y is turned into a link that points at the recorded name. This is
            // read before check, which frees the entry.
            EXPECT_EQ(CA(exttype)(e->ca), 3);
            EXPECT_STREQ(CA(hardlink_path)(e->ca), "/a/x");
        }
        ASSERT_NO_FATAL_FAILURE(check(e, c.want));
    }
}

TEST_F(SaveRecordLookup, OldFolderListComesBackInTheCurrentFormWithItsContinuation)
{
    // The list holds "a" and then an unnamed entry leading to file id {0, 3, 40, 0}, the record
    // below with "b" and "c". The result must be one list of three, without the unnamed entry.
    name({"/d/", 5, true, 1, 100, {{"a", {0, 3, 11, 0}}, {"", {0, 3, 40, 0}}}});
    fid({0, 3, 40, 0}, {"/d/", 40, true, 1, 100, {{"b", {0, 3, 12, 0}}, {"c", {0, 3, 13, 0}}}});
    saverec_entry *e = getsrbyname_ex_wrap("/d/", 1000, 5, 3, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(CA(is_direntry)(e->ca));
    std::vector<std::pair<std::string, unsigned long>> got;
    for (ndirentry *n = (ndirentry *)CA(direntry)(e->ca); n != nullptr; n = n->next)
        got.push_back({n->name, n->fileno});
    EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned long>>{{"a", 11}, {"b", 12}, {"c", 13}}));
    free_saverec_entry(e);
    // a continuation the index does not have ends the list there
    ix.by_fid.clear();
    e = getsrbyname_ex_wrap("/d/", 1000, 5, 3, 1);
    ASSERT_NE(e, nullptr);
    got.clear();
    for (ndirentry *n = (ndirentry *)CA(direntry)(e->ca); n != nullptr; n = n->next)
        got.push_back({n->name, n->fileno});
    EXPECT_EQ(got, (std::vector<std::pair<std::string, unsigned long>>{{"a", 11}}));
    free_saverec_entry(e);
}

TEST_F(SaveRecordLookup, SaveTimesAreTriedFromTheGivenOne)
{
    name({"/d/f", 7, false, 1, 300, {}});
    ix.only_at = 300;
    int64_t t[] = {100, 200, 300};
    kp_list *l = kp_list_new(nullptr, nullptr, nullptr, nullptr, 0);
    for (int64_t &v : t)
        ASSERT_EQ(kp_list_append(l, nullptr, &v), 0u);
    ASSERT_NO_FATAL_FAILURE(check(getsrbynameforsavetimes("/d/f", 200, 7, 3, 1, l), {"/d/f", 0}));
    ASSERT_FALSE(ix.times.empty());
    EXPECT_EQ(ix.times.front(), 200); // 100 comes before the given time and is not tried
    EXPECT_EQ(ix.times.back(), 300);
    for (int m : ix.matches)
        EXPECT_EQ(m, BXRFX_TM_EQ); // by name: each backup's own version, not the newest before it
    ix.times.clear();
    // Now only time 100 would answer, and it lies before the starting time, so the tries run out.
    ix.only_at = 100;
    ASSERT_NO_FATAL_FAILURE(
        check(getsrbynameforsavetimes("/d/f", 200, 7, 3, 1, l), {nullptr, 0})); // past the end
    EXPECT_EQ(getsrbynameforsavetimes(nullptr, 200, 7, 3, 1, l), nullptr);
    EXPECT_EQ(getsrbynameforsavetimes("/d/f", -1, 7, 3, 1, l), nullptr);
    EXPECT_EQ(getsrbynameforsavetimes("/d/f", 200, 7, 3, 1, nullptr), nullptr);
    kp_list_destroy(l);
    // The next look-ups ask for time 1000, which the filter would leave unanswered.
    ix.only_at = -1;
    fid({3, 7}, {"/d/f", 7, false, 1, 300, {}});
    // The arguments are time, file number, device, while the key has the device first. The by_fid
    // mark stays 0 here although the file id was used, since no other name was asked for.
    ASSERT_NO_FATAL_FAILURE(check(getsrbyfileid(1000, 7, 3), {"/d/f", 0}));
    check(getsrbyfileid(1000, 8, 3), {nullptr, 0});
}

// The switches are read once per process: each setting runs in a process of its own.
TEST_F(SaveRecordLookup, RenamesSwitchAcceptsARenamedFile)
{
    if (!kptest::in_fresh_process()) return;
    // Set before the first look-up, which reads the switch. The record and query are those of the
    // "renamed outright is refused" case, now accepted.
    setenv("BXR_RENAMES", "yes", 1);
    fid({3, 7}, {"/a/x", 7, false, 1, 100, {}});
    check(getsrbyname_ex_wrap("/a/y", 1000, 7, 3, 1), {"/a/x", 1});
}

TEST_F(SaveRecordLookup, NameOnlySwitchOffRefusesTheOtherFile)
{
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_NAMEONLY", "no", 1);
    // By default this record is returned although its number is 8 and not 7; with the switch off
    // the mismatch means nothing is found.
    name({"/b/x", 8, false, 1, 50, {}});
    check(getsrbyname_ex_wrap("/b/x", 1000, 7, 3, 1), {nullptr, 0});
}

TEST_F(SaveRecordLookup, UnknownSwitchValueKeepsTheDefault)
{
    if (!kptest::in_fresh_process()) return;
    setenv("BXR_NAMEONLY", "maybe", 1);
    name({"/b/x", 8, false, 1, 50, {}});
    // The capture encloses the first look-up because the switch is read, and the warning printed,
    // during it.
    testing::internal::CaptureStderr();
    saverec_entry *e = getsrbyname_ex_wrap("/b/x", 1000, 7, 3, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Ignoring incorrect BXR_NAMEONLY environment variable value of 'maybe'"),
              std::string::npos)
        << err;
    check(e, {"/b/x", 0});
}

} // namespace
