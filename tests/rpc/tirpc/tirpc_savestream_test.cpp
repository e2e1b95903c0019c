// Save-file headers against libtirpc: rpcgen's coders of a transcription of
// the records (savestream.x) and ours (in a peer program) agree byte for byte
// both ways over one table of fixtures. This program links libtirpc only.
#include "savestream.h" /* made by rpcgen */
#include "tests/rpc/tirpc/savestream_fixtures.h"
#include "tests/rpc/tirpc/savestream_nttirpc.h"
#include "tests/rpc/tirpc/savestream_objtirpc.h"

#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The rpcgen form of fixture f; the strings point into f and into held.
struct tirpc_record {
    std::vector<std::string> held;
    std::vector<idasm> ids;
    std::vector<asmrec> mods;
    std::vector<char *> names;
    osaverec tail;
    explicit tirpc_record(const ssfix::fixture &f)
    {
        memset(&tail, 0, sizeof tail);
        held.reserve(f.modules * 2 + 1);
        ids.resize(f.modules * 2);
        mods.resize(f.modules);
        names.resize(f.modules);
        for (int i = 0; i < f.modules; i++) {
            held.push_back("mod");
            held.push_back(std::to_string(i));
            ids[2 * i] = {(char *)held[2 * i].c_str(), &ids[2 * i + 1]};
            ids[2 * i + 1] = {(char *)held[2 * i + 1].c_str(), nullptr};
            names[i] = (char *)f.mod_name;
            mods[i] = {&ids[2 * i], f.mod_name != nullptr ? &names[i] : nullptr,
                       i + 1 < f.modules ? &mods[i + 1] : nullptr};
        }
        tail.sr_filename = (char *)f.name;
        tail.sr_fid.sr_fid_len = f.fid_len;
        tail.sr_fid.sr_fid_val = (char *)f.fid;
        tail.sr_ar = f.modules ? &mods[0] : nullptr;
        tail.sr_catype = f.catype;
        tail.sr_cattr.sr_cattr_len = f.cattr_len;
        tail.sr_cattr.sr_cattr_val = (char *)f.cattr;
    }
};

std::string tirpc_encode(const ssfix::fixture &f)
{
    tirpc_record r(f);
    std::vector<char> buf(1 << 16), opaque(16384);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    sfhead_numbers n = {TRUE, (u_int)f.magic, 1};
    EXPECT_TRUE(xdr_sfhead_numbers(&x, &n));
    if (f.magic == 0x03175803UL) {
        saverec3 s = {f.id, f.size, f.savetime, f.appid, r.tail};
        EXPECT_TRUE(xdr_saverec3(&x, &s));
    } else if (f.magic == 0x03175800UL) {
        saverec2 s = {(u_int)f.id, (u_int)f.size, (u_int)f.savetime, f.appid, r.tail};
        EXPECT_TRUE(xdr_saverec2(&x, &s));
    } else {
        XDR o;
        xdrmem_create(&o, opaque.data(), (u_int)opaque.size(), XDR_ENCODE);
        EXPECT_TRUE(xdr_osaverec(&o, &r.tail));
        u_int len = xdr_getpos(&o);
        if (f.magic == 0x09265900UL) {
            ssaverec s = {(u_int)f.id, (u_int)f.size, (u_int)f.savetime, {len, opaque.data()}};
            EXPECT_TRUE(xdr_ssaverec(&x, &s));
        } else {
            saverec4 s = {f.id, f.size, f.savetime, {len, opaque.data()}};
            EXPECT_TRUE(xdr_saverec4(&x, &s));
        }
    }
    return std::string(buf.data(), xdr_getpos(&x));
}

// The tail decoded by libtirpc matches the fixture.
void expect_tail(const ssfix::fixture &f, const osaverec &t)
{
    EXPECT_STREQ(t.sr_filename, f.name);
    EXPECT_EQ(std::string(t.sr_fid.sr_fid_val, t.sr_fid.sr_fid_len), std::string(f.fid, f.fid_len));
    EXPECT_EQ(t.sr_catype, f.catype);
    EXPECT_EQ(std::string(t.sr_cattr.sr_cattr_val, t.sr_cattr.sr_cattr_len),
              std::string(f.cattr, f.cattr_len));
    int n = 0;
    for (asmrec *a = t.sr_ar; a != nullptr; a = a->next, n++) {
        ASSERT_NE(a->ar_info, nullptr);
        EXPECT_STREQ(a->ar_info->id_str, "mod");
        ASSERT_NE(a->ar_info->next, nullptr);
        EXPECT_EQ(std::string(a->ar_info->next->id_str), std::to_string(n));
        if (f.mod_name == nullptr)
            EXPECT_EQ(a->ar_name, nullptr);
        else
            EXPECT_STREQ(*a->ar_name, f.mod_name);
    }
    EXPECT_EQ(n, f.modules);
}

void tirpc_check(const ssfix::fixture &f, const std::string &bytes)
{
    XDR x;
    xdrmem_create(&x, (char *)bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    sfhead_numbers n;
    ASSERT_TRUE(xdr_sfhead_numbers(&x, &n));
    EXPECT_TRUE(n.sf_more);
    EXPECT_EQ(n.sf_magic, (u_int)f.magic);
    if (f.magic == 0x03175803UL) {
        saverec3 s;
        memset(&s, 0, sizeof s);
        ASSERT_TRUE(xdr_saverec3(&x, &s));
        EXPECT_EQ(s.sr_id, f.id);
        EXPECT_EQ(s.sr_savetime, f.savetime);
        ASSERT_NO_FATAL_FAILURE(expect_tail(f, s.sr_tail));
        xdr_free((xdrproc_t)xdr_saverec3, (char *)&s);
    } else if (f.magic == 0x03175800UL) {
        saverec2 s;
        memset(&s, 0, sizeof s);
        ASSERT_TRUE(xdr_saverec2(&x, &s));
        EXPECT_EQ(s.sr_id, (u_int)f.id);
        EXPECT_EQ(s.sr_appid, f.appid);
        ASSERT_NO_FATAL_FAILURE(expect_tail(f, s.sr_tail));
        xdr_free((xdrproc_t)xdr_saverec2, (char *)&s);
    } else {
        char *val = nullptr;
        u_int len = 0;
        ssaverec s1;
        saverec4 s4;
        memset(&s1, 0, sizeof s1);
        memset(&s4, 0, sizeof s4);
        if (f.magic == 0x09265900UL) {
            ASSERT_TRUE(xdr_ssaverec(&x, &s1));
            EXPECT_EQ(s1.sr_size, (u_int)f.size);
            val = s1.sr_opaque.sr_opaque_val;
            len = s1.sr_opaque.sr_opaque_len;
        } else {
            ASSERT_TRUE(xdr_saverec4(&x, &s4));
            EXPECT_EQ(s4.sr_size, f.size);
            val = s4.sr_opaque.sr_opaque_val;
            len = s4.sr_opaque.sr_opaque_len;
        }
        osaverec t;
        memset(&t, 0, sizeof t);
        XDR o;
        xdrmem_create(&o, val, len, XDR_DECODE);
        ASSERT_TRUE(xdr_osaverec(&o, &t));
        ASSERT_NO_FATAL_FAILURE(expect_tail(f, t));
        xdr_free((xdrproc_t)xdr_osaverec, (char *)&t);
        xdr_free((xdrproc_t)xdr_ssaverec, (char *)&s1);
        xdr_free((xdrproc_t)xdr_saverec4, (char *)&s4);
    }
    EXPECT_EQ(xdr_getpos(&x), bytes.size());
}

// Runs the peer with input on its standard input; its output and exit status.
std::string run_peer(const char *mode, int n, const std::string &input, int *status)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::string num = std::to_string(n);
        execl(KP_SAVESTREAM_PEER, KP_SAVESTREAM_PEER, mode, num.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    /* Inputs are small enough for the pipe. */
    if (write(in[1], input.data(), input.size()) != (ssize_t)input.size()) *status = -1;
    close(in[1]);
    std::string got;
    char buf[4096];
    for (ssize_t k; (k = read(out[0], buf, sizeof buf)) > 0;)
        got.append(buf, (size_t)k);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return got;
}

TEST(TirpcSavestream, HeadersAgreeByteForByteBothWays)
{
    for (int i = 0; i < ssfix::count; i++) {
        SCOPED_TRACE(i);
        const ssfix::fixture &f = ssfix::fixtures[i];
        std::string theirs = tirpc_encode(f);
        int status = -1;
        std::string ours = run_peer("encode", i, "", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ours, theirs);
        ASSERT_NO_FATAL_FAILURE(tirpc_check(f, ours));
        std::string back = run_peer("decode", i, theirs, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(back, theirs);
    }
}

// The rpcgen form of UNIX attributes fixture k (as the peer builds ours).
std::string tirpc_unix(int k)
{
    odirentry o2 = {(char *)"b", {5, 6, 7, 8}, nullptr}, o1 = {(char *)"a", {1, 2, 3, 4}, &o2};
    ndirentry n2 = {(char *)"y", 22, nullptr}, n1 = {(char *)"x", 11, &n2};
    nunixfileid nfe = {9, 10};
    char bytes[] = "\1\2\3";
    fsattr a;
    memset(&a, 0, sizeof a);
    a.ua = {0x80000001u, 0100644, 2, 1000, 100, 0xffffffffu, 7, 16, 3, 12345, 1, -2, 3, {}};
    int e = k % 10;
    a.ua.ext.exttype = e;
    switch (e) {
    case 1:
        a.ua.ext.extattr_u.odir = &o1;
        break;
    case 2:
        a.ua.ext.extattr_u.symlink = (char *)"/target";
        break;
    case 3:
        a.ua.ext.extattr_u.hardlink = (char *)"/target";
        break;
    case 4:
        a.ua.ext.extattr_u.ndir = &n1;
        break;
    case 5:
        a.ua.ext.extattr_u.nfe = &nfe;
        break;
    case 6:
        a.ua.ext.extattr_u.size64 = 5ull << 30;
        break;
    case 7:
        a.ua.ext.extattr_u.e7 = {(char *)"/target", 5ull << 30};
        break;
    case 8:
        a.ua.ext.extattr_u.e8 = {5ull << 30, 77, {3, bytes}};
        break;
    case 9:
        a.ua.ext.extattr_u.word = 99;
        break;
    }
    a.fs.fstype = k / 10;
    if (k / 10 == 2) a.fs.fsextensions_u.f2 = {1, 2};
    if (k / 10 == 3) {
        fsext3 &f = a.fs.fsextensions_u.f3;
        f.w1 = 1;
        f.w2 = 2;
        f.l = 3;
        for (int i = 0; i < 23; i++) {
            f.a[i] = (u_int)i;
            f.b[i] = (u_int)(100 + i);
        }
    }
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_fsattr(&x, &a));
    return std::string(buf.data(), xdr_getpos(&x));
}

TEST(TirpcSavestream, UnixAttributesAgreeByteForByteBothWays)
{
    for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 21, 33}) {
        SCOPED_TRACE(k);
        std::string theirs = tirpc_unix(k);
        int status = -1;
        std::string ours = run_peer("unix-encode", k, "", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ours, theirs);
        std::string back = run_peer("unix-decode", k, theirs, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(back, theirs);
    }
}

// The rpcgen encoding of NT fixture k (13: the DOS record), and a check that libtirpc decodes it back whole.
std::string tirpc_nt(int k)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    ntattr nt;
    odosattr d;
    memset(&nt, 0, sizeof nt);
    memset(&d, 0, sizeof d);
    if (k == 13) {
        nttirpc::dos(&d);
        EXPECT_TRUE(xdr_odosattr(&x, &d));
        xdr_free((xdrproc_t)xdr_odosattr, (char *)&d);
    } else {
        nttirpc::build(k, &nt);
        EXPECT_TRUE(xdr_ntattr(&x, &nt));
        xdr_free((xdrproc_t)xdr_ntattr, (char *)&nt);
    }
    return std::string(buf.data(), xdr_getpos(&x));
}

void tirpc_nt_decodes(int k, const std::string &bytes)
{
    XDR x;
    xdrmem_create(&x, (char *)bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    ntattr nt;
    odosattr d;
    memset(&nt, 0, sizeof nt);
    memset(&d, 0, sizeof d);
    EXPECT_TRUE(k == 13 ? xdr_odosattr(&x, &d) : xdr_ntattr(&x, &nt));
    EXPECT_EQ(xdr_getpos(&x), bytes.size());
    xdr_free((xdrproc_t)xdr_odosattr, (char *)&d);
    xdr_free((xdrproc_t)xdr_ntattr, (char *)&nt);
}

// Every NT extension kind, every shadow-copy version with the snapshot records, OSSR and the DOS record.
TEST(TirpcSavestream, NtAndShadowCopyAttributesAgreeByteForByteBothWays)
{
    for (int k = 0; k < 14; k++) {
        SCOPED_TRACE(k);
        std::string theirs = tirpc_nt(k);
        int status = -1;
        std::string ours = run_peer("nt-encode", k, "", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ours, theirs);
        tirpc_nt_decodes(k, ours);
        std::string back = run_peer("nt-decode", k, theirs, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(back, theirs);
    }
}

// Backup-API descriptor, application metadata, recover lists in their three
// forms, recover-stream and pool-selection information, file lists and the offset map.
TEST(TirpcSavestream, ObjectListAndOffsetMapRecordsAgreeByteForByteBothWays)
{
    for (int k = 0; k < 11; k++) {
        SCOPED_TRACE(k);
        std::string theirs = objtirpc::encode(k);
        int status = -1;
        std::string ours = run_peer("obj-encode", k, "", &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ours, theirs);
        std::string back = run_peer("obj-decode", k, theirs, &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(back, theirs);
    }
}

} // namespace
