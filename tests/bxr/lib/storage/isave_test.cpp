// Immediate-mode save against the loopback stand-in daemon and its chunk
// file: a save stream written through the slots (plain bytes, buffers lent
// with a gap before them, marks) reaches the daemon byte for byte in record
// order and is read back through the media client's immediate recover; the first slot alone
// starts with a note mark; a gap is left out of the records and of the byte
// count; a full table flushes before a mark or a lent buffer; a bogus lastidx
// is reset; an inactive file is rebound; headers whose geometry leaves the
// mapping are refused; lost contact with the daemon ends a slot wait.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/bxrsvr/bxrdirect.h"
#include "bxr/lib/media/mmd.h"
#include "bxr/lib/media/mmd_recover.h"
#include "bxr/lib/media/mmd_save.h"
#include "bxr/lib/media/mmdb_ids.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/storage/dfrecover.h"
#include "bxr/lib/storage/irecover.h"
#include "bxr/lib/storage/isave.h"
#include "liblocal/debug.h"
#include "rpc/lib/xdr_fr.h"
#include "tests/bxr/lib/storage/immediate_standin.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using immtest::chunkfile;
using immtest::geometry;
using immtest::standin;

// The bytes run 3, 10, 17 and so on, so each test saves under the same session id and owner words
// can be compared with sessid().
kpui_t ssid()
{
    kpui_t k;
    for (unsigned i = 0; i < sizeof k.bytes; i++)
        k.bytes[i] = (uint8_t)(i * 7 + 3);
    return k;
}

// Repeatable test data: the same n and seed give the same bytes. The step is a linear congruential
// one on 32-bit unsigned arithmetic, where overflow wraps by definition.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat after very few steps
        // and would hide blocks that were swapped or shifted.
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Runs the real save code against an in-process daemon. The session state t comes from
// get_bxr_t_varp, so the library calls that take no state argument work on the same session the
// tests inspect.
struct ISaveNetns : ::testing::Test {
    kptest::tempdir dir;
    immtest::netns_hosts hosts;
    bxr_t *t = nullptr;
    std::unique_ptr<standin> sd;
    // The process id keeps chunk files of test processes running at once apart; a test that needs
    // several files adds a small offset to it.
    uint32_t key = (uint32_t)getpid();

    // A skip or a failed host set-up returns before t is assigned, and TearDown relies on t still
    // being null in that case.
    void SetUp() override
    {
        if (getenv("KP_IN_NETNS") == nullptr) GTEST_SKIP() << "runs under tests/support/netns-run";
        ASSERT_TRUE(hosts.set_up(dir.path())) << strerror(errno);
        sd.reset(new standin);
        standin &d = *sd;
        setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
        mkdir((dir.path() + "/debug").c_str(), 0755);
        ASSERT_GT(d.port, 0);
        t = get_bxr_t_varp();
        // Heap memory, because the handle has to outlive SetUp; TearDown passes it to mm_exit
        // through t.
        mm_handle *h = (mm_handle *)calloc(1, sizeof(mm_handle));
        int sock = -1;
        h->clnt = d.client(&sock);
        h->vers = 5;
        ASSERT_NE(h->clnt, nullptr);
        t->bxr_sc.bxr_mm_handle = h;
        t->bxr_sc.bxr_ssid = ssid();
    }
    void TearDown() override
    {
        if (t == nullptr) return;
        // Some tests never open a stream, and xdr_destroy would then go through a null operations
        // table.
        if (t->bxr_sc.sc_xdrs.x_ops != nullptr) xdr_destroy(&t->bxr_sc.sc_xdrs);
        // The order matters: the stream goes before the save state it writes through, and the
        // daemon is stopped last so that it can still answer while the client side closes.
        isave_cleanup(t);
        mm_exit(&t->bxr_sc.bxr_mm_handle);
        sd->halt();
    }
    // The save stream as the session builds it over the immediate chunk routine.
    void open_stream()
    {
        ASSERT_TRUE(xdrfr_create(&t->bxr_sc.sc_xdrs, nullptr, bxr_ichunk, 0));
        // Makes the stream add what it writes to ss_size, the count that the tests compare with
        // the bytes they put.
        xdr_control(&t->bxr_sc.sc_xdrs, XDR_CTL_BYTECOUNTER, &t->bxr_sc.ss_size);
    }
    // The result is false when the chunk routine can supply no further slot, which is how the
    // failure tests see an error.
    bool put(const std::string &b)
    {
        return xdr_putbytes(&t->bxr_sc.sc_xdrs, b.data(), (unsigned int)b.size());
    }
    // Everything sent one way before this has been taken by the daemon.
    void sync()
    {
        // Save records get no reply, but this call waits for one, and it travels the same
        // connection behind them. An ASSERT here only leaves sync(), hence the
        // ASSERT_NO_FATAL_FAILURE around its callers.
        errinfo *e = mm_null(t->bxr_sc.bxr_mm_handle);
        ASSERT_EQ(e, nullptr);
    }
    uint32_t sessid() { return ssid_to_sessionid(&t->bxr_sc.bxr_ssid); }
    standin &daemon() { return *sd; }
};

// Keeps a model of the stream in expect and of its marks in marks, then compares both with what
// the daemon collected. The second half serves expect back from another chunk file and reads it
// through mm_retrieve.
TEST_F(ISaveNetns, SaveThenImmediateRecoverReadsBackByteForByte)
{
    standin &d = daemon();
    geometry g;
    // Few slots for a stream of at least 40,000 bytes, so that the writer has to wait for slots
    // and use them again.
    g.nslots = 4;
    chunkfile save(g, key);
    geometry rg;
    rg.nslots = 16;
    chunkfile rec(rg, key + 1);
    ASSERT_NE(save.h, nullptr);
    ASSERT_NE(rec.h, nullptr);
    // Offers are handed out in order: the save set-up gets the first file, and the retrieve
    // further down gets the second.
    d.offers = {&save, &rec};
    ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
    EXPECT_EQ(Iss_established, 1);
    EXPECT_EQ(is_immediate_save(), 1);
    EXPECT_EQ(Mark_interval, (uint32_t)MARK_INTERVAL_DEFAULT); // slots are smaller than the interval
    ASSERT_NO_FATAL_FAILURE(open_stream());

    std::string expect;
    // Each pair is a stream offset and the ss_files value at the time of the mark.
    std::vector<std::pair<uint64_t, uint32_t>> marks = {{0, 0}}; // the note mark of the first slot
    for (uint32_t round = 0; round < 40; round++) {
        // Lengths go from 1000 to 1024 in steps of 4, so the places where a write meets a slot's
        // end keep shifting.
        std::string b = pattern(1000 + 4 * (round % 7), round);
        ASSERT_TRUE(put(b));
        expect += b;
        if (round % 3 == 0) {
            // A module reads file data straight into the slot behind its 8-byte header.
            char *p = nullptr;
            uint32_t len = 2048;
            // len is both request and answer: 2048 bytes are wanted, and what comes back may be
            // less or more, in whole 512-byte blocks. The 8 reserves room ahead of p for the
            // header that is put afterwards.
            ASSERT_EQ(get_immediate_buf(&p, &len, 8, 512), 1);
            ASSERT_GE(len, 512u);
            EXPECT_EQ(len % 512, 0u);
            EXPECT_EQ((uintptr_t)p % 512, 0u);
            EXPECT_EQ(is_immediate_buf(p), 1);
            uint32_t n = len < 2048 ? len : 2048;
            std::string data = pattern(n, 1000 + round);
            memcpy(p, data.data(), data.size());
            std::string head = pattern(8, 2000 + round);
            // The header goes in at the stream's own position, not directly before p. With the
            // stream at 1000 in a slot aligned to 512, it fills 1000 to 1007, and p at 1024 leaves
            // a gap of 16 bytes.
            ASSERT_TRUE(put(head));
            // Read after the header is put, so the difference below is the lent data alone; a
            // counted gap would make it larger than n.
            uint64_t before = t->bxr_sc.ss_size;
            ASSERT_EQ(set_immediate_buf(p, n), 1);
            EXPECT_EQ(t->bxr_sc.ss_size, before + n); // the gap is not stream data
            expect += head + data;
        }
        // Marks fall in rounds 4, 9, 14 up to 39, eight in all. Rounds 9, 24 and 39 also lend a
        // buffer, which covers a mark directly after lent data.
        if (round % 5 == 4) {
            t->bxr_sc.ss_files = round;
            immediate_mark(t);
            marks.push_back({expect.size(), round});
        }
    }
    ASSERT_EQ(bxr_mm_xdr_flush(), nullptr);
    ASSERT_NO_FATAL_FAILURE(sync());
    EXPECT_EQ(t->bxr_sc.sc_error, 0u);
    {
        // The daemon runs on its own thread, so its counters and collected stream are read under
        // its mutex.
        std::lock_guard<std::mutex> gl(d.mutex);
        EXPECT_EQ(d.bad_records, 0);
        EXPECT_GT(d.tables.size(), 4u); // the slots were reused
        EXPECT_EQ(d.stream.size(), expect.size());
        EXPECT_TRUE(d.stream == expect);
        EXPECT_EQ(d.marks, marks);
    }
    EXPECT_EQ(t->bxr_sc.ss_size, expect.size());
    xdr_destroy(&t->bxr_sc.sc_xdrs);
    // Has to come before the owner check, because the client may still hold a slot it was filling;
    // an owner word of 0 means the slot is free.
    isave_cleanup(t);
    for (uint32_t i = 0; i < g.nslots; i++) {
        EXPECT_EQ(save.hdr()[ICHDR_OWNER + i], 0u) << "slot " << i;
    }

    // The daemon serves the same bytes back: pieces in its slots, one inline record.
    std::vector<immtest::item> items = {immtest::map_item(rec.setup())};
    size_t at = 0;
    for (uint32_t i = 0; at < expect.size(); i++) {
        // The fourth piece travels inside the record stream instead of a slot. Slot 3 is therefore
        // never filled, since i counts pieces and slots alike.
        if (i == 3) {
            items.push_back(immtest::inline_item(expect.substr(at, 1000)));
            at += 1000;
            continue;
        }
        ASSERT_LT(i, rg.nslots);
        // Data starts 100 bytes into the slot, so a reader that ignored the record's offset would
        // return the wrong bytes.
        size_t n = std::min<size_t>(expect.size() - at, rg.slot_size - 100);
        memcpy(rec.slot(i) + 100, expect.data() + at, n);
        // Any nonzero owner marks the slot as taken; the reader has to set it back to 0.
        rec.hdr()[ICHDR_OWNER + i] = 77;
        items.push_back(immtest::slot_item(i, 100, (uint32_t)n));
        // The last piece gets no release record, which leaves its slot to be freed by the end
        // item.
        if (at + n < expect.size()) items.push_back(immtest::release_item());
        at += n;
    }
    items.push_back(immtest::end_item());
    d.script = immtest::encode(items);
    // Read back as the media client reads a recover on the daemon's host: no client-direct file, so the
    // immediate road, whose records follow the retrieve's reply.
    XDR *in = nullptr;
    errinfo *e = mm_retrieve(t->bxr_sc.bxr_mm_handle, 5, &in);
    ASSERT_EQ(e, nullptr) << e->text;
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(Irs_established, 1);
    EXPECT_EQ(dfr_established(), 0);
    std::string back(expect.size(), '\0');
    ASSERT_TRUE(xdr_getbytes(in, &back[0], (unsigned int)back.size()));
    EXPECT_TRUE(back == expect);
    // Filled with ones so that the zeros checked below must have been written by the read.
    char tail[4] = {1, 1, 1, 1};
    ASSERT_TRUE(xdr_getbytes(in, tail, 4)); // the end reads as one zero word
    EXPECT_EQ(std::string(tail, 4), std::string(4, '\0'));
    for (uint32_t i = 0; i < rg.nslots; i++) {
        EXPECT_EQ(rec.hdr()[ICHDR_OWNER + i], 0u) << "slot " << i;
    }
    xdrimmediate_detach(in);
}

TEST_F(ISaveNetns, NoimmediateMarkerSkipsTheSetUp)
{
    standin &d = daemon();
    std::string marker = dir.path() + "/debug/noimmediate";
    FILE *f = fopen(marker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    geometry g;
    chunkfile cf(g, key);
    // A usable file is on offer, so the refusal can only come from the marker.
    d.offers = {&cf};
    Debug = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 0);
    std::string err = testing::internal::GetCapturedStderr();
    Debug = 0;
    EXPECT_NE(err.find("skipping attempt to use immediate saves"), std::string::npos) << err;
    EXPECT_EQ(Iss_established, 0);
    EXPECT_EQ(is_immediate_save(), 0);
    // A set-up call sent by mistake would have reached the daemon by the time this returns, so the
    // count of 0 below is conclusive.
    ASSERT_NO_FATAL_FAILURE(sync());
    std::lock_guard<std::mutex> gl(d.mutex);
    EXPECT_EQ(d.setups, 0);
}

// A chunk file whose header or set-up answer would put a word or slot outside the mapping.
TEST_F(ISaveNetns, SetUpRefusesGeometryOutsideTheMapping)
{
    standin &d = daemon();
    // A case spoils either a word in the chunk file's header or, through tweak, the daemon's
    // set-up answer; an empty tweak leaves the answer as it is.
    struct bad {
        const char *what;
        int word;       // header word to change, or -1
        uint32_t value; // its value
        std::function<void(ichunk_setup_results *)> tweak;
    };
    geometry g;
    const uint64_t size = g.size();
    // Several values sit just at a limit. A lock word at size - 2 starts inside the mapping but
    // ends 2 bytes beyond it, and a chunk header of 0xFFFFFFF0 plus an offset of 32 would wrap to
    // 16 in 32-bit arithmetic.
    const std::vector<bad> cases = {
        {"no slots", ICHDR_NSLOTS, 0, nullptr},
        {"slots of no size", ICHDR_SLOT_SIZE, 0, nullptr},
        {"owner words past the mapping", ICHDR_NSLOTS, 100000, nullptr},
        {"slot area past the mapping", ICHDR_SLOTS_OFF, (uint32_t)size - 100, nullptr},
        {"slot size past the mapping", ICHDR_SLOT_SIZE, 0x10000000u, nullptr},
        {"data offset past the slot", ICHDR_DATA_OFF, g.slot_size, nullptr},
        {"chunk header past the slot", ICHDR_HDRSZ, 0xFFFFFFF0u, nullptr},
        {"header offset past the mapping", -1, 0, [size](ichunk_setup_results *r) { r->hdr_off = size - 8; }},
        {"header offset unaligned", -1, 0, [](ichunk_setup_results *r) { r->hdr_off = 66; }},
        {"lock word past the mapping", -1, 0, [size](ichunk_setup_results *r) { r->map_flag = size - 2; }},
        {"mapping larger than the segment", -1, 0, [size](ichunk_setup_results *r) { r->size = size * 2; }},
        {"mark larger than a slot", -1, 0, [](ichunk_setup_results *r) { r->kept = 0x7FFFFFFF; }},
        {"no file named", -1, 0, [](ichunk_setup_results *r) { r->shm_name = (char *)""; }},
    };
    // Held by pointer because d.offers keeps the addresses, which must stay valid while the vector
    // grows.
    std::vector<std::unique_ptr<chunkfile>> files;
    for (size_t i = 0; i < cases.size(); i++) {
        files.emplace_back(new chunkfile(g, key + (uint32_t)i));
        ASSERT_NE(files.back()->h, nullptr);
        if (cases[i].word >= 0) files.back()->hdr()[cases[i].word] = cases[i].value;
        d.offers.push_back(files.back().get());
    }
    // Each set-up call uses up one offer, so case i meets file i; a case that made no call, or
    // two, would put the later ones out of step.
    for (size_t i = 0; i < cases.size(); i++) {
        {
            std::lock_guard<std::mutex> gl(d.mutex);
            d.tweak = cases[i].tweak;
        }
        EXPECT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 0) << cases[i].what;
        EXPECT_EQ(Iss_established, 0) << cases[i].what;
        // A refusal must leave no state behind, or the next set-up would not start afresh.
        EXPECT_EQ(t->bxr_sc.isave, nullptr) << cases[i].what;
    }
    // A sound file after all the refusals shows that none of them switches immediate saves off for
    // the session.
    chunkfile good(g, key + 100);
    {
        std::lock_guard<std::mutex> gl(d.mutex);
        d.tweak = nullptr;
        d.offers.push_back(&good);
    }
    EXPECT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
}

TEST_F(ISaveNetns, BogusLastidxIsReset)
{
    standin &d = daemon();
    geometry g;
    g.nslots = 4;
    chunkfile cf(g, key);
    d.offers = {&cf};
    // Set-up still succeeds with this value; it is noticed at the first put, when a slot is looked
    // for.
    cf.hdr()[ICHDR_LASTIDX] = 99;
    ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
    ASSERT_NO_FATAL_FAILURE(open_stream());
    testing::internal::CaptureStderr();
    bool ok = put(pattern(64, 1));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok);
    EXPECT_NE(err.find("bogus lastidx value of 99 is larger than expected max of 4, resetting"),
              std::string::npos)
        << err;
    // Slot 1 is taken although slot 0 is free as well, which fits an index reset to 0 with the
    // search starting one after it.
    EXPECT_EQ(cf.hdr()[ICHDR_LASTIDX], 1u);
    EXPECT_EQ(cf.hdr()[ICHDR_OWNER + 1], sessid());
    // The search's scanner word is back to 0, so other clients are not kept waiting.
    EXPECT_EQ(cf.hdr()[ICHDR_SCANNER], 0u);
}

// With 126 records in use the next mark or lent buffer sends the table first.
TEST_F(ISaveNetns, FullTableFlushesFirst)
{
    standin &d = daemon();
    for (int how = 0; how < 2; how++) {
        SCOPED_TRACE(how == 0 ? "mark" : "buffer");
        geometry g;
        chunkfile cf(g, key + (uint32_t)how);
        d.offers.push_back(&cf);
        ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
        ASSERT_NO_FATAL_FAILURE(open_stream());
        ASSERT_TRUE(put(pattern(4, 1)));
        // The first put leaves 2 records, the note mark and its data. Each round adds a mark and a
        // data record, as data after a mark cannot extend the earlier record: 2 + 62 * 2 = 126.
        for (int i = 0; i < 62; i++) {
            immediate_mark(t);
            ASSERT_TRUE(put(pattern(4, i)));
        }
        ASSERT_EQ(t->bxr_sc.isave->nrecords, 126u);
        if (how == 0) {
            immediate_mark(t);
        } else {
            char *p = nullptr;
            uint32_t len = 512;
            ASSERT_EQ(get_immediate_buf(&p, &len, 0, 0), 1);
        }
        // The old table has gone out, and only what the last call started is left.
        EXPECT_LE(t->bxr_sc.isave->nrecords, 2u);
        ASSERT_NO_FATAL_FAILURE(sync());
        {
            std::lock_guard<std::mutex> gl(d.mutex);
            ASSERT_EQ(d.tables.size(), 1u);
            EXPECT_EQ(d.tables[0], 126u);
            EXPECT_EQ(d.marks.size(), 63u); // the note mark and 62 marks
            // Both passes share one daemon, so its collected data is emptied for the next pass.
            d.tables.clear();
            d.marks.clear();
            d.stream.clear();
        }
        xdr_destroy(&t->bxr_sc.sc_xdrs);
        isave_cleanup(t);
        for (uint32_t i = 0; i < g.nslots; i++) {
            EXPECT_EQ(cf.hdr()[ICHDR_OWNER + i], 0u) << "slot " << i; // the unsent slot went back
        }
    }
}

TEST_F(ISaveNetns, InactiveFileIsRebound)
{
    standin &d = daemon();
    geometry g;
    g.nslots = 2;
    chunkfile first(g, key), second(g, key + 1);
    d.offers = {&first, &second};
    ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
    ASSERT_NO_FATAL_FAILURE(open_stream());
    // a alone is as long as a whole slot, so a and b together cannot fit in one, and the writer
    // must ask for another slot after the file goes inactive.
    std::string a = pattern(g.slot_size, 1), b = pattern(3000, 2);
    ASSERT_TRUE(put(a.substr(0, 4000)));
    first.hdr()[ICHDR_ACTIVE] = 0; // the daemon gives the file up
    ASSERT_TRUE(put(a.substr(4000)));
    ASSERT_TRUE(put(b));
    ASSERT_EQ(bxr_mm_xdr_flush(), nullptr);
    ASSERT_NO_FATAL_FAILURE(sync());
    std::lock_guard<std::mutex> gl(d.mutex);
    EXPECT_EQ(d.setups, 2);
    // The first 4000 bytes were written to the abandoned file and must still arrive, once and in
    // order.
    EXPECT_TRUE(d.stream == a + b);
}

TEST_F(ISaveNetns, InactiveFileThatCannotBeReboundFailsTheSession)
{
    standin &d = daemon();
    geometry g;
    chunkfile cf(g, key);
    // With a single offer, the second set-up call finds no file to bind to.
    d.offers = {&cf};
    ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
    ASSERT_NO_FATAL_FAILURE(open_stream());
    ASSERT_TRUE(put(pattern(100, 1)));
    cf.hdr()[ICHDR_ACTIVE] = 0;
    testing::internal::CaptureStderr();
    // The flush enters the chunk routine, which is where the cleared active word is noticed.
    bool ok = xdr_control(&t->bxr_sc.sc_xdrs, XDR_CTL_FLUSH, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("failed to reestablish immediate save context"), std::string::npos) << err;
    EXPECT_EQ(t->bxr_sc.sc_error, 1u);
}

TEST_F(ISaveNetns, LentBuffersAreChecked)
{
    standin &d = daemon();
    geometry g;
    chunkfile cf(g, key);
    d.offers = {&cf};
    ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
    ASSERT_NO_FATAL_FAILURE(open_stream());
    // Makes the stream take a slot, so that cp below points into the chunk file.
    ASSERT_TRUE(put(pattern(16, 1)));
    // The address where the next stream byte would go. A lent buffer may start here or later;
    // starting 4 bytes earlier would cover data already written.
    char *c = t->bxr_sc.isave->cp + xdr_getpos(&t->bxr_sc.sc_xdrs);
    char outside[16];
    // The third case asks for a full slot's length from a position at least 16 bytes in, so it
    // overruns the slot. The last one starts in the final slot and runs a whole slot beyond the
    // area. A null message means only the result and sc_error are checked.
    struct {
        const char *what;
        char *p;
        uint32_t len;
        const char *message;
    } cases[] = {
        {"outside the slots", outside, 4, nullptr},
        {"before the stream's byte", c - 4, 4, "Unable to set immediate buffer: bad sizes"},
        {"past its slot", c, g.slot_size, "Unable to set immediate buffer: bad sizes"},
        {"past the slot area", cf.slot(g.nslots - 1), 2 * g.slot_size, nullptr},
    };
    for (const auto &k : cases) {
        // Cleared each time, so that every case has to raise the error itself.
        t->bxr_sc.sc_error = 0;
        testing::internal::CaptureStderr();
        int r = set_immediate_buf(k.p, k.len);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0) << k.what;
        EXPECT_EQ(t->bxr_sc.sc_error, 1u) << k.what;
        if (k.message != nullptr) {
            EXPECT_NE(err.find(k.message), std::string::npos) << k.what << ": " << err;
        }
    }
    EXPECT_EQ(is_immediate_buf(outside), 0);
}

// No set-up is made here, so the calls find no save state; each must fail with an error and not
// follow the missing pointer.
TEST_F(ISaveNetns, CallsWithoutAStateFailTheSession)
{
    char *p = nullptr;
    uint32_t len = 100;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_immediate_buf(&p, &len, 0, 0), 0);
    immediate_mark(t);
    // A nonzero start value shows that the chunk routine itself stores a length of 0 when it
    // returns null.
    unsigned int n = 77;
    EXPECT_EQ(bxr_ichunk(&t->bxr_sc.sc_xdrs, nullptr, &n, nullptr, 0), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(t->bxr_sc.sc_error, 1u);
    EXPECT_NE(err.find("Unable to get immediate buffer: the immediate save state pointer is missing."),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Unable to do immediate mark: the immediate save state pointer is missing."),
              std::string::npos)
        << err;
    EXPECT_EQ(is_immediate_buf(p), 0);
}

TEST_F(ISaveNetns, LostDaemonEndsTheSlotWait)
{
    standin &d = daemon();
    // Small wait settings, since this test can only finish by the slot wait giving up.
    setenv("BXR_ISNOOZE_MS", "0", 1);
    setenv("BXR_MAX_MSWAIT", "3", 1);
    geometry g;
    g.nslots = 2;
    chunkfile cf(g, key);
    d.offers = {&cf};
    ASSERT_EQ(isave_setup(&t->bxr_sc.bxr_ssid), 1);
    ASSERT_NO_FATAL_FAILURE(open_stream());
    // 4242 is neither 0 nor this session's id, so no slot counts as free, and with the daemon
    // halted nobody will release one.
    for (uint32_t i = 0; i < g.nslots; i++)
        cf.hdr()[ICHDR_OWNER + i] = 4242; // another client holds every slot
    d.halt();
    signal(SIGPIPE, SIG_IGN); // as the programs do: a write to the closed connection fails instead
    testing::internal::CaptureStderr();
    bool ok = put(pattern(16, 1));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("lost connection to server"), std::string::npos) << err;
    EXPECT_EQ(cf.hdr()[ICHDR_SCANNER], 0u);
    // Taking the lock succeeds only if the failed wait let go of it; the release after it undoes
    // this test's own take.
    EXPECT_EQ(cf.h->ops->take(cf.h), 1); // the lock was given back
    cf.h->ops->release(cf.h);
}

} // namespace
