/*
 * Builds one container in three stages: createContainer copies or creates the target and opens it,
 * sendDataToContainer takes the changed blocks, and close finalizes, closes and reports. The
 * position reached is runStart plus runLength. A block starting there extends the run; one
 * starting later ends the run, and the hole between them is counted as a gap. Small blocks wait in
 * memory, so bytes already accepted may reach the appliance only when flushBufferedWrites runs.
 * startchecksum has to precede the first block it is to cover, and endchecksum has to precede
 * close if the summary is to carry the value.
 */
#include "zqrmgr/zqrfcow_backup.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "zqrmgr/zqrfs_ctxtmgr.h"
#include "zqrmgr/zqrfs_reader.h"
#include "zqrmgr/zqrprint.h"

#include <exception>
#include <stdarg.h>
#include <string.h>

#define FCOW_UNIT "zqrmgr/zqrfcow_backup"

namespace
{

// Both the buffer's size and the largest piece handed to bufferedWrite. A full piece exceeds
// maxBufferedWrite (65536), so it bypasses the buffer.
const uint32_t PIECE = 262144;


} // namespace

zqrfcow_backup::zqrfcow_backup(int32_t h)
    : statsFinal(false), handle(h), streamHandle(-1), totalWritten(0), runStart(0), runLength(0),
      checksumType(1), expectedSize(0), created(false), segmentSize(8192), bufferedBytes(0),
      bufferCapacity(0), maxBufferedWrite(65536), bufferOffset(0), checksumContext(nullptr), checksum(0),
      runCount(0), writesInRun(0), totalWrites(0), gapCount(0), totalGap(0), mergedGaps(0), gapOps(0),
      writesInBuffer(0), totalSent(0), fastcopyTime(0), writeTime(0)
{
    memset(openFileCounters, 0, sizeof(openFileCounters));
    memset(writeCounters, 0, sizeof(writeCounters));
    // Bit 0x1000000 sets both flags, because debug tests it too. Bit 0x10 sets debug alone, which
    // gives the general debug lines without the one for each write.
    uint32_t diag = (uint32_t)debugslot(25);
    verboseWrites = diag & 0x1000000;
    debug = diag & 0x1000010;
    // Buffering is on unless slot 27 has bit 0x40000000 set. When it is off, bufferCapacity and
    // bufferedBytes stay 0, so a flush returns at once and bufferedWrite sends its piece directly.
    buffering = !((uint32_t)debugslot(27) & 0x40000000u);
    if (buffering) {
        buffer.create_filemem(PIECE);
        bufferCapacity = buffer.size();
    }
    debugLine("%s", KP_FUNC);
}

zqrfcow_backup::~zqrfcow_backup()
{
    debugLine("%s", KP_FUNC);
}

void *zqrfcow_backup::operator new(size_t size)
{
    return memman::getspace(size, "zqrfcow_backup");
}

void zqrfcow_backup::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqrfcow_backup");
}

void zqrfcow_backup::debugLine(const char *fmt, ...)
{
    if (!debug) return;
    va_list ap;
    va_start(ap, fmt);
    ustring s = ustring::sprintfva(fmt, ap);
    va_end(ap);
    // The finished text goes in as an argument, not as the format, so a percent sign in a file
    // name is printed and not interpreted.
    debug::print("%s", s.c_str());
}

// May be called without a context. The pointer becomes null even when the free is refused, so
// later blocks and endchecksum skip the checksum.
void zqrfcow_backup::cleanup()
{
    if (checksumContext) {
        try {
            zqrapi::checksum_free(checksumContext);
        } catch (const ZQRMgrException &) { // the context is dropped all the same on the way to the failure
        }
    }
    checksumContext = nullptr;
}

// Callers rely on this not returning: the code after each failed check assumes the check passed.
// As the context is dropped first, an endchecksum after a failure returns 0 and leaves its output
// alone.
void zqrfcow_backup::fail(uint32_t code, const ustring &text, int line)
{
    cleanup();
    throw ZQRMgrException::coded(code, text, FCOW_UNIT, line);
}

// The first call wins; later ones change nothing. Both createContainer overloads call this before
// they open the stream, so a writer whose open failed still counts as created and refuses another
// attempt with 4905.
void zqrfcow_backup::assignContainer(const ustring &unit, const ustring &name, uint32_t type)
{
    if (created) return;
    storageUnit = unit;
    fileName = name;
    checksumType = type;
    zqr_note_trace_disabled();
    created = true;
}

// The failure is held in a flag until the elapsed time has been added, so a refused copy counts in
// fastcopyTime too. The caller sees 4906 whatever code the clone gave.
void zqrfcow_backup::fastcopy(const ustring &unit, const ustring &from, const ustring &to)
{
    uint64_t began = filetimenow();
    bool ok = true;
    try {
        zqrapi::clone(handle, zqrpath{unit, from}, zqrpath{unit, to}, 1024);
    } catch (const ZQRMgrException &) { // named below with the copy's own code
        ok = false;
    }
    fastcopyTime += (int64_t)(filetimenow() - began);
    if (!ok)
        fail(4906, ustring::sprintf("failed to fastcopy (%s to %s)", from.c_str(), to.c_str()), __LINE__);
}

// The copy has to exist before the open, which addresses it by its new name. This overload takes
// no segment size, so the 8192 set by the constructor applies to the alignment checks.
void zqrfcow_backup::createContainer(const ustring &unit, const ustring &name, uint64_t expected,
                                     const ustring &basePath)
{
    if (created)
        fail(4905, "Invalid call sequence. Cannot create the same container more than once.", __LINE__);
    if (!unit.empty())
        debugLine("%s - Creating file system container via fastcopy - handle=%d, "
                  "streamname=%s/%s ",
                  KP_FUNC, (int)handle, unit.c_str(), name.c_str());
    else
        debugLine("%s - Creating file system container via fastcopy - handle=%d, "
                  "streamname=%s ",
                  KP_FUNC, (int)handle, name.c_str());
    // Without a base the open gets 1 | 0x800000 = 0x800001. With a base it gets 0x1000200 |
    // 0x800000 = 0x1800200, the value the catalogue overload passes for 8192-byte segments.
    uint64_t flags = 1;
    if (!basePath.empty()) {
        fastcopy(unit, basePath, name);
        flags = 0x1000200;
    }
    expectedSize = expected;
    streamName = name;
    assignContainer(unit, name, checksumType);
    uint32_t sh = (uint32_t)-1;
    // Runs one appliance call and turns its failure into 4906, keeping the appliance's own code in
    // the text. The stats and truncate calls below share it and so carry the same wording.
    auto opening = [&](auto op) {
        try {
            op();
        } catch (const ZQRMgrException &e) {
            fail(4906,
                 ustring::sprintf(
                     "<10596>Failed to open stream stream name: %s, LSU: %s, ZQR result code: %d, desc: %s",
                     name.c_str(), unit.c_str(), (int)e.code(), ZQR_GetErrorString(e.code())),
                 __LINE__);
        }
    };
    opening([&] { sh = zqrapi::open_stream(handle, zqrpath{unit, name}, 1, flags | 0x800000); });
    // Stays -1 until an open has succeeded, and close takes -1 to mean that there is nothing to
    // finalize.
    streamHandle = (int32_t)sh;
    if (basePath.empty()) return;
    zqp_stat_t st;
    memset(&st, 0, sizeof(st));
    opening([&] { zqrapi::get_file_stats2(handle, sh, &st, nullptr); });
    // The copy starts with the base's length, while finalize counts the kept tail up to expected,
    // so the two have to agree. A base of 100000 bytes with 81920 expected loses its last 18080
    // bytes here.
    if (st.size != expected) opening([&] { zqrapi::file_truncate(handle, sh, expected); });
}

// Looks the base up by stream index in the previous backup's zqr_files.xml and then copies it.
// Unlike the other overload it demands that the base be exactly expected bytes long, so no resize
// follows the open.
void zqrfcow_backup::createContainer(const ustring &unit, const ustring &name, const ustring &clientPath,
                                     uint64_t previous, uint32_t index, uint64_t expected, uint32_t segment)
{
    if (created)
        fail(4905, "Invalid call sequence. Cannot create the same container more than once.", __LINE__);
    expectedSize = expected;
    segmentSize = segment;
    debugLine("%s - Creating file system container via fastcopy - handle=%d, "
              "streamname=%s ",
              KP_FUNC, (int)handle, name.c_str());
    ustring dir = zqr_backup_dirname(previous);
    zqr_print(3, "Getting '%s/%s/zqr_files.xml' stored on ZQ system from previous backup", clientPath.c_str(),
              dir.c_str());
    zqrfiles_xmlp cat;
    get_zqr_files(clientPath, dir, cat);
    ustring base;
    if (!cat->GetZQRFileNameForStream(index, base))
        fail(4906,
             ustring::sprintf("failed to determine container name from container index %u for fastcopy",
                              index),
             __LINE__);
    emd_elementp e = cat->getEmdElementForStream(index);
    // A stream without an element in the catalogue counts as 0 bytes, so it passes the check below
    // only when expected is 0 as well.
    uint64_t baseSize = e.isnull() ? 0 : e->zqrSize;
    if (expected != baseSize)
        fail(4909,
             ustring::sprintf("The expected container size %s does not match the base container size %s for "
                              "fastcopy, container index %u",
                              zqr_decimal(expected).c_str(), zqr_decimal(baseSize).c_str(), index),
             __LINE__);
    ustring basePath = ustring::sprintf("%s/%s/%s", clientPath.c_str(), dir.c_str(), base.c_str());
    fastcopy(unit, basePath, name);
    streamName = name;
    assignContainer(unit, name, checksumType);
    uint32_t sh = (uint32_t)-1;
    try {
        // Bit 0x800000 goes along only for 8192-byte segments; any other segment size opens with
        // 0x1000200.
        sh = zqrapi::open_stream(handle, zqrpath{unit, name}, 1, segmentSize == 8192 ? 0x1800200 : 0x1000200);
    } catch (const ZQRMgrException &e) {
        fail(4906,
             ustring::sprintf(
                 "<10596>Failed to open stream for overwrite, stream index: %u, stream name: %s, LSU: "
                 "%s, ZQR result code: %d, desc: %s",
                 index, name.c_str(), unit.c_str(), (int)e.code(), ZQR_GetErrorString(e.code())),
             __LINE__);
    }
    streamHandle = (int32_t)sh;
}

// An open failure throws at once, but a read failure is kept in whole and readCode until the
// stream has been closed, since throwing earlier would leave it open. The caller's catalogue is
// replaced only after a complete read. A failed close is logged and does not fail the fetch.
void zqrfcow_backup::get_zqr_files(const ustring &clientPath, const ustring &dir, zqrfiles_xmlp &catalogue)
{
    ustring path = ustring::sprintf("%s/%s/%s", clientPath.c_str(), dir.c_str(), "zqr_files.xml");
    zqr_print(6, "zqrfcow_backup::get_zqr_files retrieving '%s'", path.c_str());
    uint32_t sh = (uint32_t)-1;
    try {
        sh = zqrapi::open_stream(handle, zqrpath{ustring(), path}, 0, 0);
    } catch (const ZQRMgrException &e) {
        fail(e.code(), ustring::sprintf("failed to open file '%s'", path.c_str()), __LINE__);
    }
    fileref list;
    uint32_t readCode = 0;
    bool whole = true;
    try {
        list = zqr_read_whole_stream(handle, sh);
    } catch (const ZQRMgrException &e) { // the stream is closed first; the fetch fails below
        whole = false;
        readCode = e.code();
    }
    if (whole) {
        catalogue = zqrfiles_xmlp(new zqrfiles_xml());
        catalogue->loadXmlBackupFileList(list);
    }
    try {
        zqrapi::close_stream(handle, sh);
        zqr_print(6, "zqrfs_restore::get_zqr_files Successfully retrieved %s.", path.c_str());
    } catch (const ZQRMgrException &e) {
        zqr_print(2, "Failed to close file '%s', ZQR result code: %d desc: %s", path.c_str(), (int)e.code(),
                  ZQR_GetErrorString(e.code()));
    }
    // A base found in a catalogue cut short would be the wrong one or none.
    if (!whole) fail(readCode, ustring::sprintf("failed to read file '%s'", path.c_str()), __LINE__);
}

// Leaves runStart + runLength unchanged, which lets callers go on using an end computed earlier. A
// run at 65536 of 24576 bytes becomes runStart 90112 with length 0. The figures have to be sampled
// before the counters are cleared.
void zqrfcow_backup::closeRun()
{
    runLengths.add((double)runLength);
    writesPerRun.add((double)writesInRun);
    runCount++;
    writesInRun = 0;
    runStart += runLength;
    runLength = 0;
}

// Does not move the position; the caller sets runStart past the gap. The three counters rise
// together here and nowhere else, so the summary shows them equal.
void zqrfcow_backup::countGap(uint64_t gap)
{
    gapCount++;
    gapSizes.add((double)gap);
    totalGap += gap;
    mergedGaps++;
    gapOps++;
}

// Sends the filled front of the buffer as one write: three blocks of 8192 bytes go out as 24576
// bytes at bufferOffset. The counters are reset even when the write is refused, so those bytes are
// not sent again by a later flush.
void zqrfcow_backup::flushBufferedWrites()
{
    if (bufferedBytes == 0) return;
    fileref part;
    part.create_fileslice32(buffer, 0, bufferedBytes);
    std::exception_ptr refused;
    try {
        zqrapi::raw_write(handle, (uint32_t)streamHandle, part, bufferOffset, bufferedBytes);
    } catch (const ZQRMgrException &) { // the buffer is emptied first; the caller names the failure
        refused = std::current_exception();
    }
    buffer = fileref();
    buffer.create_filemem(bufferCapacity);
    // Sampled before the reset below, and for a refused flush as well.
    bytesPerFlush.add(bufferedBytes);
    writesPerFlush.add(writesInBuffer);
    bufferedBytes = 0;
    writesInBuffer = 0;
    if (refused) std::rethrow_exception(refused);
}

// Places data at the current end of the run. The caller adds the length to runLength afterwards,
// so a second call without that step would aim at the same offset. Throws without touching the
// checksum context; the callers do that through fail.
void zqrfcow_backup::bufferedWrite(const fileref &data)
{
    uint32_t n = data.size();
    uint64_t at = (uint64_t)(runStart + runLength);
    auto copyIn = [&] {
        data.get()->getslice(0, n, buffer.dataptr(bufferedBytes));
        writesInBuffer++;
        bufferedBytes += n;
    };
    if (buffering) {
        if (n <= maxBufferedWrite && bufferedBytes + n <= bufferCapacity) {
            // The first piece gives an empty buffer its file offset. Later pieces have to continue
            // it exactly, because a flush writes one contiguous range. sendDataToContainer keeps
            // this true by flushing at every gap.
            if (bufferedBytes == 0)
                bufferOffset = at;
            else if (bufferOffset + bufferedBytes != at)
                throw ZQRMgrException(4909, FCOW_UNIT, __LINE__);
            copyIn();
            return;
        }
        // The piece is too large or does not fit. With 229376 bytes held, a piece of 65536 would
        // make 294912, more than 262144, so the held bytes go out and the piece starts a new
        // buffer. Flushing before a large direct write keeps the writes in offset order.
        flushBufferedWrites();
        if (n <= maxBufferedWrite) {
            bufferOffset = at;
            copyIn();
            return;
        }
    }
    std::exception_ptr refused;
    try {
        zqrapi::raw_write(handle, (uint32_t)streamHandle, data, at, n);
    } catch (const ZQRMgrException &) { // the caller names the failure
        refused = std::current_exception();
    }
    // Counted before the rethrow, so refused direct writes are in the figure too.
    unbufferedWrites.add(n);
    if (refused) std::rethrow_exception(refused);
}

// Blocks have to arrive in rising order without overlap. One that starts exactly at the current
// end joins the run and needs no alignment of its own; the segment checks apply where a run starts
// and where it ends. Empty data is ignored and leaves the position alone.
void zqrfcow_backup::sendDataToContainer(const fileref &data, uint64_t offset)
{
    uint64_t L = data.size64();
    if (data.isnull() || L == 0) return;
    if (checksumContext) {
        // Covers the sent bytes in call order. Ranges kept from the base are not read, so the
        // result is not a checksum of the whole container.
        try {
            zqrapi::checksum_update(checksumContext, data);
        } catch (const ZQRMgrException &e) {
            fail(e.code(), "sendDataToContainer: encountered an error with checksum update for new file data",
                 __LINE__);
        }
    }
    // Compared as signed numbers. An offset of 2^63 or more turns negative and is refused by the
    // check below as lying before the current end.
    int64_t O = (int64_t)offset;
    int64_t end = runStart + runLength;
    if (end > O)
        fail(4914,
             ustring::sprintf("failed overwriting to a file in a container for backup, changed block is not "
                              "sequential, previous end offset %s > current begin offset %s",
                              ustring::sprintf("%lld", (long long)end).c_str(), zqr_decimal(offset).c_str()),
             __LINE__);
    // A hole starts a new run, and the buffered bytes of the old one go out first because the new
    // block cannot continue them. With a run from 0 to 24576 and a block at 65536, the old run is
    // three whole segments of 8192, the gap is 40960 and the new run starts at 65536.
    if (end < O) {
        try {
            flushBufferedWrites();
        } catch (const ZQRMgrException &e) {
            fail(e.code(), "send data to container encountered an error with flushing buffered writes",
                 __LINE__);
        }
        // The length is 0 here when the very first block starts past 0. There is no run to close
        // then, and the gap counts from the start of the file.
        if (runLength > 0) {
            if (runLength % segmentSize != 0)
                fail(4915,
                     ustring::sprintf(
                         "failed overwriting to a file in a container for backup, changed block length "
                         "%s is not a multiple of the fixed segment size %u",
                         zqr_decimal((uint64_t)runLength).c_str(), segmentSize),
                     __LINE__);
            closeRun();
        }
        countGap((uint64_t)(O - end));
        if (O % segmentSize != 0)
            fail(4914,
                 ustring::sprintf(
                     "failed overwriting to a file in a container for backup, changed block begin offset "
                     "%s is not a multiple of the fixed segment size %u",
                     zqr_decimal(offset).c_str(), segmentSize),
                 __LINE__);
        runStart = O;
    }
    if (verboseWrites)
        debug::print("%s - overwriting file data: %s bytes at offset: %s ", KP_FUNC, zqr_decimal(L).c_str(),
                     zqr_decimal((uint64_t)runStart).c_str());
    uint64_t began = filetimenow();
    uint64_t done = 0;
    // Cuts the block into pieces of at most 262144 bytes. A block of 300000 becomes 262144,
    // written directly, and 37856, which is small enough for the buffer when buffering is on.
    while (done < L) {
        uint64_t n = std::min<uint64_t>(L - done, PIECE);
        fileref part = data;
        if (L > PIECE) part.create_fileslice64(data, (fileoffset)done, (uint32_t)n);
        try {
            bufferedWrite(part);
        } catch (const ZQRMgrException &e) {
            fail(e.code(),
                 ustring::sprintf(
                     "failed when overwriting to a file in a container for backup, length %s bytes at "
                     "offset %s, remaining bytes %s",
                     zqr_decimal(n).c_str(), zqr_decimal((uint64_t)(runStart + runLength)).c_str(),
                     zqr_decimal(L - done).c_str()),
                 __LINE__);
        }
        // Advanced only once the piece was taken: bufferedWrite derives its offset from runLength,
        // and the failure text above names the start of the refused piece. totalWritten therefore
        // includes bytes still waiting in the buffer.
        runLength += (int64_t)n;
        totalWritten += (int64_t)n;
        done += n;
    }
    writeTime += (int64_t)(filetimenow() - began);
    // One per call, however many pieces the block was cut into.
    writesInRun++;
    totalWrites++;
    totalSent += L;
    bytesPerCall.add((double)L);
}

// Needs the stream still open, since it flushes to it and queries it. A direct call followed by
// close runs it twice; the second pass finds an empty buffer, no open run and no further gap, so
// nothing is counted again.
void zqrfcow_backup::finalize()
{
    try {
        flushBufferedWrites();
    } catch (const ZQRMgrException &e) {
        fail(e.code(), "finalize encountered an error with flushing buffered writes", __LINE__);
    }
    if (runLength > 0) {
        // The last run may end inside a segment if it ends exactly at the expected size. With
        // 20000 expected, a run from 16384 of 3616 bytes passes, while the same run with 24576
        // expected is refused.
        if (runLength % segmentSize != 0 && (uint64_t)(runStart + runLength) != expectedSize)
            fail(4915,
                 ustring::sprintf(
                     "failed when overwriting to a file in a container for backup, length %s is not a "
                     "multiple of the fixed segment size %u",
                     zqr_decimal((uint64_t)runLength).c_str(), segmentSize),
                 __LINE__);
        closeRun();
    }
    uint64_t end = (uint64_t)(runStart + runLength);
    // What lies between the last write and the expected size was kept from the base and counts as
    // one more gap. With no blocks sent at all, the whole file is that gap.
    if (end != expectedSize && expectedSize > end) {
        countGap(expectedSize - end);
        runStart = (int64_t)expectedSize;
    }
    // From here on getContextStats answers from the saved counters, which it has to once close has
    // closed the stream.
    statsFinal = true;
    memset(openFileCounters, 0, sizeof(openFileCounters));
    // Missing figures do not fail the backup: the array stays zero, and the flag tells the summary
    // that the figures are absent.
    bool haveOpen = true;
    try {
        zqrapi::get_open_file_stats(handle, (uint32_t)streamHandle, 1, openFileCounters);
    } catch (const ZQRMgrException &e) {
        haveOpen = false;
        debugLine("%s: failed to get open file stats, ZQR handle: %d, ZQR stream handle %d, ZQR "
                  "result code: %d, desc: %s",
                  KP_FUNC, (int)handle, (int)streamHandle, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    memset(writeCounters, 0, sizeof(writeCounters));
    bool haveWrite = true;
    try {
        zqrapi::get_write_stats(handle, (uint32_t)streamHandle, writeCounters);
    } catch (const ZQRMgrException &e) {
        haveWrite = false;
        debugLine("%s: failed to get zqr instance io stats, ZQR handle: %d, ZQR stream handle "
                  "%d, ZQR result code: %d, desc: %s",
                  KP_FUNC, (int)handle, (int)streamHandle, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    uint64_t total = totalSent + totalGap;
    zqrfs_ctxtmgr_statsp rec(new zqrfs_ctxtmgr_stats(5e10));
    zqrfs_ctxtmgr_stats &s = *rec;
    s.haveWriteStats = haveWrite;
    s.haveOpenStats = haveOpen;
    s.storageUnit = storageUnit;
    const char *p = fileName.c_str();
    const char *slash = strrchr(p, '/');
    s.fileName = ustring(slash ? slash + 1 : p);
    s.totalSize = total;
    memcpy(s.openFileStats, openFileCounters, sizeof(s.openFileStats));
    memcpy(s.writeIOStats, writeCounters, sizeof(s.writeIOStats));
    // Changes only the record's copy; writeCounters keeps what the appliance reported, and
    // getContextStats reads that. Entry 8 becomes counter 6 plus the gaps, so 8192 and 40960 give
    // 49152.
    if (haveWrite) {
        s.writeIOStats[2] = totalGap;
        s.writeIOStats[3] = (uint64_t)fastcopyTime;
        s.writeIOStats[4] = writeCounters[6];
        s.writeIOStats[5] = writeCounters[7];
        s.writeIOStats[8] = writeCounters[6] + totalGap;
    }
    auto sum = [](const statvalue &v) {
        statsummary x;
        x.set(v);
        return x;
    };
    s.misalignedExtents = s.misalignedUnits = 0;
    s.fileChecksum = checksum;
    s.regionsBegun = runCount;
    s.slicesPerRegion = sum(writesPerRun);
    s.bytesPerRegion = sum(runLengths);
    s.slicesInRegion = writesInRun;
    s.slicesWritten = totalWrites;
    s.regionsEnded = 0;
    s.extentRequests = gapCount;
    s.requestSizes = sum(gapSizes);
    s.synthBytes = totalGap;
    s.mergedSizes = sum(gapSizes);
    s.extentsSynthesized = mergedGaps;
    s.synthCalls = gapOps;
    s.batchBytes = sum(gapSizes);
    s.unbufferedSizes = sum(unbufferedWrites);
    s.piecesInBuffer = writesInBuffer;
    s.piecesPerFlush = sum(writesPerFlush);
    s.bytesPerFlush = sum(bytesPerFlush);
    s.bytesWritten = totalSent;
    s.sliceSizes = sum(bytesPerCall);
    s.synthPerRegion = sum(gapSizes);
    s.markersBegun = 0;
    s.markerLengths.clear();
    s.synthTime = (uint64_t)fastcopyTime;
    s.writeTime = (uint64_t)writeTime;
    zqr_print_write_summary(s, debug, totalSent, (uint64_t)writeTime, totalGap, (uint64_t)fastcopyTime,
                            checksum, totalWrites, gapCount, mergedGaps, gapOps,
                            [&](const ustring &line) { debugLine("%s", line.c_str()); });
}

void zqrfcow_backup::close()
{
    if (streamHandle == -1) {
        zqr_print(6, "Write stream handle (%d) is not valid, skip calling close stream", (int)streamHandle);
        return;
    }
    finalize();
    try {
        zqrapi::close_stream(handle, (uint32_t)streamHandle);
    } catch (const ZQRMgrException &e) {
        fail(e.code(), ustring::sprintf("failed closing container '%s' for backup", streamName.c_str()),
             __LINE__);
    }
    // The appliance's own compression figure of the finished file: a courtesy.
    try {
        uint32_t sh = zqrapi::open_stream(handle, zqrpath{ustring(), streamName}, 0, 0);
        uint64_t comp[5] = {0, 0, 0, 0, 0};
        try {
            zqrapi::get_file_stats2(handle, sh, nullptr, comp);
            // Stored after finalize printed its summary, so the figure shows only through
            // getContextStats kind 3. statsFinal keeps a later query from overwriting it.
            openFileCounters[3] = comp[4];
        } catch (const ZQRMgrException &) { // without the figure the stream is closed all the same
        }
        zqrapi::close_stream(handle, sh);
    } catch (const ZQRMgrException &) { // a courtesy: its failure changes nothing
    }
    zqr_print(6, "Closing container '%s'", streamName.c_str());
}

// Returns 157 instead of throwing, which leaves it to the caller whether to go on without a
// checksum. After either failure the context is null, so sendDataToContainer skips the updates.
uint32_t zqrfcow_backup::startchecksum()
{
    checksumContext = nullptr;
    try {
        checksumContext = zqrapi::checksum_alloc(checksumType);
    } catch (const ZQRMgrException &e) {
        zqr_print(1,
                  "startchecksum: encountered an error with checksum allocation for new file data, ZQR "
                  "result code : %d, "
                  "desc : %s",
                  (int)e.code(), ZQR_GetErrorString(e.code()));
        return 157;
    }
    try {
        zqrapi::checksum_init(checksumContext, checksumType);
    } catch (const ZQRMgrException &e) {
        cleanup();
        zqr_print(1,
                  "startchecksum: encountered an error with checksum initialization for new file data, ZQR "
                  "result code : "
                  "%d, desc : %s",
                  (int)e.code(), ZQR_GetErrorString(e.code()));
        return 157;
    }
    return 0;
}

// Without a context it returns 0 and does not touch out. When the final step fails, out still
// receives the checksum member as it stands and the result is 157. A failed free is only logged
// and does not change the result.
uint32_t zqrfcow_backup::endchecksum(uint32_t *out)
{
    if (!checksumContext) return 0;
    uint32_t result = 0;
    try {
        zqrapi::checksum_final(checksumContext, &checksum);
    } catch (const ZQRMgrException &e) {
        zqr_print(1,
                  "endchecksum: encountered an error with checksum finalization for new file data, ZQR "
                  "result code : %d, "
                  "desc : %s",
                  (int)e.code(), ZQR_GetErrorString(e.code()));
        result = 157;
    }
    if (out) *out = checksum;
    try {
        zqrapi::checksum_free(checksumContext);
    } catch (const ZQRMgrException &e) {
        debugLine("%s: encountered error with checksum free for new file data, ZQR result code: %d, "
                  "desc: %s",
                  KP_FUNC, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    checksumContext = nullptr;
    return result;
}

// Reads into a local array first, so a failed query leaves the previous counters intact.
bool zqrfcow_backup::getOpenFileStats(bool fsync)
{
    uint64_t v[6] = {0, 0, 0, 0, 0, 0};
    try {
        zqrapi::get_open_file_stats(handle, (uint32_t)streamHandle, fsync ? 1 : 0, v);
    } catch (const ZQRMgrException &e) {
        debugLine("%s: failed to stats, ZQR handle: %d, ZQR stream handle %d, ZQR result "
                  "code: %d, desc: %s",
                  KP_FUNC, (int)handle, (int)streamHandle, (int)e.code(), ZQR_GetErrorString(e.code()));
        return false;
    }
    memcpy(openFileCounters, v, sizeof(v));
    return true;
}

bool zqrfcow_backup::getWriteIOStats()
{
    uint64_t v[10];
    memset(v, 0, sizeof(v));
    try {
        zqrapi::get_write_stats(handle, (uint32_t)streamHandle, v);
    } catch (const ZQRMgrException &e) {
        debugLine("%s: failed to get zqr instance io stats, ZQR handle: %d, ZQR stream "
                  "handle %d, ZQR result code: %d, desc: %s",
                  KP_FUNC, (int)handle, (int)streamHandle, (int)e.code(), ZQR_GetErrorString(e.code()));
        return false;
    }
    memcpy(writeCounters, v, sizeof(v));
    return true;
}

// Before finalize each call asks the appliance afresh. If that fails, value still receives the
// last figures held and the result is false. An unknown kind returns false and leaves value alone.
bool zqrfcow_backup::getContextStats(uint32_t kind, uint64_t *value)
{
    bool refreshed = statsFinal || (getOpenFileStats(false) && getWriteIOStats());
    switch (kind) {
    case 0:
        *value = openFileCounters[0];
        break;
    case 1:
        *value = openFileCounters[1];
        break;
    case 2:
        *value = writeCounters[8];
        break;
    case 3:
        *value = openFileCounters[3];
        break;
    case 4:
        *value = openFileCounters[4];
        break;
    case 5:
        *value = openFileCounters[5];
        break;
    case 6:
        *value = writeCounters[9];
        break;
    default:
        debugLine("%s: cannot get stats, invalid kind %d", KP_FUNC, (int)kind);
        return false;
    }
    return refreshed;
}

bool zqrfcow_backup::trace(uint32_t traceType, uint16_t payloadType, const void *, uint32_t length)
{
    if (debug)
        debug::print("%s() trace_type:%d, payload_type:%d, length:%d", KP_FUNC, (int)traceType,
                     (int)payloadType, (int)length);
    return true;
}
