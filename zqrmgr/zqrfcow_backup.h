// zqrfcow_backup: the copy-forward writer. It makes one new container of a
// block-based backup by having the appliance fast-copy a base container to
// the new name, opening the copy for writing and overwriting only the
// changed blocks, in rising offset order and on 8 KiB segment boundaries, so
// the appliance's fixed-size segments of the base stay shared. The ranges it
// does not write keep the base's bytes and are counted as synthesized. Small
// blocks that continue each other are coalesced into one 256 KiB buffer.
// Failures raise ZQRMgrException after dropping the checksum context.
//
// Thread safety: a writer belongs to one file object and one thread.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/stats.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqrapi.h"
#include "quillet/container/zqrfiles_xml.h"

#include <stdint.h>

class zqrfcow_backup : public countptr
{
  public:
    explicit zqrfcow_backup(int32_t handle);
    ~zqrfcow_backup() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Fast-copies basePath (when not empty) to name and opens it for writing.
    void createContainer(const ustring &storageUnit, const ustring &name, uint64_t expectedSize,
                         const ustring &basePath);
    // The base found as stream index of the previous backup's catalogue.
    void createContainer(const ustring &storageUnit, const ustring &name, const ustring &clientPath,
                         uint64_t previousBackup, uint32_t streamIndex, uint64_t expectedSize, uint32_t segment);
    void get_zqr_files(const ustring &clientPath, const ustring &backupDir, zqrfiles_xmlp &catalogue);
    // Overwrites one changed block at offset.
    void sendDataToContainer(const fileref &data, uint64_t offset);
    void finalize();
    void close();
    uint32_t startchecksum();
    uint32_t endchecksum(uint32_t *out);
    // False when the appliance gave no figures (a debug line says why).
    bool getOpenFileStats(bool fsync);
    bool getWriteIOStats();
    // False for an unknown kind, or when the figures could not be refreshed.
    bool getContextStats(uint32_t kind, uint64_t *value);
    int64_t get_total() const { return totalWritten; }
    // No operation trace is attached in this system: true without writing.
    bool trace(uint32_t traceType, uint16_t payloadType, const void *buffer, uint32_t length);
    // The gaps kept from the base so far (bytes) and their count.
    uint64_t keptBytes() const { return totalGap; }
    uint64_t keptRanges() const { return gapCount; }

  private:
    void assignContainer(const ustring &storageUnit, const ustring &name, uint32_t type);
    // Each throws the ZQRMgrException of the refused write (the buffer emptied all the same).
    void flushBufferedWrites();
    void bufferedWrite(const fileref &data);
    void cleanup();
    [[noreturn]] void fail(uint32_t code, const ustring &text, int line);
    void closeRun();
    void countGap(uint64_t gap);
    void fastcopy(const ustring &unit, const ustring &from, const ustring &to);
    void debugLine(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    bool statsFinal;
    int32_t handle;
    int32_t streamHandle;
    uint64_t openFileCounters[6];
    uint64_t writeCounters[10];
    int64_t totalWritten, runStart, runLength;
    uint32_t checksumType;
    ustring streamName;
    uint64_t expectedSize;
    bool created;
    ustring storageUnit, fileName;
    uint32_t segmentSize;
    bool buffering;
    fileref buffer;
    uint32_t bufferedBytes, bufferCapacity, maxBufferedWrite;
    uint64_t bufferOffset;
    zqp_checksum_ctx_t *checksumContext;
    uint32_t checksum;
    uint64_t runCount;
    statvalue writesPerRun, runLengths;
    uint64_t writesInRun, totalWrites, gapCount;
    statvalue gapSizes;
    uint64_t totalGap, mergedGaps, gapOps;
    statvalue unbufferedWrites;
    uint32_t writesInBuffer;
    statvalue writesPerFlush, bytesPerFlush;
    uint64_t totalSent;
    statvalue bytesPerCall;
    int64_t fastcopyTime, writeTime;
    bool verboseWrites, debug;
};
typedef refcounter<zqrfcow_backup> zqrfcow_backupp;
