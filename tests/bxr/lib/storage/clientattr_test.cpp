// Client attributes in memory: decoding by tag with the decoders' messages,
// the size rules of UNIX records, DOS flag conversion, the accessors of every
// kind through the operation table, and the NetWare name rewriting.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "liblocal/debug.h"
#include "liblocal/kp_dbgintr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

template <typename T> std::string encode(T *obj, bool_t (*proc)(XDR *, T *))
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    EXPECT_TRUE(proc(&x, obj));
    return std::string(buf.data(), xdr_getpos(&x));
}

// A save record holding the given tag and encoded attributes; freed by its destructor.
struct record {
    saverec sr;
    record(unsigned long tag, const std::string &bytes, const char *name = "/f")
    {
        memset(&sr, 0, sizeof sr);
        sr.sr_catype = tag;
        sr.sr_filename = strdup(name);
        sr.clientattr_len = (uint32_t)bytes.size();
        sr.clientattr_val = (char *)malloc(bytes.size() + 1);
        memcpy(sr.clientattr_val, bytes.data(), bytes.size());
    }
    ~record() { __krzm_xdr_free(xdr_osaverec_proc, &sr); }
};

struct ucap {
    uca *u = uca_alloc();
    ~ucap() { CA(free)(u); }
};

std::string unix_bytes(uint32_t type, uint32_t size, int exttype = 0, uint64_t size64 = 0)
{
    unixattr a;
    memset(&a, 0, sizeof a);
    a.type = type;
    a.mode = 0100644;
    a.nlink = 3;
    a.uid = 1000;
    a.gid = 100;
    a.size = size;
    a.fileid = 77;
    a.mtime = 1700000000;
    a.atime = 1700000001;
    a.ctime = 1700000002;
    a.ext.exttype = exttype;
    a.ext.size64 = size64;
    return encode(&a, xdr_unixattr);
}

std::string dos_bytes(uint32_t word, dosdirentry *dir = nullptr)
{
    _ntattr nt;
    memset(&nt, 0, sizeof nt);
    nt.ntattr = word & 0xffff;
    nt.kpattr = word & 0xffff0000u;
    nt.mtime = 1234;
    nt.size = 99;
    nt.ext.dir = dir;
    return encode(&nt, xdr_odosattr);
}

TEST(ClientAttr, UnixSizeAboveTwoGigabytesLivesInTheExtension)
{
    ucap p;
    record r(CATYPE_UNIX_5, unix_bytes(1, 10));
    ASSERT_TRUE(CA(get)(&r.sr, p.u));
    EXPECT_EQ(CA(catype)(p.u), UCA_UNIX);
    CA(set_size)(p.u, 5ull << 30);
    EXPECT_EQ(p.u->u.ux.ua.size, 0xffffffffu);
    EXPECT_EQ(CA(exttype)(p.u), 6);
    EXPECT_EQ(CA(size)(p.u), 5ull << 30);
    // The wire form carries the large size, and it comes back.
    std::string bytes = encode(&p.u->u.ux.ua, xdr_unixattr);
    ucap q;
    record r2(CATYPE_UNIX_4, bytes);
    ASSERT_TRUE(CA(get)(&r2.sr, q.u));
    EXPECT_EQ(CA(size)(q.u), 5ull << 30);
    CA(set_size)(p.u, 100);
    EXPECT_EQ(CA(exttype)(p.u), 0);
    EXPECT_EQ(CA(size)(p.u), 100u);
    // Extension 8 keeps the size in the extension even when it is small.
    CA(set_exttype)(p.u, 8);
    CA(set_size)(p.u, 50);
    EXPECT_EQ(p.u->u.ux.ua.size, 0xffffffffu);
    EXPECT_EQ(CA(size)(p.u), 50u);
}

TEST(ClientAttr, UnixAccessorsReadTheDecodedFields)
{
    ucap p;
    record r(CATYPE_FSATTR, unix_bytes(0x82000002u, 4096) + std::string("\0\0\0\0", 4));
    ASSERT_TRUE(CA(get)(&r.sr, p.u));
    EXPECT_EQ(CA(catype)(p.u), UCA_FSATTR);
    EXPECT_TRUE(CA(is_dir)(p.u));
    EXPECT_FALSE(CA(is_reg)(p.u));
    EXPECT_TRUE(CA(is_asdf)(p.u));
    EXPECT_TRUE(CA(is_utf8mbt)(p.u));
    EXPECT_FALSE(CA(get_aes)(p.u)); // kind 4 has no encryption flag
    EXPECT_EQ(CA(mode)(p.u), 0100644u);
    EXPECT_EQ(CA(nlink)(p.u), 3u);
    EXPECT_EQ(CA(uid)(p.u), 1000u);
    EXPECT_EQ(CA(fileid)(p.u), 77u);
    EXPECT_FALSE(CA(is_xdev_fileno)(p.u));
    EXPECT_EQ(CA(mtime)(p.u), 1700000000);
    EXPECT_EQ(CA(atime)(p.u), 1700000001);
    EXPECT_EQ(CA(size)(p.u), 4096u);
    EXPECT_NE(CA(ext64bitfile)(p.u), nullptr);
    CA(set_utf8mbt)(p.u, 0);
    EXPECT_FALSE(CA(is_utf8mbt)(p.u));
    CA(set_is_reg)(p.u);
    EXPECT_TRUE(CA(is_reg)(p.u));
    CA(set_hardlink_path)(p.u, strdup("/other"));
    CA(set_exttype)(p.u, 3);
    EXPECT_TRUE(CA(is_hardlink)(p.u));
    EXPECT_STREQ(CA(hardlink_path)(p.u), "/other");
}

TEST(ClientAttr, DosRecordsDecodeAsKindThreeWithFolderEntries)
{
    dosdirentry b = {(char *)"B.TXT", nullptr}, a = {(char *)"A.TXT", &b};
    ucap p;
    record r(CATYPE_DOS_5, dos_bytes(0x10, &a));
    ASSERT_TRUE(CA(get)(&r.sr, p.u));
    EXPECT_EQ(CA(catype)(p.u), UCA_NT);
    EXPECT_TRUE(CA(is_dir)(p.u));
    EXPECT_EQ(CA(type)(p.u), 2u);
    EXPECT_EQ(CA(exttype)(p.u), 2);
    EXPECT_TRUE(CA(is_direntry)(p.u));
    dosdirentry *d = (dosdirentry *)CA(direntry)(p.u);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "A.TXT");
    ASSERT_NE(d->next, nullptr);
    EXPECT_STREQ(d->next->name, "B.TXT");
    EXPECT_EQ(CA(atime)(p.u), 1234);
    EXPECT_EQ(CA(ctime)(p.u), 1234);
    EXPECT_EQ(CA(size)(p.u), 99u);
    EXPECT_EQ(CA(mode)(p.u), 448u);
    EXPECT_EQ(CA(uid)(p.u), 0u);
}

TEST(ClientAttr, OlderDosFlagsAreConvertedAndTheFixUpApplies)
{
    struct {
        unsigned long tag;
        uint32_t word;
        uint32_t ntattr, kpattr;
        int exttype;
    } cases[] = {
        {CATYPE_ODOS_1, 0x40 | 0x01, 0x01, 0x10000000u, 2},
        {CATYPE_ODOS_2, 0x4000 | 0x8000 | 0x80 | 0x3f, 0x3f, 0xe0000000u, 2},
        {CATYPE_ODOS_3, 0x100 | 0x20000 | 0x02, 0x02, 0, 0},
        {CATYPE_DOS_6, 0x40080000u | 0x01, 0x8001, 0, 0},
        {CATYPE_DOS_6, 0x40000000u | 0x01, 0x01, 0x40000000u, 0},
        {CATYPE_DOS_5, 0x40080000u, 0, 0x40080000u, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.word);
        ucap p;
        record r(c.tag, dos_bytes(c.word));
        ASSERT_TRUE(CA(get)(&r.sr, p.u));
        EXPECT_EQ(CA(ntattr)(p.u), c.ntattr);
        EXPECT_EQ(CA(kpattr)(p.u), c.kpattr);
        EXPECT_EQ(CA(exttype)(p.u), c.exttype);
    }
}

TEST(ClientAttr, NtRecordsAndTheirFlags)
{
    _ntattr nt;
    memset(&nt, 0, sizeof nt);
    nt.size = 5ull << 30;
    nt.mtime = 1;
    nt.ctime = 2;
    nt.atime = 3;
    nt.nlink = 2;
    nt.kpattr = KPATTR_AES | KPATTR_BACKUP_API | KPATTR_ASDF | KPATTR_DIRCONT;
    nt.ext.exttype = 3;
    nt.ext.path = (char *)"C:\\target";
    ucap p;
    record r(CATYPE_NT, encode(&nt, xdr__ntattr));
    ASSERT_TRUE(CA(get)(&r.sr, p.u));
    EXPECT_EQ(CA(mode)(p.u), 448u);
    EXPECT_EQ(CA(size)(p.u), 5ull << 30);
    EXPECT_EQ(CA(nlink)(p.u), 2u);
    EXPECT_TRUE(CA(get_aes)(p.u));
    EXPECT_TRUE(CA(is_backup_api)(p.u));
    EXPECT_TRUE(CA(is_asdf)(p.u));
    EXPECT_TRUE(CA(is_dircont)(p.u));
    EXPECT_TRUE(CA(is_reg)(p.u));
    EXPECT_TRUE(CA(is_symlink)(p.u));
    EXPECT_FALSE(CA(is_hardlink)(p.u));
    EXPECT_EQ(CA(symlink_path)(p.u), nullptr); // only UNIX records name their target here
    EXPECT_EQ(CA(vss_entry_type)(p.u), -1);
    CA(clear_kpattr)(p.u, KPATTR_AES);
    EXPECT_FALSE(CA(get_aes)(p.u));
    CA(set_kpattr)(p.u, KPATTR_DIRECTORY);
    EXPECT_TRUE(CA(is_dir)(p.u));
    EXPECT_TRUE(CA(is_pc_mtpath)(p.u));
    CA(set_is_reg)(p.u);
    EXPECT_FALSE(CA(is_dir)(p.u));
}

TEST(ClientAttr, ShadowCopySettersBuildTheEntry)
{
    ucap p;
    CA(set_catype)(p.u, UCA_NT);
    VSS_ext_attr *v = (VSS_ext_attr *)calloc(1, sizeof *v);
    v->entry_type = 7;
    v->entry_flags = 9;
    v->s[5] = strdup("set-six");
    v->t[1] = strdup("full");
    CA(set_vss_extattr)(p.u, v, 4);
    dosdirentry *d = (dosdirentry *)calloc(1, sizeof *d);
    d->name = strdup("X");
    CA(set_vss_direntry)(p.u, d);
    EXPECT_TRUE(CA(is_vssextattr)(p.u));
    EXPECT_TRUE(CA(is_direntry)(p.u));
    EXPECT_EQ(CA(direntry)(p.u), d);
    EXPECT_EQ(CA(vss_entry_type)(p.u), 7);
    EXPECT_EQ(CA(vss_entry_flags)(p.u), 9u);
    EXPECT_STREQ(CA(vss_saveset_name)(p.u), "set-six");
    EXPECT_EQ(CA(vss_backup_level)(p.u), nullptr); // version 3 only
    // The built entry codes and decodes back to the same record.
    std::string bytes = encode(&p.u->u.nt, xdr__ntattr);
    ucap q;
    record r(CATYPE_NT, bytes);
    ASSERT_TRUE(CA(get)(&r.sr, q.u));
    EXPECT_EQ(encode(&q.u->u.nt, xdr__ntattr), bytes);
    EXPECT_STREQ(CA(vss_saveset_name)(q.u), "set-six");

    ucap o;
    CA(set_catype)(o.u, UCA_NT);
    OSSR_ext_attr_v1 *rec = (OSSR_ext_attr_v1 *)calloc(1, sizeof *rec);
    rec->name = strdup("system state");
    CA(set_ossr_extattr)(o.u, rec);
    EXPECT_TRUE(CA(is_ossr_extattr)(o.u));
    EXPECT_FALSE(CA(is_vssextattr)(o.u));
}

TEST(ClientAttr, OtherKindsGiveNeutralValues)
{
    ucap p;
    CA(set_catype)(p.u, 2);
    EXPECT_EQ(CA(type)(p.u), 0u);
    EXPECT_TRUE(CA(is_reg)(p.u));
    EXPECT_FALSE(CA(is_dir)(p.u));
    EXPECT_EQ(CA(nlink)(p.u), 1u);
    EXPECT_EQ(CA(mode)(p.u), 448u);
    EXPECT_EQ(CA(size)(p.u), 0u);
    EXPECT_STREQ(CA(hardlink_path)(p.u), "");
    EXPECT_STREQ(*CA(hardlink_path_addr)(p.u), "");
    EXPECT_EQ(CA(direntry)(p.u), nullptr);
    EXPECT_EQ(CA(vss_entry_type)(p.u), -1);
    EXPECT_EQ(CA(sizeof)(), sizeof(uca));
}

TEST(ClientAttr, AllocatedKindFollowsTheClientNamespace)
{
    int old = get_client_namespace();
    set_client_namespace(2);
    uca *u = CA(alloc)();
    EXPECT_EQ(u->catype, UCA_NT);
    CA(free)(u);
    set_client_namespace(1);
    u = CA(alloc)();
    EXPECT_EQ(u->catype, UCA_UNIX);
    CA(free)(u);
    set_client_namespace(old);
}

TEST(ClientAttr, ApplicationMetadataIsUnwrappedFirst)
{
    std::string inner = unix_bytes(1, 42);
    app_metadata_t m;
    memset(&m, 0, sizeof m);
    m.word = 3;
    m.catype = CATYPE_UNIX_5;
    m.cattr_len = (uint32_t)inner.size();
    m.cattr_val = (char *)inner.data();
    ucap p;
    record r(CATYPE_APPMETA, encode(&m, xdr_app_metadata_t));
    ASSERT_TRUE(CA(get)(&r.sr, p.u));
    EXPECT_EQ(r.sr.sr_catype, CATYPE_UNIX_5);
    EXPECT_EQ(std::string(r.sr.clientattr_val, r.sr.clientattr_len), inner);
    EXPECT_EQ(CA(size)(p.u), 42u);
}

// The decoders' message for each tag, as the two tables give them.
TEST(ClientAttr, DecodersNameWhatTheyCannotDecode)
{
    struct {
        unsigned long tag;
        const char *unix_msg, *dos_msg;
    } cases[] = {
        {CATYPE_NETWARE_1, "cannot decode NetWare file `/f'", "cannot decode NetWare file `"},
        {SR_CATYPE_CONTINUED, "unexpected continuation file `/f'", "unexpected continuation file `/f'"},
        {CATYPE_DOS_5, "cannot decode DOS file `/f'", nullptr},
        {CATYPE_UNIX_1, nullptr, "cannot decode Unix file '/f'"},
        {CATYPE_FSATTR, nullptr, "cannot decode DEC file `/f'"},
        {CATYPE_DOS_OBS, "cannot decode DOS file `/f'", "obsoleted type for file `/f'"},
        {0x92051899UL, "unknown version for UNIX file `/f' (possible newer version)",
         "cannot decode Unix file '/f'"},
        {0x11168899UL, "cannot decode DOS file `/f'",
         "unknown version for DOS file `/f' (possible newer version)"},
        {0x12345678UL, "unknown type for file `/f'", "unknown type for file `/f'"},
    };
    int vflag = Vflag, debug = Debug;
    Vflag = 0;
    Debug = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.tag);
        // Empty bytes: a tag a decoder takes fails to decode, silently.
        record r(c.tag, "");
        for (int dos = 0; dos < 2; dos++) {
            uca u;
            memset(&u, 0, sizeof u);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(dos ? uca_get_dos(&r.sr, &u) : uca_get_unix(&r.sr, &u));
            std::string err = testing::internal::GetCapturedStderr();
            const char *want = dos ? c.dos_msg : c.unix_msg;
            if (want == nullptr)
                EXPECT_EQ(err, "");
            else
                EXPECT_NE(err.find(want), std::string::npos) << err;
        }
    }
    // Silenced, then verbose: the unknown-version rows.
    record r(0x92051899UL, "");
    uca u;
    memset(&u, 0, sizeof u);
    set_DisableCattrMess(1);
    testing::internal::CaptureStderr();
    uca_get_unix(&r.sr, &u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Vflag = 2;
    testing::internal::CaptureStderr();
    uca_get_unix(&r.sr, &u);
    std::string verbose = testing::internal::GetCapturedStderr();
    EXPECT_NE(verbose.find("unknown type (0x92051899) for file `/f'"), std::string::npos) << verbose;
    set_DisableCattrMess(0);
    Vflag = vflag;
    Debug = debug;
    // uca_get itself stays silent about tags it does not know.
    record other(0x12345678UL, "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CA(get)(&other.sr, &u));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ClientAttr, DamagedRecordsLeaveOnlyTheKind)
{
    std::string good = unix_bytes(1, 10, 2);
    for (size_t cut : {size_t(0), size_t(8), good.size() - 1}) {
        ucap p;
        record r(CATYPE_UNIX_5, good.substr(0, cut));
        EXPECT_FALSE(CA(get)(&r.sr, p.u));
        EXPECT_EQ(p.u->catype, UCA_UNIX);
        EXPECT_EQ(CA(size)(p.u), 0u);
        EXPECT_EQ(p.u->u.ux.ua.ext.path, nullptr);
    }
    ucap p;
    record nw(CATYPE_NETWARE_2, "");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(CA(get)(&nw.sr, p.u));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.u->catype, UCA_NETWARE);
}

TEST(ClientAttr, OneRecordServesFileAfterFile)
{
    dosdirentry a = {(char *)"A.TXT", nullptr};
    record dos(CATYPE_DOS_5, dos_bytes(0x10, &a));
    record link(CATYPE_UNIX_5, unix_bytes(1, 10, 2));
    record nt_fail(CATYPE_NT, "");
    ucap p;
    // Each decode releases the lists and strings of the one before (the leak check sees any left).
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(CA(get)(&dos.sr, p.u));
        EXPECT_TRUE(CA(is_direntry)(p.u));
        ASSERT_TRUE(CA(get)(&link.sr, p.u));
        EXPECT_TRUE(CA(is_symlink)(p.u));
    }
    EXPECT_FALSE(CA(get)(&nt_fail.sr, p.u));
    EXPECT_EQ(CA(catype)(p.u), UCA_NT);
    EXPECT_EQ(CA(exttype)(p.u), 0);
}

TEST(ClientAttr, NetWareNamesAreRewritten)
{
    struct {
        std::string in, out;
    } cases[] = {
        {std::string("\x03\x03SYS\x04"
                     "DATA\x04"
                     "FILE"),
         "SYS:DATA/FILE"},
        {std::string("\x02\x03SYS\x02"
                     "AB"),
         "SYS:AB"},
        {std::string("\x03\x03SYS"), "SYS:"},
        {std::string("\x04\x03SYS\x01X"), "SYS:X/"},
        {std::string("\x01"), "/"},
        {std::string("\x80\x03SYS"), ""},
        {std::string("\x02\x09SYS"), "SYS:"}, // a length beyond the name stops there
    };
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(std::string(dosdcl_decode(out, sizeof out, c.in.c_str())), c.out) << c.in;
    }
    char out[64];
    char zero[2] = {0, 0};
    EXPECT_STREQ(dosdcl_decode(out, sizeof out, zero), "./");
    char small[4];
    EXPECT_STREQ(dosdcl_decode(small, sizeof small,
                               "\x01\x06"
                               "ABCDEF"),
                 "ABC");
}

} // namespace

TEST(ClientAttr, BxrattrCodesEachKindWithItsOwnRoutine)
{
    struct {
        int kind;
        bool nt; // coded as NT attributes, else as UNIX attributes
    } cases[] = {{UCA_UNIX, false}, {UCA_NT, true}, {5, true}, {UCA_FSATTR, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        ucap p;
        CA(set_catype)(p.u, c.kind);
        if (c.nt) {
            p.u->u.nt.size = 4096;
            p.u->u.nt.ntattr = 0x20;
        } else {
            p.u->u.ux.ua.mode = 0100600;
            p.u->u.ux.ua.size = 12;
        }
        std::string want = c.nt ? encode(&p.u->u.nt, xdr__ntattr) : encode(&p.u->u.ux.ua, xdr_unixattr);
        EXPECT_EQ(encode(p.u, xdr_bxrattr), want);
    }
}
