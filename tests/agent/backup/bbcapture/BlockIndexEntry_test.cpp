// The index entry of a block-based image, stored through an index back end
// that keeps what it is given: the record names the image, carries its size
// and start time, and its client attributes decode back to the size (a
// 32-bit size, or all ones and the 64-bit size past 4 GiB) and the times; a
// failing store is the result, its message printed once per thread.
#include "agent/backup/bbcapture/BlockIndexEntry.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "quillet/base/errfailure.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct stored {
    std::string name;
    uint64_t size = 0;
    int64_t savetime = 0;
    uint32_t appid = 0;
    unsigned long catype = 0;
    std::vector<char> attrs;
};
std::vector<stored> Stored;
errinfo *(*StoreAnswer)() = nullptr;

errinfo *keep(index_handle *, idxrec6 *r, int)
{
    if (StoreAnswer != nullptr) return StoreAnswer();
    stored s;
    s.name = r->sr_filename;
    s.size = r->sr_size;
    s.savetime = r->sr_savetime;
    s.appid = r->sr_appid;
    s.catype = r->sr_catype;
    s.attrs.assign(r->clientattr_val, r->clientattr_val + r->clientattr_len);
    Stored.push_back(s);
    return nullptr;
}

struct BlockIndexEntry : ::testing::Test {
    index_funcs funcs = {};
    index_handle handle = {};
    void SetUp() override
    {
        Stored.clear();
        StoreAnswer = nullptr;
        funcs.index_store = keep;
        handle.funcs = &funcs;
    }
    void TearDown() override { free_all_blocksavevars(); }
    void image(const char *name, uint64_t size)
    {
        auto *r = new blocksavedata;
        r->name = name;
        r->imageSize = size;
        append_blocksavevars(r);
    }
};

} // namespace

TEST_F(BlockIndexEntry, TheEntryIsTheImageWithItsSizeAndTimes)
{
    struct {
        const char *name;
        uint64_t size;
        uint32_t size32;
        int exttype;
    } cases[] = {{"/vol/small", 22020096, 22020096, 0},
                 {"/vol/edge", 4294967295ULL, 4294967295u, 0},
                 {"/vol/large", 5ULL << 30, 0xffffffffu, 6}};
    const int64_t when = 1700000123;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        image(c.name, c.size);
        Stored.clear();
        ASSERT_NO_THROW(store_block_index_entry(c.name, &handle, when));
        ASSERT_EQ(Stored.size(), 1u);
        const stored &s = Stored[0];
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.size, c.size);
        EXPECT_EQ(s.savetime, when);
        EXPECT_EQ(s.appid, 61u);
        EXPECT_EQ(s.catype, 86514051ul);
        ASSERT_LE(s.attrs.size(), 8192u);
        // The client attributes read back as the save record reader reads them.
        saverec sr = {};
        sr.sr_catype = s.catype;
        sr.clientattr_len = uint32_t(s.attrs.size());
        sr.clientattr_val = const_cast<char *>(s.attrs.data());
        std::unique_ptr<uca, void (*)(uca *)> held(CA(alloc)(), [](uca *x) { CA(free)(x); });
        uca *u = held.get();
        ASSERT_TRUE(CA(get)(&sr, u));
        EXPECT_EQ(u->u.ux.ua.size, c.size32);
        EXPECT_EQ(u->u.ux.ua.ext.exttype, c.exttype);
        EXPECT_EQ(CA(size)(u), c.size);
        EXPECT_EQ(CA(mtime)(u), when);
        EXPECT_EQ(CA(atime)(u), when);
        EXPECT_EQ(CA(ctime)(u), when);
        EXPECT_EQ(CA(nlink)(u), 1ul);
        EXPECT_TRUE(CA(is_reg)(u));
        EXPECT_TRUE(CA(is_utf8mbt)(u));
    }
}

TEST_F(BlockIndexEntry, AFailingStoreIsTheResultEveryTime)
{
    image("/vol/a", 4096);
    StoreAnswer = [] { return msg_create(95000, 55000, "index full"); };
    for (int i = 0; i < 2; i++) {
        testing::internal::CaptureStderr();
        std::string text;
        try {
            store_block_index_entry("/vol/a", &handle, 1700000000);
        } catch (const errfailure &x) {
            text = x.info()->text;
        }
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, "index full") << i;
        // The thread's first failure is printed, a later one only thrown.
        EXPECT_EQ(printed.find("Failed to store index record '/vol/a': index full") != std::string::npos,
                  i == 0)
            << printed;
    }
    EXPECT_TRUE(Stored.empty());
}
