// Object, list and offset-map records: the descriptor and metadata decoders of
// a save record with their message, the 32-bit recover-list forms and the
// short-id widening, the offset map's wire size and bounds, and every fixture
// cut short failing without leaving memory behind.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/bxrprog.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/xdrlist.h"
#include "tests/rpc/tirpc/savestream_objours.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Returns the encoded bytes of fixture k. objours::code builds the record, encodes it and hands
// the block back through held. The length is passed to the string explicitly, so zero bytes inside
// the encoding are kept.
std::string fixture(int k)
{
    // 64 KiB has to hold the largest fixture: a memory stream refuses to write past its end, which
    // would show as a failed encode below.
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    void *held = nullptr;
    EXPECT_TRUE(objours::code(&x, k, &held));
    XDR f;
    // An XDR_FREE stream moves no bytes, so it needs no buffer. Running the record's own routine
    // over it releases what the record points to.
    __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
    objours::proc(&f, k, held);
    // The free pass releases only what hangs off the record; the outer block is released here, and
    // after that pass because the pass still reads it.
    free(held);
    return std::string(buf.data(), xdr_getpos(&x));
}

// Decodes bytes as fixture k's record; 1 when decoded whole; the record is freed either way.
int decodes(int k, const std::string &bytes)
{
    // One block serves every fixture, so 1024 must be at least the size of the largest record
    // struct. It must be zeroed: XDR decoders allocate where they find a null pointer, and the
    // free pass after a failed decode walks fields that were never reached.
    void *obj = calloc(1, 1024);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    // Success needs both parts: the routine accepts the input, and nothing is left over. A record
    // that ends early with bytes still unread counts as not decoded.
    int ok = objours::proc(&x, k, obj) && xdr_getpos(&x) == bytes.size();
    XDR f;
    __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
    // Runs after a failed decode too, since a record cut short may already own the strings and
    // nodes decoded before the cut.
    objours::proc(&f, k, obj);
    free(obj);
    return ok;
}

std::string word(uint32_t w)
{
    // XDR words are big-endian, so word(1) gives the bytes 00 00 00 01 on any host.
    w = htonl(w);
    return std::string((const char *)&w, 4);
}

std::string hex(const std::string &b)
{
    static const char d[] = "0123456789abcdef";
    std::string h;
    // The loop variable is unsigned on purpose: with a signed char, a byte such as 0xa0 would give
    // a negative index. As unsigned, 0xa0 gives d[10] and d[0], "a0".
    for (unsigned char c : b) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

// The bytes every record type encodes to, as the save streams on the appliance hold them.
struct wire_row {
    // Passed to objours as the fixture number, and used as the trace label when a row fails.
    int k; // fixture
    // Lower-case hex as hex() writes it, eight digits to an XDR word; the adjacent literals of a
    // row join into one string.
    const char *bytes;
};
// Holds one row for each fixture number from 0 up. A new fixture needs a row here, or the count
// check in the first test stops it.
const wire_row wire_table[] = {
    {0, "0000000200000003627361000000000361707000000000062f73706163650000000000092f706174682f6f626a000000"
        "fffffffd000000010000000100000002000000026c670000000000026367000000000000000010000000000272740000"
        "0000000400000005000000046465736300000004696e666f0000000301020300"},
    {1, "00000009a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b30806196600000005696e6e6572000000"},
    {2, "0000000100000002000000010000001000000001000000200000000700000000000000050000000000000006ffffffff"
        "00000001000000010000000000000008000000000000000900000000000000000000000100000005a0a1a2a3a4a5a6a7"
        "a8a9aaabacadaeafb0b1b2b3000000000000000700000001000000000000000000000001a0a1a2a3a4a5a6a7a8a9aaab"
        "acadaeafb0b1b2b3000000000000000200000000"},
    {3, "00000001000000020000001000000020000000070000000500000006ffffffff00000001000000010000000800000009"
        "000000000000000000000005000000070000000100000000000000010000000200000000"},
    {4, "00000001000000020000001000000020000000070000000500000006ffffffff00000001000000010000000800000009"
        "000000000000000000000007000004d20000000100000000000000020000006300000000"},
    {5, "00000004686f737400000001000000020000000100000001000000020000000100000010000000010000002000000007"
        "00000000000000050000000000000006ffffffff00000001000000010000000000000008000000000000000900000000"
        "000000000000000100000005a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b300000000000000070000000100000000"
        "0000000000000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b30000000000000002000000000000000100000005"
        "6f7468657200000000000000000000000000000000000000"},
    {6, "000000026e310000000000026e320000000000026e330000000000000000000100000001610000000000000100000001"
        "310000000000000100000001320000000000000000000001000000016200000000000000000000000000000000000001"
        "0000000100000002000000010000001000000001000000200000000700000000000000050000000000000006ffffffff"
        "00000001000000010000000000000008000000000000000900000000000000000000000100000005a0a1a2a3a4a5a6a7"
        "a8a9aaabacadaeafb0b1b2b3000000000000000700000001000000000000000000000001a0a1a2a3a4a5a6a7a8a9aaab"
        "acadaeafb0b1b2b300000000000000020000000000000001a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3ffffffff"
        "ffffffff000000020000000380000000000000000000000000000004fffffffffffffffb000000060000000100000002"
        "ffffffff0000000474657874000000070000000100000001610000000000000100000001310000000000000100000001"
        "32000000000000000000000100000001620000000000000000000000"},
    {7, "000000022f61000000000001000000016100000000000001000000013100000000000001000000013200000000000000"
        "000000010000000162000000000000000000000000000001000000022f6200000000000000000000"},
    {8, "000000010000000161000000000000010000000131000000000000010000000132000000000000000000000100000001"
        "62000000000000000000000000000001000000022f610000000000010000000161000000000000010000000131000000"
        "00000001000000013200000000000000000000010000000162000000000000000000000000000001000000022f620000"
        "0000000000000000"},
    {9, "0000000100000001000000062f706c61696e000000000000000000010000000000000001000000010000000100000001"
        "234567890000000300000000000000040000000000000005000001000000000000000001000000000000004000000000"
        "0000000000000000000000000000000000000000000000000000000000000001000000072f7365637265740000000001"
        "000000010000000100000001000000010000000100000001234567890000000300000000000000040000000000000005"
        "0000010000000000fffffff8fffffff9fffffffafffffffbfffffffcfffffffdfffffffeffffffff0000000000000001"
        "0000000200000003000000040000000500000006000000070000000000000001000000062f6e6f6d6170000000000000"
        "0000000000000000"},
    {10, "00000000"},
};

TEST(ObjRec, EveryRecordTypeKeepsItsBytes)
{
    // Only the number of rows is compared, so a fixture added without a row fails here, before any
    // row is tried.
    ASSERT_EQ(sizeof wire_table / sizeof wire_table[0], (size_t)objours::count);
    for (const wire_row &row : wire_table) {
        SCOPED_TRACE(row.k);
        std::string bytes = fixture(row.k);
        // Compared as hex and not as raw bytes, so that a mismatch prints readably.
        EXPECT_EQ(hex(bytes), row.bytes);
        // Decoding gives a record that encodes to the same bytes; freeing releases it.
        void *obj = calloc(1, 1024);
        XDR x;
        // The cast only satisfies the stream's non-const parameter; a decoding stream reads from
        // the buffer and does not write to it.
        __krzm_xdrmem_create(&x, (void *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
        ASSERT_TRUE(objours::proc(&x, row.k, obj));
        EXPECT_EQ(xdr_getpos(&x), bytes.size());
        std::vector<char> buf(1 << 16);
        XDR e;
        __krzm_xdrmem_create(&e, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        EXPECT_TRUE(objours::proc(&e, row.k, obj));
        // The second encoding is checked against the table and not against the first one, so a
        // field lost or changed in decoding shows even if both directions agree on the wrong
        // bytes.
        EXPECT_EQ(hex(std::string(buf.data(), xdr_getpos(&e))), row.bytes);
        XDR f;
        __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
        objours::proc(&f, row.k, obj);
        free(obj);
    }
}

TEST(ObjRec, EveryFixtureDecodesAndEveryCutFails)
{
    for (int k = 0; k < objours::count; k++) {
        SCOPED_TRACE(k);
        std::string bytes = fixture(k);
        EXPECT_TRUE(decodes(k, bytes));
        // XDR items fill whole 4-byte units, so stepping by 4 tries each cut between two words.
        // The loop stops short of the full length, which must decode. A routine that took a prefix
        // as a complete record would use up exactly the cut bytes and make decodes return 1.
        for (size_t cut = 0; cut < bytes.size(); cut += 4)
            EXPECT_FALSE(decodes(k, bytes.substr(0, cut))) << cut;
    }
}

// A list of n nodes of words zero words each (every field empty or absent):
// the first node, then a more word before each further node and at the end.
std::string long_list(size_t n, int words)
{
    // A zero word serves as an empty string's length and as an absent pointer alike, so a node
    // needs nothing but zeros.
    std::string node(4 * words, '\0');
    std::string bytes = node;
    bytes.reserve(n * (node.size() + 4));
    for (size_t i = 1; i < n; i++)
        bytes += word(1) + node;
    // The closing zero ends the list. For n = 3 and two words a node the layout is node, 1, node,
    // 1, node, 0: 3 * 8 + 3 * 4 = 36 bytes, which is the amount reserved above.
    return bytes + word(0);
}

TEST(ObjRec, LongListsDecodeAndAreReleasedWithoutRecursion)
{
    // Long enough to exhaust a usual 8 MiB stack if a routine called itself for each node: even 32
    // bytes a frame would need 12.8 MB.
    const size_t n = 400000;
    std::string files = long_list(n, 2); // name, attributes
    // The first node lies on the test's stack, so the free pass may release only the nodes linked
    // behind it.
    fileList_t f;
    memset(&f, 0, sizeof f);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)files.data(), (unsigned)files.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_fileList_t(&x, &f));
    // 400000 nodes of two words, each followed by one more word, make 4,800,000 bytes, and all of
    // them must be consumed.
    EXPECT_EQ(xdr_getpos(&x), files.size());
    size_t count = 0;
    for (fileList_t *e = &f; e != nullptr; e = e->next)
        count++;
    EXPECT_EQ(count, n);
    // This stream holds no position that matters, so it serves for both lists.
    XDR fr;
    __krzm_xdrmem_create(&fr, nullptr, 0, XDR_FREE);
    EXPECT_TRUE(xdr_fileList_t(&fr, &f));

    std::string streams = long_list(n, 4); // name, two words, recover list
    recstream_info r;
    memset(&r, 0, sizeof r);
    __krzm_xdrmem_create(&x, (void *)streams.data(), (unsigned)streams.size(), XDR_DECODE);
    ASSERT_TRUE(xdr_recstream_info(&x, &r));
    EXPECT_EQ(xdr_getpos(&x), streams.size());
    count = 0;
    for (recstream_info *e = &r; e != nullptr; e = e->next)
        count++;
    EXPECT_EQ(count, n);
    EXPECT_TRUE(xdr_recstream_info(&fr, &r));
}

TEST(ObjRec, UnionsRefuseUnknownVersions)
{
    // The word is the whole input, so a routine that took an unknown version as one with an empty
    // body would decode it completely and make this fail.
    EXPECT_FALSE(decodes(9, word(2))); // offset map version 2
    EXPECT_FALSE(decodes(9, word(1) + word(1) + word(0) + word(0) + word(1) + word(2))); // section type 2
    // The routine is also called directly, so the result is its own and cannot come from the
    // leftover-bytes check in decodes.
    asdf_offset_map m;
    memset(&m, 0, sizeof m);
    std::string v2 = word(2);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)v2.data(), 4, XDR_DECODE);
    EXPECT_FALSE(xdr_asdf_offset_map(&x, &m));
}

TEST(ObjRec, EncryptedOffsetMapRecordsSpendAWordPerByte)
{
    asdf_offset_map_v1 plain, aes;
    memset(&plain, 0, sizeof plain);
    memset(&aes, 0, sizeof aes);
    // Each value from 0x80 up has its high bit set, so where char is signed they are all negative
    // and the sign extension becomes visible.
    for (int i = 0; i < AES_OM_BYTES; i++)
        aes.aes[i] = (char)(0x80 + i);
    char buf[256];
    XDR x;
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_asdf_offset_map_v1(&x, &plain));
    // The plain form's size is also the offset at which the extra words start in the longer form,
    // which is why buf[a] below is the first byte of the first of them.
    unsigned a = xdr_getpos(&x);
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_aes_asdf_offset_map_v1(&x, &aes));
    // Sixteen bytes, each spread over a 4-byte word, add 64 bytes to the plain form.
    EXPECT_EQ(xdr_getpos(&x) - a, 4u * 16);
    // Sign-extended on the wire, and the bytes come back.
    EXPECT_EQ((unsigned char)buf[a], 0xff);
    XDR d;
    // The limit is the encoded length and not the size of buf, so a decoder reading more than was
    // written would fail.
    __krzm_xdrmem_create(&d, buf, xdr_getpos(&x), XDR_DECODE);
    asdf_offset_map_v1 back;
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(xdr_aes_asdf_offset_map_v1(&d, &back));
    EXPECT_EQ(memcmp(back.aes, aes.aes, AES_OM_BYTES), 0);
}

TEST(ObjRec, RecoverListFormsFollowTheThreadFlag)
{
    rlist_t r;
    memset(&r, 0, sizeof r);
    // The value has bit 32 set and 5 in its low half, so a 32-bit form shows itself by giving back
    // 5.
    r.first = 0x100000005ll;
    r.last = 9;
    ssid5_to_ssid(&r.ssid, 4321);
    char buf[256];
    XDR x;
    // The forcing routine codes the 32-bit form and restores the flag.
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_rlist32_t(&x, &r));
    EXPECT_EQ(xdr_getpos(&x), 4u * 4); // chunks absent, two words, no next
    EXPECT_EQ(get_bxr_t_varp()->server_is_32bit, 0u);
    rlist_t back;
    memset(&back, 0, sizeof back);
    // From here xdr_rlist_t expects the 32-bit form, which is what the forcing routine left in
    // buf. The flag outlives this block and has to be cleared again before the 64-bit part.
    set_recover_server_is_32bit(1);
    XDR d;
    __krzm_xdrmem_create(&d, buf, xdr_getpos(&x), XDR_DECODE);
    ASSERT_TRUE(xdr_rlist_t(&d, &back));
    EXPECT_EQ(back.first, 5);
    EXPECT_EQ(back.last, 9);
    // The 32-bit form carries no save-set id, so the field keeps the zero id it was cleared to.
    EXPECT_EQ(memcmp(&back.ssid, &Zero_kpui, sizeof back.ssid), 0);
    // The save-set form carries the short id and the last value.
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    ASSERT_TRUE(xdr_rlistssid_t(&x, &r));
    __krzm_xdrmem_create(&d, buf, xdr_getpos(&x), XDR_DECODE);
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(xdr_rlistssid_t(&d, &back));
    // The first value is not part of this form; the 0 is what the memset left.
    EXPECT_EQ(back.first, 0);
    EXPECT_EQ(back.last, 9);
    EXPECT_EQ(ssid_to_ssid5(&back.ssid), 4321u);
    // Without this the 64-bit input below would be read as the 32-bit form, and later tests on
    // this thread would inherit the setting.
    set_recover_server_is_32bit(0);
    // 64-bit: an id with only its first word set is a short id, widened.
    std::string wire =
        word(0) + word(0) + word(0) + word(4321) + std::string(16, '\0') + word(0) + word(9) + word(0);
    // The wire holds 11 words: chunks absent, a two-word first value of 0, a 20-byte id starting
    // with 4321, a two-word last value of 9, and no next node.
    __krzm_xdrmem_create(&d, (void *)wire.data(), (unsigned)wire.size(), XDR_DECODE);
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(xdr_rlist_t(&d, &back));
    EXPECT_EQ(ssid_to_ssid5(&back.ssid), 4321u);
    ssid_t wide;
    ssid5_to_ssid(&wide, 4321);
    // The whole id is compared, because the short id alone would not show whether the other words
    // were filled as ssid5_to_ssid fills them.
    EXPECT_EQ(memcmp(&back.ssid, &wide, sizeof wide), 0);
}

// A save record with tag and bytes; freed by its destructor.
struct record {
    saverec sr;
    // Copies the name and the bytes to the heap, because the destructor releases both. A record
    // must not be copied: two destructors would then release the same pointers.
    record(unsigned long tag, const std::string &bytes)
    {
        memset(&sr, 0, sizeof sr);
        sr.sr_catype = tag;
        sr.sr_filename = strdup("/obj");
        sr.clientattr_len = (uint32_t)bytes.size();
        // The extra byte makes the pointer non-null for empty attributes too, since malloc(0) may
        // return null.
        sr.clientattr_val = (char *)malloc(bytes.size() + 1);
        memcpy(sr.clientattr_val, bytes.data(), bytes.size());
    }
    // Releases what sr points to; sr itself is a member and goes with the object.
    ~record() { __krzm_xdr_free(xdr_osaverec_proc, &sr); }
};

std::string metadata(uint32_t inner_type, const std::string &inner)
{
    app_metadata_t m;
    memset(&m, 0, sizeof m);
    m.catype = inner_type;
    m.cattr_len = (uint32_t)inner.size();
    // Borrowed from inner: encoding only reads it, and m is never run through a free pass.
    m.cattr_val = (char *)inner.data();
    std::vector<char> buf(16384);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_app_metadata_t(&x, &m));
    return std::string(buf.data(), xdr_getpos(&x));
}

TEST(ObjRec, BackupApiDescriptorsDecodeDirectOrThroughMetadata)
{
    std::string desc = fixture(0);
    // Left uninitialized on purpose of no caller's setup: get_bsaattr has to prepare it before
    // decoding. Each successful call is followed by a free, as the next one overwrites the
    // pointers.
    bqbsa_objectdescriptor_t d;
    record direct(CATYPE_BSA, desc);
    ASSERT_TRUE(get_bsaattr(&direct.sr, &d));
    EXPECT_STREQ(d.objectname.path_name, "/path/obj");
    EXPECT_EQ(d.private_len, 3u);
    __krzm_xdr_free(xdr_as_proc<bqbsa_objectdescriptor_t, xdr_bqbsa_objectdescriptor_t>, &d);

    // The same descriptor bytes are now one level down, inside the metadata, and must come out as
    // they did from the direct record.
    record wrapped(CATYPE_APPMETA, metadata(CATYPE_BSA, desc));
    ASSERT_TRUE(get_bsaattr(&wrapped.sr, &d));
    EXPECT_STREQ(d.owner.app_owner, "app");
    __krzm_xdr_free(xdr_as_proc<bqbsa_objectdescriptor_t, xdr_bqbsa_objectdescriptor_t>, &d);

    record other_inner(CATYPE_APPMETA, metadata(CATYPE_UNIX_5, "x"));
    // Only one stderr capture can be open at a time, so each is read back before the next begins.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get_bsaattr(&other_inner.sr, &d));
    std::string err = testing::internal::GetCapturedStderr();
    // The number differs from the one expected below for a record tagged CATYPE_UNIX_5 itself, so
    // the message names the record's own tag and not the inner type.
    EXPECT_NE(err.find("Unknown type (0x8081966) for object /obj"), std::string::npos) << err;

    record unix_rec(CATYPE_UNIX_5, "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get_bsaattr(&unix_rec.sr, &d));
    app_metadata_t m;
    EXPECT_FALSE(get_app_meta(&unix_rec.sr, &m));
    // Both refusals above were captured together; the check needs the message to appear at least
    // once.
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown type (0x92051805) for object /obj"), std::string::npos) << err;

    // Metadata without inner attributes leaves the record's own.
    record empty(CATYPE_APPMETA, metadata(CATYPE_BSA, ""));
    ASSERT_TRUE(get_app_meta(&empty.sr, &m));
    EXPECT_EQ(empty.sr.sr_catype, CATYPE_APPMETA);
    __krzm_xdr_free(xdr_as_proc<app_metadata_t, xdr_app_metadata_t>, &m);
}

} // namespace
