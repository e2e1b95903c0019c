// UNIX client attributes: every extension kind round-trips; unknown kinds,
// over-long names and truncated records fail to decode.
#include "bxr/lib/storage/unixattr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

// Runs attribute records through the XDR routines in memory: encode() turns a structure into
// exactly the bytes written, and decode() reads bytes back and reports whether they form one
// complete record. The tests compare the fields after a round trip, then shorten or alter the
// bytes and expect decode() to refuse them. Whatever decode() has allocated, even when it fails,
// is released with __krzm_xdr_free.
std::string encode(fsattr *fa, bool fs)
{
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    bool_t ok = fs ? xdr_fsattr(&x, fa) : xdr_unixattr(&x, &fa->ua);
    EXPECT_TRUE(ok);
    return std::string(buf.data(), xdr_getpos(&x));
}

bool decode(const std::string &b, fsattr *fa, bool fs)
{
    // XDR decoders allocate wherever a pointer is null, so stale pointers would be written
    // through. Zeroing also lets the caller free a structure that was only partly decoded.
    memset(fa, 0, sizeof *fa);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)b.data(), (unsigned)b.size(), XDR_DECODE);
    bool_t ok = fs ? xdr_fsattr(&x, fa) : xdr_unixattr(&x, &fa->ua);
    // Bytes left over count as a failure too, so a decoder that stops short of the end is noticed.
    return ok && xdr_getpos(&x) == b.size();
}

TEST(UnixAttr, EveryExtensionRoundTrips)
{
    for (int kind = 0; kind <= CA_EXTTYPE_MAX; kind++) {
        SCOPED_TRACE(kind);
        fsattr a;
        memset(&a, 0, sizeof a);
        // Values with the top bit set, such as the size 0xffffffff, would show a field that is
        // treated as signed on the way.
        a.ua = {0x80000001u, 0100644, 2, 1000, 100, 0xffffffffu, 7, 16, 3, 12345, 1, 2, 3, {}};
        a.ua.ext.exttype = kind;
        // The tail of each list is declared first so that the head can link to it. All of these
        // nodes live on the stack, which is why a itself is never passed to the XDR free routine.
        odirentry o2 = {(char *)"b", {{5, 6, 7, 8}}, nullptr}, o1 = {(char *)"a", {{1, 2, 3, 4}}, &o2};
        ndirentry n2 = {(char *)"y", 22, nullptr}, n1 = {(char *)"x", 11, &n2};
        nunixfileid nfe = {{9, 10}};
        char bytes[] = "\1\2\3";
        if (kind == 1) a.ua.ext.odir = &o1;
        if (kind == 2 || kind == 3 || kind == 7) a.ua.ext.path = (char *)"/target";
        if (kind == 4) a.ua.ext.ndir = &n1;
        if (kind == 5) a.ua.ext.nfe = &nfe;
        // These plain fields are filled for every kind, but the switch below checks them only
        // where the kind carries them: size64 for 6 and 7, value for 8, word for 9. 5 << 30 needs
        // more than 32 bits, so a lost upper half would show.
        a.ua.ext.size64 = 5ull << 30;
        a.ua.ext.value = 77;
        if (kind == 8) {
            a.ua.ext.bytes_val = bytes;
            a.ua.ext.bytes_len = 3;
        }
        a.ua.ext.word = 99;
        a.fs.fstype = 3;
        a.fs.w[1] = 4;
        a.fs.b[22] = 5;
        std::string b = encode(&a, true);
        fsattr d;
        ASSERT_TRUE(decode(b, &d, true));
        EXPECT_EQ(d.ua.size, 0xffffffffu);
        EXPECT_EQ(d.ua.fileid, 12345u);
        EXPECT_EQ(d.ua.ctime, 3);
        EXPECT_EQ(d.ua.ext.exttype, kind);
        EXPECT_EQ(d.fs.b[22], 5u);
        // Kind 0 has no case here: only the common fields checked above apply to it.
        switch (kind) {
        case 1:
            ASSERT_NE(d.ua.ext.odir, nullptr);
            ASSERT_NE(d.ua.ext.odir->next, nullptr);
            EXPECT_STREQ(d.ua.ext.odir->next->name, "b");
            EXPECT_EQ(d.ua.ext.odir->next->fid.w[3], 8u);
            break;
        case 2:
        case 3:
            EXPECT_STREQ(d.ua.ext.path, "/target");
            break;
        case 4:
            ASSERT_NE(d.ua.ext.ndir, nullptr);
            EXPECT_EQ(d.ua.ext.ndir->next->fileno, 22u);
            break;
        case 5:
            ASSERT_NE(d.ua.ext.nfe, nullptr);
            EXPECT_EQ(d.ua.ext.nfe->w[1], 10u);
            break;
        case 6:
            EXPECT_EQ(d.ua.ext.size64, 5ull << 30);
            break;
        case 7:
            EXPECT_STREQ(d.ua.ext.path, "/target");
            EXPECT_EQ(d.ua.ext.size64, 5ull << 30);
            break;
        case 8:
            EXPECT_EQ(d.ua.ext.value, 77u);
            // Compared by length, since the bytes are counted data and not a terminated string.
            EXPECT_EQ(std::string(d.ua.ext.bytes_val, d.ua.ext.bytes_len), "\1\2\3");
            break;
        case 9:
            EXPECT_EQ(d.ua.ext.word, 99u);
            break;
        }
        // Every prefix of the record fails to decode and leaves nothing allocated.
        for (size_t n = 0; n < b.size(); n += 4) {
            fsattr p;
            EXPECT_FALSE(decode(b.substr(0, n), &p, true)) << n;
            // A cut late in the record fails after names or list nodes have been allocated, so the
            // failed result is freed as well.
            __krzm_xdr_free(xdr_fsattr_proc, &p);
        }
        __krzm_xdr_free(xdr_fsattr_proc, &d);
    }
}

TEST(UnixAttr, BadKindsAndBoundsFail)
{
    struct {
        const char *what;
        int exttype, fstype;
        // Length of the name in the directory entry; it matters only for kind 4, where it is one
        // more than the limit.
        size_t name;
    } cases[] = {{"extension kind 10", 10, 0, 1},
                 {"file-system kind 4", 0, 4, 1},
                 {"long name", 4, 0, CA_NAME_MAX + 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fsattr a;
        memset(&a, 0, sizeof a);
        std::string name(c.name, 'n');
        ndirentry n = {(char *)name.c_str(), 1, nullptr};
        a.ua.ext.exttype = c.exttype;
        if (c.exttype == 4) a.ua.ext.ndir = &n;
        a.fs.fstype = c.fstype;
        std::vector<char> buf(1 << 16);
        XDR x;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        // The encoder refuses these records as well, so bad data is stopped before it is sent, not
        // only when it is received.
        EXPECT_FALSE(xdr_fsattr(&x, &a));
        // The same bytes, written by hand where our encoder refuses, fail to decode.
        std::string b(buf.data(), xdr_getpos(&x));
        if (c.exttype == 4) {
            /* The count word of the long name follows the presence word of the list. */
            b.resize(4 * 13);
            uint32_t words[] = {htonl(4), htonl(1), htonl((uint32_t)c.name)};
            b.append((const char *)words, sizeof words);
            b.append(name);
            // Zero bytes after the name stand in for its padding and the start of the fields that
            // follow.
            b.append(std::string(16, '\0'));
        }
        fsattr d;
        EXPECT_FALSE(decode(b, &d, true));
        __krzm_xdr_free(xdr_fsattr_proc, &d);
    }
}

} // namespace
