// NDMP index entries: the client attributes made from file-history records
// (a table over the file types, both forms, large sizes, skipped types), the
// made-up folder, the copy of an earlier folder's attributes, the merge of an
// earlier folder's entries, and the earlier record fetched from the index
// with its continuation marker resolved; each record written with the save
// record writer and read back as the index would hand it.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/dosattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmconndir.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/ndmpindex.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/bxr/save/conndir_session.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <time.h>
#include <vector>

namespace
{

// Follows next from e, so the result keeps the list's order, and a null list gives an empty
// vector. The names are copied, so the result stays usable after the list is freed.
std::vector<std::string> names(const ndirentry *e)
{
    std::vector<std::string> out;
    for (; e != nullptr; e = e->next)
        out.push_back(e->name);
    return out;
}

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, so callers
// wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void add(asm_sv &sv, std::initializer_list<const char *> list)
{
    unsigned long n = 100;
    for (const char *s : list)
        ASSERT_EQ(asm_sv_add_entry(&sv, s, n++), 1);
}

// The form named by catype decides which XDR routine walks and frees what hangs off u.
void release(uca &u)
{
    if (u.catype == UCA_UNIX) __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
    if (u.catype == UCA_NT) __krzm_xdr_free(xdr__ntattr_proc, &u.u.nt);
    // Callers decode a record into the same variable right after releasing it, so no pointer to
    // freed memory may stay behind.
    u = {};
}

// Writes u as the record of name (record and end of file, as the index save does) into stream.
void write_record(std::vector<char> &stream, const char *name, uca &u)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    asm_sv sv;
    asm_sv_init(&sv);
    sv.ctx = &ctx;
    // sv_name and sv_fname want writable characters, which a const name cannot give. This copy has
    // to live until the record is written.
    std::string n = name;
    sv.sv_name = &n[0];
    sv.sv_fname = &n[0];
    EXPECT_EQ(ndmp_save_record_only(&sv, &u), 3);
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    // The caller's vector arrives as spare room, such as 1 << 16 bytes, and leaves cut to what was
    // encoded. The position must be read before xdr_destroy ends the handle.
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
}

// The first record of stream decoded as a reader of the index would.
bool read_record(std::vector<char> &stream, uca &u, std::string *name = nullptr)
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    sfhead h = {};
    // Attributes are only looked for in a head that decoded. Both outcomes go on to sfhead_free,
    // so a head decoded halfway is released too.
    bool ok = xdr_sfhead(&x, &h) && CA(get)(&h.sf_saverec, &u) == 1;
    // The name is copied here because sfhead_free below ends the life of sr_filename. The caller
    // still has to release u.
    if (ok && name != nullptr) *name = h.sf_saverec.sr_filename;
    sfhead_free(&h);
    xdr_destroy(&x);
    return ok;
}

// Sets the client namespace for one scope. The member initializer reads the old value before the
// constructor body changes it, and the destructor puts it back even when an ASSERT returns early,
// so the next test does not inherit it.
struct ns_guard {
    int was = get_client_namespace();
    explicit ns_guard(int ns) { set_client_namespace(ns); }
    ~ns_guard() { set_client_namespace(was); }
};

} // namespace

// Each row goes through setup, writing, release and decoding, so the checks look at what survives
// the stream and not at what setup left in memory. Only the unknown type stops early, with result
// 4.
TEST(NdmpIndex, UnixAttributesByFileType)
{
    ns_guard ns(1);
    struct row {
        const char *name;
        uint32_t mode;
        uint64_t size;
        int result;
        uint32_t type;   // low byte of the type word
        int exttype;     // extension kind
        uint32_t size32; // the 32-bit size
        uint64_t size64; // the extension's size (kind 6)
    } rows[] = {
        {"named pipe", 0010644, 0, 3, 8, 0, 0, 0},
        {"character device", 0020600, 0, 3, 4, 0, 0, 0},
        {"folder", 0040755, 4096, 3, 2, 4, 4096, 0},
        {"block device", 0060640, 0, 3, 3, 0, 0, 0},
        {"regular file", 0100644, 12345, 3, 1, 0, 12345, 0},
        {"regular file of 4 GiB - 1", 0100644, 0xffffffffull, 3, 1, 0, 0xffffffffu, 0},
        {"regular file of 5 GiB", 0100644, 5ull << 30, 3, 1, 6, 0xffffffffu, 5ull << 30},
        {"symbolic link", 0120777, 7, 3, 5, 2, 7, 0},
        {"socket", 0140755, 0, 3, 6, 0, 0, 0},
        {"unknown type", 0170644, 0, 4, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        asm_sv sv;
        asm_sv_init(&sv);
        ASSERT_NO_FATAL_FAILURE(add(sv, {"x", "y"}));
        char path[] = "/vol/data/entry";
        sv.sv_name = path;
        ndmp_fh_rec fh = {};
        // The file number and the NDMP file id differ on purpose: the check for 4242 below shows
        // that the id wins when both are set.
        fh.fileno = 77;
        fh.ndmp_fileid = 4242;
        fh.size = r.size;
        fh.mtime = 1700000000;
        fh.atime = 1700000100;
        fh.ctime = 1700000200;
        fh.mode = r.mode;
        fh.uid = 1001;
        fh.gid = 1002;
        fh.nlink = 3;
        uca u = {};
        ASSERT_EQ(ndmp_ca_ux_setup(&sv, &fh, &u), r.result);
        // A refused type has taken nothing over: x and y still belong to sv and are freed through
        // it.
        if (r.result != 3) {
            EXPECT_EQ(u.u.ux.ua.ext.ndir, nullptr);
            release(u);
            asm_sv_free_entries(&sv);
            continue;
        }
        // what the save writes is what the index hands back
        std::vector<char> stream(1 << 16);
        write_record(stream, path, u);
        release(u);
        ASSERT_TRUE(read_record(stream, u));
        const unixattr &ua = u.u.ux.ua;
        EXPECT_EQ(u.catype, UCA_UNIX);
        // The kind of file sits in the low byte and flags such as UCA_TYPE_ASDF lie above it,
        // hence the mask.
        EXPECT_EQ(ua.type & 0xffu, r.type);
        EXPECT_NE(ua.type & UCA_TYPE_UTF8MBT, 0u);
        EXPECT_NE(ua.type & UCA_TYPE_ASDF, 0u);
        EXPECT_EQ(ua.mode, r.mode);
        EXPECT_EQ(ua.uid, 1001u);
        EXPECT_EQ(ua.gid, 1002u);
        EXPECT_EQ(ua.nlink, 3u);
        EXPECT_EQ(ua.mtime, 1700000000);
        EXPECT_EQ(ua.atime, 1700000100);
        EXPECT_EQ(ua.ctime, 1700000200);
        EXPECT_EQ(ua.fileid, 4242u);
        // A size of 4 GiB - 1 still fits and gets no extension. At 5 GiB the 32-bit field is
        // pinned to 0xffffffff and the real size, 5368709120, moves to size64, so 0xffffffff alone
        // does not tell a large file: exttype 6 does.
        EXPECT_EQ(ua.size, r.size32);
        EXPECT_EQ(ua.ext.exttype, r.exttype);
        EXPECT_EQ(ua.ext.size64, r.size64);
        // The history record carries no link target, and a symbolic link reads back with "..." as
        // its path. For other rows the literal is compared with itself and nothing is tested.
        EXPECT_STREQ(r.exttype == 2 ? ua.ext.path : "...", "...");
        // Setup moves the list and does not copy it, so release(u) above freed the original and
        // these names come from the decoded record. With sv.entries null, asm_sv_free_entries
        // below cannot free the nodes a second time.
        if (r.exttype == 4) {
            EXPECT_EQ(names(ua.ext.ndir), (std::vector<std::string>{"x", "y"}));
            EXPECT_EQ(sv.entries, nullptr) << "the folder took the state's list over";
        } else {
            EXPECT_EQ(names(sv.entries), (std::vector<std::string>{"x", "y"}));
        }
        release(u);
        asm_sv_free_entries(&sv);
    }
    // without an NDMP file id the file number stands in
    asm_sv sv;
    asm_sv_init(&sv);
    ndmp_fh_rec fh = {};
    fh.fileno = 77;
    fh.mode = 0100600;
    uca u = {};
    ASSERT_EQ(ndmp_ca_ux_setup(&sv, &fh, &u), 3);
    EXPECT_EQ(u.u.ux.ua.fileid, 77u);
    release(u);
}

// The Windows attribute bits count only when the history record itself has namespace 2: 0x2 on a
// folder becomes 0x12, but with namespace 1 only the folder bit 0x10 is left, and a file gets 0.
TEST(NdmpIndex, WindowsNamespaceGetsTheNtForm)
{
    ns_guard ns(2);
    struct row {
        const char *path;
        uint32_t mode, win;
        int fh_ns;
        uint32_t ntattr, kpattr;
    } rows[] = {
        {"/", 0040755, 0x2, 2, 0x12, 0x30440000},
        {"/docs/", 0040755, 0x2, 1, 0x10, 0x20440000},
        {"/docs/a.txt", 0100644, 0x21, 2, 0x21, 0x20440000},
        {"/docs/b.txt", 0100644, 0x21, 1, 0, 0x20440000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        asm_sv sv;
        asm_sv_init(&sv);
        ASSERT_NO_FATAL_FAILURE(add(sv, {"one", "two"}));
        std::string p = r.path;
        sv.sv_name = &p[0];
        ndmp_fh_rec fh = {};
        fh.mode = r.mode;
        fh.win_attributes = r.win;
        fh.ns = r.fh_ns;
        fh.size = 5ull << 30;
        fh.mtime = 1000000000;
        fh.atime = 1000000001;
        fh.ctime = 0;
        fh.nlink = 1;
        uca u = {};
        ASSERT_EQ(ndmp_ca_ux_setup(&sv, &fh, &u), 3);
        std::vector<char> stream(1 << 16);
        write_record(stream, r.path, u);
        release(u);
        ASSERT_TRUE(read_record(stream, u));
        ASSERT_EQ(u.catype, UCA_NT);
        EXPECT_EQ(u.u.nt.ntattr, r.ntattr);
        EXPECT_EQ(u.u.nt.kpattr, r.kpattr);
        EXPECT_EQ(u.u.nt.size, 5ull << 30);
        // Unix seconds become 100-nanosecond units counted from 1601: 1000000000 gives
        // 10000000000000000 + 116444736000000000 = 126444736000000000.
        EXPECT_EQ(u.u.nt.mtime, 1000000000ll * 10000000 + 116444736000000000ll);
        EXPECT_EQ(u.u.nt.atime, 1000000001ll * 10000000 + 116444736000000000ll);
        // A zero time stays zero; running it through the conversion would turn it into the date
        // 1970.
        EXPECT_EQ(u.u.nt.ctime, 0);
        bool dir = (r.mode & 0xF000) == 0x4000;
        // Extension kinds are numbered per form: 2 is the folder list here but the symbolic link
        // in the UNIX form, where the folder list is 4. The 5 GiB file needs no extension, as this
        // size field is wide enough.
        EXPECT_EQ(u.u.nt.ext.exttype, dir ? 2 : 0);
        if (dir) {
            std::vector<std::string> got;
            for (const dosdirentry *d = u.u.nt.ext.dir; d != nullptr; d = d->next)
                got.push_back(d->name);
            EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
        }
        release(u);
        asm_sv_free_entries(&sv);
    }
}

// Covers both ways into ndmp_ca_fill: without an earlier record the attributes are invented, with
// one they are copied. In both cases the entry list comes from sv.
TEST(NdmpIndex, MadeUpFolderAndEarlierAttributes)
{
    ns_guard ns(1);
    asm_sv sv;
    asm_sv_init(&sv);
    ASSERT_NO_FATAL_FAILURE(add(sv, {"new"}));
    char path[] = "/vol/made/up/";
    sv.sv_name = path;
    // The clock is read on both sides of the call, so the invented times can be checked as a range
    // without knowing the exact second.
    time_t before = time(nullptr);
    uca u = {};
    ASSERT_EQ(ndmp_ca_fill(&sv, nullptr, &u), 3);
    time_t after = time(nullptr);
    const unixattr &ua = u.u.ux.ua;
    // 0x43FF is the folder type 0x4000 plus permissions 01777 in octal.
    EXPECT_EQ(ua.mode, 0x43FFu);
    EXPECT_EQ(ua.type & 0xffu, 2u);
    for (int32_t t : {ua.mtime, ua.atime, ua.ctime}) {
        EXPECT_GE(t, (int32_t)before);
        EXPECT_LE(t, (int32_t)after);
    }
    EXPECT_EQ(names(ua.ext.ndir), (std::vector<std::string>{"new"}));

    // an earlier record's attributes with the state's list in place of its own
    saverec_entry earlier = {};
    // The entry only borrows u, a local variable, so it must not be handed to free_saverec_entry.
    earlier.ca = &u;
    u.u.ux.ua.uid = 321;
    // The first fill took "new" away from sv, so this starts a fresh list holding "later" alone.
    ASSERT_NO_FATAL_FAILURE(add(sv, {"later"}));
    uca copy = {};
    ASSERT_EQ(ndmp_ca_fill(&sv, &earlier, &copy), 3);
    EXPECT_EQ(copy.u.ux.ua.uid, 321u);
    EXPECT_EQ(copy.u.ux.ua.mode, 0x43FFu);
    EXPECT_EQ(names(copy.u.ux.ua.ext.ndir), (std::vector<std::string>{"later"}));
    EXPECT_EQ(names(u.u.ux.ua.ext.ndir), (std::vector<std::string>{"new"})) << "the earlier list is its own";
    release(copy);
    release(u);

    // the hook slot
    ndmp_use_ca_fill();
    // The hook is a global that outlives the test. The second call returns the function it
    // installs, not the one it replaces, and leaves ndmp_ca_ux_setup in the slot.
    EXPECT_EQ(Ndmp_ca_hook, ndmp_ca_fill);
    EXPECT_EQ(ndmp_use_ca_ux_setup(), ndmp_ca_ux_setup);
    EXPECT_EQ(Ndmp_ca_hook, ndmp_ca_ux_setup);
}

// An earlier name counts as present when a current entry equals it or continues it with a slash:
// "a/b" covers "a", but "ab" does not, and "a" does not cover "a/". Missing names go at the end in
// their earlier order. The result is a flag and not a count: adding both x and y still gives 1.
TEST(NdmpIndex, EarlierEntriesTheFolderLacksAreAdded)
{
    struct row {
        std::vector<const char *> current, earlier;
        int added;
        std::vector<std::string> after;
    } rows[] = {
        {{"a/b", "c"}, {"a", "c", "d"}, 1, {"a/b", "c", "d"}},
        {{"a/b"}, {"a"}, 0, {"a/b"}}, // a is there as a/b
        {{"ab"}, {"a"}, 1, {"ab", "a"}},
        {{"a"}, {"a/"}, 1, {"a", "a/"}},
        {{}, {"x", "y"}, 1, {"x", "y"}},
        {{"x"}, {}, 0, {"x"}},
        {{"x", "y"}, {"y", "x"}, 0, {"x", "y"}},
    };
    for (const row &r : rows) {
        asm_sv sv;
        asm_sv_init(&sv);
        for (const char *n : r.current)
            ASSERT_EQ(asm_sv_add_entry(&sv, n, 1), 1);
        asm_sv old;
        asm_sv_init(&old);
        for (const char *n : r.earlier)
            ASSERT_EQ(asm_sv_add_entry(&old, n, 2), 1);
        uca u = {};
        u.catype = UCA_UNIX;
        u.u.ux.ua.ext.exttype = 4;
        // From here the nodes belong to u, and the merge empties u's list. old.entries still
        // points at them, so old must not be freed.
        u.u.ux.ua.ext.ndir = old.entries;
        EXPECT_EQ(ndmp_merge_dir_entries(&sv, &u), r.added);
        EXPECT_EQ(u.u.ux.ua.ext.ndir, nullptr);
        EXPECT_EQ(names(sv.entries), r.after);
        // the list's tail is right: one more entry goes at its end
        ASSERT_EQ(asm_sv_add_entry(&sv, "tail", 3), 1);
        EXPECT_EQ(names(sv.entries).back(), "tail");
        asm_sv_free_entries(&sv);
    }
}

// "/<1>/" is a continuation marker among ordinary names. The index holds only the folder's own
// record, so the marker cannot be resolved: it is dropped with a message on stderr, while a and b
// are still returned.
TEST(NdmpIndex, EarlierFolderRecordFromTheIndexWithoutItsMissingContinuation)
{
    ns_guard ns(1);
    asm_sv sv;
    asm_sv_init(&sv);
    ASSERT_NO_FATAL_FAILURE(add(sv, {"a", "/<1>/", "b"}));
    char path[] = "/vol/data/";
    sv.sv_name = path;
    ndmp_fh_rec fh = {};
    fh.mode = 040750;
    fh.uid = 12;
    uca u = {};
    ASSERT_EQ(ndmp_ca_ux_setup(&sv, &fh, &u), 3);
    std::vector<char> earlier(1 << 16);
    write_record(earlier, path, u);
    release(u);

    conndir::index ix(earlier);
    conndir::session s;
    testing::internal::CaptureStderr();
    saverec_entry *e = ndmp_fetch_dir_record(&sv);
    // The capture ends before the first ASSERT, since an early return would otherwise leave stderr
    // captured for later tests.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->ca, nullptr);
    EXPECT_EQ(e->ca->u.ux.ua.uid, 12u);
    EXPECT_EQ(names(e->ca->u.ux.ua.ext.ndir), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(err.find("cannot find continuation directory for `/vol/data/'"), std::string::npos) << err;

    // merged into the folder recorded now and written with it
    ASSERT_NO_FATAL_FAILURE(add(sv, {"a", "c"}));
    EXPECT_EQ(ndmp_merge_dir_entries(&sv, e->ca), 1);
    EXPECT_EQ(names(sv.entries), (std::vector<std::string>{"a", "c", "b"}));
    // The merge has already taken the list out of e, so freeing e does not touch the "b" that now
    // belongs to sv.
    free_saverec_entry(e);
    char other[] = "/vol/none/";
    sv.sv_name = other;
    EXPECT_EQ(ndmp_fetch_dir_record(&sv), nullptr);
    asm_sv_free_entries(&sv);
}

// Runs fetch, merge and save in one call. Setup hands the first list to the earlier record, so the
// folder saved later starts with just "kept" and "new".
TEST(NdmpIndex, FolderSavedWithTheEarlierRecordsEntriesMergedIn)
{
    ns_guard ns(1);
    asm_sv sv;
    asm_sv_init(&sv);
    ASSERT_NO_FATAL_FAILURE(add(sv, {"old", "kept"}));
    char path[] = "/vol/data/";
    sv.sv_name = path;
    sv.sv_fname = path + strlen(path);
    ndmp_fh_rec fh = {};
    fh.mode = 040711;
    fh.uid = 55;
    uca u = {};
    ASSERT_EQ(ndmp_ca_ux_setup(&sv, &fh, &u), 3);
    std::vector<char> earlier(1 << 16);
    write_record(earlier, path, u);
    release(u);

    conndir::index ix(earlier);
    conndir::session s;
    std::vector<char> stream(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    ASSERT_NO_FATAL_FAILURE(add(sv, {"kept", "new"}));
    void *st = asm_stat_alloc();
    EXPECT_EQ(ndmp_fetch_merge_save(&sv, st), 3);
    asm_stat_free(st);
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    // The call leaves ndmp_ca_fill in the global hook, so the test puts ndmp_ca_ux_setup back for
    // whatever runs next.
    EXPECT_EQ(Ndmp_ca_hook, ndmp_ca_fill);
    ndmp_use_ca_ux_setup();

    std::string name;
    ASSERT_TRUE(read_record(stream, u, &name));
    EXPECT_EQ(name, path);
    // The second save is given no history record, so uid 55 and mode 040711 can only have come
    // through the index.
    EXPECT_EQ(u.u.ux.ua.uid, 55u) << "the earlier record's attributes";
    EXPECT_EQ(u.u.ux.ua.mode, 040711u);
    // The folder's current entries come first and the earlier ones it lacks follow; "kept" is in
    // both lists and appears once.
    EXPECT_EQ(names(u.u.ux.ua.ext.ndir), (std::vector<std::string>{"kept", "new", "old"}));
    release(u);
    asm_sv_free_entries(&sv);
}
