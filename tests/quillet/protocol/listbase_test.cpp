// Fixed-size record lists: slots and counts, header checks against damaged
// images, copies and views, packing, sorting, merging replies and the
// header print forms.
#include "quillet/direlem/listbase.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/streamcapture.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// A 12-byte record: flags, a four-character code, an id.
struct rec {
    uint32_t flags;
    char code[4];
    uint32_t id;
};
static_assert(sizeof(rec) == 12);

rec mkrec(uint32_t id, uint32_t flags = 1, const char *code = "AAAA")
{
    rec r;
    r.flags = flags;
    memcpy(r.code, code, 4);
    r.id = id;
    return r;
}

rec slot(const listbase &l, uint32_t i)
{
    rec r{};
    EXPECT_TRUE(l.getrecord(&r, i)) << i;
    return r;
}

// The ids of the used slots, in slot order.
std::vector<uint32_t> usedids(const listbase &l)
{
    std::vector<uint32_t> ids;
    const listhdr *h = l.header();
    for (uint32_t i = 0; h != nullptr && i < h->recMax; i++) {
        rec r = slot(l, i);
        if (r.flags & 1) ids.push_back(r.id);
    }
    return ids;
}

using kptest::streamtext;

// A list request range image with its maximum record count.
struct range {
    alignas(8) unsigned char bytes[136] = {};
    explicit range(int32_t maxrec) { memcpy(bytes + 128, &maxrec, 4); }
    const MSGX_RANGE_T *get() const { return reinterpret_cast<const MSGX_RANGE_T *>(bytes); }
};

// A list kind that refuses records with an odd id.
class evenlist : public listbase
{
  public:
    using listbase::listbase;
    bool accept(uint32_t i, const MSGX_RANGE_T *) const override { return slot(*this, i).id % 2 == 0; }
};

class ListbaseTest : public testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log{dir.file("log")};
};

TEST_F(ListbaseTest, CapacityListHasCleanHeaderAndZeroSizeStaysUndefined)
{
    listbase l(5, sizeof(rec), 2);
    ASSERT_TRUE(l.defined());
    const listhdr *h = nullptr;
    EXPECT_EQ(l.imagesize(&h), 64u + 5 * 12);
    ASSERT_EQ(h, l.header());
    EXPECT_EQ(h->sol, 0xA1B2C3D4u);
    EXPECT_EQ(h->version, 2);
    EXPECT_EQ(h->hdrSize, 64u);
    EXPECT_EQ(h->recSize, 12u);
    EXPECT_EQ(h->recMax, 5u);
    EXPECT_EQ(h->recCnt, 0u);
    EXPECT_EQ(h->type, 0);
    EXPECT_EQ(h->timeStart, 0u);
    EXPECT_EQ(l.flags(4), 0u);
    EXPECT_TRUE(l.valid());

    listbase empty(0, sizeof(rec), 2);
    EXPECT_FALSE(empty.defined());
    rec r = mkrec(1);
    EXPECT_FALSE(empty.add(&r));
    EXPECT_TRUE(log.has("listbase::add  List is not defined (no space allocated)"));

    // A record too small for its flags word cannot make a list.
    listbase tiny(4, 2, 2);
    EXPECT_FALSE(tiny.defined());

    // Heap lists go through the memory manager's tags.
    std::unique_ptr<listbase> heap(new listbase(3, sizeof(rec), 2));
    EXPECT_TRUE(heap->defined());
    std::unique_ptr<listbase[]> arr(new listbase[2]);
    EXPECT_FALSE(arr[1].defined());
}

TEST_F(ListbaseTest, UndefinedListAnswersEverythingWithZeroOrFalse)
{
    listbase l;
    rec r = mkrec(1);
    unsigned char out[256];
    fileref f;
    listbase other;
    EXPECT_FALSE(l.defined());
    EXPECT_EQ(l.count(), 0u);
    EXPECT_EQ(l.imagesize(), 0u);
    EXPECT_EQ(l.compactsize(), 0u);
    EXPECT_EQ(l.header(), nullptr);
    EXPECT_EQ(l.recordptr(0), nullptr);
    EXPECT_FALSE(l.getrecord(&r, 0));
    EXPECT_FALSE(l.copyimage(out));
    EXPECT_FALSE(l.tofileref(f));
    EXPECT_FALSE(l.tofileref(other));
    EXPECT_FALSE(l.valid());
    EXPECT_FALSE(l.append(&r));
    EXPECT_FALSE(l.set(&r, 0));
    EXPECT_FALSE(l.setflags(0, 1));
    EXPECT_FALSE(l.remove(0));
    EXPECT_FALSE(l.compact(out, 0, false));
    EXPECT_FALSE(l.merge(other, nullptr));
    l.clear();
    l.sort();
    EXPECT_TRUE(log.has("listbase::append  List is not defined (no space allocated)"));
    EXPECT_TRUE(log.has("listbase:set  empty table or invalid parameter  0"));
}

TEST_F(ListbaseTest, AddFillsFirstFreeSlotAndReportsFullList)
{
    listbase l(3, sizeof(rec), 2);
    for (uint32_t id = 1; id <= 3; id++) {
        rec r = mkrec(id);
        EXPECT_TRUE(l.add(&r));
    }
    EXPECT_EQ(l.count(), 3u);
    rec r = mkrec(4);
    EXPECT_FALSE(l.add(&r));
    EXPECT_TRUE(log.has("listbase::add  list full"));

    // A freed slot in the middle is the next one taken.
    EXPECT_TRUE(l.remove(1));
    EXPECT_EQ(l.count(), 2u);
    EXPECT_EQ(slot(l, 1).id, 0u);
    EXPECT_TRUE(l.add(&r));
    EXPECT_EQ(usedids(l), (std::vector<uint32_t>{1, 4, 3}));

    // A record not in use is accepted but not stored.
    l.remove(2);
    rec unused = mkrec(9, 0x100);
    EXPECT_TRUE(l.add(&unused));
    EXPECT_EQ(l.count(), 2u);
    EXPECT_EQ(slot(l, 2).flags, 0u);

    // getrecord stops at the capacity, also for huge indexes.
    EXPECT_FALSE(l.getrecord(&r, 3));
    EXPECT_FALSE(l.getrecord(&r, 0xFFFFFFFFu));
}

TEST_F(ListbaseTest, AppendKeepsListPackedAndRefusesUsedSlot)
{
    listbase l(3, sizeof(rec), 2);
    rec a = mkrec(1), b = mkrec(2), skip = mkrec(7, 0);
    EXPECT_TRUE(l.append(&a));
    EXPECT_TRUE(l.append(&skip));
    EXPECT_TRUE(l.append(&b));
    EXPECT_EQ(usedids(l), (std::vector<uint32_t>{1, 2}));

    // Slot recCnt (2) already in use: filled behind the list's back.
    l.setflags(2, 1);
    l.setflags(1, 0); // recCnt back to 2, slot 2 still used
    EXPECT_FALSE(l.append(&a));
    EXPECT_TRUE(log.has("listbase::append  record used idx=2"));

    l.setflags(1, 1);
    EXPECT_EQ(l.count(), 3u);
    EXPECT_FALSE(l.append(&a));
    EXPECT_TRUE(log.has("listbase::append  list full"));
}

TEST_F(ListbaseTest, SetAndFlagOpsKeepRecordCountInStep)
{
    struct flagcase {
        uint32_t initial;
        uint32_t value;
        int op;
        bool ok;
        uint32_t expected;
        uint32_t count;
    };
    const flagcase cases[] = {
        {0x11, 0xFFFFFFFE, 0, true, 0x10, 0},  // AND clears bit 0
        {0x10, 0xFFFFFFFE, 0, true, 0x10, 0},  // clearing it again changes nothing
        {0x10, 0x1, 1, true, 0x11, 1},         // OR sets it
        {0x11, 0x1, 1, true, 0x11, 1},         // already set
        {0x11, 0x200, 2, true, 0x200, 0},      // replace
        {0x0, 0x80000001, 2, true, 0x80000001, 1},
        {0x11, 0x0, 3, false, 0x11, 1},        // unknown op
        {0x11, 0x0, -1, false, 0x11, 1},
    };
    for (const flagcase &c : cases) {
        listbase l(2, sizeof(rec), 2);
        rec r = mkrec(5, c.initial);
        ASSERT_TRUE(l.set(&r, 1));
        EXPECT_EQ(l.flagOp(c.value, 1, c.op), c.ok) << c.op;
        EXPECT_EQ(l.flags(1), c.expected) << std::hex << c.initial << " op " << c.op;
        EXPECT_EQ(l.count(), c.count) << std::hex << c.initial << " op " << c.op;
        EXPECT_EQ(slot(l, 1).id, 5u);
    }
    EXPECT_EQ(log.count("listbase::flagOp  invalid parameter"), 2);

    listbase l(2, sizeof(rec), 2);
    EXPECT_TRUE(l.flagOp(0, 0)); // two-argument form ANDs
    EXPECT_FALSE(l.flagOp(1, 2, 1));
    EXPECT_TRUE(log.has("listbase::flagOp  invalid parameters (idx = 2) or invalid list"));

    // set follows the change of bit 0 both ways and refuses a slot past the end.
    rec used = mkrec(1), dropped = mkrec(1, 0x00F00001 & listbase::KEEPMASK);
    EXPECT_TRUE(l.set(&used, 0));
    EXPECT_TRUE(l.set(&used, 0));
    EXPECT_EQ(l.count(), 1u);
    EXPECT_TRUE(l.set(&dropped, 0));
    EXPECT_EQ(l.count(), 0u);
    EXPECT_FALSE(l.set(&used, 2));
    EXPECT_TRUE(log.has("listbase:set  empty table or invalid parameter  2"));

    l.set(&used, 0);
    l.set(&used, 1);
    l.clear();
    EXPECT_EQ(l.count(), 0u);
    EXPECT_EQ(slot(l, 1).id, 0u);
}

// A valid image of 3 slots, 2 in use, with room behind it.
std::vector<unsigned char> goodimage()
{
    listbase l(3, sizeof(rec), 2);
    rec a = mkrec(1), b = mkrec(2);
    l.set(&a, 0);
    l.set(&b, 2);
    l.header()->type = 4;
    std::vector<unsigned char> img(l.imagesize() + 16, 0xEE);
    l.copyimage(img.data());
    return img;
}

TEST_F(ListbaseTest, DamagedHeadersAreRefusedBeforeAnyRecordIsRead)
{
    struct damage {
        const char *what;
        void (*spoil)(listhdr &);
        uint32_t length; // 0: the whole good image; else only the length is wrong
    };
    const damage cases[] = {
        {"wrong sol", [](listhdr &h) { h.sol = 0xA1B2C3D5; }, 0},
        {"hdrSize 0", [](listhdr &h) { h.hdrSize = 0; }, 0},
        {"hdrSize inside the header", [](listhdr &h) { h.hdrSize = 16; }, 0},
        {"hdrSize at limit", [](listhdr &h) { h.hdrSize = 65536; }, 0},
        {"recSize 0", [](listhdr &h) { h.recSize = 0; }, 0},
        {"recSize without flags word", [](listhdr &h) { h.recSize = 3; }, 0},
        {"recMax 0", [](listhdr &h) { h.recMax = 0; }, 0},
        {"type 10", [](listhdr &h) { h.type = 10; }, 0},
        {"negative type", [](listhdr &h) { h.type = -1; }, 0},
        {"recCnt over recMax", [](listhdr &h) { h.recCnt = 4; }, 0},
        {"product wraps to 0", [](listhdr &h) { h.recSize = 0x10000; h.recMax = 0x10000; }, 0},
        {"product over limit", [](listhdr &h) { h.recSize = 0x101; h.recMax = 0x100; }, 0},
        {"recMax beyond the bytes", [](listhdr &h) { h.recMax = 9; }, 64 + 3 * 12},
        {"short of the last record", [](listhdr &) {}, 64 + 3 * 12 - 1},
        {"shorter than a header", [](listhdr &) {}, 40},
    };
    for (const damage &c : cases) {
        std::vector<unsigned char> img = goodimage();
        listhdr h;
        memcpy(&h, img.data(), sizeof h);
        c.spoil(h);
        memcpy(img.data(), &h, sizeof h);
        uint32_t length = c.length ? c.length : 64 + 3 * 12;

        EXPECT_FALSE(listbase::valid(img.data(), listbase::LIMIT, length)) << c.what;
        if (c.length == 0) {
            EXPECT_FALSE(listbase::valid(img.data(), listbase::LIMIT)) << c.what;
            EXPECT_FALSE(listbase(reinterpret_cast<const listhdr *>(img.data())).defined()) << c.what;
        }
        listbase made(img.data(), length);
        EXPECT_FALSE(made.defined()) << c.what;

        listbase filled(2, sizeof(rec), 2);
        EXPECT_FALSE(filled.cpyfrom(img.data(), length)) << c.what;
        EXPECT_FALSE(filled.defined()) << c.what;

        fileref block;
        block.create_filemem_copy(img.data(), length);
        EXPECT_FALSE(listbase(block).defined()) << c.what;

        listbase viewer(2, sizeof(rec), 2);
        EXPECT_FALSE(viewer.map(img.data(), length)) << c.what;
        EXPECT_FALSE(viewer.defined()) << c.what;
    }

    // The undamaged image passes every door.
    std::vector<unsigned char> img = goodimage();
    EXPECT_TRUE(listbase::valid(img.data(), listbase::LIMIT, 64 + 3 * 12));
    listbase made(img.data(), 64 + 3 * 12);
    EXPECT_EQ(usedids(made), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(made.header()->type, 4);
    EXPECT_FALSE(listbase::valid(nullptr, listbase::LIMIT));
}

TEST_F(ListbaseTest, CpyfromTakesImagesUpTo65535Bytes)
{
    struct sizecase {
        uint32_t recSize, recMax;
        bool ok;
    };
    const sizecase cases[] = {
        {7, 9353, true},   // 64 + 65471 = 65535
        {64, 1023, false}, // 65536
    };
    for (const sizecase &c : cases) {
        std::vector<unsigned char> img(64 + size_t(c.recSize) * c.recMax, 0);
        listhdr h{};
        h.sol = listbase::SOL;
        h.hdrSize = 64;
        h.recSize = c.recSize;
        h.recMax = c.recMax;
        memcpy(img.data(), &h, sizeof h);
        img[64 + c.recSize * (c.recMax - 1)] = 1; // the last slot is in use

        listbase l(1, sizeof(rec), 2);
        log.clear();
        EXPECT_EQ(l.cpyfrom(img.data(), uint32_t(img.size())), c.ok) << img.size();
        EXPECT_EQ(l.defined(), c.ok);
        EXPECT_EQ(l.count(), c.ok ? 1u : 0u);
        EXPECT_EQ(log.has("listbase::cpyfrom  Exceeded maximum list size  (recMax 1023  recSize 64)"), !c.ok);

        // The header-only form agrees.
        listbase m;
        EXPECT_EQ(m.cpyfrom(reinterpret_cast<const listhdr *>(img.data())), c.ok);
    }

    listbase l(1, sizeof(rec), 2);
    EXPECT_FALSE(l.cpyfrom(static_cast<const listhdr *>(nullptr)));
    EXPECT_TRUE(log.has("listbase::cpyfrom  failed"));
    EXPECT_TRUE(l.defined()); // a null image leaves the list as it was
}

TEST_F(ListbaseTest, ImportedCountIsMadeToMatchUsedSlots)
{
    std::vector<unsigned char> img = goodimage();
    for (uint32_t claimed : {0u, 1u, 3u}) {
        listhdr h;
        memcpy(&h, img.data(), sizeof h);
        h.recCnt = claimed;
        memcpy(img.data(), &h, sizeof h);
        listbase l;
        ASSERT_TRUE(l.cpyfrom(img.data(), uint32_t(img.size())));
        EXPECT_EQ(l.count(), 2u) << claimed;
        EXPECT_EQ(l.compactsize(), 64u + 2 * 12) << claimed;
    }
}

TEST_F(ListbaseTest, CopiesOwnTheirImagesAndViewsShareThem)
{
    listbase src(4, sizeof(rec), 2);
    rec a = mkrec(1), b = mkrec(2);
    src.add(&a);
    src.add(&b);
    src.header()->timeStart = 0x123456789ULL;
    std::vector<unsigned char> image(src.imagesize());
    ASSERT_TRUE(src.copyimage(image.data()));

    fileref f;
    ASSERT_TRUE(src.tofileref(f));
    EXPECT_EQ(f.size(), src.imagesize());
    listbase assigned(1, sizeof(rec), 3);
    assigned = src;
    listbase handed;
    ASSERT_TRUE(src.tofileref(handed));
    listbase copies[] = {listbase(src), listbase(src.header()), listbase(f), assigned, handed};
    for (listbase &c : copies) {
        ASSERT_TRUE(c.defined());
        ASSERT_EQ(c.imagesize(), image.size());
        std::vector<unsigned char> got(c.imagesize());
        c.copyimage(got.data());
        EXPECT_EQ(got, image);
        EXPECT_NE(c.header(), src.header());
        c.remove(0);
    }
    EXPECT_EQ(usedids(src), (std::vector<uint32_t>{1, 2})); // untouched by the copies

    // Copying from another list replaces the whole content by a copy of its own.
    listbase taker(1, 20, 3);
    ASSERT_TRUE(taker.cpyfrom(src));
    ASSERT_EQ(taker.imagesize(), image.size());
    std::vector<unsigned char> taken(taker.imagesize());
    taker.copyimage(taken.data());
    EXPECT_EQ(taken, image);
    EXPECT_EQ(taker.header()->timeStart, 0x123456789ULL);
    EXPECT_NE(taker.header(), src.header());
    taker.remove(1);
    EXPECT_EQ(usedids(src), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(taker.cpyfrom(taker));
    EXPECT_EQ(usedids(taker), (std::vector<uint32_t>{1}));
    listbase nothing;
    EXPECT_FALSE(taker.cpyfrom(nothing));
    EXPECT_EQ(usedids(taker), (std::vector<uint32_t>{1}));

    // A view shares the bytes, and is defined only over a list that has a buffer.
    listbase viewer(1, sizeof(rec), 2);
    ASSERT_TRUE(viewer.map(image.data(), uint32_t(image.size())));
    EXPECT_TRUE(viewer.defined());
    viewer.remove(0);
    listhdr h;
    memcpy(&h, image.data(), sizeof h);
    EXPECT_EQ(h.recCnt, 1u);
    listbase bare;
    EXPECT_TRUE(bare.map(image.data()));
    EXPECT_FALSE(bare.defined());
    EXPECT_TRUE(log.has("listbase::map  begin"));
    EXPECT_TRUE(log.has("listbase::map  end"));
}

TEST_F(ListbaseTest, CompactKeepsFirstOrLastRecordsWithinLimit)
{
    struct compactcase {
        uint32_t limit;
        bool stop;
        std::vector<uint32_t> ids; // destination slots in order
    };
    const compactcase cases[] = {
        {2, false, {5, 4}},
        {2, true, {1, 2}},
        {0, false, {1, 2, 3, 4, 5}},
        {9, true, {1, 2, 3, 4, 5}},
        {1, false, {5}},
    };
    listbase src(8, sizeof(rec), 2);
    const uint32_t slots[] = {0, 2, 3, 5, 7};
    for (uint32_t id = 1; id <= 5; id++) {
        rec r = mkrec(id);
        src.set(&r, slots[id - 1]);
    }
    for (const compactcase &c : cases) {
        uint32_t size = src.compactsize(c.limit);
        EXPECT_EQ(size, 64 + c.ids.size() * 12) << c.limit;
        std::vector<unsigned char> dest(size + 12, 0xEE);
        ASSERT_TRUE(src.compact(dest.data(), c.limit, c.stop));
        EXPECT_EQ(dest[size], 0xEE) << "wrote past compactsize";
        listbase packed(dest.data(), size);
        ASSERT_TRUE(packed.defined()) << c.limit;
        EXPECT_EQ(packed.header()->recMax, c.ids.size());
        EXPECT_EQ(packed.count(), c.ids.size());
        EXPECT_EQ(usedids(packed), c.ids) << c.limit << " " << c.stop;
    }

    unsigned char hdronly[64];
    listbase none(3, sizeof(rec), 2);
    ASSERT_TRUE(none.compact(hdronly, 0, false));
    listhdr h;
    memcpy(&h, hdronly, sizeof h);
    EXPECT_EQ(h.recMax, 0u);
    EXPECT_EQ(h.recCnt, 0u);
    EXPECT_EQ(h.sol, listbase::SOL);
    EXPECT_FALSE(src.compact(nullptr, 0, false));
}

TEST_F(ListbaseTest, SortPutsUsedRecordsByCodeAheadOfFreeSlots)
{
    listbase l(6, sizeof(rec), 2);
    const rec in[] = {mkrec(0, 0), mkrec(1, 1, "DDDD"), mkrec(2, 0x80000001, "BBBB"),
                      mkrec(3, 1, "CCCC"), mkrec(4, 0, "AAAA"), mkrec(5, 1, "B\xff" "AA")};
    for (uint32_t i = 0; i < 6; i++) l.set(&in[i], i);
    l.sort();
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 6; i++) order.push_back(slot(l, i).id);
    // Codes compare as unsigned bytes; a used record with the top flag bit
    // still precedes free slots.
    EXPECT_EQ(order[0], 2u);
    EXPECT_EQ(order[1], 5u);
    EXPECT_EQ(order[2], 3u);
    EXPECT_EQ(order[3], 1u);
    EXPECT_EQ(l.count(), 4u);
    EXPECT_EQ(slot(l, 4).flags | slot(l, 5).flags, 0u);

    // Garbage flags of every kind sort without harm.
    listbase noisy(200, sizeof(rec), 2);
    for (uint32_t i = 0; i < 200; i++) {
        rec r = mkrec(i, (i * 2654435761u) | (i % 3 == 0), "ZZZZ");
        r.code[0] = char(i * 37);
        noisy.set(&r, i);
    }
    uint32_t before = noisy.count();
    noisy.sort();
    EXPECT_EQ(noisy.count(), before);
    std::vector<bool> seen(200, false);
    for (uint32_t i = 0; i < 200; i++) {
        uint32_t id = slot(noisy, i).id;
        ASSERT_LT(id, 200u);
        EXPECT_FALSE(seen[id]) << "record duplicated by sort: " << id;
        seen[id] = true;
    }
}

TEST_F(ListbaseTest, MergeAppendsUnderBoundAndFilter)
{
    listbase mine(2, sizeof(rec), 2);
    listbase reply(6, sizeof(rec), 2);
    for (uint32_t id : {1, 2}) {
        rec r = mkrec(id);
        mine.add(&r);
    }
    mine.header()->type = 4;
    for (uint32_t id : {10, 11, 12, 13, 14}) {
        rec r = mkrec(id);
        reply.add(&r);
    }
    reply.remove(1); // a hole in the reply is skipped

    struct mergecase {
        int32_t maxrec;
        std::vector<uint32_t> ids;
    };
    const mergecase cases[] = {
        {3, {1, 2, 10}},
        {0, {1, 2, 10, 12, 13, 14}},
        {-1, {1, 2, 10, 12, 13, 14}},
        {1, {1}},
    };
    for (const mergecase &c : cases) {
        listbase l(mine);
        range req(c.maxrec);
        ASSERT_TRUE(l.merge(reply, req.get()));
        EXPECT_EQ(usedids(l), c.ids) << c.maxrec;
        EXPECT_EQ(l.count(), c.ids.size());
        EXPECT_EQ(l.header()->recMax, 8u);
        EXPECT_EQ(l.header()->type, 4);
    }

    // The list kind's filter frees what it refuses and the bound counts kept records.
    evenlist filtered;
    range three(3);
    ASSERT_TRUE(filtered.merge(reply, three.get()));
    EXPECT_EQ(usedids(filtered), (std::vector<uint32_t>{10, 12, 14}));
    ASSERT_TRUE(filtered.merge(mine, nullptr));
    EXPECT_EQ(usedids(filtered), (std::vector<uint32_t>{10, 12, 14, 2}));

    // Merging a list into itself doubles it.
    listbase self(mine);
    ASSERT_TRUE(self.merge(self, nullptr));
    EXPECT_EQ(usedids(self), (std::vector<uint32_t>{1, 2, 1, 2}));

    listbase undefined, wide(2, 20, 2);
    EXPECT_FALSE(mine.merge(undefined, nullptr));
    EXPECT_FALSE(mine.merge(wide, nullptr)); // records of another size
    EXPECT_EQ(usedids(mine), (std::vector<uint32_t>{1, 2}));

    // Capacities whose sum passes 32 bits, or whose image passes 2 GB, are
    // refused before anything is made (the headers only claim those slots).
    struct toolarge {
        uint32_t mine, other;
    };
    for (const toolarge &c : {toolarge{0xFFFFFFF0u, 0x20u}, toolarge{2, 0x0AAAAAAAu}}) {
        listbase l(mine), big(reply);
        l.header()->recMax = c.mine;
        big.header()->recMax = c.other;
        log.clear();
        EXPECT_FALSE(l.merge(big, nullptr)) << c.mine;
        EXPECT_TRUE(log.has("listbase::merge  list too large")) << c.mine;
        EXPECT_EQ(l.header()->recMax, c.mine);
        l.header()->recMax = 2;
        EXPECT_EQ(usedids(l), (std::vector<uint32_t>{1, 2}));
        big.header()->recMax = 6;
    }
}

TEST_F(ListbaseTest, ResizeIsRefusedAndChangesNothing)
{
    listbase l(2, sizeof(rec), 2);
    EXPECT_FALSE(l.resize(10));
    EXPECT_TRUE(log.has("listbase::resize  Not implemented yet"));
    EXPECT_EQ(l.header()->recMax, 2u);
}

TEST_F(ListbaseTest, PrintWritesHeaderToDebugLog)
{
    listbase().print();
    EXPECT_TRUE(log.has("List Empty"));

    listbase l(3, sizeof(rec), 2);
    l.header()->timeStart = 133000000000000000ULL;
    l.header()->timeEnd = 0x100000001ULL;
    l.header()->primaryLabelnum = 42;
    l.header()->rsrv[1] = -5;
    log.clear();
    l.print();
    const std::vector<std::string> want = {
        "List Header:",
        "    sol       0xa1b2c3d4",
        "    version   2",
        "    hdrSize   64",
        "    recSize   12",
        "    recMax    3",
        "    recCnt    0",
        "    type      0",
        "    depth     0",
        "    timeStart 133000000000000000",
        "    timeEnd   4294967297",
        "    primaryLabelnum   42",
        "    rsrv[1]   -5",
    };
    for (const std::string &w : want) EXPECT_EQ(log.count(w), 1) << w << "\n" << log.all();
    EXPECT_FALSE(log.has("rsrv[0]"));
}

TEST_F(ListbaseTest, HeaderFileFormsFollowTheFormat)
{
    listbase l(2, sizeof(rec), 2);
    rec r = mkrec(1);
    l.add(&r);
    l.header()->type = 9;
    l.header()->timeStart = 0x100000000ULL;
    l.header()->timeEnd = 77;
    l.header()->primaryLabelnum = 7;
    l.header()->rsrv[2] = 3;
    const std::string text = "names Header:\n"
                             "    sol       0xa1b2c3d4\n"
                             "    version   2\n"
                             "    hdrSize   64\n"
                             "    recSize   12\n"
                             "    recMax    2\n"
                             "    recCnt    1\n"
                             "    type      9\n"
                             "    depth     0\n"
                             "    timeStart 4294967296\n"
                             "    timeEnd   77\n"
                             "    mainLabelnum   7\n"
                             "    rsrv[2]   3\n"
                             "names Records:\n";
    struct formcase {
        int format;
        const char *prolog;
        std::string header, footer;
    };
    const formcase cases[] = {
        {8, nullptr, text, ""},
        {1, nullptr, "<PRE>\n" + text + "</PRE>\n", ""},
        {2, "<!-- x -->", "<names  version=\"2.0\">\n", "</names>\n"},
        {3, "<!-- x -->", "<?xml version=\"1.0\" ?>\n\n<!-- x -->\n<names  version=\"2.0\">\n", "</names>\n"},
        {3, "", "<?xml version=\"1.0\" ?>\n\n<names  version=\"2.0\">\n", "</names>\n"},
        {0, nullptr, "", ""},
        {5, nullptr, "", ""},
    };
    for (const formcase &c : cases) {
        EXPECT_EQ(streamtext([&](FILE *f) { l.printheader(f, c.format, "names", c.prolog, 2.0); }), c.header)
            << c.format;
        EXPECT_EQ(streamtext([&](FILE *f) { l.printfooter(f, c.format, "names"); }), c.footer) << c.format;
    }
    listbase empty;
    EXPECT_EQ(streamtext([&](FILE *f) { empty.printheader(f, 8, "names", nullptr, 2.0); }), "names Empty\n");
    EXPECT_EQ(streamtext([&](FILE *f) { empty.printheader(f, 1, "names", nullptr, 2.0); }),
              "<PRE>\nnames Empty\n</PRE>\n");
    EXPECT_EQ(streamtext([&](FILE *f) { l.printto(f, 8); }), "");
}

} // namespace
