/*
 * Writes one container as a single stream that mixes new bytes with ranges taken from existing
 * containers, and keeps its checksums, nested markers and statistics. sendData gathers small
 * pieces in a buffer and processExtent queues extents; each settles the other kind first, so
 * m_Pending counts one kind at a time and is added to m_Committed when that kind is closed. That
 * order also feeds the file checksum in destination order. initialize must run before any data,
 * and finalize runs once at the end: it settles what is left, reads the last figures and passes
 * the counters through printSummary into a zqrfs_ctxtmgr_stats record, which formats them.
 */
#include "zqrmgr/zqrfs_ctxtmgr.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "quillet/base/xml_message.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"

#include <algorithm>
#include <atomic>
#include <stdarg.h>
#include <string.h>
#include <string>

#define ZQR_UNIT "zqrmgr/zqrfs_ctxtmgr"

namespace
{

// Four MiB in bytes, the block size to which alignedSynthesis lines up source and destination.
const uint64_t M4 = 4194304;
// Ticks of filetimenow() in one second. A tick is therefore 100 ns, which is why the dumps divide
// by 10 to get microseconds and rate() divides by 10000 to get milliseconds.
const uint64_t SECOND = 10000000;

// Shared by the whole process and atomic, so that objects built on different threads still get
// different ids for their debug lines.
std::atomic<uint32_t> instance_counter{0};
std::atomic<uint32_t> initialized_count{0};

ustring dec(uint64_t n)
{
    return ustring::sprintf("%llu", (unsigned long long)n);
}

ustring hexu(uint64_t n)
{
    return ustring::sprintf("%llX", (unsigned long long)n);
}

ustring hex8(uint32_t n)
{
    return ustring::sprintf("%08x", n);
}

ustring size_text(double x)
{
    return ustring::fromsize(4, 5, x);
}

statsummary summary_of(const statvalue &v)
{
    statsummary s;
    s.set(v);
    return s;
}

// Without a global output the answer is false, so callers can ask before they have tested the
// output pointer themselves.
bool channel_on(int ch)
{
    output *o = output::global();
    return o && o->level(ch) > 0;
}

} // namespace

// ---- zqrfs_ctxtmgr_stats ----

namespace
{

ustring grouped(double v, int decimals)
{
    return ustring::fromdouble(decimals, v);
}

ustring plain(double v, int decimals)
{
    return ustring::fromdouble_fixed(decimals, v);
}

// The grouped number and its size text in brackets.
ustring valsize(double v, int decimals)
{
    return ustring::sprintf("%s (%s)", grouped(v, decimals).c_str(), size_text(v).c_str());
}

// A zero divisor counts as 1, so an empty container prints 0 instead of a NaN. With a nonzero
// numerator the result is the numerator itself: ratio(5, 0) is 5, which is why percentages that
// might overshoot are capped by their callers.
double ratio(double a, double b)
{
    return a / (b != 0 ? b : 1.0);
}

ustring statline(const statsummary &s)
{
    return ustring::sprintf("min=%s, avg=%s, max=%s, sdev=%s, n=%s", valsize(s.minimum, 0).c_str(),
                            valsize(s.mean, 2).c_str(), valsize(s.maximum, 0).c_str(), valsize(s.stddev, 2).c_str(),
                            grouped(s.count, 0).c_str());
}

// Yields five fields in the fixed order minimum, mean, maximum, deviation, count. The decimals
// argument reaches just the mean and the deviation; the other three are whole numbers by nature
// and print with none.
ustring csvgroup(const statsummary &s, int decimals)
{
    return ustring::sprintf("%s,%s,%s,%s,%s", plain(s.minimum, 0).c_str(), plain(s.mean, decimals).c_str(),
                            plain(s.maximum, 0).c_str(), plain(s.stddev, decimals).c_str(),
                            plain(s.count, 0).c_str());
}

} // namespace

zqrfs_ctxtmgr_stats::zqrfs_ctxtmgr_stats(double cap)
    : rateCap(cap), haveOpenStats(false), haveWriteStats(false), totalSize(0), misalignedExtents(0),
      misalignedUnits(0), fileChecksum(0), regionsBegun(0), slicesInRegion(0), slicesWritten(0), regionsEnded(0),
      extentRequests(0), synthBytes(0), extentsSynthesized(0), synthCalls(0), piecesInBuffer(0), bytesWritten(0),
      markersBegun(0), synthTime(0), writeTime(0)
{
    memset(openFileStats, 0, sizeof(openFileStats));
    memset(writeIOStats, 0, sizeof(writeIOStats));
    // The initialiser list covers the plain counters, not the summaries. A summary added to the
    // record has to join this list as well to be cleared with the others.
    for (statsummary *s : {&slicesPerRegion, &bytesPerRegion, &requestSizes, &mergedSizes, &batchBytes,
                           &unbufferedSizes, &piecesPerFlush, &bytesPerFlush, &sliceSizes, &synthPerRegion,
                           &markerLengths})
        s->clear();
}

MEMMAN_POOLED(zqrfs_ctxtmgr_stats)

double zqrfs_ctxtmgr_stats::rate(uint64_t bytes, uint64_t time) const
{
    // Per second over the time in milliseconds plus one, so no time is zero.
    double r = (double)bytes * 1000.0 / (((double)time + 10000.0) / 10000.0);
    // The cap keeps very short times from printing absurd speeds. 1,000,000 bytes in 10,000,000
    // ticks give 1e9 / 1001, about 999,001 per second; 100,000,000 bytes in zero ticks would give
    // 1e11 and come out as the cap, 5e10 for the record made in printSummary.
    return r < rateCap ? r : rateCap;
}

// Joins unit and file with a slash and then folds double slashes, so a unit ending in one does not
// leave two: "su/" and "img" give "su/img". With no storage unit the bare file name stands alone,
// without a leading slash.
ustring zqrfs_ctxtmgr_stats::containerName() const
{
    if (storageUnit.empty()) return fileName;
    return ustring::sprintf("%s/%s", storageUnit.c_str(), fileName.c_str()).replaceall("//", "/");
}

// Works from the percentage back to bytes, so the cap at 100 percent limits both numbers. With a
// size of 1000 and 250 bytes after compression it prints 250 bytes and 25%; with 1200 bytes after
// compression it prints 1000 bytes and 100%. The network share is not capped here, unlike in
// summary().
ustring zqrfs_ctxtmgr_stats::newDataLine() const
{
    double size = (double)totalSize;
    double post = (double)openFileStats[3], network = (double)openFileStats[5];
    double p = std::min(ratio(post * 100, size), 100.0);
    return ustring::sprintf("%s (%s%%) new data backed up with network load of %s (%s%%)",
                            size_text((double)(uint64_t)(p * size / 100)).c_str(), plain(p, 3).c_str(),
                            size_text(network).c_str(), plain(ratio(network * 100, size), 3).c_str());
}

// Gives 41 fields: the leading "1" and eight groups of five. The position of a field is its only
// label, so a reordered or inserted group shifts all the fields after it for whoever parses the
// line.
ustring zqrfs_ctxtmgr_stats::csvLine() const
{
    const std::pair<const statsummary *, int> groups[] = {
        {&synthPerRegion, 0}, {&requestSizes, 0},    {&mergedSizes, 2}, {&batchBytes, 0},
        {&bytesPerRegion, 0}, {&slicesPerRegion, 0}, {&sliceSizes, 0},  {&markerLengths, 0}};
    ustring line("1");
    for (auto &g : groups)
        line += ustring::sprintf(",%s", csvgroup(*g.first, g.second).c_str());
    return line;
}

// Builds the long report. Its rows come from the counters kept by the context manager, apart from
// those taken from openFileStats and writeIOStats, which were fetched from the stream and may be
// missing.
ustring zqrfs_ctxtmgr_stats::summary() const
{
    double size = (double)totalSize;
    const char *na = "Not Available";
    // finalize zeroes the arrays before it asks for the figures, so a failed fetch would look like
    // a real zero. The flag tells the two apart and prints the words instead.
    auto sized = [&](uint64_t v) { return haveOpenStats ? valsize((double)v, 0) : ustring(na); };
    auto counted = [&](uint64_t v) { return haveOpenStats ? grouped((double)v, 0) : ustring(na); };
    // Shared by the caller's row and the appliance's row. Bytes and times are parameters, but the
    // region count and the synthesis call count come from this record in both rows.
    auto written = [&](double wbytes, double sbytes, double total, uint64_t wtime, uint64_t stime) {
        return ustring::sprintf("%s%% was scanned and written in %s regions in %s seconds (%sPS), %s%% was already "
                                "on the ZQ system and synthesized in %s calls in %s seconds (%sPS)",
                                plain(ratio(wbytes * 100, total), 3).c_str(), grouped((double)regionsBegun, 0).c_str(),
                                grouped((double)wtime / SECOND, 3).c_str(),
                                size_text(rate((uint64_t)wbytes, wtime)).c_str(),
                                plain(ratio(sbytes * 100, total), 3).c_str(), grouped(batchBytes.count, 0).c_str(),
                                grouped((double)stime / SECOND, 3).c_str(),
                                size_text(rate((uint64_t)sbytes, stime)).c_str());
    };
    // The uses below show the layout: entries 4 and 5 are written bytes and their time, 2 and 3
    // synthesized bytes and their time, and 8 the total. The times are in the same ticks as
    // SECOND.
    const uint64_t *io = writeIOStats;
    ustring caller = written((double)bytesWritten, (double)synthBytes, size, writeTime, synthTime);
    ustring appliance = haveWriteStats
                            ? written((double)io[4], (double)io[2], (double)io[8], io[5], io[3])
                            : ustring("Not available");
    ustring newdata("Not available");
    // Here both percentages are capped at 100, and the time is the sum of the synthesis and write
    // times reported for the stream, not the times measured by the caller.
    if (haveOpenStats)
        newdata = ustring::sprintf(
            "%s%% new data backed up with network load of %s%% in %s seconds (%sPS)",
            plain(std::min(ratio((double)openFileStats[3] * 100, size), 100.0), 3).c_str(),
            plain(std::min(ratio((double)openFileStats[5] * 100, size), 100.0), 3).c_str(),
            grouped((double)(io[3] + io[5]) / SECOND, 3).c_str(), size_text(rate(totalSize, io[3] + io[5])).c_str());
    const statsummary &b = bytesPerFlush, &u = unbufferedSizes, &w = slicesPerRegion;
    const std::pair<const char *, ustring> rows[] = {
        {"CSV Summary:", csvLine()},
        {"Container file name:", containerName()},
        {"Synthesis summary:",
         ustring::sprintf("%s requests merged to %s in %s synthesis calls", grouped((double)extentRequests, 0).c_str(),
                          grouped((double)extentsSynthesized, 0).c_str(), grouped((double)synthCalls, 0).c_str())},
        {"Synthesis merge ratio:", plain(ratio((double)extentRequests, (double)extentsSynthesized), 2)},
        {"Synthesis requests:", grouped((double)extentRequests, 0)},
        {"Synthesis regions:", grouped(synthPerRegion.count, 0)},
        {"Synthesis region stats:", statline(synthPerRegion)},
        {"Synthesis size:", valsize((double)synthBytes, 0)},
        {"Average synthesis size:",
         ustring::sprintf("%s requests, %s", grouped(ratio((double)extentRequests, (double)synthCalls), 0).c_str(),
                          size_text(ratio((double)synthBytes, (double)synthCalls)).c_str())},
        {"Raw synthesis stats:", statline(requestSizes)},
        {"Merged synthesis stats:", statline(mergedSizes)},
        {"Synthesis call stats:", statline(batchBytes)},
        {"Write requests:", grouped((double)slicesWritten, 0)},
        {"Write regions:", grouped((double)regionsBegun, 0)},
        {"Write region stats:", statline(bytesPerRegion)},
        {"Writes per region:",
         ustring::sprintf("min=%s, avg=%s, max=%s, sdev=%s, n=%s", grouped(w.minimum, 0).c_str(),
                          grouped(w.mean, 2).c_str(), grouped(w.maximum, 0).c_str(), grouped(w.stddev, 2).c_str(),
                          grouped(w.count, 0).c_str())},
        {"Write size:", ustring::sprintf("%s (%s) in %s write calls", grouped((double)bytesWritten, 0).c_str(),
                                         size_text((double)bytesWritten).c_str(),
                                         grouped((double)slicesWritten, 0).c_str())},
        {"Average write size:", valsize(ratio((double)bytesWritten, (double)slicesWritten), 0)},
        {"Write stats:", statline(sliceSizes)},
        {"Buffered Write stats:",
         ustring::sprintf("min=%s, avg=%s, max=%s, sdev=%s, avg user=%s, n=%s, bytes=%s (%s)",
                          grouped(b.minimum, 0).c_str(), grouped(b.mean, 2).c_str(), grouped(b.maximum, 0).c_str(),
                          grouped(b.stddev, 2).c_str(), grouped(piecesPerFlush.mean, 2).c_str(),
                          grouped(b.count, 0).c_str(), grouped(b.sum, 0).c_str(), size_text(b.sum).c_str())},
        {"Unbuffered Write stats:",
         ustring::sprintf("min=%s, avg=%s, max=%s, sdev=%s, n=%s, bytes=%s (%s)", grouped(u.minimum, 0).c_str(),
                          grouped(u.mean, 2).c_str(), grouped(u.maximum, 0).c_str(), grouped(u.stddev, 2).c_str(),
                          grouped(u.count, 0).c_str(), grouped(u.sum, 0).c_str(), size_text(u.sum).c_str())},
        {"Checksum regions:", grouped((double)markersBegun, 0)},
        {"Checksum region stats:", statline(markerLengths)},
        {"Synthesis percent:", ustring::sprintf("%s%%", plain(ratio((double)synthBytes * 100, size), 2).c_str())},
        {"Container size:", valsize(size, 0)},
        {"Container checksum:", ustring::sprintf("0x%X", fileChecksum)},
        {"Segmentation values:", ustring::sprintf("%s, %s", grouped((double)misalignedExtents, 0).c_str(),
                                                  grouped((double)misalignedUnits, 0).c_str())},
        {"Pre-compression size:", sized(openFileStats[2])},
        {"Post-compression size:", sized(openFileStats[3])},
        {"Redundant bytes:", sized(openFileStats[4])},
        {"Network bytes:", sized(openFileStats[5])},
        {"Total segments:", counted(openFileStats[0])},
        {"Redundant segments:", counted(openFileStats[1])},
        {"Summary caller:", caller},
        {"Summary quoralink:", appliance},
        {"Summary:", newdata},
    };
    ustring s("Container Statistics Summary\n");
    for (auto &r : rows)
        s += ustring::sprintf("    %-23s %s\n", r.first, r.second.c_str());
    return s;
}

// Writes the same figures as summary() in binary form, as one section of the trace. The caller
// must have ended its own section beforehand, as printSummary does. Returns false, with nothing
// written, when there is no trace.
bool zqrfs_ctxtmgr_stats::traceSummary(const zqr_tracep &t) const
{
    if (!t) return false;
    zqrtrace::begin_section(t, section_summary);
    zqrtrace::summary_synth(t, extentRequests, extentsSynthesized, synthCalls, synthBytes, synthTime);
    zqrtrace::statistic(t, stat_synth_region, synthPerRegion);
    zqrtrace::statistic(t, stat_raw_synth, requestSizes);
    zqrtrace::statistic(t, stat_merged_synth, mergedSizes);
    zqrtrace::statistic(t, stat_synth_call, batchBytes);
    zqrtrace::summary_write(t, slicesWritten, regionsBegun, bytesWritten);
    zqrtrace::statistic(t, stat_write_region, bytesPerRegion);
    zqrtrace::statistic(t, stat_writes_per_region, slicesPerRegion);
    zqrtrace::statistic(t, stat_write, sliceSizes);
    zqrtrace::statistic(t, stat_buffered_write, bytesPerFlush);
    zqrtrace::statistic(t, stat_unbuffered_write, unbufferedSizes);
    zqrtrace::statistic(t, stat_user_buffered_write, piecesPerFlush);
    zqrtrace::checksum_region_cnt(t, markersBegun);
    zqrtrace::statistic(t, stat_checksum_region, markerLengths);
    zqrtrace::segmentation(t, misalignedExtents, misalignedUnits);
    zqrtrace::container(t, totalSize, fileChecksum, writeTime);
    zqrtrace::zqrinstance_io(t, writeIOStats);
    zqrtrace::zqp_write_file(t, openFileStats);
    zqrtrace::end_section(t, false);
    return true;
}

// ---- construction ----

zqrfs_ctxtmgr::zqrfs_ctxtmgr(uint32_t handle, uint32_t writeStream, const std::map<ustring, ustring> &options)
    : m_Handle(handle), m_WriteStream(writeStream), m_SourceStream(0), m_Committed(0), m_MarkerStart(0), m_Pending(0),
      m_MarkerLength(0), m_SynthSinceRegion(0), m_MisalignedExtents(0), m_MisalignedUnits(0), m_ChecksumType(1),
      m_RegionCtx(nullptr), m_MergeCtx(nullptr), m_FileCtx(nullptr), m_MarkerCtx(nullptr), m_MergeOpen(false),
      m_FileCtxReady(false), m_MarkerOpen(false), m_RegionChecksum(0), m_FileChecksum(0), m_MarkerChecksum(0),
      m_PendingCount(0), m_AllExtentsChecksummed(true), m_MarkerValid(false), m_Initialized(false),
      m_Finalized(false), m_RegionsBegun(0), m_SlicesInRegion(0), m_SlicesWritten(0), m_RegionsEnded(0),
      m_ExtentRequests(0), m_SynthBytes(0), m_ExtentsSynthesized(0), m_SynthCalls(0), m_PiecesInBuffer(0),
      m_BytesWritten(0), m_MarkersBegun(0), m_RegionOpen(false), m_SynthTime(0), m_WriteTime(0),
      m_LastOpenStats(0), m_FirstPendingTime(0), m_LastFullStats(0), m_BufferFill(0), m_BufferCapacity(0),
      m_MaxBufferedWrite(65536), m_InstanceId(instance_counter++), m_ProgressInterval(SECOND), m_NextProgress(0)
{
    memset(m_PendingExtents, 0, sizeof(m_PendingExtents));
    memset(m_OpenFileStats, 0, sizeof(m_OpenFileStats));
    memset(m_WriteIOStats, 0, sizeof(m_WriteIOStats));
    // Seconds, indexed by the set argument of getContextStats. Set 2, for example, flushes after
    // 30 seconds, fetches the open-file figures after 3 and does the full refresh after 300; set 4
    // uses one second for all three.
    const uint64_t flush[5] = {60, 60, 30, 10, 1}, open[5] = {6, 6, 3, 1, 1}, full[5] = {600, 600, 300, 100, 1};
    for (int i = 0; i < 5; i++) {
        m_FlushInterval[i] = flush[i] * SECOND;
        m_OpenInterval[i] = open[i] * SECOND;
        m_FullInterval[i] = full[i] * SECOND;
    }
    // Diagnostic bits are read once, here, so a later change to the slots does not affect an
    // object that already exists. Buffering is on unless its bit in slot 27 is set.
    uint32_t diag = (uint32_t)debugslot(25);
    m_Buffering = !((uint32_t)debugslot(27) & 0x40000000u);
    m_Debug = diag & 0x10;
    // The three dump flags choose which text is built, but that text still goes out through
    // debugLine. Without the 0x10 bit as well, a dump flag costs the formatting and prints
    // nothing.
    m_SliceDump = diag & 0x4000000;
    m_SynthDump = diag & 0x8000000;
    m_SendDump = diag & 0x10000000;
    for (auto &o : options)
        m_Options[o.first] = o.second;
    // With buffering off the capacity and the fill stay 0, and flushBufferedWrites then returns at
    // its first test, so its callers need not ask which mode is in use.
    if (m_Buffering) {
        m_BufferCapacity = 262144;
        m_Buffer.create_filemem(m_BufferCapacity);
    }
    debugLine("zqrfs_ctxtmgr::ctor instance id=%d", (int)m_InstanceId);
}

// Releases the checksum contexts and flushes the trace, but writes no data: bytes still in the
// buffer and extents still queued are dropped. Whoever wants them in the container must call
// finalize first.
zqrfs_ctxtmgr::~zqrfs_ctxtmgr()
{
    struct {
        zqp_checksum_ctx_t **ctx;
        const char *what;
    } all[] = {
        {&m_RegionCtx, "new file data"},
        {&m_MergeCtx, "existing file data (synthesis)"},
        {&m_FileCtx, "existing file data (synthesis) plus new file data"},
        {&m_MarkerCtx, "file data between markers"},
    };
    // Each context is freed in its own try block, so one failure does not keep the rest from being
    // freed. The exception must not leave a destructor, where it would end the process, so it
    // becomes a debug line.
    for (auto &a : all) {
        if (!*a.ctx) continue;
        try {
            zqrapi::checksum_free(*a.ctx);
        } catch (const ZQRMgrException &e) {
            debugLine("zqrfs_ctxtmgr::dtor: encountered error with checksum free for %s, ZQR result code: "
                      "%d, desc: %s",
                      a.what, (int)e.code(), ZQR_GetErrorString(e.code()));
        }
    }
    if (m_Trace) m_Trace->flush();
    debugLine("zqrfs_ctxtmgr::dtor instance id=%d", (int)m_InstanceId);
}

MEMMAN_POOLED(zqrfs_ctxtmgr)

// ---- helpers ----

void zqrfs_ctxtmgr::debugLine(const char *fmt, ...)
{
    // The caller has already formatted its arguments by the time this test runs, which is why the
    // slice, synthesis and send dumps check their own flags before they build any text.
    if (!m_Debug || !output::global()) return;
    va_list ap;
    va_start(ap, fmt);
    output::global()->vmessage(6, 1, true, false, fmt, ap);
    va_end(ap);
}

// Presence of the option is what counts; its value is not looked at. When it is set, extents are
// placed by alignedSynthesis, which may leave gaps, and the checks for sequential offsets are
// skipped because a caller's own count would no longer match.
bool zqrfs_ctxtmgr::copyForward() const
{
    return m_Options.find(ustring("ZQ_USECOPY_FWD")) != m_Options.end();
}

// Forgets queued extents together with their bytes in m_Pending, so a later flush does not send a
// batch that has failed. If no extent is queued, m_Pending counts new data and is left alone.
// m_Committed does not move in either case.
void zqrfs_ctxtmgr::resetOnError()
{
    if (m_Trace) m_Trace->flush();
    if (m_PendingCount) {
        m_PendingCount = 0;
        m_Pending = 0;
    }
}

// The common way out for errors: settles the state, then throws. Callers put no return after it,
// so it must not come back. The cause is added only if the message does not contain it yet, which
// keeps a rethrown text from naming it twice.
void zqrfs_ctxtmgr::fail(uint32_t code, const std::string &message)
{
    resetOnError();
    // The code names the cause (a full data target above all): a call run by
    // a worker thread leaves no details on this one, so the text carries it.
    const char *cause = code ? ZQR_GetErrorString(code) : "";
    if (cause && *cause && message.find(cause) == std::string::npos)
        ZQR_THROW(code, message + ": " + cause);
    ZQR_THROW(code, message);
}

// Runs one call and, if it throws a ZQRMgrException, turns it into fail() with the given message
// and the same code. Other exception types pass through untouched and so skip resetOnError.
template <class Op> void zqrfs_ctxtmgr::checked(const char *message, Op op)
{
    try {
        op();
    } catch (const ZQRMgrException &e) {
        fail(e.code(), message);
    }
}

// ---- life ----

void zqrfs_ctxtmgr::initialize(const zqrpath &path, uint32_t checksumType)
{
    // A second call returns silently and keeps the first path and checksum type.
    if (m_Initialized) return;
    // Room for a thousand nested markers, so that ordinary nesting does not reallocate the stack
    // while data is flowing.
    m_MarkerStack.reserve(1000);
    m_Path = path;
    m_ChecksumType = checksumType;
    checked("initialize: encountered an error with checksum allocation for new file data",
            [&] { m_RegionCtx = zqrapi::checksum_alloc(m_ChecksumType); });
    checked("initialize: encountered an error with checksum allocation for existing file data (synthesis)",
            [&] { m_MergeCtx = zqrapi::checksum_alloc(m_ChecksumType); });
    checked("initialize: encountered an error with checksum allocation for existing file data (synthesis) "
            "plus new file data",
            [&] { m_FileCtx = zqrapi::checksum_alloc(m_ChecksumType); });
    checked("initialize: encountered an error with checksum initialization for existing file data "
            "(synthesis) plus new file data",
            [&] { zqrapi::checksum_init(m_FileCtx, m_ChecksumType); });
    // The file context is started once and runs until finalize. The region and merge contexts are
    // only allocated here; they are started anew for each write region and each run of merged
    // extents.
    m_FileCtxReady = true;
    checked("initialize: encountered an error with checksum allocation for file data between markers",
            [&] { m_MarkerCtx = zqrapi::checksum_alloc(m_ChecksumType); });
    zqr_note_trace_disabled();
    memset(m_OpenFileStats, 0, sizeof(m_OpenFileStats));
    // The clocks start one second in the past, so a query with set 4, whose intervals are one
    // second, is due as soon as the clock has moved on at all.
    uint64_t before = filetimenow() - SECOND;
    m_LastOpenStats = m_FirstPendingTime = m_LastFullStats = before;
    m_Initialized = true;
    // Opens the outermost marker at the start of the container. It stays at the bottom of the
    // marker stack while the caller's own markers nest inside it, and finalize closes it with its
    // last endMarker call.
    uint64_t offset = 0;
    beginMarker(&offset);
}

// ---- new data ----

void zqrfs_ctxtmgr::sendData(uint32_t handle, uint32_t writeStream, const fileref &buffer,
                             const uint64_t *offset)
{
    uint32_t code = 0;
    uint32_t size = buffer.size();
    if (m_SendDump) {
        ustring head = ustring::sprintf("%s%s", buffer.get() ? buffer.get()->hexprefix(16).c_str() : "",
                                        size > 16 ? "..." : "");
        debugLine(":dump:%d:zqrmgr:sendData: writing %s of length %s bytes at requested offset %s (0x%s)",
                  (int)m_InstanceId, head.c_str(), dec(size).c_str(), dec(end()).c_str(), hexu(end()).c_str());
    }
    if (handle != m_Handle || writeStream != m_WriteStream)
        fail(ZQR_RC_INVALID_ARG, "sendData: Handles 'handle' or 'shWrite' did not match");
    // The first piece after an extent opens a region. Opening it flushes the queued extents, which
    // moves m_Committed, so the offset below must be read after this line.
    if (!m_RegionOpen) beginDataSlices2();
    uint64_t at = end();
    // The caller may pass the offset it believes it is at. A mismatch would leave its catalogue
    // pointing at the wrong bytes, so the write is refused before any checksum or counter has
    // changed.
    if (!copyForward() && offset && *offset != at)
        fail(ZQR_RC_INVALID_ARG, ustring::sprintf("sendData: offset is not sequential: offset: %s, new offset: %s",
                                                  dec(at).c_str(), dec(*offset).c_str())
                                     .tostdstring());
    checked("sendData: encountered an error with checksum update for new file data",
            [&] { zqrapi::checksum_update(m_RegionCtx, buffer); });
    if (m_MarkerOpen) {
        // Once an extent without a checksum has passed through the marker its checksum can no
        // longer be worked out, so updating it is skipped. The length is still counted, since
        // endMarker reports it either way.
        if (m_MarkerValid) {
            checked("sendData: encountered an error with checksum update for marker data",
                    [&] { zqrapi::checksum_update(m_MarkerCtx, buffer); });
        }
        m_MarkerLength += size;
    }
    uint64_t start = filetimenow();
    code = 0;
    // Unbuffered mode queues the caller's piece directly, whatever its size.
    if (!m_Buffering) {
        code = zqrapi::queue_write((int32_t)m_Handle, m_WriteStream, buffer);
        m_UnbufferedSizes.add(size);
    } else if ((int32_t)size <= m_MaxBufferedWrite && m_BufferFill + size <= m_BufferCapacity) {
        // Small pieces are gathered until the next one would not fit. Four pieces of 65536 bytes
        // fill the 262144 byte buffer exactly and stay in it; the fifth triggers the flush below
        // and starts the new buffer. An empty piece copies nothing but still counts as a piece.
        if (size) memcpy(m_Buffer.data() + m_BufferFill, buffer.data(), size);
        m_PiecesInBuffer++;
        m_BufferFill += size;
    } else {
        // Buffered bytes come earlier in the container than this piece, so they must be queued
        // first, even when this piece is large and bypasses the buffer.
        try {
            flushBufferedWrites();
        } catch (const ZQRMgrException &e) {
            // Failed below, after the dump and trace of this slice.
            code = e.code();
        }
        // A piece over the buffering limit is queued as it is, which saves a copy. It is skipped
        // if the flush failed, because writing it then would leave a hole in front of it.
        if (code == 0 && (int32_t)size > m_MaxBufferedWrite) {
            code = zqrapi::queue_write((int32_t)m_Handle, m_WriteStream, buffer);
            m_UnbufferedSizes.add(size);
        } else if (code == 0) {
            memcpy(m_Buffer.data(), buffer.data(), size);
            m_PiecesInBuffer++;
            m_BufferFill = size;
        }
    }
    // Measured on the calling thread: it covers copying into the buffer, flushing and queueing,
    // not the time the worker later spends on the write.
    uint64_t took = filetimenow() - start;
    m_WriteTime += took;
    if (m_SliceDump) {
        ustring text = ustring::sprintf("Written slice #%s of length %s bytes at offset %s (0x%s) in %s micro-seconds.",
                                        dec(m_SlicesWritten + 1).c_str(), dec(size).c_str(), dec(at).c_str(),
                                        hexu(at).c_str(), dec(took / 10).c_str());
        debugLine(":dump:%d:zqrmgr: %s", (int)m_InstanceId, text.c_str());
    }
    if (m_Trace) {
        zqrtrace::write(m_Trace, at, size);
        // Progress records are limited to one per interval, however small the pieces are. The
        // sizes include this piece by hand because the counters are advanced only further down.
        uint64_t now = filetimenow();
        if (now >= m_NextProgress) {
            zqrtrace::progress(m_Trace, at + size, m_BytesWritten + size);
            m_NextProgress = now + m_ProgressInterval;
        }
    }
    // The counters below move only after success, so a refused piece is not part of m_Pending or
    // m_BytesWritten. The region and marker checksums have taken it in already, though, so they no
    // longer match the counters once this has thrown.
    if (code) fail(code, "sendData: failed write stream for new file data");
    m_SlicesInRegion++;
    m_Pending += size;
    m_BytesWritten += size;
    m_SliceSizes.add(size);
    m_SlicesWritten++;
}

// Queues the gathered pieces as one write. It leaves m_Pending alone, since sendData counted each
// piece on arrival, and it does not end the region, so it can run in the middle of one.
void zqrfs_ctxtmgr::flushBufferedWrites()
{
    if (m_BufferFill == 0) return;
    fileref slice;
    // The slice covers just the filled part, so the unused tail of the buffer is not written.
    slice.create_fileslice32(m_Buffer, 0, m_BufferFill);
    uint32_t code = zqrapi::queue_write((int32_t)m_Handle, m_WriteStream, slice);
    // The queued write keeps the old buffer until the worker has written it.
    m_Buffer = fileref();
    m_Buffer.create_filemem(m_BufferCapacity);
    m_BytesPerFlush.add(m_BufferFill);
    m_PiecesPerFlush.add(m_PiecesInBuffer);
    m_BufferFill = 0;
    m_PiecesInBuffer = 0;
    // Thrown plainly rather than through fail(), because the callers differ: sendData finishes its
    // dump and trace first, endRegion adds its own message, and getContextStats carries on without
    // fresh figures. The fill is already back to 0, so the same bytes are not queued a second
    // time.
    if (code) throw ZQRMgrException(code, ZQR_UNIT, __LINE__);
}

// ---- write regions ----

void zqrfs_ctxtmgr::beginDataSlices2()
{
    // Queued extents lie in front of the new data. They have to be sent and added to the file
    // checksum before the region starts, and m_Pending must be back at 0, because the region uses
    // it for its own length.
    flushPendingExtents();
    checked("beginDataSlices: encountered an error with checksum initialization for new file data",
            [&] { zqrapi::checksum_init(m_RegionCtx, m_ChecksumType); });
    m_RegionsBegun++;
    // Closes the statistic for the synthesized bytes between two regions. Regions with no
    // synthesis before them add no sample, so the minimum is not dragged to zero.
    if (m_SynthSinceRegion > 0) {
        m_SynthPerRegion.add((double)m_SynthSinceRegion);
        m_SynthSinceRegion = 0;
    }
    m_RegionOpen = true;
}

// The offset is read after the queued extents have been flushed, so it is the place where the
// region's first byte will go. A null pointer is accepted if the caller does not need it.
void zqrfs_ctxtmgr::beginDataSlices(uint64_t *offset)
{
    bool open = m_RegionOpen;
    beginDataSlices2();
    m_RegionOpen = open;
    if (offset) *offset = m_Committed;
}

// Shared by the implicit and the explicit end of a region; the flag changes just the messages.
// Each of the three results may be null.
void zqrfs_ctxtmgr::endRegion(bool explicitEnd, uint64_t *offset, uint64_t *length, uint32_t *checksum)
{
    // The pieces still in the buffer belong to this region and must be queued before its bytes are
    // counted as committed, or an extent sent next could overtake them.
    try {
        flushBufferedWrites();
    } catch (const ZQRMgrException &e) {
        fail(e.code(), explicitEnd ? "endDataSlices: encountered an error with flushing buffered writes"
                                   : "endDataSlices2: encountered an error with flushing buffered writes");
    }
    checked("endDataSlices: encountered an error with checksum finalization for new file data",
            [&] { zqrapi::checksum_final(m_RegionCtx, &m_RegionChecksum); });
    if (explicitEnd)
        debugLine(":dump:%d:endSlice offset=0 length=%s checksum=0x%s dstoffset=%s", (int)m_InstanceId,
                  dec(m_Pending).c_str(), hex8(m_RegionChecksum).c_str(), dec(m_Committed).c_str());
    else
        debugLine(":dump:%d:endWriteRegion offset=%s length=%s checksum=0x%s", (int)m_InstanceId,
                  dec(m_Committed).c_str(), dec(m_Pending).c_str(), hex8(m_RegionChecksum).c_str());
    // The results are taken before the commit below changes the counters. With 1000 bytes
    // committed and 500 pending, the caller gets offset 1000 and length 500, and m_Committed then
    // becomes 1500 with m_Pending at 0.
    if (checksum) *checksum = m_RegionChecksum;
    if (offset) *offset = m_Committed;
    if (length) *length = m_Pending;
    m_BytesPerRegion.add((double)m_Pending);
    m_SlicesPerRegion.add((double)m_SlicesInRegion);
    // Adds the whole region to the file checksum from its own checksum and length, without reading
    // the data again. Combining depends on order, so this has to happen before any later extent is
    // combined.
    checked(
        "endDataSlices: encountered an error with checksum combine for existing file data (synthesis) plus "
        "new file data",
        [&] { zqrapi::checksum_combine(m_FileCtx, m_RegionChecksum, m_Pending); });
    m_SlicesInRegion = 0;
    m_RegionsEnded++;
    m_Committed += m_Pending;
    m_Pending = 0;
}

// Ends a region that sendData opened by itself. Clearing the flag makes the next piece open a new
// region with a fresh checksum.
void zqrfs_ctxtmgr::endDataSlices2()
{
    endRegion(false, nullptr, nullptr, nullptr);
    m_RegionOpen = false;
}

void zqrfs_ctxtmgr::endDataSlices(uint64_t *offset, uint64_t *length, uint32_t *checksum)
{
    endRegion(true, offset, length, checksum);
}

// ---- synthesis ----

uint32_t zqrfs_ctxtmgr::processExtent(uint32_t handle, uint32_t writeStream, uint32_t sourceStream,
                                      const zqr_extent &extent, const uint64_t *offset)
{
    uint32_t code = 0;
    uint64_t requested = offset ? *offset : end();
    if (m_SliceDump)
        debugLine(":dump:%d:processExtent offset=%s length=%s checksum=0x%s dstoffset=%s", (int)m_InstanceId,
                  dec(extent.offset).c_str(), dec(extent.length).c_str(), hex8(extent.checksum).c_str(),
                  dec(requested).c_str());
    // New data sent earlier is written and committed first. From here to the next region,
    // m_Pending counts extent bytes alone.
    if (m_RegionOpen) endDataSlices2();
    if (handle != m_Handle || writeStream != m_WriteStream)
        fail(ZQR_RC_INVALID_ARG, "processExtent: handles 'handle' or 'shWrite' did not match");
    uint64_t at = end();
    // Extents without an explicit offset always pass, since the request then defaults to the
    // current end of the stream.
    if (!copyForward() && requested != at)
        fail(ZQR_RC_INVALID_ARG,
             ustring::sprintf("processExtent: offset is not sequential: offset: %s, new extent offset: %s",
                              dec(at).c_str(), dec(requested).c_str())
                 .tostdstring());
    m_RequestSizes.add((double)extent.length);
    uint64_t now = filetimenow();
    // A batch goes out under a single source stream, so an extent from another one forces the
    // queue out first. So does a batch whose first extent has waited 30 minutes (18,000,000,000
    // ticks), and one that would reach 100,000,000,000 bytes with this extent added.
    if (m_PendingCount && (sourceStream != m_SourceStream || now > m_FirstPendingTime + 17999999999ULL ||
                           m_Pending + extent.length > 99999999999ULL)) {
        flushPendingExtents();
    }
    // This can only fall from true to false. After the first extent without a checksum, later
    // batches are sent with checksum kind 0.
    m_AllExtentsChecksummed = m_AllExtentsChecksummed && extent.hasChecksum;
    if (m_PendingCount == 0) {
        m_FirstPendingTime = filetimenow();
        m_PendingExtents[0] = zqp_region_t{extent.offset, extent.length, extent.checksum, 0};
        m_PendingCount = 1;
    } else {
        zqp_region_t &last = m_PendingExtents[m_PendingCount - 1];
        // An extent that continues the previous one in the source is merged into it. Offset 0 with
        // length 100 followed by offset 100 with length 50 becomes a single entry of length 150,
        // which saves a slot and a request. Destinations need no test, because extents are laid
        // one after another.
        if (last.offset + last.length == extent.offset) {
            if (m_AllExtentsChecksummed) {
                // The first merge seeds the context with the checksum the entry already has; later
                // ones only add to it. While the context is open, the entry's own word is out of
                // date and must not be used until the context has been finalised into it.
                if (!m_MergeOpen) {
                    checked("processExtent: encountered an error with checksum initialization for existing "
                            "file data (synthesis)",
                            [&] { zqrapi::checksum_init(m_MergeCtx, m_ChecksumType); });
                    // The length is read before the entry grows below; the combine needs the
                    // length that belongs to the old checksum.
                    uint64_t len = last.length;
                    checked("processExtent: encountered an error with checksum combine for merging previous "
                            "extent for existing file data",
                            [&] { zqrapi::checksum_combine(m_MergeCtx, last.word, len); });
                    m_MergeOpen = true;
                }
                uint64_t len = extent.length;
                checked(
                    "processExtent: encountered an error with checksum combine for merging new extent for "
                    "existing file data",
                    [&] { zqrapi::checksum_combine(m_MergeCtx, extent.checksum, len); });
            }
            last.length += extent.length;
        } else {
            // The run is broken, so its combined checksum is stored in the entry now. The context
            // has to be free again for the next run.
            if (m_MergeOpen) {
                checked("processExtent: encountered an error with checksum finalization for previous extent "
                        "for existing file data",
                        [&] { zqrapi::checksum_final(m_MergeCtx, &last.word); });
                m_MergeOpen = false;
            }
            // The queue holds 64 entries. The 65th that cannot be merged sends the others off and
            // starts a new batch, whose waiting time begins here.
            if (m_PendingCount == 64) {
                flushPendingExtents();
                m_FirstPendingTime = filetimenow();
            }
            m_PendingExtents[m_PendingCount++] = zqp_region_t{extent.offset, extent.length, extent.checksum, 0};
        }
    }
    if (m_MarkerOpen) {
        if (m_MarkerValid && extent.hasChecksum) {
            // Not fatal here: the extent is taken, and its code is the answer.
            try {
                zqrapi::checksum_combine(m_MarkerCtx, extent.checksum, extent.length);
            } catch (const ZQRMgrException &e) {
                code = e.code();
            }
        } else {
            // One extent without a checksum spoils the marker for good: endMarker then reports
            // ZQR_BAD_CHECKSUM for it and passes the invalid state on to the enclosing marker.
            m_MarkerValid = false;
        }
        m_MarkerLength += extent.length;
    }
    if (m_SliceDump) {
        ustring text = ustring::sprintf(
            "Synthesize extent# %s of %s bytes at offset %s (0x%s) with checksum 0x%s from handle %s to offset %s "
            "(0x%s).",
            dec(m_ExtentRequests + 1).c_str(), dec(extent.length).c_str(), dec(extent.offset).c_str(),
            hexu(extent.offset).c_str(), hex8(extent.checksum).c_str(), dec(sourceStream).c_str(), dec(at).c_str(),
            hexu(at).c_str());
        debugLine(":dump:%d:zqrmgr: %s", (int)m_InstanceId, text.c_str());
    }
    zqrtrace::synth(m_Trace, extent.offset, at, extent.length, extent.checksum);
    m_Pending += extent.length;
    m_ExtentRequests++;
    // Set last on purpose: the flushes above must still send the old batch under the stream it was
    // read from.
    m_SourceStream = sourceStream;
    return code;
}

// Places each extent so that its whole 4 MiB blocks land on 4 MiB boundaries of the destination,
// leaving a gap in front where needed. Gaps are recorded in m_Holes by offset and added to *gaps,
// which the caller must add to the committed length. Extents that contain no whole block are
// placed without a gap.
void zqrfs_ctxtmgr::alignedSynthesis(uint32_t kind, uint64_t *gaps)
{
    uint64_t dest = m_Committed;
    for (uint32_t i = 0; i < m_PendingCount; i++) {
        zqp_region_t r = m_PendingExtents[i];
        uint64_t s = r.offset, n = r.length;
        // Splits the extent into a head up to the next source boundary, whole blocks and a tail.
        // For offset 1 MiB and length 10 MiB the head is 3 MiB, the range crosses 2 boundaries, so
        // one whole block of 4 MiB lies between them, and 3 MiB remain as the tail.
        uint64_t first = std::min(M4 - s % M4, n);
        uint64_t blocks = (s + n) / M4 - s / M4;
        uint64_t middle = blocks >= 2 ? (blocks - 1) * M4 : 0;
        // A source offset already on a boundary has no head; what was taken for one is a whole
        // block. Offset 0 with length 10 MiB thus gives no head, 8 MiB of blocks and a 2 MiB tail.
        if (first == M4) {
            middle += M4;
            first = 0;
        }
        uint64_t last = n - first - middle;
        if (last == M4) middle += M4;
        if (middle > 0) {
            // Where the first whole block would land, counted from the last destination boundary.
            // With a 3 MiB head and the destination at 0 this is 3 MiB, so a gap of 1 MiB puts the
            // block at 4 MiB. With the destination at 2 MiB it is 5 MiB, past one boundary, so the
            // gap is 3 MiB and the block lands at 8 MiB.
            uint64_t phase = first + dest % M4;
            if (phase % M4 != 0) {
                uint64_t gap = phase < M4 ? M4 - phase : 2 * M4 - phase;
                m_Holes[dest] = gap;
                *gaps += gap;
                dest += gap;
            }
        }
        // One request per extent, because a gap between two of them breaks the single continuous
        // destination that a joint request has.
        zqrapi::synthesize_file((int32_t)m_Handle, m_WriteStream, m_SourceStream, 1, &r, dest, n, kind);
        dest += n;
    }
}

// Sends the queued extents as one batch starting at m_Committed and commits them. Does nothing on
// an empty queue, so callers use it freely before any step that needs the extents settled.
void zqrfs_ctxtmgr::flushPendingExtents()
{
    if (m_PendingCount == 0) return;
    uint32_t code = 0;
    // Just the last entry can still have an open merge, since processExtent closes the run before
    // it adds another entry.
    if (m_MergeOpen) {
        checked("flushPendingExtents: encountered an error with checksum finalization for existing file data "
                "(synthesis)",
                [&] { zqrapi::checksum_final(m_MergeCtx, &m_PendingExtents[m_PendingCount - 1].word); });
        m_MergeOpen = false;
    }
    uint64_t dest = m_Committed;
    for (uint32_t i = 0; i < m_PendingCount; i++) {
        zqp_region_t &r = m_PendingExtents[i];
        uint64_t len = r.length;
        // The entries are added to the file checksum in destination order, using the words
        // finalised above. No data passes through here; the stored checksums stand in for it.
        checked("flushPendingExtents: encountered an error with checksum combine for existing file data "
                "(synthesis) plus new file data",
                [&] { zqrapi::checksum_combine(m_FileCtx, r.word, len); });
        m_SynthBytes += r.length;
        m_MergedSizes.add((double)r.length);
        if ((r.offset + dest) % M4 != 0) {
            m_MisalignedExtents++;
            m_MisalignedUnits += (dest + r.length) / M4 - dest / M4;
        }
        dest += r.length;
    }
    // Kind 0 is passed when extents without checksums have been seen, as their words cannot be
    // checked against the data.
    uint32_t kind = m_AllExtentsChecksummed ? m_ChecksumType : 0;
    uint64_t start = filetimenow();
    uint64_t gaps = 0;
    bool ok = true;
    try {
        if (copyForward())
            alignedSynthesis(kind, &gaps);
        else
            zqrapi::synthesize_file((int32_t)m_Handle, m_WriteStream, m_SourceStream, m_PendingCount,
                                    m_PendingExtents, m_Committed, m_Pending, kind);
    } catch (const ZQRMgrException &e) {
        // The trace and the dump below still tell what was asked.
        ok = false;
        code = e.code();
    }
    uint64_t took = filetimenow() - start;
    m_SynthTime += took;
    if (m_SynthDump) {
        uint64_t d = m_Committed;
        for (uint32_t i = 0; i < m_PendingCount; i++) {
            const zqp_region_t &r = m_PendingExtents[i];
            ustring tail = i + 1 == m_PendingCount ? ustring::sprintf(" in %s micro-seconds", dec(took / 10).c_str())
                                                   : ustring();
            ustring text = ustring::sprintf(
                "Synthesized extent #%s of length %s bytes at offset %s (0x%s) with checksum 0x%s from handle %s to "
                "offset %s (0x%s)%s.",
                dec(m_ExtentsSynthesized + i + 1).c_str(), dec(r.length).c_str(), dec(r.offset).c_str(),
                hexu(r.offset).c_str(), hex8(r.word).c_str(), dec(m_SourceStream).c_str(), dec(d).c_str(),
                hexu(d).c_str(), tail.c_str());
            debugLine(":dump:%d:quoralink: %s", (int)m_InstanceId, text.c_str());
            d += r.length;
        }
    }
    uint64_t d = m_Committed;
    for (uint32_t i = 0; i < m_PendingCount; i++) {
        const zqp_region_t &r = m_PendingExtents[i];
        zqrtrace::synth_extent(m_Trace, (uint16_t)m_SourceStream, r.offset, d, r.length, r.word);
        m_SourceStats.add((uint16_t)m_SourceStream, d, r.length);
        d += r.length;
    }
    // Thrown only after the trace and dump loops, which read the queue: fail() empties it.
    // m_Committed has not moved by then.
    if (!ok) fail(code ? code : ZQR_RC_FAILED, "flushPendingExtents: encountered an error writing existing file data "
                                               "via synthesis now");
    m_ExtentsSynthesized += m_PendingCount;
    // Counts batches, not appliance requests: with the copy-forward option one batch makes a
    // request per extent and still adds 1 here.
    m_SynthCalls++;
    m_BatchBytes.add((double)m_Pending);
    m_SynthSinceRegion += m_Pending;
    m_PendingCount = 0;
    // Gaps take up room in the container as well. 10 MiB of extents with a 1 MiB gap move the end
    // by 11 MiB, while the synthesized byte counters grow by 10.
    m_Committed += m_Pending + gaps;
    m_Pending = 0;
}

// ---- markers ----

void zqrfs_ctxtmgr::beginMarker(uint64_t *offset)
{
    m_MarkersBegun++;
    // Starting an inner marker suspends the open one: its checksum so far is finalised and saved
    // with its start, length and validity, because there is just one marker context to work with.
    // endMarker picks it up from there.
    if (m_MarkerOpen) {
        checked("beginMarker: encountered an error with checksum finalization for prior marker data",
                [&] { zqrapi::checksum_final(m_MarkerCtx, &m_MarkerChecksum); });
        m_MarkerStack.push_back(marker{m_MarkerStart, m_MarkerLength, m_MarkerChecksum, m_MarkerValid});
    }
    checked("beginMarker: encountered an error with checksum initialization for newer marker data",
            [&] { zqrapi::checksum_init(m_MarkerCtx, m_ChecksumType); });
    m_MarkerLength = 0;
    m_MarkerOpen = true;
    m_MarkerValid = true;
    m_MarkerStart = end();
    if (offset) *offset = m_MarkerStart;
    zqrtrace::begin_checksum(m_Trace, m_MarkerStart);
}

// Reports the innermost marker and folds it into the one around it. With no marker open only the
// checksum is set, to ZQR_BAD_CHECKSUM; offset and length keep whatever the caller had in them, so
// the checksum has to be tested first.
void zqrfs_ctxtmgr::endMarker(uint64_t *offset, uint64_t *length, uint32_t *checksum)
{
    if (!m_MarkerOpen) {
        if (checksum) *checksum = ZQR_BAD_CHECKSUM;
        return;
    }
    m_MarkerLengths.add((double)m_MarkerLength);
    checked("endMarker: encountered an error with checksum finalization for current marker data",
            [&] { zqrapi::checksum_final(m_MarkerCtx, &m_MarkerChecksum); });
    if (checksum) *checksum = m_MarkerValid ? m_MarkerChecksum : ZQR_BAD_CHECKSUM;
    if (length) *length = m_MarkerLength;
    if (offset) *offset = m_MarkerStart;
    // The outermost marker has nothing to be folded into. After this, data is no longer counted
    // towards any marker until beginMarker is called again.
    if (m_MarkerStack.empty()) {
        m_MarkerOpen = false;
        return;
    }
    if (checksum) zqrtrace::end_checksum(m_Trace, m_MarkerStart, m_MarkerLength, *checksum);
    marker outer = m_MarkerStack.back();
    m_MarkerStack.pop_back();
    // Rebuilds the outer marker's running checksum from two parts: the bytes before the inner
    // marker, then the inner marker's bytes. The order must match the container. An outer marker
    // with 100 bytes that enclosed an inner one of 40 goes on with length 140 and its own start.
    checked("endMarker: encountered an error with checksum initialization for prior marker data",
            [&] { zqrapi::checksum_init(m_MarkerCtx, m_ChecksumType); });
    uint64_t len = outer.length;
    checked("endMarker: encountered an error with checksum combine for prior marker data",
            [&] { zqrapi::checksum_combine(m_MarkerCtx, outer.checksum, len); });
    len = m_MarkerLength;
    checked("endMarker: encountered an error with checksum combine for newer marker data",
            [&] { zqrapi::checksum_combine(m_MarkerCtx, m_MarkerChecksum, len); });
    // The outer marker contains the inner one's bytes, so it is valid only if both were.
    bool valid = outer.valid && m_MarkerValid;
    m_MarkerLength = outer.length + m_MarkerLength;
    m_MarkerStart = outer.start;
    m_MarkerValid = valid;
}

// ---- statistics ----

bool zqrfs_ctxtmgr::getOpenFileStats(bool sync)
{
    // Fetched into a local first, so that on failure m_OpenFileStats keeps the figures of the last
    // good fetch. The caller learns of the failure by the false result alone; nothing is thrown.
    zqp_write_stats_t s;
    memset(&s, 0, sizeof(s));
    try {
        zqrapi::get_open_file_stats((int32_t)m_Handle, m_WriteStream, sync ? 1 : 0, &s);
    } catch (const ZQRMgrException &e) {
        debugLine("zqrfs_ctxtmgr::getOpenFileStats: failed to stats, ZQR handle: %d, ZQR stream handle %d, "
                  "ZQR result "
                  "code: %d, desc: %s",
                  (int)m_Handle, (int)m_WriteStream, (int)e.code(), ZQR_GetErrorString(e.code()));
        return false;
    }
    memcpy(m_OpenFileStats, s.words, sizeof(m_OpenFileStats));
    return true;
}

bool zqrfs_ctxtmgr::getWriteIOStats()
{
    WriteIOStats s;
    try {
        zqrapi::get_write_stats((int32_t)m_Handle, m_WriteStream, &s);
    } catch (const ZQRMgrException &e) {
        debugLine(
            "zqrfs_ctxtmgr::getWriteIOStats: failed to get zqr instance io stats, ZQR handle: %d, ZQR stream "
            "handle %d, ZQR result code: %d, desc: %s",
            (int)m_Handle, (int)m_WriteStream, (int)e.code(), ZQR_GetErrorString(e.code()));
        return false;
    }
    // The counters are copied as raw memory, so the order of the fields in WriteIOStats decides
    // what each index means. The assertion catches a change in size, not a change in order.
    static_assert(sizeof(s) == sizeof(m_WriteIOStats), "ten counters");
    memcpy(m_WriteIOStats, &s, sizeof(m_WriteIOStats));
    return true;
}

// Answers one figure from the stored arrays, after refreshing those that are due. The set argument
// picks the row of intervals; values above 4 fall back to 0. A failed fetch is not reported: the
// value is then the one from an earlier fetch, or zero if there was none.
bool zqrfs_ctxtmgr::getContextStats(uint32_t kind, uint64_t *value, uint32_t set)
{
    if (set > 4) set = 0;
    uint64_t now = filetimenow();
    bool ok = true;
    // Work held back here would be missing from the stream's figures, so it is pushed out once the
    // interval has passed. Buffered data goes out without ending its region; a failure while
    // flushing extents is still thrown to the caller.
    if (now > m_FirstPendingTime + m_FlushInterval[set]) {
        // A refused write only skips the figures: the statistics were never its answer.
        try {
            flushBufferedWrites();
        } catch (const ZQRMgrException &) {
            ok = false;
        }
        if (ok) flushPendingExtents();
    }
    if (ok) {
        // The longer interval is tested first and resets both clocks; otherwise the short one
        // would fire again straight after a full refresh.
        if (now > m_LastFullStats + m_FullInterval[set]) {
            bool got = getOpenFileStats(false);
            m_LastOpenStats = m_LastFullStats = now;
            if (got) getWriteIOStats();
        } else if (now > m_LastOpenStats + m_OpenInterval[set]) {
            bool got = getOpenFileStats(false);
            m_LastOpenStats = now;
            if (got) getWriteIOStats();
        } else {
            // With neither interval due, only the write counters are read; the open-file figures
            // stay as they are.
            getWriteIOStats();
        }
    }
    // Kinds 2 and 6 come from the write counters, the others from the open-file array at their own
    // index. An unknown kind gives false and leaves the value untouched, but the flush and refresh
    // above have already taken place.
    switch (kind) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
        if (value) *value = m_OpenFileStats[kind];
        break;
    case 2:
        if (value) *value = m_WriteIOStats[8];
        break;
    case 6:
        if (value) *value = m_WriteIOStats[9];
        break;
    default:
        debugLine("zqrfs_ctxtmgr::getContextStats: cannot get stats, invalid kind %d", (int)kind);
        return false;
    }
    return true;
}

// ---- trace hooks: no trace is ever attached ----

bool zqrfs_ctxtmgr::trace(uint16_t traceType, uint16_t payloadType, const void *buffer, uint32_t length)
{
    debugLine("zqrfs_ctxtmgr::trace() trace_type:%d, payload_type:%d, length:%d", traceType, payloadType, (int)length);
    // Without a trace the call counts as done, so that callers do not treat disabled tracing as an
    // error.
    if (!m_Trace) return true;
    return zqrtrace::trace_buffer(m_Trace, traceType, payloadType, buffer, length);
}

bool zqrfs_ctxtmgr::assoicateStream(uint32_t stream, const ustring &file)
{
    debugLine("zqrfs_ctxtmgr::assoicateStream() handle:%d file:%s", (int)stream, file.c_str());
    if (!m_Trace) return true;
    // Records which file a stream handle belongs to, as a "stream" element with one "associated"
    // child. The text stays alive in a local until the call that takes its pointer has returned.
    xml_messagep top(new xml_message(ustring("stream")));
    xml_messagep assoc(new xml_message(ustring("associated")));
    assoc->setattr("handle", dec(stream));
    assoc->setattr("file", file);
    top->children.push_back(assoc);
    ustring text = top->simage(ustring("\n"), true);
    return zqrtrace::buffer(m_Trace, buffer_stream_association, 0, 2, text.c_str(), text.length());
}

// ---- the end ----

void zqrfs_ctxtmgr::finalize(uint32_t *checksum, uint32_t *checksumType)
{
    // Allowed once, after initialize; other calls fail with ZQR_RC_SEQUENCE. The region has to end
    // before the file checksum is finalised, as its checksum is combined only at that point.
    if (!m_Initialized || m_Finalized) fail(ZQR_RC_SEQUENCE, "finalize: Inappropriate time for this call");
    if (m_RegionOpen) endDataSlices2();
    flushPendingExtents();
    checked(
        "finalize: encountered an error with checksum finalization for existing file data (synthesis) plus "
        "new file data",
        [&] { zqrapi::checksum_final(m_FileCtx, &m_FileChecksum); });
    debugLine(":dump:%d:finalize offset=0 length=%s checksum=0x%s", (int)m_InstanceId, dec(m_Committed).c_str(),
              hex8(m_FileChecksum).c_str());
    zqrtrace::end_checksum(m_Trace, 0, m_Committed, m_FileChecksum);
    if (checksumType) *checksumType = m_ChecksumType;
    if (checksum) *checksum = m_FileChecksum;
    m_Finalized = true;
    endMarker(nullptr, nullptr, nullptr);
    // Counts data alone. With the copy-forward option, m_Committed also contains the gaps and can
    // be larger than this.
    uint64_t total = m_BytesWritten + m_SynthBytes;
    memset(m_OpenFileStats, 0, sizeof(m_OpenFileStats));
    zqp_write_stats_t ws;
    memset(&ws, 0, sizeof(ws));
    bool haveOpen = true;
    // From here on the container's contents are settled and its checksum is handed over, so
    // missing figures must not fail the backup. Each fetch fails on its own and leaves zeros and a
    // false flag for the report.
    try {
        zqrapi::get_open_file_stats((int32_t)m_Handle, m_WriteStream, 1, &ws);
        memcpy(m_OpenFileStats, ws.words, sizeof(m_OpenFileStats));
    } catch (const ZQRMgrException &e) {
        haveOpen = false;
        debugLine("zqrfs_ctxtmgr::finalize: failed to get open file stats, ZQR handle: %d, ZQR stream handle "
                  "%d, ZQR "
                  "result code: %d, desc: %s",
                  (int)m_Handle, (int)m_WriteStream, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    memset(m_WriteIOStats, 0, sizeof(m_WriteIOStats));
    WriteIOStats io;
    memset(&io, 0, sizeof(io));
    bool haveWrite = true;
    try {
        zqrapi::get_write_stats((int32_t)m_Handle, m_WriteStream, &io);
        memcpy(m_WriteIOStats, &io, sizeof(m_WriteIOStats));
    } catch (const ZQRMgrException &e) {
        haveWrite = false;
        debugLine(
            "zqrfs_ctxtmgr::finalize: failed to get zqr instance io stats, ZQR handle: %d, ZQR stream handle "
            "%d, ZQR result code: %d, desc: %s",
            (int)m_Handle, (int)m_WriteStream, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    printSummary(total, haveOpen, haveWrite);
}

// Copies the counters into a record kept in m_FinalStats, so the report works on fixed values. The
// record is stored there before it is filled and is not deleted here. Only the part of the path
// after the last slash becomes the file name; a path without a slash is taken whole.
void zqrfs_ctxtmgr::printSummary(uint64_t total, bool haveOpen, bool haveWrite)
{
    zqrfs_ctxtmgr_stats *s = new zqrfs_ctxtmgr_stats(5e10);
    m_FinalStats = s;
    s->haveOpenStats = haveOpen;
    s->haveWriteStats = haveWrite;
    s->storageUnit = m_Path.storageUnit;
    const char *p = m_Path.path.c_str();
    const char *slash = strrchr(p, '/');
    s->fileName = ustring(slash ? slash + 1 : p);
    s->totalSize = total;
    memcpy(s->openFileStats, m_OpenFileStats, sizeof(s->openFileStats));
    memcpy(s->writeIOStats, m_WriteIOStats, sizeof(s->writeIOStats));
    s->misalignedExtents = m_MisalignedExtents;
    s->misalignedUnits = m_MisalignedUnits;
    s->fileChecksum = m_FileChecksum;
    s->regionsBegun = m_RegionsBegun;
    s->slicesPerRegion = summary_of(m_SlicesPerRegion);
    s->bytesPerRegion = summary_of(m_BytesPerRegion);
    s->slicesInRegion = m_SlicesInRegion;
    s->slicesWritten = m_SlicesWritten;
    s->regionsEnded = m_RegionsEnded;
    s->extentRequests = m_ExtentRequests;
    s->requestSizes = summary_of(m_RequestSizes);
    s->synthBytes = m_SynthBytes;
    s->mergedSizes = summary_of(m_MergedSizes);
    s->extentsSynthesized = m_ExtentsSynthesized;
    s->synthCalls = m_SynthCalls;
    s->batchBytes = summary_of(m_BatchBytes);
    s->unbufferedSizes = summary_of(m_UnbufferedSizes);
    s->piecesInBuffer = m_PiecesInBuffer;
    s->piecesPerFlush = summary_of(m_PiecesPerFlush);
    s->bytesPerFlush = summary_of(m_BytesPerFlush);
    s->bytesWritten = m_BytesWritten;
    s->sliceSizes = summary_of(m_SliceSizes);
    s->synthPerRegion = summary_of(m_SynthPerRegion);
    s->markersBegun = m_MarkersBegun;
    s->markerLengths = summary_of(m_MarkerLengths);
    s->synthTime = m_SynthTime;
    s->writeTime = m_WriteTime;
    if (m_Trace) {
        // The operations section ends; the statistics and the per-source
        // synthesis follow in their own sections, then the file is closed.
        zqrtrace::end_section(m_Trace, false);
        s->traceSummary(m_Trace);
        m_SourceStats.write(m_Trace);
        zqrtrace::end_section(m_Trace, true);
        m_Trace->flush();
    }

    // The order of the counters matters, as their names differ on the other side: the extent
    // requests arrive as synthCalls, the entries left after merging as merged, and the batches
    // sent as synthOps.
    zqr_print_write_summary(*s, m_Debug, m_BytesWritten, m_WriteTime, m_SynthBytes, m_SynthTime, m_FileChecksum,
                            m_SlicesWritten, m_ExtentRequests, m_ExtentsSynthesized, m_SynthCalls,
                            [&](const ustring &line) { debugLine("%s", line.c_str()); });
}

// Prints the notice at most once per process, however many containers are opened: just the first
// caller sees the count at zero.
void zqr_note_trace_disabled()
{
    if (initialized_count++ == 0 && output::global()) output::global()->print(3, "ZQR trace is disabled.");
}

// Prints either the full report or two short lines about one container, and passes a line of raw
// figures to debugOut if one is given. Without a global output it returns before any of this,
// debugOut included.
void zqr_print_write_summary(const zqrfs_ctxtmgr_stats &rec, bool debug, uint64_t written, uint64_t writeTime,
                             uint64_t synthesized, uint64_t synthTime, uint32_t checksum, uint64_t writeCalls,
                             uint64_t synthCalls, uint64_t merged, uint64_t synthOps,
                             const std::function<void(const ustring &)> &debugOut)
{
    const zqrfs_ctxtmgr_stats *s = &rec;
    uint64_t total = s->totalSize;
    bool haveOpen = s->haveOpenStats, haveWrite = s->haveWriteStats;
    ustring newData = haveOpen && haveWrite ? s->newDataLine() : ustring("Not available");
    output *o = output::global();
    if (!o) return;
    uint32_t diag = (uint32_t)debugslot(25);
    // The full report needs the diagnostic bit, or an open channel 6 or 7 together with debugging
    // or a container above 10 GiB (10,737,418,240 bytes). It replaces the short lines.
    bool verbose = (diag & 1) || ((channel_on(6) || channel_on(7)) && (debug || total > 10737418240ULL));
    if (verbose) {
        ustring text = s->summary();
        if (channel_on(7))
            o->print(7, "%s", text.c_str());
        else if (diag & 1)
            o->print(3, "%s", text.c_str());
        return;
    }
    ustring name = s->containerName();
    // Keeps the percentages at 0 for an empty container instead of dividing by zero.
    double divisor = total ? (double)total : 1.0;
    auto rate = [s](uint64_t bytes, uint64_t ticks) { return size_text(s->rate(bytes, ticks)); };
    ustring line1 = ustring::sprintf(
        "%s: %s", name.c_str(),
        ustring::sprintf("%s (%s%%) was scanned and written in %s seconds (%sPS), %s (%s%%) was synthesized on the "
                         "ZQ system in %s seconds (%sPS)",
                         size_text((double)written).c_str(),
                         ustring::fromdouble(3, (double)written * 100 / divisor).c_str(),
                         ustring::fromdouble(3, (double)writeTime / SECOND).c_str(),
                         rate(written, writeTime).c_str(), size_text((double)synthesized).c_str(),
                         ustring::fromdouble(3, (double)synthesized * 100 / divisor).c_str(),
                         ustring::fromdouble(3, (double)synthTime / SECOND).c_str(),
                         rate(synthesized, synthTime).c_str())
            .c_str());
    ustring line2 = ustring::sprintf("%s: %s", name.c_str(), newData.c_str());
    if (debugOut)
        debugOut(ustring::sprintf("%s:[checksum=0x%s,totalsize=%s,writecalls=%s,synthcalls=%s,synthmerged=%s,synthops=%s,precomp=%s,"
              "postcomp=%s]",
              name.c_str(), hexu(checksum).c_str(), size_text((double)total).c_str(),
              dec(writeCalls).c_str(), dec(synthCalls).c_str(), dec(merged).c_str(),
              dec(synthOps).c_str(), size_text(haveOpen ? (double)s->openFileStats[2] : 0).c_str(),
              size_text(haveOpen ? (double)s->openFileStats[3] : 0).c_str()));
    // Containers below 500 MiB (524,288,000 bytes) report on channel 7 alone, so that many small
    // ones do not fill the normal log.
    if (total < 524288000ULL) {
        o->print(7, "%s", line1.c_str());
        o->print(7, "%s", line2.c_str());
    } else {
        o->printlevel(3, 2, "%s", line1.c_str());
        o->printlevel(3, 2, "%s", line2.c_str());
    }
}

// Hands out the figures finalize stored, and returns false before that. Either pointer may be
// null; the arrays need room for 10 and 6 values. True does not mean the fetch worked: if it
// failed, the values are zeros.
bool zqrfs_ctxtmgr::getFinalStats(uint64_t writeStats[10], uint64_t openStats[6])
{
    if (!m_Finalized) return false;
    if (writeStats) memcpy(writeStats, m_WriteIOStats, sizeof(m_WriteIOStats));
    if (openStats) memcpy(openStats, m_OpenFileStats, sizeof(m_OpenFileStats));
    return true;
}
