// The typed records of the appliance operation trace: what the container
// writers and the container statistics put into a trace (zqrmgr/zqr_trace.h),
// the per-region synthesis statistics that end up as the trace's virtual
// synthesis section, and the packed-layout self test the writer runs once
// per process before it traces anything.
//
// Every operation does nothing (and answers false where it answers) when the
// handle is empty or the trace is disabled.
//
// Thread safety: the operations run on the caller's thread and take no lock;
// a region map belongs to one context manager.
#pragma once

#include "quillet/base/ustring.h"
#include "zqrmgr/zqr_trace.h"
#include "zqrmgr/zqrio.h"

#include <map>
#include <stdint.h>

// Statistic identifiers of the statistics entries.
enum zqr_trace_statistic : uint16_t {
    stat_none = 0,
    stat_container = 1,
    stat_summary_synth = 2,
    stat_synth_region = 3,
    stat_raw_synth = 4,
    stat_merged_synth = 5,
    stat_synth_call = 6,
    stat_write_region = 7,
    stat_writes_per_region = 8,
    stat_write = 9,
    stat_summary_write = 10,
    stat_buffered_write = 11,
    stat_unbuffered_write = 12,
    stat_user_buffered_write = 13,
    stat_checksum_region_cnt = 14,
    stat_checksum_region = 15,
    stat_zqrinstance_io = 16,
    stat_zqp_write_file = 17,
    stat_segmentation = 18,
};

namespace zqrtrace
{

void write(const zqr_tracep &t, uint64_t offset, uint64_t length);
void begin_checksum(const zqr_tracep &t, uint64_t offset);
void synth(const zqr_tracep &t, uint64_t extentOffset, uint64_t targetOffset, uint64_t length, uint32_t value);
void end_checksum(const zqr_tracep &t, uint64_t start, uint64_t length, uint32_t checksum);
void synth_extent(const zqr_tracep &t, uint16_t source, uint64_t sourceOffset, uint64_t destination,
                  uint64_t length, uint32_t checksum);
void progress(const zqr_tracep &t, uint64_t position, uint64_t total);
bool begin_section(const zqr_tracep &t, uint16_t section);
// Force false leaves the outermost open section open.
bool end_section(const zqr_tracep &t, bool force);
bool buffer(const zqr_tracep &t, uint16_t kind, uint16_t subtype, uint16_t payloadType, const void *data,
            uint32_t length);
// A caller's buffer: kind 2 with subtype = trace type.
bool trace_buffer(const zqr_tracep &t, uint16_t traceType, uint16_t payloadType, const void *data,
                  uint32_t length);

// A sample statistic as two entries of value form 1: (min, avg, max) and
// (sdev, sum) times 100, then the unscaled count.
void statistic(const zqr_tracep &t, uint16_t kind, const statsummary &s);
// Counter statistics, one per kind that carries counters.
void summary_synth(const zqr_tracep &t, uint64_t requests, uint64_t merged, uint64_t calls, uint64_t bytes,
                   uint64_t time);
void checksum_region_cnt(const zqr_tracep &t, uint64_t regions);
void segmentation(const zqr_tracep &t, uint64_t first, uint64_t second);
void container(const zqr_tracep &t, uint64_t size, uint32_t checksum, uint64_t writeTime);
void summary_write(const zqr_tracep &t, uint64_t requests, uint64_t regions, uint64_t bytes);
void zqrinstance_io(const zqr_tracep &t, const uint64_t values[10]);
void zqp_write_file(const zqr_tracep &t, const uint64_t values[6]);

// A real number times 100 as unsigned 64-bit; values of 2^63 and more go
// through the upper half so the whole range is usable; negative or NaN is 0,
// past the range the largest value.
uint64_t hundredths(double x);

} // namespace zqrtrace

// Synthesis statistics by source region (the low 16 bits of a source stream):
// only the first 8 regions seen are counted.
class zqr_regionstats
{
  public:
    struct region {
        bool recording;  // one of the first eight
        uint32_t count;  // extents
        uint64_t bytes;  // bytes synthesized
        uint32_t units;  // 4 MiB units crossed
    };
    // Counts one extent of length bytes at offset in region r.
    void add(uint16_t r, uint64_t offset, uint64_t length);
    // Section 7 with one entry per recording region in rising order; false
    // when the trace is empty or disabled.
    bool write(const zqr_tracep &t) const;
    const std::map<uint16_t, region> &regions() const { return map; }

  private:
    std::map<uint16_t, region> map; // every region seen
};

// The packed-layout self test, run once per process; later calls give the
// first result. Its report goes to the warning channel only when it fails.
bool zqr_trace_selftest();
// The test itself, with its report text.
bool zqr_trace_selftest_run(ustring &report);
