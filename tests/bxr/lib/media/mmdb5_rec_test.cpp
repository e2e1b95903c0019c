// Version-5 media-database records: the short forms of times, sizes and ids
// on the wire, the retention word that stands for both offsets, fields that
// decoding leaves alone, the 64-byte text limit both ways, and lists and
// results cut short anywhere.
#include "bxr/lib/media/mmdb5_rec.h"
#include "bxr/lib/media/mmdb_ids.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

template <class T> using filter = bool_t (*)(XDR *, T *);

// Returns the bytes the filter produced, cut to the stream position. The buffer holds 65536 bytes;
// a record that does not fit makes the filter fail. On failure *out keeps its earlier content.
template <class T> bool encode(filter<T> f, T *obj, std::string *out)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    if (!f(&x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(&x));
    return true;
}

// Decodes wire into *obj (as given by the caller); the caller frees with the filter.
template <class T> bool decode_into(filter<T> f, std::string wire, T *obj)
{
    // The stream ends where wire ends, so a filter that wants more bytes than are left fails.
    // Whatever was decoded up to then stays in *obj, so the caller has to release it after a
    // failure as well.
    XDR x;
    __krzm_xdrmem_create(&x, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    return f(&x, obj);
}

template <class T> void release(filter<T> f, T *obj)
{
    // Only the operation is set: in free mode a filter walks the object and does not touch the
    // stream.
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, obj);
}

// XDR integers are four bytes with the highest first, so word(77) is 00 00 00 4D whatever the byte
// order of the host.
std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

TEST(Mmdb5Records, SaveSetShortForms)
{
    ss_t s = {};
    s.ss_word = 3;
    s.ss_time = 0x180000000LL; // above 2^31: its low 32 bits go
    ssid5_to_ssid(&s.ss_ssid, 77);
    s.ss_host = (char *)"h";
    s.ss_name = (char *)"/n";
    s.ss_level = 1;
    s.ss_size = 0x1FFFFFFFFull;
    s.ss_nfiles = 0xFFFFFFFFull;
    // The retention is sent as save time plus offset: 0x180000000 + 1000 is 6442451944, above
    // 2147483647, so 0x7FFFFFFF goes out.
    s.ss_retent = 1000; // absolute time beyond 2^31, clamped
    std::string w;
    ASSERT_TRUE(encode(xdr_ss5_t, &s, &w));
    EXPECT_EQ(w.substr(0, 16), word(3) + word(0x80000000) + word(77) + word(0));
    // A text takes a 4-byte length plus its characters padded to a multiple of four, so "h" and
    // "/n" both need 8 bytes and the next field starts at 32.
    size_t at = 16 + 8 + 8; // two 1-character texts
    EXPECT_EQ(w.substr(at, 24),
              word(1) + word(0) + word(0xFFFFFFFF) + word(0xFFFFFFFF) + word(0x7FFFFFFF) + word(0));
    // Decoding widens and leaves the fields version 5 lacks.
    ss_t back = {};
    // These values are planted before decoding: finding them unchanged afterwards shows that the
    // filter does not write fields it has no wire data for.
    back.ss_time2 = 11, back.ss_basetime = 12, back.ss_endtime = 13;
    back.ss_clientid = Not_kpui;
    ASSERT_TRUE(decode_into(xdr_ss5_t, w, &back));
    // The short time is signed: 0x80000000 comes back as -2147483648 and not as the 0x180000000
    // that was encoded, while the file count is widened as unsigned.
    EXPECT_EQ(back.ss_time, (int64_t)(int32_t)0x80000000);
    EXPECT_EQ(back.ss_nfiles, 0xFFFFFFFFull) << "zero-extended";
    EXPECT_EQ(back.ss_time2, 11);
    EXPECT_EQ(back.ss_endtime, 13);
    EXPECT_EQ(memcmp(&back.ss_clientid, &Not_kpui, 20), 0);
    EXPECT_EQ(ssid_to_ssid5(&back.ss_ssid), 77u);
    EXPECT_TRUE(kpui_is_zeroid(&back.ss_prevssid));
    EXPECT_EQ(back.ss_offtime, back.ss_retent);
    release(xdr_ss5_t, &back);

    // A retention of 0 goes as 0 and comes back as no time in both offsets.
    s.ss_time = 1700000000;
    s.ss_retent = 0;
    ASSERT_TRUE(encode(xdr_ss5_t, &s, &w));
    EXPECT_EQ(w.substr(at + 16, 4), word(0));
    back = {};
    // Both offsets start at 99 so that the zeros checked below must have been written by the
    // decoder.
    back.ss_offtime = back.ss_retent = 99;
    ASSERT_TRUE(decode_into(xdr_ss5_t, w, &back));
    EXPECT_EQ(back.ss_offtime, 0u);
    EXPECT_EQ(back.ss_retent, 0u);
    release(xdr_ss5_t, &back);
    s.ss_retent = 86400;
    ASSERT_TRUE(encode(xdr_ss5_t, &s, &w));
    // 1700000000 + 86400 is 1700086400, which fits. Decoding subtracts the save time again and
    // gets back 86400.
    EXPECT_EQ(w.substr(at + 16, 4), word(1700086400));
    back = {};
    ASSERT_TRUE(decode_into(xdr_ss5_t, w, &back));
    EXPECT_EQ(back.ss_retent, 86400u);
    release(xdr_ss5_t, &back);

    // Texts above 64 bytes fail both ways.
    std::string longname(65, 'x');
    s.ss_name = (char *)longname.c_str();
    EXPECT_FALSE(encode(xdr_ss5_t, &s, &w));
    // The encoder refuses such a name, so the wire form is put together by hand; three zero bytes
    // pad the 65 characters to 68.
    std::string forged = word(3) + word(0) + word(0) + word(0) + word(1) + "h\0\0\0" + word(65) + longname +
                         std::string(3, '\0');
    back = {};
    EXPECT_FALSE(decode_into(xdr_ss5_t, forged, &back));
    // The host text was decoded before the name failed, so the half-filled record still has memory
    // to give back.
    release(xdr_ss5_t, &back);
}

TEST(Mmdb5Records, ClonesFragmentsAndVolumes)
{
    // The offset of -1 and the value of -7 look alike on the wire but are widened differently: the
    // offset returns as unsigned 4294967295, the value as signed -7.
    ssfrag_t fr = {-1, {}, 1, 2, 3, -7};
    volid5_to_volid(&fr.ssf_volid, 9);
    ssclone_t c = {};
    c.ssc_cloneid = -1;
    c.ssc_flag = SSCF_INCOMPLETE;
    c.ssc_frag.ssc_frag_len = 1;
    c.ssc_frag.ssc_frag_val = &fr;
    std::string w;
    ASSERT_TRUE(encode(xdr_ssclone5_t, &c, &w));
    EXPECT_EQ(w, word(0xFFFFFFFF) + word(0x10000) + word(1) + word(0xFFFFFFFF) + word(9) + word(1) + word(2) +
                     word(3) + word(0xFFFFFFF9));
    ssclone_t back = {};
    ASSERT_TRUE(decode_into(xdr_ssclone5_t, w, &back));
    EXPECT_EQ(back.ssc_cloneid, -1) << "a short time of -1 is -1";
    ASSERT_EQ(back.ssc_frag.ssc_frag_len, 1u);
    EXPECT_EQ(back.ssc_frag.ssc_frag_val[0].ssf_offset, 4294967295LL) << "the offset never goes negative";
    EXPECT_EQ(back.ssc_frag.ssc_frag_val[0].ssf_value, -7);
    release(xdr_ssclone5_t, &back);

    vol_t v = {};
    volid5_to_volid(&v.v_volid, 5);
    v.v_name = (char *)"vol";
    v.v_size1 = 0xFFFFFFFF;
    v.v_flags = VF_FULL;
    v.v_time3 = 3, v.v_time4 = 4;
    v.v_usecount = 6;
    kpui_t ids[1];
    ssid5_to_ssid(&ids[0], 12);
    v.v_ssids = {1, ids};
    ASSERT_TRUE(encode(xdr_vol5_t, &v, &w));
    // flags, then the placeholder 0, then the two times.
    EXPECT_NE(w.find(word(VF_FULL) + word(0) + word(3) + word(4) + word(6)), std::string::npos);
    EXPECT_EQ(w.substr(w.size() - 8), word(1) + word(12));
    // A placeholder sent as something else is dropped; the fields version 5 lacks stay.
    size_t ph = w.find(word(VF_FULL) + word(0)) + 4;
    w.replace(ph, 4, word(0xDEAD));
    vol_t vb = {};
    vb.v_recycletime = 42;
    attrlist_add(&vb.v_al, "kept", "yes");
    // Remembers the list so that the pointer can be compared after decoding and freed at the end,
    // once it has been detached from the record.
    attrlist keep = vb.v_al;
    ASSERT_TRUE(decode_into(xdr_vol5_t, w, &vb));
    EXPECT_EQ(vb.v_recycletime, 42);
    EXPECT_EQ(vb.v_al, keep);
    EXPECT_EQ(vb.v_size1, 0xFFFFFFFFull);
    EXPECT_EQ(vb.v_time4, 4);
    std::string again;
    vb.v_al = nullptr;
    ASSERT_TRUE(encode(xdr_vol5_t, &vb, &again));
    // Encoding writes the placeholder as 0 whatever came in, so the altered word is put back
    // before the two wire forms are compared.
    w.replace(ph, 4, word(0));
    EXPECT_EQ(again, w);
    release(xdr_vol5_t, &vb);
    attrlist_free(keep);

    mmdb_range r = {-1, 0x100000005LL, 0x1FFFFFFFFull};
    ASSERT_TRUE(encode(xdr_mmdb5_range, &r, &w));
    // Each member shrinks to one word: -1 becomes 0xFFFFFFFF and 0x100000005 keeps only its low 32
    // bits, 5.
    EXPECT_EQ(w, word(0xFFFFFFFF) + word(5) + word(0xFFFFFFFF));
    select_vol_info si = {};
    si.svi_text1 = (char *)"pool";
    si.svi_range = r;
    volid5_to_volid(&si.svi_volid, 8);
    ASSERT_TRUE(encode(xdr_select_vol5_info, &si, &w));
    select_vol_info sb = {};
    ASSERT_TRUE(decode_into(xdr_select_vol5_info, w, &sb));
    EXPECT_STREQ(sb.svi_text1, "pool");
    EXPECT_EQ(volid_to_volid5(&sb.svi_volid), 8u);
    release(xdr_select_vol5_info, &sb);
}

TEST(Mmdb5Records, ListsAndResultsCutShort)
{
    ss_t a = {}, b = {};
    a.ss_name = (char *)"/a", b.ss_name = (char *)"/b";
    a.ss_time = 100, b.ss_time = 200;
    // n1 is the head and n2 the tail. The nodes live on the stack, so this list may be encoded but
    // must not go through release.
    ss_lst n2 = {nullptr, &b}, n1 = {&n2, &a};
    ssr_rslt r = {MMDB_STATUS_OK, &n1, MMDB_MORE_AFTER, {}};
    std::string w;
    ASSERT_TRUE(encode(xdr_ssr5_rslt, &r, &w));
    // Tries every proper prefix, from no bytes to one short of the full length. Each must fail,
    // and each partly built list must still be releasable, wherever the cut fell.
    for (size_t len = 0; len < w.size(); len++) {
        ssr_rslt back = {};
        EXPECT_FALSE(decode_into(xdr_ssr5_rslt, w.substr(0, len), &back)) << len;
        release(xdr_ssr5_rslt, &back);
    }
    ssr_rslt back = {};
    ASSERT_TRUE(decode_into(xdr_ssr5_rslt, w, &back));
    ASSERT_NE(back.ss_list, nullptr);
    ASSERT_NE(back.ss_list->next, nullptr);
    EXPECT_STREQ(back.ss_list->next->ss->ss_name, "/b");
    EXPECT_EQ(back.more, MMDB_MORE_AFTER);
    std::string again;
    // Encoding the decoded result must give the same bytes, which covers the fields that are not
    // compared one by one.
    ASSERT_TRUE(encode(xdr_ssr5_rslt, &back, &again));
    EXPECT_EQ(again, w);
    release(xdr_ssr5_rslt, &back);

    vol_t v = {};
    vol_lst vl = {nullptr, &v};
    volr_rslt vr = {MMDB_STATUS_OK, &vl, 0, {}};
    ASSERT_TRUE(encode(xdr_volr5_rslt, &vr, &w));
    volr_rslt vb = {};
    ASSERT_TRUE(decode_into(xdr_volr5_rslt, w, &vb));
    release(xdr_volr5_rslt, &vb);
    // A failed result carries the error's code and text in place of a save set, and the code has
    // to survive the round trip.
    ss_rslt err = {MMDB_STATUS_FAILED, nullptr, {}};
    err.err.code = 83001;
    err.err.text = (char *)"down";
    ASSERT_TRUE(encode(xdr_ss5_rslt, &err, &w));
    ss_rslt eb = {};
    ASSERT_TRUE(decode_into(xdr_ss5_rslt, w, &eb));
    EXPECT_EQ(eb.err.code, 83001);
    release(xdr_ss5_rslt, &eb);
    vol_rslt vr2 = {MMDB_STATUS_OK, nullptr, {}};
    ASSERT_TRUE(encode(xdr_vol5_rslt, &vr2, &w));
    // An OK result with no volume is still valid: the status goes out as 2, followed by 0 for the
    // absent pointer.
    EXPECT_EQ(w, word(2) + word(0));
}

} // namespace
