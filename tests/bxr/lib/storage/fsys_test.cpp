// The storage access handle over file devices: a local folder round trip at
// explicit offsets (written out of order, read back, compared with cmp),
// truncate, sync, status and listing; failures wrapped in their numbered
// messages; kinds the interface does not serve answer with the device-kind
// message; the records' copies and releases. The NFS branch runs against
// nfs-ganesha in namespaces of its own.
#include "bxr/lib/storage/fsys.h"
#include "libbqnfs/bq_nfs.h"
#include "tests/libbqnfs/ganesha.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// A failed ASSERT_EQ returns from the function it stands in, so this macro fits only functions
// returning void, and a failure inside a helper ends just that helper. Callers therefore wrap such
// helpers in ASSERT_NO_FATAL_FAILURE. The call is evaluated once, into e_.
#define OK(call)                                                                                             \
    do {                                                                                                     \
        errinfo *e_ = (call);                                                                                \
        ASSERT_EQ(e_, nullptr) << #call << ": " << (e_ && e_->text ? e_->text : "");                         \
    } while (0)

// The i >> 9 term shifts the sequence by one every 512 bytes, so neighbouring 64 KiB pieces differ
// and a swap of the two shows. With seed 3, byte 0 is 21, byte 512 is 22 and byte 65536 is 21 +
// 128 = 149.
std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// The stream's destructor flushes and closes the file on return, so a cmp started afterwards sees
// the whole content. An existing file is replaced.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// Returns the wait status from system, which is 0 only when the command ran and exited with 0. A
// difference found by cmp -s thus comes back as non-zero.
int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

// Writes src through h in 64 KiB pieces, last piece first, then reads it back
// the same way into a second file; both must equal src.
void round_trip(fsys_handle *h, const std::string &dst, const std::string &src_data, const std::string &back)
{
    int fd = -1;
    OK(fsys_open(h, dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0640, 0, &fd));
    ASSERT_GE(fd, 0);
    const size_t piece = 65536;
    // Rounds up so that a short tail gets a piece of its own: 5 * 65536 + 1234 bytes make 6
    // pieces, the last of 1234 bytes.
    size_t pieces = (src_data.size() + piece - 1) / piece;
    // The test comes before the decrement, so the body sees pieces - 1 down to 0 and the unsigned
    // index ends the loop without wrapping into it. Starting at the tail means the first write
    // lands far beyond the end of an empty file; a target that ignored the offset and appended
    // would fail the comparison.
    for (size_t i = pieces; i-- > 0;) {
        size_t n = std::min(piece, src_data.size() - i * piece);
        ASSERT_EQ(fsys_write(h, fd, src_data.data() + i * piece, (int)n, (int64_t)(i * piece)), (int)n);
    }
    OK(fsys_fsync(h, fd));
    kpstat st;
    OK(fsys_fstat(h, fd, &st));
    // The very first write already gave the file its full length, so this shows that the later
    // writes at lower offsets did not extend it.
    EXPECT_EQ((size_t)st.st.st_size, src_data.size());
    std::string got(src_data.size(), '\0');
    for (size_t i = 0; i < pieces; i += 2) { // even pieces, then odd ones
        int64_t c = 0;
        size_t n = std::min(piece, src_data.size() - i * piece);
        // The count comes back through c while the result only tells success, so a short read has
        // to be caught by comparing c with n. A piece that was never read would stay zero in got
        // and show up in the second cmp.
        OK(fsys_read(h, fd, &got[i * piece], (int64_t)n, (int64_t)(i * piece), &c));
        EXPECT_EQ(c, (int64_t)n);
    }
    // Odd pieces go through the vector call, each split over two adjacent buffers. The second
    // length is n - n / 2 so that an odd size loses no byte: a tail of 77 splits into 38 and 39.
    for (size_t i = 1; i < pieces; i += 2) {
        struct iovec v[2];
        size_t n = std::min(piece, src_data.size() - i * piece);
        v[0].iov_base = &got[i * piece];
        v[0].iov_len = n / 2;
        v[1].iov_base = &got[i * piece + n / 2];
        v[1].iov_len = n - n / 2;
        int64_t c = 0;
        OK(fsys_readv(h, fd, v, 2, (int64_t)n, (int64_t)(i * piece), &c));
        EXPECT_EQ(c, (int64_t)n);
    }
    // Starts at 7 so that the 0 below must come from the call. Reading at the end of the file is a
    // success with a count of 0, not an error.
    int64_t c = 7;
    OK(fsys_read(h, fd, &got[0], 10, (int64_t)src_data.size(), &c)); // at the end
    EXPECT_EQ(c, 0);
    OK(fsys_close(h, fd));
    // The function only produces the second file; comparing it and dst with the source is left to
    // the caller.
    write_file(back, got);
}

TEST(FsysLocal, OffsetWritesAndReadsRoundTripAndTheFolderLists)
{
    kptest::tempdir dir;
    aftdinfo a;
    memset(&a, 0, sizeof a);
    a.access_mode = AFTD_ACCESS_LOCAL;
    a.dirsep = '/';
    a.nfs_cd = -1;
    fsys_handle h = {DEV_TYPE_AFTD, &a};
    OK(fsys_connect(&h, dir.path().c_str())); // nothing to do locally

    std::string src = dir.file("src"), dst = dir.file("dev/save.001"), back = dir.file("back");
    std::string data = pattern(5 * 65536 + 1234, 3);
    write_file(src, data);
    // The folder must exist before round_trip opens the target, because O_CREAT makes the file but
    // not its parent.
    mkdir(dir.file("dev").c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(round_trip(&h, dst, data, back));
    // The first comparison looks at the file on disk and so judges the writes; the second looks at
    // what was read back through the handle.
    EXPECT_EQ(sh("cmp -s '" + src + "' '" + dst + "'"), 0);
    EXPECT_EQ(sh("cmp -s '" + src + "' '" + back + "'"), 0);

    // Vector write at an offset, then truncate back to the first block.
    int fd = -1;
    // Opened without O_TRUNC, so the content of the round trip is still there to be overwritten in
    // part and then cut.
    OK(fsys_open(&h, dst.c_str(), O_RDWR, 0, 0, &fd));
    char a1[] = "abc", a2[] = "defg";
    struct iovec v[2] = {{a1, 3}, {a2, 4}};
    // The result is the sum over both buffers, 3 + 4 = 7 bytes, stored at offsets 10 to 16 without
    // a gap.
    EXPECT_EQ(fsys_writev(&h, fd, v, 2, 10), 7);
    char got[8] = {0};
    int64_t c = 0;
    OK(fsys_read(&h, fd, got, 7, 10, &c));
    EXPECT_EQ(std::string(got, 7), "abcdefg");
    OK(fsys_ftruncate(&h, fd, 4096));
    kpstat st;
    OK(fsys_fstat(&h, fd, &st));
    EXPECT_EQ(st.st.st_size, 4096);
    // For a file device the end is looked up in the file itself, so the answer follows the
    // truncation above.
    EXPECT_EQ(fsys_lseek(&h, 0, fd, 0, SEEK_END), 4096);
    OK(fsys_close(&h, fd));

    intptr_t d = 0;
    OK(fsys_opendir(&h, dir.path().c_str(), &d));
    ASSERT_NE(d, 0);
    std::set<std::string> names;
    // One caller-owned entry is reused for every call, so each name has to be copied out before
    // the next one; the set does that by building its own string.
    fsys_dirent *ent = (fsys_dirent *)malloc(sizeof *ent);
    int eof = 0;
    errinfo *rerr = nullptr;
    // A null result ends the loop both at the end of the folder and on a failure. Only eof and
    // rerr tell the two apart, hence the checks that follow.
    while (fsys_readdir(&h, d, ent, &eof, &rerr) != nullptr)
        names.insert(ent->d_name);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(rerr, nullptr);
    free(ent);
    OK(fsys_closedir(&h, d));
    // The dot entries are reported too, and save.001 is absent because it lies one level down in
    // dev. A set is compared since the order of a folder listing is not fixed.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "src", "dev", "back"}));
    OK(fsys_disconnect(&h));
    EXPECT_EQ(fsys_get_dir_sep(), '/');
}

// Output variables start with values that differ from the expected ones, so each check proves that
// the failing call wrote them. Descriptor 987 was never opened here and makes the system answer
// EBADF.
TEST(FsysLocal, FailuresCarryTheirMessagesAndTheSystemNumber)
{
    kptest::tempdir dir;
    aftdinfo a;
    memset(&a, 0, sizeof a);
    a.access_mode = AFTD_ACCESS_LOCAL;
    a.nfs_cd = -1;
    fsys_handle h = {DEV_TYPE_AFTD, &a};
    int fd = 5;
    errinfo *e = fsys_open(&h, dir.file("none/x").c_str(), O_RDONLY, 0, 0, &fd);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(e->stx.msgnum, 96167);
    // The code carries the kind of failure and the system's errno in one number, taken apart by
    // the two macros. On Linux EBADF is 9, so the bad descriptor further down gives 15009.
    EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_TYPE_SYSTEM);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), ENOENT);
    EXPECT_NE(strstr(e->text, "Cannot open file '"), nullptr) << e->text;
    err_free(e);

    intptr_t d = 9;
    e = fsys_opendir(&h, dir.file("none").c_str(), &d);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(e->stx.msgnum, 96169);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), 2);
    err_free(e);

    int64_t c = 0;
    char b[4];
    e = fsys_read(&h, 987, b, 4, 0, &c);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(c, -1);
    EXPECT_EQ(e->stx.msgnum, 164009);
    EXPECT_EQ(e->code, 15000 + EBADF);
    err_free(e);

    e = fsys_close(&h, 987);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 96168);
    EXPECT_EQ(e->code, 15000 + EBADF);
    err_free(e);

    // A write has no errinfo to return; -1 in place of a byte count is the whole report.
    EXPECT_EQ(fsys_write(&h, 987, b, 4, 0), -1);
    // Both calls run while the list is built, before the first pass of the loop, and each returned
    // error is freed in its own pass. The body does not know which call it is looking at, so it
    // accepts either message number.
    for (auto ef : {fsys_fsync(&h, 987), fsys_ftruncate(&h, 987, 0)}) {
        ASSERT_NE(ef, nullptr);
        EXPECT_TRUE(ef->stx.msgnum == 96173 || ef->stx.msgnum == 96174);
        EXPECT_EQ(ERR_CODE_NUMBER(ef->code), EBADF);
        err_free(ef);
    }
    kpstat st;
    e = fsys_fstat(&h, 987, &st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, 96166);
    err_free(e);
}

// Takes over e and frees it, so callers pass the call's result straight in. The name is searched
// together with its quotes, which keeps a longer name that merely contains it from matching.
void expect_unsupported(errinfo *e, const char *name)
{
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->stx.msgnum, FSYS_MSG_UNSUPPORTED);
    EXPECT_EQ(e->code, FSYS_CODE_UNSUPPORTED);
    EXPECT_NE(strstr(e->text, (std::string("`") + name + "'").c_str()), nullptr) << e->text;
    err_free(e);
}

TEST(FsysKinds, KindsNotServedAnswerWithTheDeviceKindMessage)
{
    nminfo nm;
    memset(&nm, 0, sizeof nm);
    // Zero, a number beyond the known kinds and a negative one share one name in the message. The
    // gateway kind has its own name and is refused here only because its record is null.
    struct {
        int kind;
        const char *name;
    } cases[] = {
        {0, "DEV_TYPE_UNKNOWN"}, {6, "DEV_TYPE_UNKNOWN"}, {-1, "DEV_TYPE_UNKNOWN"}, {DEV_TYPE_NM, "Nimbrel"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // A cloud handle is served only with its record.
        fsys_handle h = {c.kind, c.kind == DEV_TYPE_NM ? nullptr : &nm};
        int fd = 3;
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_open(&h, "/x", O_RDONLY, 0, 0, &fd), c.name));
        EXPECT_EQ(fd, -1);
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_connect(&h, "/x"), c.name));
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_disconnect(&h), c.name));
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_close(&h, 3), c.name));
        char b[4];
        // A refused read sets the count to 0, unlike a read that fails on a file device, which
        // leaves -1.
        int64_t cnt = 9;
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_read(&h, 3, b, 4, 0, &cnt), c.name));
        EXPECT_EQ(cnt, 0);
        struct iovec v = {b, 4};
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_readv(&h, 3, &v, 1, 4, 0, &cnt), c.name));
        intptr_t d = 1;
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_opendir(&h, "/x", &d), c.name));
        EXPECT_EQ(d, 0);
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_closedir(&h, 1), c.name));
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_fsync(&h, 3), c.name));
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_ftruncate(&h, 3, 0), c.name));
        kpstat st;
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_fstat(&h, 3, &st), c.name));
        // With a null entry returned and eof at 0, the error in re is what tells a caller that the
        // listing was refused and did not simply end.
        errinfo *re = nullptr;
        int eof = 7;
        fsys_dirent *ent = (fsys_dirent *)malloc(sizeof *ent);
        EXPECT_EQ(fsys_readdir(&h, 1, ent, &eof, &re), nullptr);
        free(ent);
        EXPECT_EQ(eof, 0);
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(re, c.name));
        // These calls return plain numbers and carry no message. For an unknown kind both writes
        // give 0, not the -1 of a failed write on a file device, while the seek gives -1.
        if (c.kind != DEV_TYPE_NM) {
            EXPECT_EQ(fsys_write(&h, 3, b, 4, 0), 0);
            EXPECT_EQ(fsys_writev(&h, 3, &v, 1, 0), 0);
            EXPECT_EQ(fsys_lseek(&h, 10, 3, 5, SEEK_CUR), -1);
        }
    }
}

// No connection is made and descriptor 3 belongs to nothing, so the seek results can only come
// from the arguments: 100 + 5 = 105 from the current position, and 5 from the start. SEEK_END also
// gives just the offset, so on these kinds the result does not tell a file's length.
TEST(FsysKinds, ApplianceHandlesRefuseConnectAndSeekByArithmetic)
{
    zqinfo z;
    memset(&z, 0, sizeof z);
    z.cd = -1;
    for (int kind : {DEV_TYPE_ZQ, DEV_TYPE_ZQ_EXT, DEV_TYPE_ZQ_CLONE}) {
        fsys_handle h = {kind, &z};
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_connect(&h, "/x"), "Dovrel"));
        ASSERT_NO_FATAL_FAILURE(expect_unsupported(fsys_disconnect(&h), "Dovrel"));
        EXPECT_EQ(fsys_lseek(&h, 100, 3, 5, SEEK_CUR), 105);
        EXPECT_EQ(fsys_lseek(&h, 100, 3, 5, SEEK_END), 5);
        EXPECT_EQ(fsys_lseek(&h, 100, 3, 5, SEEK_SET), 5);
    }
}

// Every text member of a record: whether a copy takes it, and that a release
// leaves it null. Each member is filled with its own text so that a copy that
// takes the wrong member, or a release that leaves one, shows.
template <class R> struct text_member {
    // A pointer to member lets one table serve a source and its copy alike, through r.*m.member.
    // The name doubles as the text stored in the member and as the label of a failure.
    char *R::*member;
    const char *name;
    bool copied;
};

// The texts come from strdup because the release functions free them. Old pointers are overwritten
// without being freed, so the record must be zeroed first.
template <class R> static void fill_texts(R &r, const std::vector<text_member<R>> &members)
{
    for (const auto &m : members)
        r.*m.member = strdup(m.name);
}

// A copied member must hold equal text at a different address: source and copy are both released
// later, and a shared pointer would be freed twice. A member marked as not copied must be null in
// the copy.
template <class R>
static void expect_copied_texts(const R &copy, const R &source, const std::vector<text_member<R>> &members)
{
    for (const auto &m : members) {
        if (!m.copied) {
            EXPECT_EQ(copy.*m.member, nullptr) << m.name;
            continue;
        }
        ASSERT_NE(copy.*m.member, nullptr) << m.name;
        EXPECT_STREQ(copy.*m.member, m.name);
        EXPECT_NE(copy.*m.member, source.*m.member) << m.name;
    }
}

template <class R> static void expect_released_texts(const R &r, const std::vector<text_member<R>> &members)
{
    for (const auto &m : members)
        EXPECT_EQ(r.*m.member, nullptr) << m.name;
}

TEST(FsysRecords, EveryTextMemberIsCopiedOrLeftAndEveryOneIsReleased)
{
    const std::vector<text_member<zqinfo>> zq = {{&zqinfo::host, "host", true},
                                                 {&zqinfo::storage_unit, "storage_unit", true},
                                                 {&zqinfo::device_path, "device_path", true},
                                                 {&zqinfo::user, "user", true},
                                                 {&zqinfo::password, "password", true},
                                                 {&zqinfo::fc_service, "fc_service", true},
                                                 {&zqinfo::client_info, "client_info", false},
                                                 {&zqinfo::file_tag, "file_tag", false},
                                                 {&zqinfo::cert, "cert", true}};
    zqinfo z;
    memset(&z, 0, sizeof z);
    z.cd = 7;
    z.int1 = 1;
    z.int2 = 2;
    z.fc_flag = 3;
    z.auto_recall = 4;
    z.read_only = 5;
    z.file_tag_value = 6;
    int settings;
    // Only a non-null address is needed here, so that the null found in the copy is a real result.
    // It is never read through in this test.
    z.obj = (zq_obj_settings *)&settings;
    fill_texts(z, zq);
    zqinfo c;
    // Fills the target with non-zero bytes, so any zero or null found afterwards was written by
    // the copy. It also means that the copy may not free or follow what the target held before.
    memset(&c, 0xA5, sizeof c);
    xdup_zqinfo(&c, &z);
    ASSERT_NO_FATAL_FAILURE(expect_copied_texts(c, z, zq));
    EXPECT_EQ(c.cd, 7);
    EXPECT_EQ(c.int1, 1);
    EXPECT_EQ(c.int2, 2);
    EXPECT_EQ(c.fc_flag, 3);
    // What the copy does not take starts at zero.
    EXPECT_EQ(c.auto_recall, 0);
    EXPECT_EQ(c.read_only, 0);
    EXPECT_EQ(c.file_tag_value, 0);
    EXPECT_EQ(c.obj, nullptr);

    zqinfo_ext x, xc;
    memset(&x, 0, sizeof x);
    fill_texts(x.zq, zq);
    x.zq.cd = 9;
    x.owner = &settings;
    x.attrs = attr_new("name", "value");
    memset(&xc, 0xA5, sizeof xc);
    xdup_zqinfo_ext(&xc, &x);
    ASSERT_NO_FATAL_FAILURE(expect_copied_texts(xc.zq, x.zq, zq));
    EXPECT_EQ(xc.zq.cd, 9);
    EXPECT_EQ(xc.owner, &settings);
    ASSERT_NE(xc.attrs, nullptr);
    // The attribute list is duplicated, whereas owner is carried over as the same address. Since
    // owner points at a local variable here, releasing either record must not free it.
    EXPECT_NE(xc.attrs, x.attrs);
    EXPECT_STREQ(attrlist_getvalue(xc.attrs, "name"), "value");
    // The source goes first, then the copy, so a text shared between them would be freed twice.
    // The first release leaves null pointers behind, which is what makes the second one harmless.
    for (zqinfo_ext *r : {&x, &xc}) {
        xfree_zqinfo_ext(r);
        expect_released_texts(r->zq, zq);
        EXPECT_EQ(r->attrs, nullptr);
        xfree_zqinfo_ext(r); // a second release finds nothing to free
    }
    for (zqinfo *r : {&z, &c}) {
        xfree_zqinfo(r);
        expect_released_texts(*r, zq);
        xfree_zqinfo(r);
    }
    // A copy of nothing is an empty record.
    memset(&c, 0xA5, sizeof c);
    xdup_zqinfo(&c, nullptr);
    expect_released_texts(c, zq);
    EXPECT_EQ(c.cd, 0);
    memset(&xc, 0xA5, sizeof xc);
    xdup_zqinfo_ext(&xc, nullptr);
    expect_released_texts(xc.zq, zq);
    EXPECT_EQ(xc.attrs, nullptr);
    // A null target and a null record are accepted; these calls only have to return.
    xdup_zqinfo(nullptr, &z);
    xdup_zqinfo_ext(nullptr, &x);
    xfree_zqinfo_ext(nullptr);

    const std::vector<text_member<aftdinfo>> aftd = {{&aftdinfo::nfs_server, "nfs_server", true},
                                                     {&aftdinfo::nfs_cred, "nfs_cred", true},
                                                     {&aftdinfo::user, "user", true},
                                                     {&aftdinfo::secret, "secret", true}};
    aftdinfo a;
    memset(&a, 0, sizeof a);
    // Addresses of locals: the copy takes the three pointers as they are, and neither release may
    // free them.
    int carried[3];
    for (int i = 0; i < 3; i++)
        a.carried[i] = &carried[i];
    a.nfs_xfer_size = 65536;
    a.access_mode = AFTD_ACCESS_NFS;
    a.dirsep = '/';
    a.nfs_cd = 5;
    a.values = val_new("v");
    fill_texts(a, aftd);
    aftdinfo ac;
    memset(&ac, 0xA5, sizeof ac);
    xdup_aftdinfo(&ac, &a);
    ASSERT_NO_FATAL_FAILURE(expect_copied_texts(ac, a, aftd));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(ac.carried[i], &carried[i]);
    EXPECT_EQ(ac.nfs_xfer_size, 65536u);
    EXPECT_EQ(ac.access_mode, AFTD_ACCESS_NFS);
    EXPECT_EQ(ac.dirsep, '/');
    EXPECT_EQ(ac.nfs_cd, 5);
    // The source's imp is null as well, so this shows that the copy writes the field over the
    // filler bytes, not what happens to one that is set.
    EXPECT_EQ(ac.imp, nullptr);
    ASSERT_NE(ac.values, nullptr);
    // The value list is duplicated like the texts, because each record frees its own.
    EXPECT_NE(ac.values, a.values);
    for (aftdinfo *r : {&a, &ac}) {
        xfree_aftdinfo(r);
        expect_released_texts(*r, aftd);
        EXPECT_EQ(r->values, nullptr);
        EXPECT_EQ(r->imp, nullptr);
        xfree_aftdinfo(r);
    }
    memset(&ac, 0xA5, sizeof ac);
    xdup_aftdinfo(&ac, nullptr);
    expect_released_texts(ac, aftd);
    EXPECT_EQ(ac.values, nullptr);
    xdup_aftdinfo(nullptr, &a);
    xfree_aftdinfo(nullptr);

    const std::vector<text_member<nminfo>> nm = {{&nminfo::host, "host", true},
                                                 {&nminfo::path, "path", true},
                                                 {&nminfo::user, "user", true},
                                                 {&nminfo::password, "password", true}};
    // This record is only filled and released here, so the copied column of its table is not
    // consulted.
    nminfo n;
    memset(&n, 0, sizeof n);
    fill_texts(n, nm);
    n.options = val_new("a=b");
    n.close_on_close = 1;
    xfree_nminfo(&n);
    expect_released_texts(n, nm);
    EXPECT_EQ(n.options, nullptr);
    // A release clears the pointers it frees but leaves this plain setting as it was.
    EXPECT_EQ(n.close_on_close, 1);
    xfree_nminfo(&n);
    xfree_nminfo(nullptr);
}

TEST(FsysRecords, CopiesTakeTheConnectionFieldsAndReleasesClearThem)
{
    zqinfo z;
    memset(&z, 0, sizeof z);
    z.cd = 4;
    z.host = strdup("zq1");
    z.storage_unit = strdup("su");
    z.device_path = strdup("su/dev");
    z.int1 = 11;
    z.int2 = 12;
    z.user = strdup("u");
    z.password = strdup("secret");
    z.fc_flag = 1;
    z.fc_service = strdup("svc");
    z.client_info = strdup("6|x");
    z.auto_recall = 1;
    z.read_only = 1;
    z.file_tag = strdup("tag");
    z.cert = strdup("cert");
    zqinfo c;
    // The target is deliberately usable without being cleared first, as the copy sets every field
    // checked below.
    xdup_zqinfo(&c, &z);
    EXPECT_EQ(c.cd, 4);
    EXPECT_STREQ(c.host, "zq1");
    EXPECT_STREQ(c.storage_unit, "su");
    EXPECT_STREQ(c.device_path, "su/dev");
    EXPECT_EQ(c.int1 + c.int2, 23);
    EXPECT_STREQ(c.user, "u");
    EXPECT_STREQ(c.password, "secret");
    EXPECT_NE(c.password, z.password);
    EXPECT_EQ(c.fc_flag, 1);
    EXPECT_STREQ(c.fc_service, "svc");
    EXPECT_STREQ(c.cert, "cert");
    EXPECT_EQ(c.client_info, nullptr);
    EXPECT_EQ(c.file_tag, nullptr);
    EXPECT_EQ(c.auto_recall + c.read_only, 0);

    zqinfo_ext x, xc;
    memset(&x, 0, sizeof x);
    // The copy is itself copied into the nested record, and that once more into xc, so the texts
    // pass through three duplications, each with its own storage to release.
    xdup_zqinfo(&x.zq, &c);
    int owner;
    x.owner = &owner;
    x.attrs = attr_new("name", "value");
    xdup_zqinfo_ext(&xc, &x);
    EXPECT_EQ(xc.owner, &owner);
    EXPECT_STREQ(attrlist_getvalue(xc.attrs, "name"), "value");
    xfree_zqinfo_ext(&xc);
    xfree_zqinfo_ext(&x);
    EXPECT_EQ(x.attrs, nullptr);
    xfree_zqinfo(&c);
    xfree_zqinfo(&z);
    xfree_zqinfo(nullptr);
    EXPECT_EQ(z.password, nullptr);
    EXPECT_EQ(z.host, nullptr);
    EXPECT_EQ(z.cert, nullptr);

    aftdinfo a;
    memset(&a, 0, sizeof a);
    a.access_mode = AFTD_ACCESS_NFS;
    a.nfs_cd = 3;
    a.nfs_server = strdup("srv:/export");
    a.secret = strdup("pw");
    a.values = val_new("v");
    aftdinfo ac;
    xdup_aftdinfo(&ac, &a);
    EXPECT_EQ(ac.nfs_cd, 3);
    EXPECT_EQ(ac.access_mode, AFTD_ACCESS_NFS);
    EXPECT_STREQ(ac.nfs_server, "srv:/export");
    EXPECT_STREQ(ac.secret, "pw");
    ASSERT_NE(ac.values, nullptr);
    xfree_aftdinfo(&ac);
    xfree_aftdinfo(&a);
    EXPECT_EQ(a.secret, nullptr);
    EXPECT_EQ(a.values, nullptr);

    // Only two texts are set, so the release also has to cope with members that are null from the
    // start.
    nminfo n;
    memset(&n, 0, sizeof n);
    n.password = strdup("p");
    n.host = strdup("h");
    xfree_nminfo(&n);
    EXPECT_EQ(n.password, nullptr);
}

// Runs under tests/support/netns-run (registered in tests/CMakeLists.txt).
TEST(FsysNfsNetns, SaveFileOnAnNfsExportRoundTrips)
{
    // GTEST_SKIP returns from the test, so without the namespaces, or without the server program,
    // nothing below is started.
    if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
    if (system("command -v ganesha.nfsd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nfs-ganesha is not installed";
    // The server's bare export block, root squashed: root writes as the anonymous user, into a
    // folder open to all; and an export that keeps root root, written at its top.
    struct exportcase {
        const char *what, *settings, *folder;
    } cases[] = {{"the server's defaults", "", "/open"},
                 {"no root squashing", "Squash = No_Root_Squash;", ""}};
    for (const exportcase &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so each export setting gets a server of its own that is
        // destroyed at the end of the pass.
        nfstest::server srv{c.settings};
        std::string top = srv.sys + c.folder;
        if (*c.folder != '\0') {
            ASSERT_EQ(mkdir(top.c_str(), 0777), 0);
            // The mode given to mkdir is cut by the umask: with 022, 0777 becomes 0755 and the
            // anonymous user could not create files. chmod is not subject to it.
            ASSERT_EQ(chmod(top.c_str(), 0777), 0);
        }
        aftdinfo a;
        memset(&a, 0, sizeof a);
        a.access_mode = AFTD_ACCESS_NFS;
        a.dirsep = '/';
        a.nfs_cd = -1;
        a.nfs_server = strdup("127.0.0.1");
        fsys_handle h = {DEV_TYPE_AFTD, &a};
        errinfo *ce = fsys_connect(&h, srv.sys.c_str());
        // The record is released before OK because OK returns from the test on failure. The error
        // itself is separate and still there to be printed.
        if (ce != nullptr) xfree_aftdinfo(&a);
        OK(ce);
        // Connecting stores the connection number in the record that h points to, replacing the -1
        // set above.
        ASSERT_GE(a.nfs_cd, 0);

        kptest::tempdir dir;
        // These 589901 bytes make 10 pieces, so the 77-byte tail has index 9 and is read by the
        // vector call in unequal halves.
        std::string data = pattern(9 * 65536 + 77, 5), src = dir.file("src"), back = dir.file("back");
        write_file(src, data);
        ASSERT_NO_FATAL_FAILURE(round_trip(&h, top + "/save.001", data, back));
        // The same path names the file for the client and on the local disk, so cmp reads what the
        // server stored without going through the client.
        EXPECT_EQ(sh("cmp -s '" + src + "' '" + top + "/save.001'"), 0);
        EXPECT_EQ(sh("cmp -s '" + src + "' '" + back + "'"), 0);

        intptr_t d = 0;
        OK(fsys_opendir(&h, top.c_str(), &d));
        std::set<std::string> names;
        fsys_dirent *ent = (fsys_dirent *)malloc(sizeof *ent);
        int eof = 0;
        // The error pointer may be null; eof being 1 after the loop is then the only sign that the
        // listing ran to its end.
        while (fsys_readdir(&h, d, ent, &eof, nullptr) != nullptr)
            names.insert(ent->d_name);
        free(ent);
        EXPECT_EQ(eof, 1);
        OK(fsys_closedir(&h, d));
        EXPECT_EQ(names.count("save.001"), 1u);

        int fd = 4;
        // A missing parent folder gives the same message, error number and fd of -1 as on a local
        // folder, so callers need not tell the two apart.
        errinfo *e = fsys_open(&h, (srv.sys + "/none/x").c_str(), O_RDONLY, 0, 0, &fd);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(e->stx.msgnum, 96167);
        EXPECT_EQ(ERR_CODE_NUMBER(e->code), 2);
        err_free(e);

        // Disconnecting comes first, while the record still holds the connection, and resets its
        // number to -1. The client is shut down next and the record's texts are released last.
        OK(fsys_disconnect(&h));
        EXPECT_EQ(a.nfs_cd, -1);
        bq_nfs_shutdown();
        xfree_aftdinfo(&a);
    }
}

} // namespace
