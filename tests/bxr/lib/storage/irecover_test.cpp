// Immediate-mode recover streams over record streams written by the
// daemon's encoder and a chunk file made as the daemon makes it: slot pieces,
// inline records and releases read back in order, the end as one zero word
// with the last slot freed, records whose slot, offset, length or header lie
// outside the mapping end the stream with an error, the inline areas are
// touched unless switched off, and the set-up is skipped for the marker file
// and for a daemon on another host.
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/storage/irecover.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/debug.h"
#include "tests/bxr/lib/storage/immediate_standin.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using immtest::chunkfile;
using immtest::geometry;
using immtest::item;

// A decoding memory stream over the encoded items (kept alive by the fixture).
struct records {
    std::string bytes;
    XDR x;
    explicit records(const std::vector<item> &items) : bytes(immtest::encode(items))
    {
        __krzm_xdrmem_create(&x, &bytes[0], (unsigned int)bytes.size(), XDR_DECODE);
    }
};

struct IRecover : ::testing::Test {
    kptest::tempdir dir;
    geometry g;
    std::unique_ptr<chunkfile> cf;
    void SetUp() override
    {
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir((dir.path() + "/debug").c_str(), 0755);
        cf.reset(new chunkfile(g, (uint32_t)getpid()));
        ASSERT_NE(cf->h, nullptr);
    }
    // Places text at offset off of slot i, owned by the daemon's client.
    void place(uint32_t i, uint32_t off, const std::string &text)
    {
        memcpy(cf->slot(i) + off, text.data(), text.size());
        cf->hdr()[ICHDR_OWNER + i] = 9;
    }
};

// The cases that talk to the stand-in daemon.
struct IRecoverNetns : IRecover {
    immtest::netns_hosts hosts;
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        ASSERT_TRUE(hosts.set_up(dir.path())) << strerror(errno);
        IRecover::SetUp();
    }
};

TEST_F(IRecover, PiecesInlineDataAndReleasesReadInOrder)
{
    place(0, 40, "slot zero says hello ");
    place(5, 0, "and slot five goes on");
    records r({immtest::map_item(cf->setup()), immtest::slot_item(0, 40, 21), immtest::release_item(),
               immtest::inline_item(" -- inline -- "), immtest::slot_item(5, 0, 21), immtest::end_item()});
    XDR *in = xdrimmediate_create(&r.x);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(in, &r.x);
    std::string want = "slot zero says hello  -- inline -- and slot five goes on";
    std::string got(want.size(), '\0');
    ASSERT_TRUE(xdr_getbytes(in, &got[0], (unsigned int)got.size()));
    EXPECT_EQ(got, want);
    EXPECT_EQ(cf->hdr()[ICHDR_OWNER + 0], 0u); // released by its record
    EXPECT_EQ(cf->hdr()[ICHDR_OWNER + 5], 9u); // still being read
    int32_t end = -1;
    ASSERT_TRUE(xdr_getint32(in, &end));
    EXPECT_EQ(end, 0);
    EXPECT_EQ(cf->hdr()[ICHDR_OWNER + 5], 0u); // the end frees the last slot
    EXPECT_FALSE(xdr_getint32(in, &end));      // nothing after the end
    // Encoding through the stream always fails.
    int32_t v = 1;
    EXPECT_FALSE(xdr_putint32(in, &v));
    EXPECT_FALSE(xdr_putbytes(in, "x", 1));
    xdrimmediate_detach(in);
}

TEST_F(IRecover, OtherStreamsAreHandedBackAndLeftAlone)
{
    char buf[16];
    XDR x = {};
    __krzm_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    EXPECT_EQ(xdrimmediate_create(&x), &x);
    EXPECT_EQ(xdrimmediate_create(nullptr), nullptr);
    xdrimmediate_detach(nullptr);
    // A stream of neither recover kind is left alone by the detach.
    xdrimmediate_detach(&x);
    int32_t v = 7;
    EXPECT_TRUE(xdr_putint32(&x, &v));
}

// Every value of a record or of the header comes from the daemon: out of range ends the stream.
TEST_F(IRecover, RecordsOutsideTheMappingEndTheStream)
{
    const uint64_t size = g.size();
    struct bad {
        const char *what;
        std::vector<item> items;
        int word;       // header word changed first, or -1
        uint32_t value; // its value
    };
    auto setup = cf->setup();
    auto with = [&](void (*f)(ichunk_setup_results *, uint64_t)) {
        ichunk_setup_results r = setup;
        f(&r, size);
        return r;
    };
    const std::vector<bad> cases = {
        {"piece before any mapping", {immtest::slot_item(0, 0, 4)}, -1, 0},
        {"slot index past the slots", {immtest::map_item(setup), immtest::slot_item(g.nslots, 0, 4)}, -1, 0},
        {"length past the slot", {immtest::map_item(setup), immtest::slot_item(1, 16, g.slot_size)}, -1, 0},
        {"offset past the slot", {immtest::map_item(setup), immtest::slot_item(1, 0xFFFFFFF0u, 32)}, -1, 0},
        {"slot area past the mapping",
         {immtest::map_item(setup), immtest::slot_item(g.nslots - 1, 0, 4)},
         ICHDR_SLOTS_OFF,
         (uint32_t)size},
        {"slot count beyond the owner words",
         {immtest::map_item(setup), immtest::slot_item(100000, 0, 4)},
         ICHDR_NSLOTS,
         200000},
        {"huge slot size",
         {immtest::map_item(setup), immtest::slot_item(3, 0, 4)},
         ICHDR_SLOT_SIZE,
         0x40000000u},
        {"header past the mapping",
         {immtest::map_item(with([](ichunk_setup_results *r, uint64_t s) { r->hdr_off = s - 4; }))},
         -1,
         0},
        {"lock word past the mapping",
         {immtest::map_item(with([](ichunk_setup_results *r, uint64_t s) { r->map_flag = s; }))},
         -1,
         0},
        {"mapping larger than the segment",
         {immtest::map_item(with([](ichunk_setup_results *r, uint64_t s) { r->size = s + 4096; }))},
         -1,
         0},
        {"unknown name",
         {immtest::map_item(
             with([](ichunk_setup_results *r, uint64_t) { r->shm_name = (char *)"nosuchkind:x"; }))},
         -1,
         0},
    };
    for (const bad &k : cases) {
        geometry fresh;
        chunkfile f(fresh, (uint32_t)getpid() + 7);
        ASSERT_NE(f.h, nullptr);
        std::vector<item> items = k.items;
        for (item &i : items)
            if (i.kind == ICHUNK_SETUP)
                i.setup.shm_name = i.setup.shm_name == setup.shm_name ? f.h->name : i.setup.shm_name;
        if (k.word >= 0) f.hdr()[k.word] = k.value;
        items.push_back(immtest::inline_item("tail"));
        records r(items);
        XDR *in = xdrimmediate_create(&r.x);
        ASSERT_NE(in, nullptr);
        char b[4];
        EXPECT_FALSE(xdr_getbytes(in, b, 4)) << k.what;
        xdrimmediate_detach(in);
    }
    // A record of an unknown type, and a stream cut short.
    std::string bytes = immtest::encode({immtest::map_item(setup)});
    for (std::string tail : {std::string("\0\0\0\1\0\0\0\1\0\0\0\11", 12), std::string("\0\0\0\1\0\0", 6)}) {
        std::string all = bytes + tail;
        XDR x;
        __krzm_xdrmem_create(&x, &all[0], (unsigned int)all.size(), XDR_DECODE);
        XDR *in = xdrimmediate_create(&x);
        char b[4];
        EXPECT_FALSE(xdr_getbytes(in, b, 4));
        xdrimmediate_detach(in);
    }
}

TEST_F(IRecover, InlineAreasAreTouched)
{
    place(2, 0, std::string(64, '\x5a'));
    records r({immtest::map_item(cf->setup()), immtest::slot_item(2, 0, 64), immtest::end_item()});
    XDR *in = xdrimmediate_create(&r.x);
    uint32_t before = Bogus_sum;
    ASSERT_NE(xdr_inline(in, 64), nullptr);
    EXPECT_EQ(Bogus_sum, before + 2 * 0x5a);
    EXPECT_EQ(Do_bogus_sum, 1);
    xdrimmediate_detach(in);
    EXPECT_EQ(cf->hdr()[ICHDR_OWNER + 2], 0u); // a stream cut short gives its slot back
}

TEST_F(IRecover, NoReferenceImmediateInlineLeavesTheDataAlone)
{
    // The setting is read once per process.
    if (!kptest::in_fresh_process()) return;
    setenv("NO_REFERENCE_IMMEDIATE_INLINE", "1", 1);
    place(2, 0, std::string(64, '\x5a'));
    records r({immtest::map_item(cf->setup()), immtest::slot_item(2, 0, 64), immtest::end_item()});
    XDR *in = xdrimmediate_create(&r.x);
    uint32_t before = Bogus_sum;
    int32_t *p = xdr_inline(in, 64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, std::string(64, '\x5a').data(), 64), 0);
    EXPECT_EQ(Bogus_sum, before);
    EXPECT_EQ(Do_bogus_sum, 0);
    xdrimmediate_detach(in);
}

TEST_F(IRecoverNetns, NoimmediateMarkerSkipsTheRetrieve)
{
    FILE *f = fopen((dir.path() + "/debug/noimmediate").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    immtest::standin d;
    mm_handle h = {};
    int sock = -1;
    h.clnt = d.client(&sock);
    Debug = 3;
    testing::internal::CaptureStderr();
    XDR *out = nullptr;
    EXPECT_EQ(immediate_retrieve(1, &h, &out), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    Debug = 0;
    EXPECT_NE(err.find("skipping attempt to use immediate recovers"), std::string::npos) << err;
    EXPECT_EQ(is_immediate_recover_enabled(), 0);
    EXPECT_EQ(Irs_established, 0);
    CLNT_DESTROY(h.clnt);
    d.halt();
    EXPECT_EQ(d.rec_setups, 0);
}

TEST_F(IRecoverNetns, RetrieveNeedsTheDaemonOnThisHostAndAnOffer)
{
    immtest::standin d;
    d.offers = {cf.get()};
    mm_handle h = {};
    int sock = -1;
    h.clnt = d.client(&sock);
    XDR *out = nullptr;
    h.host = (char *)"elsewhere.invalid";
    EXPECT_EQ(immediate_retrieve(1, &h, &out), nullptr);
    {
        std::lock_guard<std::mutex> gl(d.mutex);
        EXPECT_EQ(d.rec_setups, 0); // no call for another host
        d.offer_recover = false;
    }
    h.host = nullptr;
    EXPECT_EQ(immediate_retrieve(1, &h, &out), nullptr); // the daemon names no file
    EXPECT_EQ(Irs_established, 0);
    {
        std::lock_guard<std::mutex> gl(d.mutex);
        EXPECT_EQ(d.rec_setups, 1);
        d.offer_recover = true;
    }
    set_immediate_recover(0);
    EXPECT_EQ(immediate_retrieve(1, &h, &out), nullptr);
    set_immediate_recover(1);
    EXPECT_EQ(is_immediate_recover_enabled(), 1);
    CLNT_DESTROY(h.clnt);
    d.halt();
    EXPECT_EQ(d.rec_setups, 1);
}

} // namespace
