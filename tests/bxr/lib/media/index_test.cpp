// The helpers both index back ends share: time matches on save times and on
// ts10k buckets (tables of cases), query filling, purge lists with a second
// node for the 101st item, the index-type table, namespaces of records
// (including one decoded from a backup-API descriptor), and record sizes.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/index.h"
#include "liblocal/kp_alloc.h"
#include "rpc/lib/xdr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

namespace
{

TEST(IndexHelpers, TimeMatches)
{
    // The column c is the bound and d the upper end, which matters for match 8 alone. That range
    // includes both ends, and a bound of -1 is open: 501 fails against -1 to 500, while 10 passes
    // from 10 on. An unknown match such as 42 accepts everything.
    struct {
        int match;
        int64_t t, c, d;
        int want;
    } cases[] = {
        {0, 5, 9, 0, 1},    {1, 5, 5, 0, 1},      {1, 5, 6, 0, 0},      {2, 5, 5, 0, 0},   {2, 5, 6, 0, 1},
        {3, 6, 5, 0, 1},    {3, 5, 5, 0, 0},      {4, 4, 5, 0, 1},      {4, 5, 5, 0, 0},   {5, 5, 5, 0, 1},
        {5, 4, 5, 0, 0},    {6, 5, 5, 0, 1},      {6, 6, 5, 0, 0},      {7, 5, 5, 0, 1},   {7, 6, 5, 0, 0},
        {8, 0, -1, 500, 1}, {8, 500, -1, 500, 1}, {8, 501, -1, 500, 0}, {8, 9, 10, -1, 0}, {8, 10, 10, -1, 1},
        {1, 7, -1, 0, 1},   {4, 7, -1, 0, 1},     {42, 1, 2, 3, 1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(index_time_matches(k.match, k.t, k.c, k.d), k.want)
            << k.match << " " << k.t << " " << k.c << " " << k.d;
}

TEST(IndexHelpers, BucketMatches)
{
    // A bucket covers 10000 time units, so 25000 to 39999 touches buckets 2 and 3. A bucket
    // matches when some time in it could: for "later than 12345" bucket 1 qualifies, but for
    // "later than 19999" it does not, since 19999 is its last time.
    struct {
        int match;
        int64_t b, c, d;
        int want;
    } cases[] = {
        {8, 2, 25000, 39999, 1}, {8, 3, 25000, 39999, 1}, {8, 4, 25000, 39999, 0}, {8, 1, 25000, 39999, 0},
        {3, 1, 12345, 0, 1},     {3, 0, 12345, 0, 0},     {3, 1, 19999, 0, 0},     {3, 2, 19999, 0, 1},
        {2, 1, 10000, 0, 1},     {2, 7, 70000, 0, 1},     {1, 1, 15000, 0, 1},     {1, 2, 15000, 0, 0},
        {4, 1, 10001, 0, 1},     {4, 1, 10000, 0, 0},     {5, 1, 15000, 0, 1},     {5, 0, 15000, 0, 0},
        {6, 1, 15000, 0, 1},     {7, 2, 15000, 0, 0},     {3, 0, -1, 0, 1},        {8, 9, 25000, -1, 1},
    };
    for (const auto &k : cases)
        EXPECT_EQ(index_bucket_matches(k.match, k.b, k.c, k.d), k.want)
            << k.match << " " << k.b << " " << k.c << " " << k.d;
}

TEST(IndexHelpers, Queries)
{
    char name[] = "/data/a";
    index_lookup_key key = {0, name, {0, nullptr}};
    index_lookup_time exact = {2, 77}, upto = {1, 88};
    bxrfx_query q;
    // The query borrows from the key and copies nothing: the name is the same pointer, and with
    // kind 1 fid points into key itself. The key must therefore outlive the query.
    index_setquery(&key, &exact, &q);
    EXPECT_EQ(q.name, name);
    EXPECT_EQ(q.fid, nullptr);
    EXPECT_EQ(q.qtime.match, BXRFX_TM_EQ);
    key.kind = 1;
    index_setquery(&key, &upto, &q);
    EXPECT_EQ(q.name, nullptr);
    EXPECT_EQ(q.fid, &key.fid);
    EXPECT_EQ(q.qtime.match, BXRFX_TM_LE2);
    EXPECT_EQ(q.qtime.time, 88);

    // A time of 0 switches the match off, whatever match was passed; with 5 the match 3 is kept.
    index_init_query(&q, name, 0, 3);
    EXPECT_EQ(q.qtime.match, 0);
    EXPECT_EQ(q.qtime.time, 0);
    index_init_query(&q, name, 5, 3);
    EXPECT_EQ(q.qtime.match, 3);

    bxrfx6_query q6;
    index_init_query6(&q6, name, 7, 10, 20, BXRFX_TM_RANGE);
    EXPECT_EQ(q6.appid, 7u);
    EXPECT_EQ(q6.qtime.range.first, 10);
    EXPECT_EQ(q6.qtime.range.last, 20);
    index_init_query6(&q6, name, 7, 0, 20, BXRFX_TM_GE);
    EXPECT_EQ(q6.qtime.match, 0);
    // Only a range uses both times. For any other match the first is the time and the second is
    // dropped, so range.last is 0 here although 20 was passed.
    index_init_query6(&q6, name, 7, 30, 20, BXRFX_TM_GE);
    EXPECT_EQ(q6.qtime.match, BXRFX_TM_GE);
    EXPECT_EQ(q6.qtime.time, 30);
    EXPECT_EQ(q6.qtime.range.last, 0);

    index_lookup_key k2 = {};
    EXPECT_EQ(idx_set_name_key(&k2, ""), 0);
    EXPECT_EQ(idx_set_name_key(nullptr, "x"), 0);
    ASSERT_EQ(idx_set_name_key(&k2, "abc"), 1);
    EXPECT_EQ(k2.kind, 1);
    // The key is compared by its length, as counted bytes. They are a heap copy that the caller
    // has to free.
    EXPECT_EQ(std::string(k2.fid.fileid_val, k2.fid.fileid_len), "abc");
    free(k2.fid.fileid_val);
}

TEST(IndexHelpers, PurgeListsKeepNamesTogether)
{
    purgelist_node *head = nullptr;
    index_purgelist(&head, "alpha", 1);
    index_purgelist(&head, "beta", 2);
    // Names are compared without regard to case. The node of "alpha" already holds item 1, so
    // items 2 to 100 fill it to 100 and item 101 opens a new node, which takes the spelling
    // "ALPHA".
    for (uint64_t i = 2; i <= 101; i++)
        index_purgelist(&head, "ALPHA", i);
    // The 101st item started a node placed in front of the full one.
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->name, "ALPHA");
    EXPECT_EQ(head->count, 1u);
    EXPECT_EQ(head->items[0], 101u);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->count, 100u);
    EXPECT_EQ(head->next->items[99], 100u);
    ASSERT_NE(head->next->next, nullptr);
    EXPECT_STREQ(head->next->next->name, "beta");
    // A later item of the name lands in the new node, found first.
    index_purgelist(&head, "alpha", 500);
    EXPECT_EQ(head->count, 2u);
    // A name not seen before goes to the end of the list, behind "beta", unlike the overflow node,
    // which goes in front of its full one.
    index_purgelist(&head, "gamma", 3);
    EXPECT_STREQ(head->next->next->next->name, "gamma");
    index_purgelist_free(head);
}

TEST(IndexHelpers, IndexTypes)
{
    EXPECT_STREQ(itoitype(68), "qwm_bbb");
    EXPECT_STREQ(itoitype(0), "all");
    EXPECT_STREQ(itoitype(78), "oapp");
    EXPECT_EQ(itoitype(-1), nullptr);
    EXPECT_EQ(itoitype(5), nullptr);
    EXPECT_EQ(itypetoi("BACKUP"), 1);
    EXPECT_EQ(itypetoi(nullptr), 1);
    EXPECT_EQ(itypetoi(""), 1);
    EXPECT_EQ(itypetoi("Oracle"), 0);
    EXPECT_EQ(itypetoi("oracle"), 25);
    EXPECT_EQ(itypetoi("msapp_bbb"), 68);
}

// A record whose client attributes are an encoded descriptor with owner.
std::string descriptor_bytes(const char *owner)
{
    bqbsa_objectdescriptor_t d;
    memset(&d, 0, sizeof d);
    d.owner.bsa_owner = (char *)owner;
    d.owner.app_owner = (char *)"";
    d.objectname.objectspace_name = (char *)"/";
    d.objectname.path_name = (char *)"/db";
    d.lgname = d.cgname = d.resourcetype = (char *)"";
    std::string buf(4096, '\0');
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_bqbsa_objectdescriptor_t(&x, &d));
    // The position is the number of bytes written, and it has to be read before the stream is
    // destroyed.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

TEST(IndexHelpers, Namespaces)
{
    // The last four rows share one type whose namespace depends on the owner in the descriptor.
    // The owner must match as a whole: "IQ" gives 13, "IQX" gives 0. Without attributes the result
    // is 0 too.
    struct {
        unsigned long catype;
        const char *owner; // descriptor owner, or null: no attributes
        int want;
    } cases[] = {
        {0x01060286, nullptr, 1}, {0x92051805, nullptr, 1}, {0x11168805, nullptr, 2},
        {0x56061904, nullptr, 4}, {0x12345678, nullptr, 0}, {0x08061966, "IQ", 13},
        {0x08061966, "IQX", 0},   {0x08061966, "MSSQL", 5}, {0x08061966, nullptr, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.catype);
        idxrec6 r;
        memset(&r, 0, sizeof r);
        r.sr_catype = k.catype;
        // Declared outside the condition because the record borrows its bytes until get_namespace
        // has run.
        std::string bytes;
        if (k.owner != nullptr) {
            bytes = descriptor_bytes(k.owner);
            r.clientattr_val = bytes.data();
            r.clientattr_len = (uint32_t)bytes.size();
        }
        EXPECT_EQ(get_namespace(&r), k.want);
    }
    // Damaged descriptor bytes decode to nothing.
    idxrec6 r;
    memset(&r, 0, sizeof r);
    r.sr_catype = 0x08061966;
    // The first four bytes decode as 1, then two remain, fewer than the four that XDR reads at a
    // time, so decoding fails partway.
    char junk[6] = {0, 0, 0, 1, 0x7f, 0x7f};
    r.clientattr_val = junk;
    r.clientattr_len = sizeof junk;
    EXPECT_EQ(get_namespace(&r), 0);
    EXPECT_EQ(get_namespace(nullptr), 0);
    // No session on this thread.
    EXPECT_EQ(get_fs_namespace("/x"), 0);
}

TEST(IndexHelpers, RecordSizesAndBufferSpace)
{
    EXPECT_EQ(index_rec6_length(nullptr), 0u);
    idxrec6 r;
    memset(&r, 0, sizeof r);
    char name[] = "/data/file";
    r.sr_filename = name;
    // The length is that of the XDR form, hence larger than the name alone and a multiple of four.
    uint32_t small = index_rec6_length(&r);
    EXPECT_GT(small, strlen(name));
    EXPECT_EQ(small % 4, 0u);
    std::string longname(20000, 'a');
    r.sr_filename = longname.data();
    // Larger than the 9216-byte buffer: only what was written counts.
    EXPECT_LE(index_rec6_length(&r), (uint32_t)INDEX_REC6_BUFSIZE);
    // No session: no free space, and every size is its own overflow up to 16384.
    EXPECT_EQ(index_buffer_space_left(), 0u);
    // With no space free the whole size is missing. One byte above 16384 gives 0, just as a size
    // of 0 does, so 0 does not prove that a record fits.
    EXPECT_EQ(index_buffer_space_diff(100), 100u);
    EXPECT_EQ(index_buffer_space_diff(16385), 0u);
    EXPECT_EQ(index_buffer_space_diff(0), 0u);
}

} // namespace
