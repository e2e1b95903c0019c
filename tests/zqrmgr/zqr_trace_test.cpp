// The operation trace: the layout a trace opens with and its header, time
// deltas and the timestamp that replaces an overflowing one (on a clock the
// test moves), blocks cut at the threshold with the padding and the moved
// end-section entry, buffers by size, handler failure, the typed records with
// their statistic parts, the region statistics and the self test; and the
// reader's table of damaged images.
#include "zqrmgr/zqr_trace.h"
#include "zqrmgr/zqr_tracereader.h"
#include "zqrmgr/zqr_tracerecords.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

int64_t fakenow = 1000000000;
int64_t fakeclock()
{
    return fakenow;
}

// Keeps every block it is handed; fails when told to.
struct memoryout : zqr_trace_output {
    std::string *bytes;
    std::vector<size_t> *blocks;
    bool *failing;
    memoryout(std::string *b, std::vector<size_t> *s, bool *f) : bytes(b), blocks(s), failing(f) {}
    bool write_block(const fileref &block) override
    {
        if (*failing) return false;
        bytes->append((const char *)block.data(), block.size());
        blocks->push_back(block.size() / 32);
        return true;
    }
};

class tracetest : public ::testing::Test
{
  protected:
    std::string bytes;
    std::vector<size_t> blocks;
    bool failing = false;
    zqr_tracep t;
    int64_t (*saved)() = nullptr;

    void SetUp() override
    {
        saved = zqr_trace::clock;
        zqr_trace::clock = fakeclock;
        t = new zqr_trace("dir/", "/c.1");
        t->add_output_handler(new memoryout(&bytes, &blocks, &failing));
    }
    void TearDown() override
    {
        t.release();
        zqr_trace::clock = saved;
    }
    std::vector<trace_entry> entries() const
    {
        std::vector<trace_entry> out;
        for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            trace_entry e;
            memcpy(e.b, bytes.data() + at, 32);
            out.push_back(e);
        }
        return out;
    }
    std::vector<int> types()
    {
        std::vector<int> out;
        for (auto &e : entries())
            out.push_back(e.type());
        return out;
    }
};

TEST(TraceEntryTest, fields_are_little_endian_and_48_bits_split_high_then_low)
{
    trace_entry e;
    e.put48(4, 0xBBAA99887766ULL);
    const uint8_t want[6] = {0xAA, 0xBB, 0x66, 0x77, 0x88, 0x99};
    EXPECT_EQ(memcmp(e.b + 4, want, 6), 0);
    EXPECT_EQ(e.get48(4), 0xBBAA99887766ULL);
    e.put48(10, 1ULL << 48); // past 48 bits: dropped
    EXPECT_EQ(e.get48(10), 0u);
    e.put64(20, 0x0102030405060708ULL);
    EXPECT_EQ(e.b[20], 0x08);
    EXPECT_EQ(e.get64(20), 0x0102030405060708ULL);
}

TEST_F(tracetest, a_trace_opens_with_its_sections_header_and_timestamp)
{
    ASSERT_TRUE(t->initialize(12, 1));
    t->flush();
    std::vector<trace_entry> e = entries();
    ASSERT_GE(e.size(), 6u);
    EXPECT_EQ(e[0].type(), trace_begin_section);
    EXPECT_EQ(e[0].get16(7), section_file);
    EXPECT_EQ(e[0].get16(5), 4);
    EXPECT_EQ(e[1].type(), trace_begin_section);
    EXPECT_EQ(e[1].get16(7), section_header);
    EXPECT_EQ(e[2].type(), trace_buffer);
    EXPECT_EQ(e[2].get16(4), buffer_header);
    uint32_t length = e[2].get32(10), padded = e[2].get32(14);
    EXPECT_EQ(padded, (length + 31) / 32 * 32);
    size_t after = 3 + padded / 32;
    ASSERT_EQ(e.size(), after + 3);
    EXPECT_EQ(e[after].type(), trace_end_section);
    EXPECT_EQ(e[after].get64(7), (uint64_t)(after - 1) * 32); // from its begin entry
    EXPECT_EQ(e[after].get64(15), 0u);                        // the first end
    EXPECT_EQ(e[after + 1].get16(7), section_data);
    EXPECT_EQ(e[after + 2].type(), trace_timestamp);
    EXPECT_EQ((int64_t)e[after + 2].get64(4), fakenow);

    zqr_tracereader r((const unsigned char *)bytes.data(), bytes.size());
    ustring header;
    ASSERT_TRUE(r.header(header));
    std::string h(header.c_str(), header.length());
    EXPECT_NE(h.find("source=\"dir/c.1\""), std::string::npos) << h;
    EXPECT_NE(h.find("checksumtype=\"xor\""), std::string::npos);
    EXPECT_NE(h.find("plugin_id=\"12\""), std::string::npos);
    EXPECT_NE(h.find("virtual_synth_info_size=\"18\""), std::string::npos);
    EXPECT_EQ(t->opensections(), 2u);
}

TEST_F(tracetest, deltas_count_102_microseconds_and_an_overflow_takes_a_timestamp)
{
    ASSERT_TRUE(t->initialize(0, 2));
    fakenow += 1024 * 300 + 1023; // 300 whole units
    zqrtrace::write(t, 1, 2);
    fakenow += 70000000; // seven seconds: past 65,535 units
    zqrtrace::write(t, 3, 4);
    t->flush();
    std::vector<trace_entry> e = entries();
    size_t n = e.size();
    EXPECT_EQ(e[n - 3].type(), trace_write);
    EXPECT_EQ(e[n - 3].delta(), 300);
    EXPECT_EQ(e[n - 2].type(), trace_timestamp);
    EXPECT_EQ((int64_t)e[n - 2].get64(4), fakenow);
    EXPECT_EQ(e[n - 1].type(), trace_write);
    EXPECT_EQ(e[n - 1].delta(), 0);
}

TEST_F(tracetest, a_full_block_gets_padding_and_moves_the_end_entry_behind_it)
{
    ASSERT_TRUE(t->initialize(0, 0));
    t->flush();
    t->setflushthreshold(16);
    size_t before = bytes.size();
    blocks.clear();
    t->begin_section(section_summary);
    for (int i = 0; i < 14; i++) // 15 pending entries: one short of the block
        zqrtrace::write(t, 0, 1);
    int64_t start = t->bytes();
    fakenow += 70000000;
    t->end_section(false); // closes the summary section, 15 pending entries
    t->flush();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], 16u); // the padding filled the block
    std::vector<trace_entry> e = entries();
    size_t end = e.size() - 1;
    EXPECT_EQ(e[end - 2].type(), trace_padding);
    EXPECT_EQ(e[end - 1].type(), trace_timestamp);
    ASSERT_EQ(e[end].type(), trace_end_section);
    int64_t begin = -1;
    for (size_t i = before / 32; i < e.size(); i++)
        if (e[i].type() == trace_begin_section && e[i].get16(7) == section_summary) begin = (int64_t)i * 32;
    // Counted up to the entry's real place: 64 bytes later than when asked.
    EXPECT_EQ((int64_t)e[end].get64(7), (int64_t)end * 32 - begin);
    EXPECT_EQ((int64_t)e[end].get64(7), start - begin + 64);
}

TEST_F(tracetest, buffers_take_padded_data_entries_and_the_limit_refuses_without_disabling)
{
    t->setflushthreshold(4096);
    ASSERT_TRUE(t->initialize(0, 0));
    struct {
        uint32_t length;
        int entries; // the buffer entry and its data
        bool ok;
    } cases[] = {{100, 5, true}, {64, 3, true}, {0, 1, true}, {65536, 2049, true}, {65537, 0, false}};
    std::string data(70000, 'x');
    for (auto &c : cases) {
        int64_t before = t->bytes();
        EXPECT_EQ(zqrtrace::trace_buffer(t, 7, 8, data.data(), c.length), c.ok) << c.length;
        EXPECT_EQ(t->bytes() - before, c.entries * 32) << c.length;
        EXPECT_FALSE(t->isdisabled());
    }
    t->flush();
    zqr_tracereader r((const unsigned char *)bytes.data(), bytes.size());
    trace_entry e;
    std::vector<size_t> lengths;
    while (r.next(e))
        if (e.type() == trace_buffer && e.get16(4) == buffer_caller) {
            EXPECT_EQ(e.get16(6), 7);
            lengths.push_back(r.data().size());
        }
    EXPECT_TRUE(r.error().empty()) << r.error().c_str();
    EXPECT_EQ(lengths, (std::vector<size_t>{100, 64, 0, 65536}));
    // The 100-byte buffer's last entry is zero past its data.
    size_t at = bytes.find(std::string(100, 'x'));
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.substr(at + 100, 28), std::string(28, '\0'));
}

TEST_F(tracetest, sections_close_innermost_first_and_the_file_section_only_when_forced)
{
    ASSERT_TRUE(t->initialize(0, 0));
    t->end_section(false); // the operations section
    EXPECT_EQ(t->opensections(), 1u);
    t->end_section(false);
    EXPECT_EQ(t->opensections(), 1u);
    t->begin_section(section_summary);
    t.release(); // the destructor forces everything closed and flushes
    zqr_tracereader r((const unsigned char *)bytes.data(), bytes.size());
    trace_entry e;
    while (r.next(e)) {
    }
    EXPECT_TRUE(r.error().empty()) << r.error().c_str();
    EXPECT_TRUE(r.open().empty());
    EXPECT_EQ(r.offset(), bytes.size());
}

TEST_F(tracetest, a_handler_that_fails_once_disables_the_trace_for_good)
{
    ASSERT_TRUE(t->initialize(0, 0));
    failing = true;
    t->flush();
    EXPECT_TRUE(t->isdisabled());
    failing = false;
    int64_t before = t->bytes();
    zqrtrace::write(t, 1, 1);
    EXPECT_FALSE(zqrtrace::trace_buffer(t, 1, 1, "x", 1));
    EXPECT_EQ(t->bytes(), before);
    t->flush();
    EXPECT_TRUE(bytes.empty());
}

TEST(TraceTest, initialize_needs_a_handler)
{
    zqr_tracep t(new zqr_trace("", "c"));
    EXPECT_FALSE(t->initialize(0, 0));
    EXPECT_STREQ(t->source().c_str(), "c");
}

TEST_F(tracetest, typed_records_fill_their_fields_and_statistics_their_parts)
{
    ASSERT_TRUE(t->initialize(0, 0));
    zqrtrace::synth(t, 1, 2, 3, 4);
    zqrtrace::synth_extent(t, 0x1234, 5, 6, 7, 8);
    zqrtrace::end_checksum(t, 9, 10, 0xDEADBEEF);
    statsummary s;
    s.count = 7;
    s.minimum = 1.5;
    s.mean = 2.25;
    s.maximum = 3;
    s.stddev = 0.5;
    s.sum = 15.75;
    zqrtrace::statistic(t, stat_write, s);
    const uint64_t io[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    zqrtrace::zqrinstance_io(t, io);
    t->flush();
    std::vector<trace_entry> e = entries();
    size_t n = e.size();
    const trace_entry &sy = e[n - 9], &se = e[n - 8], &ec = e[n - 7];
    EXPECT_EQ(sy.get48(4), 1u);
    EXPECT_EQ(sy.get48(10), 2u);
    EXPECT_EQ(sy.get48(16), 3u);
    EXPECT_EQ(sy.get32(22), 4u);
    EXPECT_EQ(se.get16(4), 0x1234);
    EXPECT_EQ(se.get48(18), 7u);
    EXPECT_EQ(se.get32(24), 8u);
    EXPECT_EQ(ec.get32(16), 0xDEADBEEFu);
    // The real-number statistic: two parts of hundredths, the count unscaled.
    const trace_entry &a = e[n - 6], &b = e[n - 5];
    EXPECT_EQ(a.get8(1), 1);
    EXPECT_EQ(a.get16(4), stat_write);
    EXPECT_EQ(a.get8(6), 0);
    EXPECT_EQ(a.get8(7), 2);
    EXPECT_EQ(a.get64(8), 150u);
    EXPECT_EQ(a.get64(16), 225u);
    EXPECT_EQ(a.get64(24), 300u);
    EXPECT_EQ(b.get8(6), 1);
    EXPECT_EQ(b.get64(8), 50u);
    EXPECT_EQ(b.get64(16), 1575u);
    EXPECT_EQ(b.get64(24), 7u);
    // Ten counters in four parts: three, three, three, one and two zeros.
    for (int p = 0; p < 4; p++) {
        const trace_entry &x = e[n - 4 + p];
        EXPECT_EQ(x.get8(1), 0);
        EXPECT_EQ(x.get8(6), p);
        EXPECT_EQ(x.get8(7), 4);
        EXPECT_EQ(x.get64(8), p < 3 ? (uint64_t)p * 3 + 1 : 10u);
        EXPECT_EQ(x.get64(24), p < 3 ? (uint64_t)p * 3 + 3 : 0u);
    }
}

TEST(TraceRecordsTest, hundredths_cover_the_whole_unsigned_range)
{
    struct {
        double x;
        uint64_t want;
    } cases[] = {{1.5, 150},
                 {0, 0},
                 {-3, 0},
                 {0.019, 1},
                 {1e17, 10000000000000000000ULL},
                 {1.5e17, 15000000000000000000ULL},
                 {1e30, UINT64_MAX}};
    for (auto &c : cases)
        EXPECT_EQ(zqrtrace::hundredths(c.x), c.want) << c.x;
}

TEST(TraceRecordsTest, an_empty_handle_takes_nothing)
{
    zqr_tracep none;
    zqrtrace::write(none, 1, 2);
    EXPECT_FALSE(zqrtrace::begin_section(none, 5));
    EXPECT_FALSE(zqrtrace::trace_buffer(none, 1, 1, "x", 1));
    zqr_regionstats r;
    r.add(1, 0, 10);
    EXPECT_FALSE(r.write(none));
}

TEST(TraceRecordsTest, region_statistics_count_the_first_eight_regions_and_whole_units)
{
    const uint64_t M = 4194304;
    zqr_regionstats r;
    struct {
        uint16_t region;
        uint64_t offset, length;
        uint32_t units; // of the region after the add
    } cases[] = {
        {1, M, 4 * M / 4 * 1, 1},  // 4 MiB aligned: one unit
        {2, M / 4, M, 0},          // 4 MiB starting 1 MiB into a unit: none
        {3, 0, 2 * M, 2},          // 8 MiB aligned: two
        {3, M / 2, M - 1, 2},      // under 4 MiB: none more
        {4, M - 1, 2 * M + 1, 2},  // (2M + 1 + M - 1 - M) / M
    };
    for (auto &c : cases) {
        r.add(c.region, c.offset, c.length);
        EXPECT_EQ(r.regions().at(c.region).units, c.units) << c.region << " " << c.offset;
    }
    for (uint16_t g = 5; g <= 9; g++)
        r.add(g, 0, 100);
    r.add(9, 0, 100);
    EXPECT_FALSE(r.regions().at(9).recording);
    EXPECT_EQ(r.regions().at(9).count, 0u);
    EXPECT_EQ(r.regions().at(3).count, 2u);
    EXPECT_EQ(r.regions().at(3).bytes, 3 * M - 1);

    std::string bytes;
    std::vector<size_t> blocks;
    bool failing = false;
    zqr_tracep t(new zqr_trace("", "c"));
    t->add_output_handler(new memoryout(&bytes, &blocks, &failing));
    ASSERT_TRUE(t->initialize(0, 0));
    ASSERT_TRUE(r.write(t));
    t.release();
    zqr_tracereader rd((const unsigned char *)bytes.data(), bytes.size());
    trace_entry e;
    std::vector<int> seen;
    bool inside = false;
    while (rd.next(e)) {
        if (e.type() == trace_begin_section && e.get16(7) == section_virtual_synth) inside = true;
        if (e.type() == trace_virtual_synth_info) {
            EXPECT_TRUE(inside);
            seen.push_back(e.get16(4));
        }
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8})); // the ninth is absent
}

TEST(TraceRecordsTest, the_self_test_passes_and_reports_each_record)
{
    ustring report;
    EXPECT_TRUE(zqr_trace_selftest_run(report));
    std::string r(report.c_str(), report.length());
    EXPECT_EQ(r.find("ZQR Trace self test\n\tval=0xbbaa99887766, &packed07.x1p=0xbbaa99887766, x2=0x33"), 0u) << r;
    EXPECT_NE(r.find("&packed14.x8p=0xbbaa99887766, x1=0x33, x2=0x33, x3=0x33, x4=0x33, x5=0x33, x6=0x33, x7=0x33"),
              std::string::npos);
    EXPECT_TRUE(zqr_trace_selftest());
}

TEST(TraceReaderTest, damaged_images_stop_the_reading_cleanly)
{
    auto image = [](std::initializer_list<trace_entry> es, size_t extra) {
        std::string s;
        for (auto &e : es)
            s.append((const char *)e.b, 32);
        s.append(extra, '\0');
        return s;
    };
    trace_entry begin(trace_begin_section), end(trace_end_section), buf(trace_buffer), bad(200);
    begin.put16(7, 4);
    end.put16(5, 5);
    trace_entry longbuf = buf, oddbuf = buf, overbuf = buf;
    longbuf.put32(10, 64);
    longbuf.put32(14, 64);
    oddbuf.put32(10, 10);
    oddbuf.put32(14, 40);
    overbuf.put32(10, 70000);
    overbuf.put32(14, 70016);
    struct {
        const char *what;
        std::string bytes;
        int entries;
        bool fault;
    } cases[] = {
        {"end of a section not open", image({begin, end}, 0), 1, true},
        {"buffer data past the end", image({longbuf}, 32), 0, true},
        {"padded length not a multiple of 32", image({oddbuf}, 64), 0, true},
        {"buffer over 64 KiB", image({overbuf}, 0), 0, true},
        {"unknown type", image({bad}, 0), 0, true},
        {"trailing part of an entry", image({begin}, 31), 1, false},
        {"empty", std::string(), 0, false},
    };
    for (auto &c : cases) {
        zqr_tracereader r((const unsigned char *)c.bytes.data(), c.bytes.size());
        trace_entry e;
        int n = 0;
        while (r.next(e))
            n++;
        EXPECT_EQ(n, c.entries) << c.what;
        EXPECT_EQ(!r.error().empty(), c.fault) << c.what;
        ustring h;
        zqr_tracereader again((const unsigned char *)c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(again.header(h)) << c.what;
    }
}

} // namespace
