// zqrfs_ctxtmgr: the write side of one container file on the appliance. New
// data goes out with asynchronous writes (small ones gathered first), data
// unchanged since a previous backup is queued as extents and synthesised by
// the appliance in batches; checksums are kept per write region, per nested
// marker and for the whole file, and a statistics summary closes the file.
// zqrfs_ctxtmgr_stats holds that summary.
//
// Thread safety: used by one thread at a time (the thread writing the
// container); it holds no lock. Its appliance calls are queued to the
// session's worker.
#pragma once
#include "platform/quoralink/quoralink.h"
#include "quillet/base/countptr.h"
#include "quillet/base/stats.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqrapicalls.h"
#include "zqrmgr/zqr_trace.h"
#include "zqrmgr/zqr_tracerecords.h"
#include "zqrmgr/zqrio.h"

#include <functional>
#include <map>
#include <stdint.h>
#include <strings.h>
#include <vector>

// The checksum that stands where none can be given.
const uint32_t ZQR_BAD_CHECKSUM = 0xBAD0BAD;

// One extent of a previous backup's container to be synthesised.
struct zqr_extent {
    uint64_t offset;   // source offset
    uint64_t length;   // bytes
    uint32_t checksum; // of the range, when hasChecksum
    bool hasChecksum;
};

// Option keys compared without regard to case.
struct zqr_nocase_less {
    bool operator()(const ustring &a, const ustring &b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};
typedef std::map<ustring, ustring, zqr_nocase_less> zqr_options;

// Statistics of one container write, filled once by its writer when the
// container is finished: the writer's counters and sample statistics and the
// appliance's statistics of the file. Used by the finishing thread only.
class zqrfs_ctxtmgr_stats : public countptr
{
  public:
    // Every counter and statistic zero, texts empty, both validity marks false.
    explicit zqrfs_ctxtmgr_stats(double rateCap);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    // "%s (%s%%) new data backed up with network load of %s (%s%%)".
    ustring newDataLine() const;
    // The "Container Statistics Summary" text: a title line and 36 rows.
    ustring summary() const;
    // "1," and the eight sample statistics as min, avg, max, sdev, n each.
    ustring csvLine() const;
    // The summary section (5) of trace t; false when t is empty.
    bool traceSummary(const zqr_tracep &t) const;
    // bytes over time (100-ns units) per second, at most rateCap.
    double rate(uint64_t bytes, uint64_t time) const;
    // The container's folder and name joined, double slashes reduced.
    ustring containerName() const;

    double rateCap;                 // upper bound of every rate shown
    bool haveOpenStats;             // the appliance's open-file statistics were obtained
    bool haveWriteStats;            // the appliance's instance I/O statistics were obtained
    ustring storageUnit, fileName;  // the container's folder (may be empty) and file name
    uint64_t totalSize;             // container bytes
    uint64_t openFileStats[6];      // segments, redundant segments, pre/post-compression, redundant and network bytes
    uint64_t writeIOStats[10];      // instance I/O: [2] synthesized bytes, [3] its time, [4] written, [5] its time, [8] total
    uint64_t misalignedExtents, misalignedUnits; // the two segmentation values
    uint32_t fileChecksum;          // container checksum
    uint64_t regionsBegun;          // write regions
    statsummary slicesPerRegion;    // writes per region
    statsummary bytesPerRegion;     // write region statistics
    uint64_t slicesInRegion, slicesWritten, regionsEnded, extentRequests; // write and synthesis requests: 2nd, 4th
    statsummary requestSizes;       // raw synthesis
    uint64_t synthBytes;            // bytes synthesized
    statsummary mergedSizes;        // merged synthesis
    uint64_t extentsSynthesized;    // synthesis requests after merging
    uint64_t synthCalls;            // appliance synthesis calls
    statsummary batchBytes;         // synthesis calls
    statsummary unbufferedSizes;    // unbuffered writes
    uint64_t piecesInBuffer;        // not shown
    statsummary piecesPerFlush;     // user-buffered writes
    statsummary bytesPerFlush;      // buffered writes
    uint64_t bytesWritten;          // bytes written
    statsummary sliceSizes;         // writes
    statsummary synthPerRegion;     // synthesis regions
    uint64_t markersBegun;          // checksum regions
    statsummary markerLengths;      // checksum region statistics
    uint64_t synthTime, writeTime;  // caller-side, 100-ns units
};
typedef refcounter<zqrfs_ctxtmgr_stats> zqrfs_ctxtmgr_statsp;

// Container writers attach no trace: the first one in the process says so
// once on the information channel.
void zqr_note_trace_disabled();

// Prints the summary of a finished container write from its statistics
// record and the writer's own figures (new bytes and their time, bytes kept
// or synthesized and their time, checksum and call counts): the full text
// when diagnostics ask for it, else the two short lines; debugOut, when
// given, receives the one-line debug form.
void zqr_print_write_summary(const zqrfs_ctxtmgr_stats &rec, bool debug, uint64_t written, uint64_t writeTime,
                             uint64_t synthesized, uint64_t synthTime, uint32_t checksum, uint64_t writeCalls,
                             uint64_t synthCalls, uint64_t merged, uint64_t synthOps,
                             const std::function<void(const ustring &)> &debugOut);

class zqrfs_ctxtmgr : public countptr
{
  public:
    zqrfs_ctxtmgr(uint32_t handle, uint32_t writeStream, const std::map<ustring, ustring> &options);
    ~zqrfs_ctxtmgr() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Each throws a ZQRMgrException on failure (pending extents dropped first).
    void initialize(const zqrpath &path, uint32_t checksumType);
    void sendData(uint32_t handle, uint32_t writeStream, const fileref &buffer, const uint64_t *offset);
    // Queues the extent for synthesis. Answers 0, or the code with which the
    // open marker's checksum refused the extent's: not fatal, the extent is
    // queued all the same.
    uint32_t processExtent(uint32_t handle, uint32_t writeStream, uint32_t sourceStream,
                           const zqr_extent &extent, const uint64_t *offset);
    void flushPendingExtents();
    void beginDataSlices(uint64_t *offset);
    void endDataSlices(uint64_t *offset, uint64_t *length, uint32_t *checksum);
    void beginDataSlices2();
    void endDataSlices2();
    // Throws the code of the refused write (the buffer is emptied all the same).
    void flushBufferedWrites();
    void beginMarker(uint64_t *offset);
    void endMarker(uint64_t *offset, uint64_t *length, uint32_t *checksum);
    // False for an unknown kind (no value given).
    bool getContextStats(uint32_t kind, uint64_t *value, uint32_t set);
    // False when the appliance gave no figures (a debug line says why).
    bool getOpenFileStats(bool sync);
    bool getWriteIOStats();
    bool trace(uint16_t traceType, uint16_t payloadType, const void *buffer, uint32_t length);
    bool assoicateStream(uint32_t stream, const ustring &file);
    void finalize(uint32_t *checksum, uint32_t *checksumType);
    bool getFinalStats(uint64_t writeStats[10], uint64_t openStats[6]);

    // The gaps aligned synthesis left: destination offset to gap length.
    const std::map<uint64_t, uint64_t> &holes() const { return m_Holes; }
    // The current end of the new file.
    uint64_t end() const { return m_Committed + m_Pending; }
    uint32_t pendingCount() const { return m_PendingCount; }
    const zqrpath &path() const { return m_Path; }
    uint64_t committed() const { return m_Committed; }
    // The statistics of the finished container (empty before finalize).
    zqrfs_ctxtmgr_statsp finalStats() const { return m_FinalStats; }
    // Attaches an initialised operation trace; the writers of this system
    // attach none, so every trace hook stays inert.
    void setTrace(const zqr_tracep &t) { m_Trace = t; }
    const zqr_regionstats &sourceStats() const { return m_SourceStats; }

    ustring folder; // the session's log folder

  private:
    // Drops pending extents before a failure is thrown.
    void resetOnError();
    [[noreturn]] void fail(uint32_t code, const std::string &message);
    // Runs op; the layer's exception it throws fails the context with message (and its code).
    template <class Op> void checked(const char *message, Op op);
    void debugLine(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool copyForward() const;
    // Ends a write region: explicitly (endDataSlices) or implicitly; the region's offset, length and checksum.
    void endRegion(bool explicitEnd, uint64_t *offset, uint64_t *length, uint32_t *checksum);
    // The aligned synthesis of the pending extents; the gaps it inserted.
    void alignedSynthesis(uint32_t kind, uint64_t *gaps);
    void printSummary(uint64_t totalSize, bool haveOpen, bool haveWrite);

    uint32_t m_Handle, m_WriteStream, m_SourceStream;
    uint64_t m_Committed, m_MarkerStart, m_Pending, m_MarkerLength, m_SynthSinceRegion;
    uint64_t m_MisalignedExtents, m_MisalignedUnits;
    zqrpath m_Path;
    uint32_t m_ChecksumType;
    zqp_checksum_ctx_t *m_RegionCtx, *m_MergeCtx, *m_FileCtx, *m_MarkerCtx;
    bool m_MergeOpen, m_FileCtxReady, m_MarkerOpen;
    uint32_t m_RegionChecksum, m_FileChecksum, m_MarkerChecksum;
    zqp_region_t m_PendingExtents[64];
    uint32_t m_PendingCount;
    struct marker {
        uint64_t start, length;
        uint32_t checksum;
        bool valid;
    };
    std::vector<marker> m_MarkerStack;
    bool m_AllExtentsChecksummed, m_MarkerValid, m_Initialized, m_Finalized;
    uint64_t m_RegionsBegun;
    statvalue m_SlicesPerRegion, m_BytesPerRegion;
    uint64_t m_SlicesInRegion, m_SlicesWritten, m_RegionsEnded, m_ExtentRequests;
    statvalue m_RequestSizes;
    uint64_t m_SynthBytes;
    statvalue m_MergedSizes;
    uint64_t m_ExtentsSynthesized, m_SynthCalls;
    statvalue m_BatchBytes, m_UnbufferedSizes;
    uint32_t m_PiecesInBuffer;
    statvalue m_PiecesPerFlush, m_BytesPerFlush;
    uint64_t m_BytesWritten;
    statvalue m_SliceSizes, m_SynthPerRegion;
    uint64_t m_MarkersBegun;
    statvalue m_MarkerLengths;
    bool m_RegionOpen;
    uint64_t m_SynthTime, m_WriteTime;
    uint64_t m_OpenFileStats[6];
    uint64_t m_WriteIOStats[10];
    uint64_t m_LastOpenStats, m_FirstPendingTime, m_LastFullStats;
    fileref m_Buffer;
    uint32_t m_BufferFill, m_BufferCapacity;
    int32_t m_MaxBufferedWrite;
    uint64_t m_OpenInterval[5], m_FlushInterval[5], m_FullInterval[5];
    uint32_t m_InstanceId;
    bool m_Buffering, m_Debug, m_SliceDump, m_SynthDump, m_SendDump;
    zqr_options m_Options;
    std::map<uint64_t, uint64_t> m_Holes;
    zqrfs_ctxtmgr_statsp m_FinalStats;
    zqr_tracep m_Trace;            // operation trace; empty unless attached
    zqr_regionstats m_SourceStats; // synthesis by source stream, for the trace
    uint64_t m_ProgressInterval, m_NextProgress; // progress records at most once a second
};
typedef refcounter<zqrfs_ctxtmgr> zqrfs_ctxtmgrp;
