// The typed trace records, the per-region synthesis statistics and the
// packed-layout self test.
#include "zqrmgr/zqr_tracerecords.h"

#include "quillet/base/output.h"

#include <mutex>
#include <string.h>

namespace
{

const uint64_t M4 = 4194304;

// Tests the handle before dereferencing it. The record operations call this before building an
// entry; stats_entry does not, so its callers must.
bool live(const zqr_tracep &t)
{
    return t && !t->isdisabled();
}

// One statistics entry: identifier, part index and count, three values.
void stats_entry(const zqr_tracep &t, uint16_t kind, bool hundredths, uint8_t part, uint8_t parts, uint64_t a,
                 uint64_t b, uint64_t c)
{
    // The identifier, part numbers and three 64-bit values fill bytes 4 to 31 completely, so a
    // fourth value needs another entry.
    trace_entry e(trace_stats);
    e.put8(1, hundredths ? 1 : 0);
    e.put16(4, kind);
    e.put8(6, part);
    e.put8(7, parts);
    e.put64(8, a);
    e.put64(16, b);
    e.put64(24, c);
    t->push_entry(e);
}

// A statistic of counters, three to an entry, the last entry zero-filled.
void counters(const zqr_tracep &t, uint16_t kind, const uint64_t *v, int n)
{
    if (!live(t)) return;
    // Rounds up to whole entries: 5 counters give (5 + 2) / 3 = 2 parts, and the second carries
    // v[3], v[4] and a zero. Readers can't tell that filler from a counter of zero except by
    // knowing the kind.
    uint8_t parts = (uint8_t)((n + 2) / 3);
    for (uint8_t p = 0; p < parts; p++) {
        uint64_t x[3] = {0, 0, 0};
        for (int i = 0; i < 3 && p * 3 + i < n; i++)
            x[i] = v[p * 3 + i];
        stats_entry(t, kind, false, p, parts, x[0], x[1], x[2]);
    }
}

} // namespace

namespace zqrtrace
{

// Truncates rather than rounds: 1.239 becomes 123. Infinity takes the same path as other values
// past the range.
uint64_t hundredths(double x)
{
    double v = x * 100.0;
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here.
    if (!(v > 0)) return 0;
    const double half = 9223372036854775808.0; // 2^63
    if (v >= 2 * half) return UINT64_MAX;
    // Converts only the part above 2^63 and adds 2^63 back as an integer, so the double being
    // converted stays below 2^63.
    if (v >= half) return (uint64_t)(v - half) + (1ULL << 63);
    return (uint64_t)v;
}

void write(const zqr_tracep &t, uint64_t offset, uint64_t length)
{
    if (!live(t)) return;
    trace_entry e(trace_write);
    // Two 48-bit fields lie back to back at bytes 4 and 10. An offset or length of 2^48 or more
    // loses its upper bits here.
    e.put48(4, offset);
    e.put48(10, length);
    t->push_entry(e);
}

void begin_checksum(const zqr_tracep &t, uint64_t offset)
{
    if (!live(t)) return;
    trace_entry e(trace_begin_checksum);
    e.put48(4, offset);
    t->push_entry(e);
}

void synth(const zqr_tracep &t, uint64_t extentOffset, uint64_t targetOffset, uint64_t length, uint32_t value)
{
    if (!live(t)) return;
    trace_entry e(trace_synth);
    e.put48(4, extentOffset);
    e.put48(10, targetOffset);
    e.put48(16, length);
    // The three 48-bit fields end at byte 21, so this 32-bit value starts at 22, which is not a
    // multiple of four; the accessors work at byte offsets.
    e.put32(22, value);
    t->push_entry(e);
}

void end_checksum(const zqr_tracep &t, uint64_t start, uint64_t length, uint32_t checksum)
{
    if (!live(t)) return;
    trace_entry e(trace_end_checksum);
    e.put48(4, start);
    e.put48(10, length);
    e.put32(16, checksum);
    t->push_entry(e);
}

void synth_extent(const zqr_tracep &t, uint16_t source, uint64_t sourceOffset, uint64_t destination,
                  uint64_t length, uint32_t checksum)
{
    if (!live(t)) return;
    trace_entry e(trace_synth_extent);
    // The leading 16-bit source shifts the 48-bit fields to 6, 12 and 18, unlike the entries that
    // start them at byte 4.
    e.put16(4, source);
    e.put48(6, sourceOffset);
    e.put48(12, destination);
    e.put48(18, length);
    e.put32(24, checksum);
    t->push_entry(e);
}

void progress(const zqr_tracep &t, uint64_t position, uint64_t total)
{
    if (!live(t)) return;
    trace_entry e(trace_backup_progress);
    e.put48(4, position);
    e.put48(10, total);
    t->push_entry(e);
}

bool begin_section(const zqr_tracep &t, uint16_t section)
{
    return live(t) && t->begin_section(section);
}

bool end_section(const zqr_tracep &t, bool force)
{
    return live(t) && t->end_section(force);
}

bool buffer(const zqr_tracep &t, uint16_t kind, uint16_t subtype, uint16_t payloadType, const void *data,
            uint32_t length)
{
    if (!live(t)) return false;
    // An oversized length goes on with an empty fileref, so `data` is not touched; push_buffer
    // then refuses it by its length and leaves the trace enabled.
    if (length > ZQR_TRACE_MAX_BUFFER) return t->push_buffer(kind, subtype, payloadType, fileref(), length);
    fileref f;
    f.create_filemem_copy(data, length);
    return t->push_buffer(kind, subtype, payloadType, f, length);
}

bool trace_buffer(const zqr_tracep &t, uint16_t traceType, uint16_t payloadType, const void *data,
                  uint32_t length)
{
    return buffer(t, buffer_caller, traceType, payloadType, data, length);
}

void statistic(const zqr_tracep &t, uint16_t kind, const statsummary &s)
{
    if (!live(t)) return;
    stats_entry(t, kind, true, 0, 2, hundredths(s.minimum), hundredths(s.mean), hundredths(s.maximum));
    // The count is the one value not multiplied by 100, although the entry is marked as
    // hundredths. It passes through 32 bits, so the upper half of its field is zero.
    stats_entry(t, kind, true, 1, 2, hundredths(s.stddev), hundredths(s.sum), (uint64_t)(uint32_t)s.count);
}

void summary_synth(const zqr_tracep &t, uint64_t requests, uint64_t merged, uint64_t calls, uint64_t bytes,
                   uint64_t time)
{
    // Order is part of the format: the first entry holds requests, merged and calls, the second
    // bytes, time and a zero.
    const uint64_t v[5] = {requests, merged, calls, bytes, time};
    counters(t, stat_summary_synth, v, 5);
}

void checksum_region_cnt(const zqr_tracep &t, uint64_t regions)
{
    counters(t, stat_checksum_region_cnt, &regions, 1);
}

void segmentation(const zqr_tracep &t, uint64_t first, uint64_t second)
{
    const uint64_t v[2] = {first, second};
    counters(t, stat_segmentation, v, 2);
}

void container(const zqr_tracep &t, uint64_t size, uint32_t checksum, uint64_t writeTime)
{
    const uint64_t v[3] = {size, checksum, writeTime};
    counters(t, stat_container, v, 3);
}

void summary_write(const zqr_tracep &t, uint64_t requests, uint64_t regions, uint64_t bytes)
{
    const uint64_t v[3] = {requests, regions, bytes};
    counters(t, stat_summary_write, v, 3);
}

void zqrinstance_io(const zqr_tracep &t, const uint64_t values[10])
{
    // The parameter is really a pointer, so the caller must supply ten readable values. They take
    // four entries, the last with values[9] and two zeros.
    counters(t, stat_zqrinstance_io, values, 10);
}

void zqp_write_file(const zqr_tracep &t, const uint64_t values[6])
{
    counters(t, stat_zqp_write_file, values, 6);
}

} // namespace zqrtrace

// ---- region statistics ----

void zqr_regionstats::add(uint16_t r, uint64_t offset, uint64_t length)
{
    auto it = map.find(r);
    if (it == map.end()) {
        // A region beyond the eighth still gets a map entry, marked as not recording, so its later
        // extents are recognized and dropped by the test below. The map therefore grows with each
        // new region, counted or not.
        it = map.emplace(r, region{true, 0, 0, 0}).first;
        if (map.size() > 8) {
            it->second.recording = false;
            return;
        }
    }
    region &g = it->second;
    if (!g.recording) return;
    g.count++;
    g.bytes += length;
    if (length >= M4) {
        // Counts the aligned 4 MiB units that the extent covers completely. With offset 1 MiB and
        // length 8 MiB the extent runs from 1 to 9 MiB, giving (8 + 1 - 4) / 4 = 1, the unit from
        // 4 to 8. The length test above keeps the subtraction from wrapping; length 4 MiB at
        // offset 1 MiB gives 0.
        uint64_t u = offset % M4 != 0 ? (length + offset % M4 - M4) / M4 : length / M4;
        if (u > 0) g.units += (uint32_t)u;
    }
}

bool zqr_regionstats::write(const zqr_tracep &t) const
{
    if (!live(t)) return false;
    // The section is written even when no region was added, so it can be empty.
    t->begin_section(section_virtual_synth);
    for (auto &r : map) {
        if (!r.second.recording) continue;
        trace_entry e(trace_virtual_synth_info);
        e.put16(4, r.first);
        e.put32(6, r.second.count);
        e.put64(10, r.second.bytes);
        e.put32(18, r.second.units);
        t->push_entry(e);
    }
    t->end_section(false);
    return true;
}

// ---- self test ----

namespace
{

// k - 1 single bytes, a 48-bit field as high and low parts, one trailing byte.
template <int N> struct __attribute__((packed)) packedrecord {
    uint8_t x[N > 0 ? N : 1];
    uint16_t high;
    uint32_t low;
    uint8_t tail;
};
// A separate type for zero single bytes, because the template's array has at least one element and
// would push the value one byte along.
struct __attribute__((packed)) packedrecord0 {
    uint16_t high;
    uint32_t low;
    uint8_t tail;
};

// Its six bytes differ from each other and from the 0x33 fill, so a swapped half or a stray byte
// shows up in the comparison.
const uint64_t SELFTEST_VALUE = 0xbbaa99887766ULL;

ustring hex48(uint64_t v)
{
    return ustring::sprintf("%llx", (unsigned long long)v);
}

// Lays the record from byte 4 of an area of 0x33 bytes, stores the value and
// checks that no neighbouring byte changed and the value reads back.
template <class R> bool checkrecord(int singles, ustring &report)
{
    unsigned char area[32];
    memset(area, 0x33, sizeof area);
    R *r = reinterpret_cast<R *>(area + 4);
    r->high = (uint16_t)(SELFTEST_VALUE >> 32);
    r->low = (uint32_t)SELFTEST_VALUE;
    uint64_t back = ((uint64_t)r->high << 32) | r->low;
    bool ok = back == SELFTEST_VALUE && r->tail == 0x33 && area[3] == 0x33;
    // First byte behind the record: with two singles the value takes area bytes 6 to 11, the tail
    // is byte 12 and checking starts at 13. The largest record, with seven singles, ends at byte
    // 17, well inside the area.
    int at = 4 + singles + 6 + 1;
    for (int i = at; i < 32; i++)
        ok = ok && area[i] == 0x33;
    report += ustring::sprintf("\n\tval=0x%s, &packed%02d.x%dp=0x%s", hex48(SELFTEST_VALUE).c_str(), singles + 7,
                               singles + 1, hex48(back).c_str());
    for (int i = 0; i < singles; i++) {
        ok = ok && area[4 + i] == 0x33;
        report += ustring::sprintf(", x%d=0x%x", i + 1, area[4 + i]);
    }
    report += ustring::sprintf(", x%d=0x%x", singles + 2, r->tail);
    return ok;
}

} // namespace

bool zqr_trace_selftest_run(ustring &report)
{
    report = ustring("ZQR Trace self test");
    bool ok = checkrecord<packedrecord0>(0, report);
    // The check stands left of `&& ok` so that it runs even after an earlier failure; the other
    // way round, short-circuiting would leave later layouts out of the report.
    ok = checkrecord<packedrecord<1>>(1, report) && ok;
    ok = checkrecord<packedrecord<2>>(2, report) && ok;
    ok = checkrecord<packedrecord<3>>(3, report) && ok;
    ok = checkrecord<packedrecord<4>>(4, report) && ok;
    ok = checkrecord<packedrecord<5>>(5, report) && ok;
    ok = checkrecord<packedrecord<6>>(6, report) && ok;
    ok = checkrecord<packedrecord<7>>(7, report) && ok;
    return ok;
}

bool zqr_trace_selftest()
{
    static std::once_flag once;
    static bool result = false;
    // Threads that arrive during the first run wait for it to finish, so none reads `result`
    // before it is set. The report is dropped if the test passes or no global output exists.
    std::call_once(once, [] {
        ustring report;
        result = zqr_trace_selftest_run(report);
        if (!result && output::global()) output::global()->print(2, "%s", report.c_str());
    });
    return result;
}
