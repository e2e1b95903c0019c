// Media-database records on the wire: a full save-set and volume record
// round trip byte for byte, the word layout of the optional parts and lists,
// every result union in each of its arms, and hostile replies (cut short
// anywhere, huge counts, bad more words, long chains) that must fail or
// decode without reading or allocating past what was sent, and free clean.
#include "bxr/lib/media/mmdb_rec.h"
#include "liblocal/kp_time.h"
#include "rpc/lib/xdr_liblocal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

template <class T> using filter = bool_t (*)(XDR *, T *);

// Runs the filter in the encode direction over a fixed 8 MiB buffer and returns only the bytes
// written, taken from the stream position. A refusing filter is recorded as a failure, but the
// bytes up to that point still come back.
template <class T> std::string encode(filter<T> f, T *obj)
{
    std::vector<char> buf(8 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(f(&x, obj));
    return std::string(buf.data(), xdr_getpos(&x));
}

// Decodes wire into a zeroed T; false when the filter refused it. Either way
// what was decoded is released by the free direction.
template <class T> bool decode(filter<T> f, const std::string &wire, std::string *again = nullptr)
{
    // The memory stream wants a writable pointer while wire is const, so it reads from a private
    // copy. The stream is given exactly the wire's length, so a filter asking for more than was
    // sent is refused.
    std::string copy = wire;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned)copy.size(), XDR_DECODE);
    T obj;
    // Zeroing comes first because the filter takes a null pointer as a part it has to allocate,
    // and the free pass below must find null in each part a failed decode never reached.
    memset(&obj, 0, sizeof obj);
    bool ok = f(&x, &obj);
    // Encoding again has to come before the free pass, while the decoded heap parts still exist.
    if (ok && again != nullptr) *again = encode(f, &obj);
    XDR fr;
    // Only the operation is set. The rest of the stream stays uninitialised, so a filter may look
    // at nothing but x_op when freeing.
    fr.x_op = XDR_FREE;
    // This runs after a refused decode too, so a filter that fails halfway must leave the record
    // in a state the free direction can walk.
    f(&fr, &obj);
    return ok;
}

// A failed ASSERT here returns from this helper only, which is why callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well. obj is only encoded and stays the caller's to
// release.
template <class T> void roundtrip(filter<T> f, T *obj)
{
    std::string wire = encode(f, obj), again;
    ASSERT_TRUE(decode(f, wire, &again));
    EXPECT_EQ(again, wire);
}

// For records holding an error: a plain error text comes back as a full
// error (stamped), so the second pass must be stable and keep code and text.
template <class T> void roundtrip_err(filter<T> f, T *obj, const errinfo &e)
{
    std::string wire = encode(f, obj), once, twice;
    ASSERT_TRUE(decode(f, wire, &once));
    ASSERT_TRUE(decode(f, once, &twice));
    // The first wire is not compared with once, since the stamped error may encode differently
    // from the plain one. Only from the first decode onward must the bytes stand still.
    EXPECT_EQ(twice, once);
    // The zero byte after the text keeps a longer text that merely starts the same from matching.
    // e.text must not be null, because a std::string is built from it.
    EXPECT_NE(once.find(std::string(e.text) + '\0'), std::string::npos);
}

kpui_t mkid(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// Builds one XDR word, high byte first: word(0x100) gives the bytes 00 00 01 00. The length is
// passed to std::string explicitly because the bytes may be zero.
std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

// A save set with two clones of two and zero fragments and an attribute list; heap fields owned.
ss_t *sample_ss(const char *name)
{
    // calloc leaves each field not set below at zero or null, which encodes as empty and is
    // harmless to the free direction.
    ss_t *s = (ss_t *)calloc(1, sizeof(ss_t));
    s->ss_word = 7;
    s->ss_ssid = mkid(0x11);
    s->ss_prevssid = Zero_kpui;
    s->ss_level = 9;
    s->ss_time = 1700000000;
    s->ss_time2 = s->ss_basetime = s->ss_time;
    // A negative time shows that the sign survives the 64-bit wire form.
    s->ss_endtime = -5;
    s->ss_clientid = mkid(0x22);
    s->ss_flags = SSF_ENDED | SSF_CHECKPOINT;
    s->ss_host = strdup("client.example");
    s->ss_name = strdup(name);
    // This value needs 40 bits, so a size cut to 32 bits on the way would show.
    s->ss_size = 0xFFFFFFFFFFull;
    s->ss_nfiles = 3;
    s->ss_offtime = (uint32_t)kp_forever_timeoffset();
    s->ss_retent = 86400;
    attrlist_add(&s->ss_al, "*checkpoint_id", "12");
    attrlist_add(&s->ss_al, "*snapset", "Yes");
    s->ss_clones.ss_clones_len = 2;
    s->ss_clones.ss_clones_val = (ssclone_t *)calloc(2, sizeof(ssclone_t));
    ssclone_t &c = s->ss_clones.ss_clones_val[0];
    c.ssc_cloneid = 1700000001;
    c.ssc_flag = SSCF_INCOMPLETE;
    c.ssc_frag.ssc_frag_len = 2;
    c.ssc_frag.ssc_frag_val = (ssfrag_t *)calloc(2, sizeof(ssfrag_t));
    c.ssc_frag.ssc_frag_val[0] = {0, mkid(0x33), 1, 2, 3, -1};
    // INT64_MIN has only its top bit set, so a value narrowed or shifted in the filter would not
    // come back.
    c.ssc_frag.ssc_frag_val[1] = {4096, mkid(0x34), 4, 5, 6, INT64_MIN};
    // The second clone keeps the zero fragment count and null array from calloc, the empty case of
    // the nested list.
    s->ss_clones.ss_clones_val[1].ssc_cloneid = 2;
    return s;
}

// The unary plus turns the lambda into a plain function pointer. The lambda takes void * and casts
// inside, because calling xdr_ss_t through a pointer of another function type would be undefined.
void free_ss(ss_t *s)
{
    __krzm_xdr_free_pointer(
        +[](XDR *x, void *p) { return xdr_ss_t(x, (ss_t *)p); }, s);
}

TEST(MmdbRecords, SaveSetRoundTripKeepsEveryField)
{
    ss_t *s = sample_ss("/data");
    std::string wire = encode(xdr_ss_t, s);
    // ss_word, two ids, level, four hypers, client id and flags lead, in that order.
    EXPECT_EQ(wire.substr(0, 4), word(7));
    EXPECT_EQ(wire.substr(4, 20), std::string(20, '\x11'));
    // The offsets add up from the front: 4 for ss_word and two ids of 20 bytes put the level at
    // 44, and the four hypers then fill 48 to 80.
    EXPECT_EQ(wire.substr(44, 4), word(9));
    EXPECT_EQ(wire.substr(48, 8), word(0) + word(1700000000));
    EXPECT_EQ(wire.substr(80, 20), std::string(20, '\x22'));
    // After the client id at 80 and the flags at 100 comes the host text, whose length word is 14
    // for "client.example".
    EXPECT_EQ(wire.substr(104, 4), word(14));
    std::string copy = wire;
    XDR x;
    // Decoded by hand rather than through decode, because the fields must be inspected before
    // anything is released.
    __krzm_xdrmem_create(&x, copy.data(), (unsigned)copy.size(), XDR_DECODE);
    ss_t back;
    memset(&back, 0, sizeof back);
    ASSERT_TRUE(xdr_ss_t(&x, &back));
    // Every byte must have been consumed; a filter that skipped a trailing part would stop short
    // of the end.
    EXPECT_EQ(xdr_getpos(&x), wire.size());
    EXPECT_STREQ(back.ss_name, "/data");
    EXPECT_STREQ(back.ss_host, "client.example");
    EXPECT_EQ(back.ss_size, 0xFFFFFFFFFFull);
    EXPECT_EQ(back.ss_endtime, -5);
    EXPECT_EQ((int32_t)back.ss_offtime, kp_forever_timeoffset());
    EXPECT_STREQ(attrlist_getvalue(back.ss_al, "*snapset"), "Yes");
    ASSERT_EQ(back.ss_clones.ss_clones_len, 2u);
    ASSERT_EQ(back.ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_len, 2u);
    EXPECT_EQ(back.ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_val[1].ssf_value, INT64_MIN);
    EXPECT_EQ(
        memcmp(&back.ss_clones.ss_clones_val[0].ssc_frag.ssc_frag_val[1].ssf_volid, mkid(0x34).bytes, 20), 0);
    EXPECT_EQ(back.ss_clones.ss_clones_val[1].ssc_frag.ssc_frag_len, 0u);
    EXPECT_EQ(encode(xdr_ss_t, &back), wire);
    XDR fr;
    fr.x_op = XDR_FREE;
    xdr_ss_t(&fr, &back);
    // Freeing also clears the pointers, so the record holds no dangling ones afterwards. back
    // itself is on the stack and only what it points to is released.
    EXPECT_EQ(back.ss_name, nullptr);
    EXPECT_EQ(back.ss_al, nullptr);
    EXPECT_EQ(back.ss_clones.ss_clones_val, nullptr);
    free_ss(s);
}

TEST(MmdbRecords, AbsentPartsAndZeroOffsets)
{
    ss_t s;
    memset(&s, 0, sizeof s);
    std::string wire = encode(xdr_ss_t, &s);
    // Null texts go as "", the absent list as optional word 0, then no clones.
    EXPECT_EQ(wire.size(), 4u + 20 + 20 + 4 + 32 + 20 + 4 + 4 + 4 + 16 + 8 + 4 + 4);
    // The last two words are the absent attribute list and the clone count, both zero in a record
    // of 144 bytes.
    EXPECT_EQ(wire.substr(wire.size() - 8), word(0) + word(0));
    std::string again;
    EXPECT_TRUE(decode(xdr_ss_t, wire, &again));
    EXPECT_EQ(again, wire);
    // An offset of 0 is no time, whatever the base; others count from it.
    EXPECT_EQ(mmdb_offset_time(0, 1700000000), 0);
    // 1700000000 plus an offset of 86400 seconds gives 1700086400.
    EXPECT_EQ(mmdb_offset_time(86400, 1700000000), 1700086400);
    EXPECT_TRUE(kp_is_forever_time(mmdb_offset_time((uint32_t)kp_forever_timeoffset(), 1700000000)));
}

TEST(MmdbRecords, VolumeAndSmallRecordsRoundTrip)
{
    vol_t v;
    memset(&v, 0, sizeof v);
    v.v_volid = mkid(0x44);
    v.v_name = strdup("vol.001");
    v.v_family = strdup("cloud");
    v.v_pool = strdup("Default");
    v.v_amount2 = 1ull << 40;
    v.v_recycletime = 1800000000;
    v.v_flags = VF_FULL | VF_READONLY;
    v.v_usecount = 1;
    v.v_word3 = 3, v.v_locflags = 4, v.v_word5 = 5;
    attrlist_add(&v.v_al, "a", "b");
    v.v_ssids.ssids_t_len = 3;
    v.v_ssids.ssids_t_val = (kpui_t *)calloc(3, sizeof(kpui_t));
    // The first two ids stay all zero from calloc and the third is Not_kpui, so both special ids
    // pass through the list.
    v.v_ssids.ssids_t_val[2] = Not_kpui;
    std::string wire = encode(xdr_vol_t, &v);
    // The five words of fields 19 to 23 lie together before the attribute list.
    EXPECT_NE(wire.find(word(VF_FULL | VF_READONLY) + word(1) + word(3) + word(4) + word(5) + word(1)),
              std::string::npos);
    // The volume ends with its save-set ids: a count word and three ids of 20 bytes make 64 bytes,
    // so the count sits 64 from the end.
    EXPECT_EQ(wire.substr(wire.size() - 64, 4), word(3));
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_vol_t, &v));
    XDR fr;
    fr.x_op = XDR_FREE;
    // The free direction can release v because its texts, list and id array all came from the
    // heap.
    xdr_vol_t(&fr, &v);

    client_id_map m = {mkid(1), strdup("host-a")};
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_client_id_map, &m));
    free(m.cim_name);
    // On the wire each number is a hyper with its high word first, so 1 << 40 becomes the words
    // 0x100 and 0, and -1 becomes two words of all ones.
    mmdb_range r = {-1, 1LL << 40, 8192};
    EXPECT_EQ(encode(xdr_mmdb_range, &r),
              word(0xFFFFFFFF) + word(0xFFFFFFFF) + word(0x100) + word(0) + word(0) + word(8192));
    select_vol_info si;
    memset(&si, 0, sizeof si);
    si.svi_text1 = strdup("pool");
    si.svi_range = r;
    si.svi_int = -3;
    attrlist_add(&si.svi_al, "x", "y");
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_select_vol_info, &si));
    xdr_select_vol_info(&fr, &si);
    EXPECT_EQ(si.svi_al, nullptr);
}

TEST(MmdbRecords, ListsEndWithMoreWordZero)
{
    // The next pointer comes first in the struct, but on the wire the more word follows the id.
    volid_list one = {nullptr, mkid(5)};
    EXPECT_EQ(encode(xdr_volid_list, &one), std::string(20, '\5') + word(0));
    std::string wire = std::string(20, '\5') + word(1) + std::string(20, '\6') + word(0);
    std::string copy = wire;
    XDR x;
    __krzm_xdrmem_create(&x, copy.data(), (unsigned)copy.size(), XDR_DECODE);
    volid_list first = {};
    ASSERT_TRUE(xdr_volid_list(&x, &first));
    ASSERT_NE(first.next, nullptr);
    EXPECT_EQ(first.next->vl_volid.bytes[0], 6);
    EXPECT_EQ(first.next->next, nullptr);
    XDR fr;
    fr.x_op = XDR_FREE;
    xdr_volid_list(&fr, &first);
    // first is a stack object, so freeing releases the nodes behind it and clears next, but not
    // the head itself.
    EXPECT_EQ(first.next, nullptr);

    // Every list kind round trips with two nodes, records inside included.
    ss_lst s2 = {nullptr, sample_ss("/b")}, s1 = {&s2, sample_ss("/a")};
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ss_lst, &s1));
    free_ss(s1.ss), free_ss(s2.ss);
    ssid_lst i2 = {nullptr, mkid(2)}, i1 = {&i2, mkid(1)};
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssid_lst, &i1));
    int64_t ids[] = {1, -2};
    kpui_t vids[] = {mkid(9)};
    // The arrays are on the stack. That works because roundtrip only encodes this record and frees
    // the separate decoded copy.
    ss_clone_del_lst d = {nullptr, mkid(3), {2, ids}, {1, vids}};
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ss_clone_del_lst, &d));
    client_id_map cm = {mkid(4), (char *)"c"};
    // The head node has no record while the second has one, so an absent record must not end the
    // chain.
    client_id_map_lst c2 = {nullptr, &cm}, c1 = {&c2, nullptr};
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_client_id_map_lst, &c1));
    vol_lst *vp = nullptr;
    EXPECT_EQ(encode(xdr_vol_lst_ptr, &vp), word(0));
    roundtrip(xdr_vol_lst_ptr, &vp);
}

TEST(MmdbRecords, LongChainsNeitherRecurseNorLeak)
{
    // At 24 bytes a node the chain takes 4,800,000 bytes, which still fits the buffer in encode. A
    // filter calling itself once per node would need 200000 nested frames.
    const int n = 200000;
    std::string wire;
    for (int i = 0; i < n; i++)
        wire += std::string(20, char(i)) + word(i + 1 < n);
    std::string again;
    ASSERT_TRUE(decode(xdr_ssid_lst, wire, &again));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of both strings.
    EXPECT_TRUE(again == wire);
}

errinfo mkerr(int code, const char *text)
{
    errinfo e;
    memset(&e, 0, sizeof e);
    e.code = code;
    e.text = text ? strdup(text) : nullptr;
    return e;
}

// Releases the text that mkerr copied; a null text is fine, as free accepts it.
void drop(errinfo *e)
{
    free(e->text);
    e->text = nullptr;
}

TEST(MmdbRecords, ResultUnionsInEachArm)
{
    ss_lst node = {nullptr, sample_ss("/r")};
    ss_rslt ok = {MMDB_STATUS_OK, &node, {}};
    std::string w = encode(xdr_ss_rslt, &ok);
    EXPECT_EQ(w.substr(0, 8), word(2) + word(1));
    EXPECT_EQ(w.substr(w.size() - 4), word(0));
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ss_rslt, &ok));
    // The failed result still points at node, yet only its status and error are encoded.
    ss_rslt bad = {MMDB_STATUS_FAILED, &node, mkerr(83001, "media database down")};
    // Freeing a failure frees only the error: the list pointer is not touched.
    std::string bw = encode(xdr_ss_rslt, &bad);
    {
        std::string copy = bw;
        XDR x;
        __krzm_xdrmem_create(&x, copy.data(), (unsigned)copy.size(), XDR_DECODE);
        ss_rslt back;
        memset(&back, 0, sizeof back);
        ASSERT_TRUE(xdr_ss_rslt(&x, &back));
        EXPECT_EQ(back.err.code, 83001);
        EXPECT_STREQ(back.err.text, "media database down");
        // node lives on the stack, so a free pass that followed the list pointer in the failure
        // arm would try to release memory that never came from the heap.
        back.ss_list = &node;
        XDR fr;
        fr.x_op = XDR_FREE;
        xdr_ss_rslt(&fr, &back);
        EXPECT_EQ(back.ss_list, &node);
        EXPECT_EQ(back.err.text, nullptr);
    }
    drop(&bad.err);

    ssr_rslt r = {MMDB_STATUS_OK, &node, MMDB_MORE_SAMETIME, {}};
    w = encode(xdr_ssr_rslt, &r);
    EXPECT_EQ(w.substr(w.size() - 4), word(2));
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_ssr_rslt, &r));
    // ok, bad and r all point at node, so its save set can only go once the last of them has been
    // encoded.
    free_ss(node.ss);

    ss_err_lst fe = {nullptr, mkid(8), mkerr(80002, "gone")};
    ssid_rslt sr = {MMDB_STATUS_OK, &fe, {}};
    ASSERT_NO_FATAL_FAILURE(roundtrip_err(xdr_ssid_rslt, &sr, fe.sel_err));
    drop(&fe.sel_err);

    vol_lst vn = {nullptr, nullptr};
    vol_rslt vr = {MMDB_STATUS_OK, &vn, {}};
    // The words are status 2, list present, no record in the node, and no further node.
    EXPECT_EQ(encode(xdr_vol_rslt, &vr), word(2) + word(1) + word(0) + word(0));
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_vol_rslt, &vr));
    volr_rslt vrr = {MMDB_STATUS_OK, nullptr, 1, {}};
    EXPECT_EQ(encode(xdr_volr_rslt, &vrr), word(2) + word(0) + word(1));

    volid_list fv = {nullptr, mkid(7)};
    volf_rslt vf = {MMDB_STATUS_OK, {}, &fv};
    std::string okw = encode(xdr_volf_rslt, &vf);
    EXPECT_EQ(okw, word(2) + encode(xdr_errinfo, &vf.err)); // success: only the error
    vf.status = MMDB_STATUS_FAILED;
    EXPECT_EQ(encode(xdr_volf_rslt, &vf),
              word(4) + encode(xdr_errinfo, &vf.err) + word(1) + std::string(20, '\7') + word(0));
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_volf_rslt, &vf));

    client_id_rslt cr = {MMDB_STATUS_NOTFOUND, nullptr, {}};
    // Not found carries no error and no map here, only the status word 32.
    EXPECT_EQ(encode(xdr_client_id_rslt, &cr), word(32));
    std::string again;
    EXPECT_TRUE(decode(xdr_client_id_rslt, word(32), &again));
    EXPECT_EQ(again, word(32));
    client_id_map cm = {mkid(1), (char *)"host"};
    cr = {MMDB_STATUS_OK, &cm, {}};
    ASSERT_NO_FATAL_FAILURE(roundtrip(xdr_client_id_rslt, &cr));
    cr = {MMDB_STATUS_FAILED, nullptr, mkerr(83002, "no map")};
    ASSERT_NO_FATAL_FAILURE(roundtrip_err(xdr_client_id_rslt, &cr, cr.err));
    drop(&cr.err);
}

TEST(MmdbRecords, HostileRepliesFailCleanly)
{
    // A full success reply cut at every length fails and frees what it decoded.
    ss_lst n2 = {nullptr, sample_ss("/two")}, n1 = {&n2, sample_ss("/one")};
    ssr_rslt r = {MMDB_STATUS_OK, &n1, 1, {}};
    std::string w = encode(xdr_ssr_rslt, &r);
    // The longest prefix lacks only the last byte of the more word, so even a reply whose whole
    // list arrived must be refused.
    for (size_t len = 0; len < w.size(); len++)
        EXPECT_FALSE(decode(xdr_ssr_rslt, w.substr(0, len))) << len;
    free_ss(n1.ss), free_ss(n2.ss);

    struct {
        const char *what;
        std::string wire;
    } cases[] = {
        {"id count beyond the bytes", word(0xFFFFFFF0) + std::string(40, '\0')},
        {"id count overflowing 32-bit size", word(0x40000000)},
        {"more word 2", std::string(20, 'a') + word(2)},
        {"more word then nothing", std::string(20, 'a') + word(1)},
    };
    // The cases are called one by one instead of in a loop because each filter has its own record
    // type.
    EXPECT_FALSE(decode(xdr_ssids_t, cases[0].wire)) << cases[0].what;
    EXPECT_FALSE(decode(xdr_volids_t, cases[1].wire)) << cases[1].what;
    EXPECT_FALSE(decode(xdr_volid_list, cases[2].wire)) << cases[2].what;
    EXPECT_FALSE(decode(xdr_ssid_lst, cases[3].wire)) << cases[3].what;
    // A save set whose host name claims 4 GB.
    ss_t z;
    memset(&z, 0, sizeof z);
    std::string zw = encode(xdr_ss_t, &z);
    // Offset 104 is the host's length word, right after the flags; it claims 0xFFFFFFF0 bytes with
    // only 36 left behind it.
    zw.replace(104, 4, word(0xFFFFFFF0));
    EXPECT_FALSE(decode(xdr_ss_t, zw));
    // A clone count larger than the rest of the reply.
    zw = encode(xdr_ss_t, &z);
    // The clone count is the last word of an empty save set, so 100000 clones are announced with
    // no bytes behind them.
    zw.replace(zw.size() - 4, 4, word(100000));
    EXPECT_FALSE(decode(xdr_ss_t, zw));
}

} // namespace
