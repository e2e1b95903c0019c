// The plain records of NFS version 3 on the wire: every record of one table
// keeps the bytes its hand-written filter wrote (tests/support/xdrwire.h).
#include "libbqnfs/nfs_librpc/nfs3_prot.h"
#include "tests/support/xdrwire.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// The hand-written filters, kept until the generated ones match them.
namespace oldxdr
{

#define U32(x) __krzm_xdr_uint32_t(xdrs, &(x))
#define U64(x) __krzm_xdr_uint64_t(xdrs, &(x))

bool_t oxdr_specdata3(XDR *xdrs, specdata3 *objp)
{
    return U32(objp->specdata1) && U32(objp->specdata2);
}

bool_t oxdr_nfstime3(XDR *xdrs, nfstime3 *objp)
{
    return U32(objp->seconds) && U32(objp->nseconds);
}

bool_t oxdr_fattr3(XDR *xdrs, fattr3 *objp)
{
    return U32(objp->type) && U32(objp->mode) && U32(objp->nlink) && U32(objp->uid) && U32(objp->gid) &&
           U64(objp->size) && U64(objp->used) && U32(objp->rdev.specdata1) && U32(objp->rdev.specdata2) &&
           U64(objp->fsid) && U64(objp->fileid) && oxdr_nfstime3(xdrs, &objp->atime) &&
           oxdr_nfstime3(xdrs, &objp->mtime) && oxdr_nfstime3(xdrs, &objp->ctime);
}

bool_t oxdr_diropargs3(XDR *xdrs, diropargs3 *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->dir) && __krzm_xdr_string(xdrs, &objp->name, XDR_MAX_COUNTED);
}

bool_t oxdr_GETATTR3args(XDR *xdrs, GETATTR3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->object);
}

bool_t oxdr_LOOKUP3args(XDR *xdrs, LOOKUP3args *objp)
{
    return oxdr_diropargs3(xdrs, &objp->what);
}

bool_t oxdr_ACCESS3args(XDR *xdrs, ACCESS3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->object) && U32(objp->access);
}

bool_t oxdr_READ3args(XDR *xdrs, READ3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->file) && U64(objp->offset) && U32(objp->count);
}

bool_t oxdr_REMOVE3args(XDR *xdrs, REMOVE3args *objp)
{
    return oxdr_diropargs3(xdrs, &objp->object);
}

bool_t oxdr_RENAME3args(XDR *xdrs, RENAME3args *objp)
{
    return oxdr_diropargs3(xdrs, &objp->from) && oxdr_diropargs3(xdrs, &objp->to);
}

bool_t oxdr_READDIR3args(XDR *xdrs, READDIR3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->dir) && U64(objp->cookie) &&
           __krzm_xdr_opaque(xdrs, objp->cookieverf, NFS3_COOKIEVERFSIZE) && U32(objp->count);
}

bool_t oxdr_READDIRPLUS3args(XDR *xdrs, READDIRPLUS3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->dir) && U64(objp->cookie) &&
           __krzm_xdr_opaque(xdrs, objp->cookieverf, NFS3_COOKIEVERFSIZE) && U32(objp->dircount) &&
           U32(objp->maxcount);
}

bool_t oxdr_FSSTAT3args(XDR *xdrs, FSSTAT3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->fsroot);
}

bool_t oxdr_FSINFO3args(XDR *xdrs, FSINFO3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->fsroot);
}

bool_t oxdr_COMMIT3args(XDR *xdrs, COMMIT3args *objp)
{
    return xdr_nfs_fh3(xdrs, &objp->file) && U64(objp->offset) && U32(objp->count);
}

bool_t oxdr_wcc_attr(XDR *xdrs, wcc_attr *objp)
{
    return U64(objp->size) && oxdr_nfstime3(xdrs, &objp->mtime) && oxdr_nfstime3(xdrs, &objp->ctime);
}

} // namespace oldxdr

template <class T> xdrwire::row cmp(const char *name, T *obj, xdrwire::filter<T> oldf, xdrwire::filter<T> newf)
{
    using namespace xdrwire;
    return {name, [=] {
                std::string o, n;
                ASSERT_TRUE(encode(oldf, obj, &o));
                ASSERT_TRUE(encode(newf, obj, &n));
                EXPECT_EQ(hex(n), hex(o));
                EXPECT_EQ(hex(reencode(newf, oldf, o)), hex(o));
                EXPECT_EQ(hex(reencode(oldf, newf, n)), hex(n));
                printf("WIRE %s %s\n", name, hex(o).c_str());
            }};
}

#define CMP(T, init)                                                                                       \
    {                                                                                                      \
        static T v = init;                                                                                 \
        rows.push_back(cmp<T>(#T, &v, oldxdr::oxdr_##T, xdr_##T));                                         \
    }

// Handles of one, an odd and the largest length, and an empty one.
struct fixtures {
    char b64[NFS3_FHSIZE], b7[7] = {1, 2, 3, 4, 5, 6, 7}, b1[1] = {(char)0xfe};
    nfs_fh3 big = {NFS3_FHSIZE, b64}, odd = {7, b7}, one = {1, b1}, none = {0, nullptr};
    fattr3 fa = {NF3DIR,   0755, 3,          1000,        100,        1ull << 40, 8192, {8, 1},
                 0xabcdef, 77,   {1700000000, 999999999}, {1, 2},     {0xffffffffu, 0}};
    wcc_attr wa = {12345, {7, 8}, {9, 10}};
    diropargs3 da = {odd, (char *)"name.txt"}, dempty = {none, (char *)""};

    fixtures()
    {
        for (unsigned i = 0; i < sizeof b64; i++) b64[i] = char(i * 5);
    }
};

TEST(Nfs3Records, EveryRecordKeepsItsBytes)
{
    static fixtures f;
    std::vector<xdrwire::row> rows;
    CMP(nfstime3, ARGS({0x80000000u, 1}));
    CMP(specdata3, ARGS({259, 0xffffffffu}));
    CMP(fattr3, ARGS(f.fa));
    CMP(wcc_attr, ARGS(f.wa));
    CMP(diropargs3, ARGS(f.da));
    CMP(diropargs3, ARGS(f.dempty));
    CMP(GETATTR3args, ARGS({f.big}));
    CMP(LOOKUP3args, ARGS({f.da}));
    CMP(ACCESS3args, ARGS({f.one, ACCESS3_READ | ACCESS3_EXECUTE}));
    CMP(READ3args, ARGS({f.odd, 1ull << 33, 65536}));
    CMP(REMOVE3args, ARGS({f.dempty}));
    CMP(RENAME3args, ARGS({f.da, {f.big, (char *)"other"}}));
    CMP(READDIR3args, ARGS({f.one, 99, {1, 2, 3, 4, 5, 6, 7, 8}, 8192}));
    CMP(READDIRPLUS3args, ARGS({f.big, 0, {0}, 4096, 32768}));
    CMP(FSSTAT3args, ARGS({f.none}));
    CMP(FSINFO3args, ARGS({f.odd}));
    CMP(COMMIT3args, ARGS({f.one, 0, 0}));
    xdrwire::run(rows);
}

} // namespace
