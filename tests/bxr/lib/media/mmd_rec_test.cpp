// Media-daemon records: the three device-information forms and their chains
// round trip, u_long members travel as their low 32 bits, union replies
// accept only the statuses they allow, the clone-read text is bounded, word
// groups give the same bytes with and without an inline window, declared
// counts beyond the bytes received fail, and the retrieve and clone-read
// replies hand their stream on.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/mmd_args.h"
#include "bxr/lib/media/mmd_rec.h"
#include "bxr/lib/rap/mmdb_xdrutil.h"
#include "liblocal/kp_attrlist.h"
#include "rpc/lib/xdr_liblocal.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

template <class T> using filter = bool_t (*)(XDR *, T *);

// A memory stream that lends no inline window, as a peer's stream may not.
struct noinline {
    XDR x;
    xdr_ops ops;
    noinline(char *buf, unsigned size, xdr_op op)
    {
        __krzm_xdrmem_create(&x, buf, size, op);
        ops = *x.x_ops;
        ops.x_inline = [](XDR *, int) -> int32_t * { return nullptr; };
        x.x_ops = &ops;
    }
};

template <class T> bool encode(filter<T> f, T *obj, std::string *out, bool inl = true)
{
    std::vector<char> buf(1 << 16);
    noinline n(buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    XDR m;
    __krzm_xdrmem_create(&m, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    XDR *x = inl ? &m : &n.x;
    if (!f(x, obj)) return false;
    *out = std::string(buf.data(), xdr_getpos(x));
    return true;
}

template <class T> bool decode(filter<T> f, std::string wire, T *obj, bool inl = true)
{
    memset(obj, 0, sizeof *obj);
    noinline n(wire.data(), (unsigned)wire.size(), XDR_DECODE);
    XDR m;
    __krzm_xdrmem_create(&m, wire.data(), (unsigned)wire.size(), XDR_DECODE);
    return f(inl ? &m : &n.x, obj);
}

template <class T> void release(filter<T> f, T *obj)
{
    XDR fr;
    fr.x_op = XDR_FREE;
    f(&fr, obj);
}

std::string word(uint32_t v)
{
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}

std::string errwire(int code, const char *text)
{
    errinfo e = {};
    e.code = code;
    e.text = (char *)text;
    std::string s;
    EXPECT_TRUE(encode(xdr_errinfo, &e, &s));
    return s;
}

kpui_t id(uint8_t b)
{
    kpui_t k;
    memset(k.bytes, b, sizeof k.bytes);
    return k;
}

// A device record with every member set; numbers above 2^32 to show the low-word rule.
mm_device_info device(attrlist attrs)
{
    static char s[15][16];
    mm_device_info d = {};
    char **f[15] = {&d.snode,  &d.device,    &d.dev_host,  &d.media_type, &d.family,
                    &d.name1,  &d.name2,     &d.user,      &d.password,   &d.volname,
                    &d.ssfile, &d.appl_host, &d.appl_path, &d.name4,      &d.cert};
    for (int i = 0; i < 15; i++) {
        snprintf(s[i], sizeof s[i], "m%d", i);
        *f[i] = s[i];
    }
    d.password = (char *)"\x09\x07\x0f-enciphered";
    for (int i = 0; i < 5; i++)
        d.n[i] = 0x100000000ul * (i + 1) + 10 + i;
    d.flag = 1;
    d.attrs = attrs;
    return d;
}

void expect_device(const mm_device_info &in, const mm_device_info &out, bool name4, bool cert, bool attrs)
{
    EXPECT_STREQ(in.snode, out.snode);
    EXPECT_STREQ(in.device, out.device);
    EXPECT_STREQ(in.user, out.user);
    EXPECT_STREQ(in.password, out.password); // passed through in its enciphered form
    EXPECT_STREQ(in.volname, out.volname);
    EXPECT_STREQ(in.ssfile, out.ssfile);
    EXPECT_STREQ(in.appl_path, out.appl_path);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(out.n[i], (unsigned long)(10 + i)); // low 32 bits only
    EXPECT_EQ(out.flag, 1);
    if (name4)
        EXPECT_STREQ(in.name4, out.name4);
    else
        EXPECT_EQ(out.name4, nullptr);
    if (cert)
        EXPECT_STREQ(in.cert, out.cert);
    else
        EXPECT_EQ(out.cert, nullptr);
    if (attrs) {
        ASSERT_NE(out.attrs, nullptr);
        EXPECT_STREQ(attrlist_getvalue(out.attrs, "transport"), "fc");
    } else {
        EXPECT_EQ(out.attrs, nullptr);
    }
}

TEST(MmdRecords, DeviceInformationFormsRoundTrip)
{
    attrlist attrs = nullptr;
    attrlist_add(&attrs, "transport", "fc");
    mm_device_info d = device(attrs);

    mm_device_info_reply r1 = {MM_SUCCESS, d, {}};
    std::string w;
    ASSERT_TRUE(encode(xdr_mm_device_info_reply, &r1, &w));
    mm_device_info_reply o1;
    ASSERT_TRUE(decode(xdr_mm_device_info_reply, w, &o1));
    ASSERT_NO_FATAL_FAILURE(expect_device(d, o1.info, true, true, false));
    release(xdr_mm_device_info_reply, &o1);

    mm_device_info_reply_v2 r2 = {MM_SUCCESS, d, {}};
    ASSERT_TRUE(encode(xdr_mm_device_info_reply_v2, &r2, &w));
    mm_device_info_reply_v2 o2;
    ASSERT_TRUE(decode(xdr_mm_device_info_reply_v2, w, &o2));
    ASSERT_NO_FATAL_FAILURE(expect_device(d, o2.info, true, false, true));
    release(xdr_mm_device_info_reply_v2, &o2);

    // v3: two save sets' devices, the first with a chain of two device paths and two ids.
    ssids_dev_path_lst p2 = {nullptr, id(2), (char *)"/dev/b", nullptr};
    ssids_dev_path_lst p1 = {&p2, id(1), (char *)"/dev/a", attrs};
    ssid_lst l2 = {nullptr, id(4)};
    ssid_lst l1 = {&l2, id(3)};
    ssid_dev_info infos[2] = {{d, &p1, &l1}, {d, nullptr, nullptr}};
    mm_device_info_reply_v3 r3 = {MM_SUCCESS, 2, infos, {}};
    ASSERT_TRUE(encode(xdr_mm_device_info_reply_v3, &r3, &w));
    mm_device_info_reply_v3 o3;
    ASSERT_TRUE(decode(xdr_mm_device_info_reply_v3, w, &o3));
    ASSERT_EQ(o3.infos_len, 2u);
    ASSERT_NO_FATAL_FAILURE(expect_device(d, o3.infos_val[0].dev, false, false, true));
    ASSERT_NE(o3.infos_val[0].paths, nullptr);
    ASSERT_NE(o3.infos_val[0].paths->next, nullptr);
    EXPECT_STREQ(o3.infos_val[0].paths->next->path, "/dev/b");
    EXPECT_EQ(o3.infos_val[0].paths->next->next, nullptr);
    EXPECT_EQ(memcmp(&o3.infos_val[0].ssids->next->sl_ssid, &l2.sl_ssid, sizeof(kpui_t)), 0);
    EXPECT_EQ(o3.infos_val[1].paths, nullptr);
    EXPECT_EQ(o3.infos_val[1].ssids, nullptr);
    release(xdr_mm_device_info_reply_v3, &o3);

    // A chain cut short anywhere fails and leaves nothing behind (the sanitizer checks).
    for (size_t cut = 4; cut < w.size(); cut += 7) {
        mm_device_info_reply_v3 o;
        EXPECT_FALSE(decode(xdr_mm_device_info_reply_v3, w.substr(0, cut), &o)) << cut;
        release(xdr_mm_device_info_reply_v3, &o);
    }
    attrlist_free(attrs);
}

template <class T, bool_t (*F)(XDR *, T *)> bool trydecode(const std::string &w)
{
    T o;
    bool ok = decode(F, w, &o);
    release(F, &o);
    return ok;
}

TEST(MmdRecords, UnionStatuses)
{
    struct row {
        const char *what;
        uint32_t status;
        bool ok;
        bool (*run)(const std::string &);
    };
    const row rows[] = {
        {"mm_reply 1", 1, true, trydecode<mm_reply, xdr_mm_reply>},
        {"mm_reply 2", 2, true, trydecode<mm_reply, xdr_mm_reply>},
        {"mm_reply 3", 3, false, trydecode<mm_reply, xdr_mm_reply>},
        {"mm_reply -1", 0xFFFFFFFFu, false, trydecode<mm_reply, xdr_mm_reply>},
        {"sstart_reply 2", 2, true, trydecode<sstart_reply, xdr_sstart_reply>},
        {"sstart5_reply 3", 3, false, trydecode<sstart5_reply, xdr_sstart5_reply>},
        {"send_reply 2", 2, true, trydecode<send_reply, xdr_send_reply>},
        {"activesession_reply 2", 2, true, trydecode<activesession_reply, xdr_activesession_reply>},
        {"sstart_ext_reply 2", 2, true, trydecode<sstart_ext_reply, xdr_sstart_ext_reply>},
        {"device 1", 1, true, trydecode<mm_device_info_reply, xdr_mm_device_info_reply>},
        {"device 2", 2, false, trydecode<mm_device_info_reply, xdr_mm_device_info_reply>},
        {"device v2 2", 2, false, trydecode<mm_device_info_reply_v2, xdr_mm_device_info_reply_v2>},
        {"device v3 1", 1, true, trydecode<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>},
        {"device v3 2", 2, false, trydecode<mm_device_info_reply_v3, xdr_mm_device_info_reply_v3>},
        {"handoff 2", 2, false, trydecode<mm_handoff_reply, xdr_mm_handoff_reply>},
        {"vol info 1", 1, true, trydecode<mm_vol_info_reply, xdr_mm_vol_info_reply>},
        {"vol info 2", 2, false, trydecode<mm_vol_info_reply, xdr_mm_vol_info_reply>},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.run(word(r.status) + errwire(83001, "device busy")), r.ok) << r.what;

    // The error travels with a failure status.
    mm_reply a;
    ASSERT_TRUE(decode(xdr_mm_reply, word(2) + errwire(83001, "device busy"), &a));
    EXPECT_EQ(a.status, MM_RETRY);
    EXPECT_EQ(a.err.code, 83001);
    EXPECT_NE(strstr(a.err.text, "device busy"), nullptr);
    release(xdr_mm_reply, &a);
}

TEST(MmdRecords, CloneReadTextBoundedTo64)
{
    std::string t64(64, 'c'), t65(65, 'c');
    MM_CRSTART_args a = {nullptr, (char *)t64.c_str()};
    MM_CRSTART_A_args b = {nullptr, (char *)t64.c_str(), nullptr};
    std::string w;
    EXPECT_TRUE(encode(xdr_MM_CRSTART_args, &a, &w));
    EXPECT_TRUE(encode(xdr_MM_CRSTART_A_args, &b, &w));
    EXPECT_TRUE(encode(xdr_MM_CRSTART_NEW_args, &b, &w));
    a.text = b.text = (char *)t65.c_str();
    EXPECT_FALSE(encode(xdr_MM_CRSTART_args, &a, &w));
    EXPECT_FALSE(encode(xdr_MM_CRSTART_A_args, &b, &w));
    EXPECT_FALSE(encode(xdr_MM_CRSTART_NEW_args, &b, &w));
}

TEST(MmdRecords, WordGroupsAndLowWords)
{
    ichunk_setup_results r = {(char *)"/dev/shm/mmd.1", 0x100001000ul, 64, 0xFFFFFFFFFul, 9};
    std::string with, without;
    ASSERT_TRUE(encode(xdr_ichunk_setup_results, &r, &with, true));
    ASSERT_TRUE(encode(xdr_ichunk_setup_results, &r, &without, false));
    EXPECT_EQ(with, without);
    // name (4 + 16 bytes), then the three u_long as their low words, then the kept word.
    EXPECT_EQ(with.substr(20), word(0x1000) + word(64) + word(0xFFFFFFFFu) + word(9));
    for (bool inl : {true, false}) {
        ichunk_setup_results o;
        ASSERT_TRUE(decode(xdr_ichunk_setup_results, with, &o, inl));
        EXPECT_STREQ(o.shm_name, r.shm_name);
        EXPECT_EQ(o.size, 0x1000ul);
        EXPECT_EQ(o.map_flag, 0xFFFFFFFFul); // zero-extended
        EXPECT_EQ(o.kept, 9u);
        release(xdr_ichunk_setup_results, &o);
    }

    mm_vol_info v = {{(char *)"vol1", (char *)"pool"}, {1, 2, 0x300000003ul, 4, 5}};
    ASSERT_TRUE(encode(xdr_mm_vol_info, &v, &with, true));
    ASSERT_TRUE(encode(xdr_mm_vol_info, &v, &without, false));
    EXPECT_EQ(with, without);

    ichunk_info_t ii = {};
    ii.w0 = 7;
    ii.flag = 1;
    ii.w[5] = 6;
    memset(ii.data, 'd', sizeof ii.data);
    ii.vec[0] = 11;
    ASSERT_TRUE(encode(xdr_ichunk_info_t, &ii, &with, true));
    ASSERT_TRUE(encode(xdr_ichunk_info_t, &ii, &without, false));
    EXPECT_EQ(with, without);
    EXPECT_EQ(with.size(), 8 * 4 + 128 + 3 * 4u);

    MM_MARK_args m = {id(0), 0x1FFFFFFFFull};
    ASSERT_TRUE(encode(xdr_MM_MARK_args, &m, &with));
    EXPECT_EQ(with.substr(with.size() - 4), word(0xFFFFFFFFu));
}

TEST(MmdRecords, DeclaredCountsBeyondTheBytesFail)
{
    // A v3 reply declaring 2^28 devices, an ichunk array of 2^30 and a chunk of 2^31 bytes with nothing
    // behind.
    mm_device_info_reply_v3 d;
    EXPECT_FALSE(decode(xdr_mm_device_info_reply_v3, word(0) + word(0x10000000u), &d));
    release(xdr_mm_device_info_reply_v3, &d);
    MM_ICHUNK64_args ic;
    std::string w;
    MM_ICHUNK64_args zero = {};
    ASSERT_TRUE(encode(xdr_MM_ICHUNK64_args, &zero, &w));
    EXPECT_FALSE(decode(xdr_MM_ICHUNK64_args, w.substr(0, w.size() - 4) + word(0x40000000u), &ic));
    release(xdr_MM_ICHUNK64_args, &ic);
    chunk_t c;
    EXPECT_FALSE(decode(xdr_chunk_t, word(0x80000000u) + "abcd", &c));
    release(xdr_chunk_t, &c);
    // A "more" word other than 0 or 1 in a device-path chain fails.
    ssids_dev_path_lst p = {nullptr, id(1), (char *)"/d", nullptr};
    ASSERT_TRUE(encode(xdr_ssids_dev_path_lst, &p, &w));
    ssids_dev_path_lst o = {};
    EXPECT_FALSE(decode(xdr_ssids_dev_path_lst, w.substr(0, w.size() - 4) + word(2), &o));
    release(xdr_ssids_dev_path_lst, &o);
}

TEST(MmdRecords, RetrieveAndCloneReadRepliesHandOnTheStream)
{
    std::string w = "save-stream";
    XDR x;
    __krzm_xdrmem_create(&x, w.data(), (unsigned)w.size(), XDR_DECODE);
    mmretrieve_reply r = {};
    ASSERT_TRUE(xdr_mmretrieve_reply(&x, &r));
    EXPECT_EQ(r.xdrs, &x);
    EXPECT_EQ(xdr_getpos(&x), 0u); // nothing read: the caller reads the stream
    std::string out;
    EXPECT_FALSE(encode(xdr_mmretrieve_reply, &r, &out));

    get_bxr_t_varp()->clone_xdrs = nullptr;
    EXPECT_EQ(get_clone_xdrs(), nullptr);
    std::string cr = errwire(0, "") + word(0) + word(0) + "clone-data";
    XDR y;
    __krzm_xdrmem_create(&y, cr.data(), (unsigned)cr.size(), XDR_DECODE);
    crstart_reply c = {};
    ASSERT_TRUE(xdr_crstart_reply(&y, &c));
    EXPECT_EQ(c.re_rlist, nullptr);
    y.x_op = XDR_ENCODE; // whatever mode the stream is left in, the clone reader gets it decoding
    XDR *got = get_clone_xdrs();
    ASSERT_EQ(got, &y);
    EXPECT_EQ(got->x_op, XDR_DECODE);
    char data[10];
    EXPECT_TRUE(__krzm_xdr_opaque(got, data, 8));
    EXPECT_EQ(std::string(data, 8), "clone-da");
    get_bxr_t_varp()->clone_xdrs = nullptr;
    release(xdr_crstart_reply, &c);
}

} // namespace
