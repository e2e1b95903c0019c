// NT attributes with their shadow-copy, OSSR and snapshot records: every
// fixture decodes and encodes back to its bytes, every cut-short or damaged
// form fails without leaving memory behind, and the bounds of the records
// (union versions, extension kinds, the 64 snapshot elements) hold.
#include "bxr/lib/storage/dosattr.h"
#include "bxr/lib/storage/vssattr.h"
#include "tests/rpc/tirpc/savestream_ntours.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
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

// Decodes bytes with proc; 1 when decoded whole. Frees what it decoded either way.
template <typename T>
int decodes(const std::string &bytes, bool_t (*proc)(XDR *, T *), std::string *again = nullptr)
{
    T obj;
    memset(&obj, 0, sizeof obj);
    XDR x;
    __krzm_xdrmem_create(&x, (void *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    int ok = proc(&x, &obj) && xdr_getpos(&x) == bytes.size();
    if (ok && again != nullptr) *again = encode(&obj, proc);
    XDR f;
    __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
    proc(&f, &obj);
    return ok;
}

std::string fixture(int k)
{
    _ntattr nt;
    memset(&nt, 0, sizeof nt);
    ntours::build(k, &nt);
    std::string bytes = encode(&nt, k == 13 ? xdr_odosattr : xdr__ntattr);
    __krzm_xdr_free(xdr__ntattr_proc, &nt);
    return bytes;
}

std::string word(uint32_t w)
{
    w = htonl(w);
    return std::string((const char *)&w, 4);
}

TEST(VssAttr, EveryFixtureRoundTripsAndEveryCutFails)
{
    for (int k = 0; k < ntours::count; k++) {
        SCOPED_TRACE(k);
        auto proc = k == 13 ? xdr_odosattr : xdr__ntattr;
        std::string bytes = fixture(k), again;
        ASSERT_TRUE(decodes(bytes, proc, &again));
        EXPECT_EQ(again, bytes);
        for (size_t cut = 0; cut < bytes.size(); cut += 4)
            EXPECT_FALSE(decodes(bytes.substr(0, cut), proc)) << cut;
    }
}

TEST(VssAttr, OutOfRangeKindsFail)
{
    // A versioned union of version 6, an OSSR union of version 2.
    EXPECT_FALSE(decodes(word(6) + word(1), xdr_vssextattr));
    EXPECT_TRUE(decodes(word(0), xdr_vssextattr));
    EXPECT_FALSE(decodes(word(2), xdr_ossr_extattr));
    // An extension discriminant of 2; 0 takes one int, 1 none.
    EXPECT_FALSE(decodes(word(2), xdr_VSS_snapshot_ext));
    EXPECT_TRUE(decodes(word(0) + word(5), xdr_VSS_snapshot_ext));
    EXPECT_TRUE(decodes(word(1), xdr_TMOR_snapshot_set_ext));
    // A hardware snapshot implementation of kind 3, an NT extension of kind 7.
    EXPECT_FALSE(decodes(word(3), xdr_MSAA_hw_snapshot_imp));
    ntextattr e;
    memset(&e, 0, sizeof e);
    e.exttype = 7;
    XDR x;
    char buf[16];
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_FALSE(xdr_ntextattr(&x, &e));
}

TEST(VssAttr, SnapshotSetsHoldAtMostSixtyFourElements)
{
    std::string guid(16, 'g');
    auto set = [&](uint32_t n) {
        std::string s = guid + word(n);
        for (uint32_t i = 0; i < n; i++)
            s += word(1) + guid;
        return s;
    };
    EXPECT_TRUE(decodes(set(64), xdr_VSS_snapshot_set_info));
    EXPECT_FALSE(decodes(set(65), xdr_VSS_snapshot_set_info));
    // A count the bytes cannot hold is refused before anything is allocated.
    EXPECT_FALSE(decodes(word(0x40000000) + word(0), xdr_MSAA_snapshot_info));
    EXPECT_FALSE(decodes(std::string(16, 'g') + word(0xffffffffu), xdr_VSS_snapshot_set_info));
}

TEST(VssAttr, NamesKeepTheirBound)
{
    std::string name(1561, 'n'), longer(1562, 'n');
    auto list = [](const std::string &n) {
        return word(1) + word((uint32_t)n.size()) + n + std::string((4 - n.size() % 4) % 4, '\0') + word(0);
    };
    EXPECT_TRUE(decodes(list(name), xdr_dosdirentry));
    EXPECT_FALSE(decodes(list(longer), xdr_dosdirentry));
}

} // namespace
