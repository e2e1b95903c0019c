/*
 * Reads containers and the catalogue of a backup back from the appliance for a restore. A
 * zqrfs_reader holds one current file reader; openContainer creates it and opens its stream, after
 * which readNextSlice and readAt pull bytes through the file reader's single 256 KiB cache. The
 * file reader keeps the position, the cache window and one checksum context shared by nested
 * markers, so bytes handed out move the position and, while a marker is open, enter the checksum.
 * Opening must come before reading, seeking or markers. The destructor of zqrfs_reader gathers the
 * statistics first and closes the stream last.
 */
#include "zqrmgr/zqrfs_reader.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "zqrmgr/zqrprint.h"

#include <map>
#include <string.h>

#define READER_UNIT "zqrmgr/zqrfs_reader"

namespace
{

// Bytes asked for per fill and per piece of a whole-stream read; a piece of any other size also
// tells zqr_read_whole_stream that the stream has ended.
const uint32_t CACHE_SIZE = 262144;
// Fills start on a multiple of this, so the start of the cache can lie up to 32767 bytes before
// the offset being read.
const int64_t CACHE_ALIGN = 32768;

bool channel_on(int ch)
{
    // With no global output object the channel counts as off.
    output *o = output::global();
    return o && o->level(ch) > 0;
}

// Formats counts for messages only. The value passes through a double, so 64-bit counts above 2^53
// may lose their last digits.
ustring dec(double x)
{
    return ustring::fromdouble(0, x);
}

ustring size_text(double x)
{
    return ustring::fromsize(4, 5, x);
}

// The caller passes its own __LINE__, so the exception names the place that failed and not this
// helper.
[[noreturn]] void raise(uint32_t code, const ustring &detail, int line)
{
    throw ZQRMgrException::coded(code, detail, READER_UNIT, line);
}

// Runs op; the layer's exception it throws goes on with its code and detail.
template <class Op> void worded(Op op, const char *detail, int line)
{
    // zqr_worded takes its detail as a callable; this wraps a fixed text for the callers that have
    // nothing to format.
    zqr_worded(
        op, [detail] { return ustring(detail); }, READER_UNIT, line);
}

} // namespace

// ---- shared helpers ----

fileref zqr_read_whole_stream(int32_t handle, uint32_t stream)
{
    // Collects the stream piece by piece until a read leaves the piece at another size than
    // CACHE_SIZE. A 600000-byte file gives pieces of 262144, 262144 and 75712 bytes. A file of
    // exactly 524288 bytes takes a third read that returns nothing, and that empty piece is not
    // appended. A failed read throws out of here with the stream still open, so the caller has to
    // close it.
    fileref list;
    list.create_filelist(4);
    for (;;) {
        fileref piece;
        piece.create_filemem(CACHE_SIZE);
        zqrapi::read(handle, stream, piece);
        if (piece.size() != 0) list.append_fileref(piece);
        if (piece.size() != CACHE_SIZE) return list;
    }
}

ustring zqr_backup_folder(const ustring &baseDir, const ustring &appFolder, const ustring &versionFolder)
{
    return ustring::sprintf("/%s/%s/%s/data_ss", baseDir.c_str(), appFolder.c_str(), versionFolder.c_str());
}

// The directory of a backup is its id in upper-case hexadecimal: id 255 gives FF.
ustring zqr_backup_dirname(uint64_t backupId)
{
    return ustring::fromulong((unsigned long)backupId, 16).toupper();
}

// ---- zqrfs_filereader ----

zqrfs_filereader::zqrfs_filereader(int32_t h, uint64_t flags, const ustring &unit, const ustring &p)
    : zqrfs_filereader(h, flags, ustring(), ustring(), zqrfiles_xmlp(), 0)
{
    // A delegating constructor cannot also initialise members, so the container's unit and path
    // are set here, after the other constructor has given every field its start value.
    storageUnit = unit;
    path = p;
}

zqrfs_filereader::zqrfs_filereader(int32_t h, uint64_t flags, const ustring &f, const ustring &dir,
                                   const zqrfiles_xmlp &cat, uint32_t index)
    : handle(h), openFlags(flags), folder(f), backupDir(dir), streamIndex(index), catalogue(cat),
      streamHandle(0), length(0), cacheEnabled(true), cacheValid(false), cacheOffset(0), cacheLength(0),
      bytesFetched(0), bytesUsed(0), checksumType(0), checksumContext(nullptr), markerOpen(false),
      markerChecksum(0), offset(0), markerLength(0), markerStart(0), cloud(false)
{
    // Both marks come from the same diagnostic slot: debug needs bit 0x2000000, debugFree is set
    // by that bit or by 0x10. Setting debug also changes the read path, because servedFromCache
    // then refuses the direct copy.
    uint32_t diag = (uint32_t)debugslot(25);
    debug = diag & 0x2000000;
    debugFree = diag & 0x2000010;
    cacheBuffer.create_filemem(CACHE_SIZE);
    zqr_print(6, "zqrfs_filereader::ctor: Read cache is %s for zqrfs cached filereader", "ENABLED");
}

zqrfs_filereader::~zqrfs_filereader()
{
    if (checksumContext) {
        // The exception must end here: one leaving a destructor would terminate the process. Its
        // text is shown only when debugFree is set.
        try {
            zqrapi::checksum_free(checksumContext);
        } catch (const ZQRMgrException &e) {
            if (debugFree)
                debug::print("%s: encountered error with checksum free, ZQR result code: %d, desc: %s",
                             KP_FUNC, (int)e.code(), ZQR_GetErrorString(e.code()));
        }
    }
}

void *zqrfs_filereader::operator new(size_t size)
{
    return memman::getspace(size, "zqrfs_filereader");
}

void zqrfs_filereader::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqrfs_filereader");
}

cloudfs_filereader::cloudfs_filereader(int32_t h, uint64_t flags, const ustring &unit, const ustring &p)
    : zqrfs_filereader(h, flags, unit, p)
{
    // Set after the base constructor has run, which is early enough because the flag is first
    // consulted in open_container.
    cloud = true;
    zqr_print(6, "cloudfs_filereader::ctor called");
}

// Finds the container's path, asks the appliance for its size, opens the stream and, except for
// cloud containers, allocates the checksum context. By index, the file name comes from the
// catalogue and is appended to folder and backupDir; otherwise the unit and path given at
// construction are used.
void zqrfs_filereader::open_container(bool byIndex)
{
    zqrpath where{storageUnit, path};
    if (byIndex) {
        if (!catalogue.isnull() && !catalogue->GetZQRFileNameForStream(streamIndex, containerName))
            raise(ZQR_RC_NOT_FOUND,
                  ustring::sprintf("failed to determine container name from container index %u", streamIndex),
                  __LINE__);
        where = zqrpath{ustring(), ustring::sprintf("%s/%s/%s", folder.c_str(), backupDir.c_str(),
                                                    containerName.c_str())};
    }
    displayName = zqrpath_text(where);
    zqp_stat_t st;
    memset(&st, 0, sizeof(st));
    zqr_worded([&] { zqrapi::get_file_stats(handle, where, &st, nullptr); },
               [&] {
                   return ustring::sprintf(
                       "failed to obtain size of container for restore from container '%s'",
                       displayName.c_str());
               },
               READER_UNIT, __LINE__);
    // This size is the end of the container for everything that follows: setOffset checks against
    // it and consumed derives the more flag from it.
    length = (int64_t)st.size;
    // The in-place flag is taken out before the flags go to the appliance; the choice between the
    // open calls below goes by cloud and inplace() instead.
    const uint64_t flags = openFlags & ~ZQRFS_OPEN_IN_PLACE;
    // A failed open leaves no stream to close.
    streamHandle = (uint32_t)-1;
    zqr_worded(
        [&] {
            // Cloud is tested first and so wins over in-place. closeStream repeats this
            // distinction, and the two must be changed together so that a stream is closed by the
            // call matching its open.
            streamHandle =
                cloud       ? zqrapi::cloud_open_restore_stream(handle, where, (uint64_t)length, 2, flags)
                : inplace() ? zqrapi::open_stream(handle, where, 2, flags)
                            : zqrapi::open_restore_stream(handle, where, (uint64_t)length, 2, flags);
        },
        [&] { return ustring::sprintf("failed open for restore from container '%s'", displayName.c_str()); },
        READER_UNIT, __LINE__);
    // A cloud container stops here, with checksumType 0 and no checksum context.
    if (cloud) return;
    checksumType = 1;
    // The context belongs to this object and is freed once, in the destructor. Allocating over an
    // existing one would lose it, so a second open of the same object is refused.
    if (checksumContext) raise(4905, "open_container: logic error - checksumctxt is already valid", __LINE__);
    worded([&] { checksumContext = zqrapi::checksum_alloc(1); },
           "open_container: encountered an error with checksum context allocation", __LINE__);
}

// Hands out at most wanted bytes from the current offset as a slice of the cache buffer, filling
// the cache first when the offset lies outside it. One call does at most one fill and may give
// fewer bytes than wanted; the caller loops while more is true.
void zqrfs_filereader::readFileSliceFromContainer(uint64_t wanted, fileref &slice, bool &more)
{
    if (!(cacheValid && cacheOffset <= offset && offset < cacheOffset + cacheLength)) {
        // Cleared before the window is moved: if the fill throws, the old bytes must not be served
        // under the new cacheOffset.
        cacheValid = false;
        if (debug)
            debug::print(
                "readFileSliceFromContainer::No useful data in cache, cache offset=%s, cache length=%s, read "
                "offset=%s",
                dec((double)cacheOffset).c_str(), dec((double)cacheLength).c_str(),
                dec((double)offset).c_str());
        // Rounds down to the alignment. Offset 100000 gives 98304, so a full fill covers 98304 up
        // to 360448 and leaves 260448 bytes available from the offset.
        cacheOffset = offset - offset % CACHE_ALIGN;
        if (cacheBuffer.isnull() || cacheBuffer.size() != CACHE_SIZE) cacheBuffer.create_filemem(CACHE_SIZE);
        // One usage sample is taken for each fill as it is replaced. The first fill has no
        // predecessor, and the last one is booked by summaryStats.
        if (cacheLength > 0) cacheUsage.add((double)bytesUsed);
        uint64_t got = 0;
        bool eof = false;
        zqr_worded(
            [&] {
                zqrapi::raw_read(handle, streamHandle, cacheBuffer, (uint64_t)cacheOffset, CACHE_SIZE, &got,
                                 &eof);
            },
            [&] {
                return ustring::sprintf(
                    "failed reading from file container into restore cache, offset=%s length=%s, "
                    "bytesread=%s, endoffile=%d",
                    dec((double)cacheOffset).c_str(), dec(CACHE_SIZE).c_str(), dec((double)got).c_str(),
                    (int)eof);
            },
            READER_UNIT, __LINE__);
        bytesFetched += got;
        bytesUsed = 0;
        cacheValid = true;
        // The window is as long as what arrived, not what was asked for, so a short fill near the
        // end cannot expose stale bytes behind it.
        cacheLength = (int64_t)got;
        if (debug)
            debug::print(
                "readFileSliceFromContainer::cache summary: cache offset=%s, cache length=%s, read offset=%s",
                dec((double)cacheOffset).c_str(), dec((double)cacheLength).c_str(),
                dec((double)offset).c_str());
    }
    // A fill that ends before the offset (the appliance gave less than the
    // file's length) yields nothing: the read ends instead of asking again.
    int64_t avail = cacheOffset + cacheLength - offset;
    if (avail <= 0) {
        slice = fileref();
        more = false;
        return;
    }
    // The slice stops at the end of the cache even when more was wanted; the rest needs another
    // call and another fill.
    uint64_t n = std::min<uint64_t>(wanted, (uint64_t)avail);
    slice.create_fileslice32(cacheBuffer, (uint32_t)(offset - cacheOffset), (uint32_t)n);
    if (debug)
        debug::print("readFileSliceFromContainer::returning data at offset=%s for length=%s",
                     dec((double)offset).c_str(), dec((double)n).c_str());
    // The slice must be cut before this call, since consumed moves the offset from which the
    // slice's position is computed.
    consumed(n, more);
    // Covers the same bytes that consumed has just added to markerLength. The two must stay in
    // step, because endMarker combines checksums by these lengths.
    if (markerOpen) {
        worded([&] { zqrapi::checksum_update(checksumContext, slice); },
               "readFileSliceFromFileContainer: encountered an error with checksum update for new file data",
               __LINE__);
    }
}

// The single place where the position moves forward, used by both the direct copy and the slice
// path. markerLength grows even with no marker open, which does no harm as beginMarker sets it
// back to zero.
void zqrfs_filereader::consumed(uint64_t n, bool &more)
{
    bytesUsed += (int64_t)n;
    offset += (int64_t)n;
    markerLength += (int64_t)n;
    more = offset < length;
}

bool zqrfs_filereader::servedFromCache() const
{
    // A marker's checksum takes the bytes as a view, and a traced read is
    // told: both go the way of the view.
    const bool inCache = cacheValid && cacheOffset <= offset && offset < cacheOffset + cacheLength;
    // The copy in readFromContainer works on raw memory, so the buffer must really hold
    // cacheLength bytes, not merely be marked valid.
    return inCache && !markerOpen && !debug && cacheBuffer.data() != nullptr &&
           (uint64_t)cacheLength <= cacheBuffer.size64();
}

// Copies up to wanted bytes to dst by one of two ways with the same outcome: straight from the
// cache, or through a slice when a fill, a marker or tracing requires it. Zero means that no bytes
// could be had at the offset.
uint32_t zqrfs_filereader::readFromContainer(uint64_t wanted, void *dst, bool &more)
{
    if (servedFromCache()) {
        const unsigned char *held = cacheBuffer.data();
        const uint64_t n = std::min<uint64_t>(wanted, (uint64_t)(cacheOffset + cacheLength - offset));
        memcpy(dst, held + (offset - cacheOffset), (size_t)n);
        consumed(n, more);
        return (uint32_t)n;
    }
    fileref slice;
    readFileSliceFromContainer(wanted, slice, more);
    const uint32_t n = slice.size();
    // At the end of the data the slice is an empty fileref, so its contents are touched only when
    // it has bytes.
    if (n > 0) slice.get()->getslice(0, n, dst);
    return n;
}

// Moves the position without reading. Whence 0 takes o as absolute, 1 adds it to the current
// offset, and 2 replaces it with the container's length, ignoring the value passed in. At offset
// 900 of 1000, o=200 with whence 1 becomes 1100 and is refused with 1: the offset stays 900,
// though o keeps the computed value.
int zqrfs_filereader::setOffset(int64_t &o, int whence)
{
    if (whence == 1)
        o += offset;
    else if (whence == 2)
        o = length;
    else if (whence != 0)
        return 1;
    // A position equal to the length is allowed; a read from there simply yields nothing.
    if (o >= 0 && o <= length) {
        offset = o;
        return 0;
    }
    if (debug)
        debug::print("%s:: an attempt was made to set offset to a negative value or beyond the EOF, length = "
                     "%s, invalid offset=%s",
                     __func__, dec((double)length).c_str(), dec((double)o).c_str());
    return 1;
}

// Starts a marker at the current offset. There is one checksum context for all nesting levels, so
// an enclosing marker is finalised and its start, length and checksum so far are put on the stack
// before the context is initialised anew.
void zqrfs_filereader::beginMarker(uint64_t *out)
{
    if (markerOpen) {
        worded([&] { zqrapi::checksum_final(checksumContext, &markerChecksum); },
               "beginMarker: encountered an error with checksum finalization for prior marker data",
               __LINE__);
        markerStack.push_back({markerStart, markerLength, markerChecksum});
    }
    worded([&] { zqrapi::checksum_init(checksumContext, checksumType); },
           "beginMarker: encountered an error with checksum initialization for newer marker data", __LINE__);
    markerLength = 0;
    markerOpen = true;
    markerStart = offset;
    if (out) *out = (uint64_t)offset;
}

// Reports the innermost marker and resumes the one around it. With no marker open it returns at
// once and leaves the outputs untouched. Each output pointer may be null.
void zqrfs_filereader::endMarker(uint64_t *start, uint64_t *len, uint32_t *checksum)
{
    if (!markerOpen) return;
    worded([&] { zqrapi::checksum_final(checksumContext, &markerChecksum); },
           "endMarker: encountered an error with checksum finalization for current marker data", __LINE__);
    if (checksum) *checksum = markerChecksum;
    if (len) *len = (uint64_t)markerLength;
    if (start) *start = (uint64_t)markerStart;
    if (markerStack.empty()) {
        markerOpen = false;
        return;
    }
    // Rebuilds the outer marker's running checksum from two finished parts. The order matters:
    // first the outer bytes read before the inner marker, then the inner bytes. If the outer
    // marker began at 0 and had 100 bytes when an inner one of 40 ran, it goes on with start 0 and
    // length 140, and later reads extend it.
    marker outer = markerStack.back();
    markerStack.pop_back();
    worded([&] { zqrapi::checksum_init(checksumContext, checksumType); },
           "endMarker: encountered an error with checksum initialization for prior marker data", __LINE__);
    worded([&] { zqrapi::checksum_combine(checksumContext, outer.checksum, (uint64_t)outer.length); },
           "endMarker: encountered an error with checksum combine for prior marker data", __LINE__);
    worded([&] { zqrapi::checksum_combine(checksumContext, markerChecksum, (uint64_t)markerLength); },
           "endMarker: encountered an error with checksum combine for newer marker data", __LINE__);
    markerLength += outer.length;
    markerStart = outer.start;
}

ustring zqrfs_filereader::summaryStats()
{
    // Books the use of the fill still in the cache, which no later fill will record. Each call
    // adds a sample while cacheLength is above zero, so the call is not free of side effects.
    if (cacheLength > 0) {
        cacheUsage.add((double)bytesUsed);
        bytesUsed = 0;
    }
    ReadIOStats rs;
    memset(&rs, 0, sizeof(rs));
    // The two appliance queries fail independently; a failed one turns into "Not available" in the
    // text and the rest of the report is still produced.
    bool haveRead = true;
    try {
        zqrapi::get_read_stats(handle, streamHandle, &rs);
    } catch (const ZQRMgrException &e) {
        haveRead = false;
        zqr_print(6,
                  "zqrfs_filereader::summaryStats: unable to get instance stats, ZQR handle: %d, ZQR stream "
                  "handle %d, "
                  "ZQR result code: %d, desc: %s",
                  (int)handle, (int)streamHandle, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    // The appliance call receives this as a bare address, so the order and widths of the fields
    // are part of the call and must not be rearranged.
    struct {
        uint64_t v[4];
        uint8_t enabled;
    } lib;
    memset(&lib, 0, sizeof(lib));
    bool haveLib = true;
    try {
        zqrapi::get_open_file_read_stats(handle, streamHandle, 0, &lib);
    } catch (const ZQRMgrException &e) {
        haveLib = false;
        zqr_print(6,
                  "zqrfs_filereader::summaryStats: unable to get quoralink stats, ZQR handle: %d, ZQR stream "
                  "handle %d, "
                  "ZQR result code: %d, desc: %s",
                  (int)handle, (int)streamHandle, (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    ustring inst = "Not available", libText = "Not available";
    if (haveRead)
        inst = ustring::sprintf(
            "ioTime=%s, totalBytesRead=%s, totalReads=%s, totalUnalignedReads=%s, totalInternalBytesRead=%s",
            dec((double)rs.readTime / 10000).c_str(), dec((double)rs.userBytes).c_str(),
            dec((double)rs.readCalls).c_str(), dec((double)rs.unalignedCalls).c_str(),
            dec((double)rs.internalBytes).c_str());
    if (haveLib)
        libText =
            ustring::sprintf("compressed reads=%s, total reads=%s, compressed bytes=%s, decompressed "
                             "bytes=%s, compress enabled=%d",
                             dec((double)lib.v[0]).c_str(), dec((double)lib.v[1]).c_str(),
                             dec((double)lib.v[2]).c_str(), dec((double)lib.v[3]).c_str(), (int)lib.enabled);
    // Share of the fetched bytes that callers really took: 65536 used of 262144 fetched is 25
    // percent. Reading the same cached bytes again counts again, so the figure can exceed 100. The
    // divisor 1.0 covers a container from which nothing was fetched.
    double eff = cacheUsage.sum() * 100 / (bytesFetched ? (double)bytesFetched : 1.0);
    ustring usage = ustring::sprintf(
        "min=%s, avg=%s, max=%s, sdev=%s, n=%s, bytes used=%s (%s), bytes read=%s (%s)",
        dec(cacheUsage.minimum()).c_str(), dec(cacheUsage.average()).c_str(),
        dec(cacheUsage.maximum()).c_str(), dec(cacheUsage.stddev()).c_str(),
        dec(cacheUsage.samples()).c_str(), dec(cacheUsage.sum()).c_str(), size_text(cacheUsage.sum()).c_str(),
        dec((double)bytesFetched).c_str(), size_text((double)bytesFetched).c_str());
    return ustring::sprintf("    %-23s %s\n    %-23s %s%%\n    %-23s %s\n    %-23s %s\n",
                            "Cache Usage stats:", usage.c_str(),
                            "Cache Efficiency:", ustring::fromdouble_fixed(4, eff).c_str(),
                            "Summary quoralink:", libText.c_str(), "Summary:", inst.c_str());
}

void zqrfs_filereader::closeStream()
{
    // A failed close is only printed. The destructor of zqrfs_reader calls this, and an exception
    // must not leave it.
    try {
        if (!cloud && inplace())
            zqrapi::close_stream(handle, streamHandle);
        else
            zqrapi::close_restore_stream(handle, streamHandle);
    } catch (const ZQRMgrException &e) {
        zqr_print(6, "Unable to close the file container for restore. ZQR result code: %d, desc: %s",
                  (int)e.code(), ZQR_GetErrorString(e.code()));
    }
    // The cached window belongs to the closed stream and must not satisfy further reads.
    cacheValid = false;
}

// ---- zqrfs_reader ----

zqrfs_reader::zqrfs_reader(int32_t h, uint64_t flags) : handle(h), openFlags(flags), ioTime(0)
{
    uint32_t diag = (uint32_t)debugslot(25);
    // Trace uses the same two bits of the slot as debugFree in the file reader; dump has a bit of
    // its own and makes readNextSlice show the first bytes of each request.
    trace = diag & 0x2000010;
    dump = diag & 0x10000000;
    if (trace) debug::print("%s", KP_FUNC);
}

zqrfs_reader::~zqrfs_reader()
{
    // A container that never opened has no stream to report on or close.
    if (!current.isnull() && current->streamHandle != 0) {
        // Must run before closeStream, because the appliance is asked for its figures by the open
        // stream's handle.
        ustring fileText = current->summaryStats();
        double bytes = requestBytes.sum();
        // ioTime is in 100-ns units, so dividing by 10000 gives milliseconds; the added 10000 is
        // one extra millisecond that keeps the divisor above zero. 50000000 bytes with ioTime
        // 9990000 make 1000 ms and 50000000 bytes a second. Untimed cache copies add bytes but no
        // time, and the cap below bounds the result.
        double rate = bytes * 1000 / (((double)ioTime + 10000) / 10000);
        if (rate > 5e10) rate = 5e10;
        ustring caller = ustring::sprintf("%s were read in %s reads in %s seconds (%sPS)",
                                          size_text(bytes).c_str(), dec(requestBytes.samples()).c_str(),
                                          ustring::fromdouble(3, (double)ioTime / 10000000).c_str(),
                                          size_text(rate).c_str());
        auto both = [](double x) {
            return ustring::sprintf("%s (%s)", dec(x).c_str(), size_text(x).c_str());
        };
        ustring reads = ustring::sprintf(
            "min=%s, avg=%s, max=%s, sdev=%s, n=%s, avg read=%s", both(requestBytes.minimum()).c_str(),
            both(requestBytes.average()).c_str(), both(requestBytes.maximum()).c_str(),
            both(requestBytes.stddev()).c_str(), dec(requestBytes.samples()).c_str(),
            ustring::fromdouble(3, requestSlices.average()).c_str());
        ustring text = ustring::sprintf("    %-23s %s\n    %-23s %s\n    %-23s %s\n%s    %-23s %s\n",
                                        "Container file name:", containerName.c_str(),
                                        "Read requests:", dec(requestBytes.samples()).c_str(),
                                        "Read stats:", reads.c_str(), fileText.c_str(),
                                        "Summary caller:", caller.c_str());
        // The report goes to channel 7 when that is on; otherwise bit 1 of the diagnostic slot
        // sends it to channel 3, and without either it is dropped.
        if (channel_on(7))
            zqr_print(7, "Container Statistics Summary\n%s", text.c_str());
        else if (debugslot(25) & 1)
            zqr_print(3, "Container Statistics Summary\n%s", text.c_str());
        current->closeStream();
    }
    if (trace) debug::print("%s", KP_FUNC);
}

void *zqrfs_reader::operator new(size_t size)
{
    return memman::getspace(size, "zqrfs_reader");
}

void zqrfs_reader::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "zqrfs_reader");
}

// Chooses the kind of file reader for an open by name; cloudfs_reader has its own version, which
// makes a cloudfs_filereader.
zqrfs_filereader *zqrfs_reader::byName(const ustring &unit, const ustring &path)
{
    return new zqrfs_filereader(handle, openFlags, unit, path);
}

void zqrfs_reader::openContainer(const ustring &unit, const ustring &path)
{
    // The reference is stored before the open, so current already points to the new object if
    // open_container throws.
    current = zqrfs_filereaderp(byName(unit, path));
    current->open_container(false);
    containerName = current->displayName;
    if (trace)
        debug::print("%s Opening container %s/%s:%s for restore", KP_FUNC, unit.c_str(), path.c_str(),
                     "None");
}

void zqrfs_reader::openContainer(const ustring &backupDir, const ustring &folder, uint32_t index,
                                 const zqrfiles_xmlp &catalogue)
{
    // The file reader's constructor takes folder before backupDir, the reverse of this method's
    // parameters. Both are strings, so the compiler would not notice a swap.
    current = zqrfs_filereaderp(new zqrfs_filereader(handle, openFlags, folder, backupDir, catalogue, index));
    current->open_container(true);
    containerName = current->displayName;
    // Affects only the wording of the messages: when backupDir already begins with folder, the
    // folder is not printed separately.
    if (folder.empty() || backupDir.find(folder, 0) != 0) {
        if (trace)
            debug::print("%s Opening container %s/%s for restore", KP_FUNC, folder.c_str(),
                         backupDir.c_str());
        zqr_print(3, "Opening file system aaa aaa container %s/ aaa %s/ aaa %s for restore.", folder.c_str(),
                  backupDir.c_str(), current->containerName.c_str());
    } else {
        if (trace) debug::print("%s Opening container %s for restore", KP_FUNC, backupDir.c_str());
        zqr_print(3, "Opening file system aaa container %s/%s for restore.", backupDir.c_str(),
                  current->containerName.c_str());
    }
}

// Reads up to requested bytes into buffer, looping because one pass ends at the cache's edge. With
// a large container and an empty cache, 300000 bytes from offset 100000 take two passes: 260448
// bytes, then a fill at 360448 for the other 39552. The result is smaller than requested when the
// container ends first.
uint32_t zqrfs_reader::readNextSlice(uint64_t requested, void *buffer)
{
    // A request above 2^31-1 bytes is refused as a whole: 0 is returned and no statistics are
    // recorded.
    if (requested > 2147483647ull) return 0;
    int64_t start = current->offset;
    uint64_t remaining = requested, delivered = 0;
    int slices = 0;
    bool more = true;
    while (remaining > 0 && more) {
        // Only a fill is timed: the parser's many small reads from the cache
        // would spend more on the clock than on their copies.
        const bool cached = current->servedFromCache();
        // With a marker open or the file reader's debug mark set, servedFromCache is false, so
        // such passes are timed even when the cache holds the data.
        const uint64_t began = cached ? 0 : filetimenow();
        const uint32_t n = current->readFromContainer(remaining, (char *)buffer + delivered, more);
        if (!cached) ioTime += filetimenow() - began;
        // Ends the loop on a pass that brought nothing, whatever more says.
        if (n == 0) break;
        delivered += n;
        remaining -= n;
        slices++;
    }
    // Counts the passes this request needed; their average appears in the closing report as "avg
    // read".
    requestSlices.add(slices);
    requestBytes.add((double)delivered);
    if (dump) {
        fileref shown;
        // Only delivered bytes may be looked at, since the rest of the caller's buffer was not
        // written by this read; hence the smaller of delivered and 16.
        shown.create_filemem_copy(buffer, (uint32_t)std::min<uint64_t>(delivered, 16));
        ustring hex = shown.get()->hexprefix(16);
        if (delivered > 16) hex += "...";
        debug::print(":dump:zqrmgr:readNextSlice: read %s of length %s bytes at offset %s (0x%s)",
                     hex.c_str(), dec((double)delivered).c_str(), dec((double)start).c_str(),
                     ustring::sprintf("%llX", (unsigned long long)start).c_str());
    }
    return (uint32_t)delivered;
}

uint32_t zqrfs_reader::readAt(int64_t offset, uint64_t length, void *buffer)
{
    // A refused offset returns 0, the same answer as a read at the end of the container, and
    // leaves the position where it was.
    if (current->setOffset(offset, 0) != 0) return 0;
    return readNextSlice(length, buffer);
}

void zqrfs_reader::beginMarker(uint64_t *offset)
{
    current->beginMarker(offset);
}

void zqrfs_reader::endMarker(uint64_t *start, uint64_t *length, uint32_t *checksum)
{
    current->endMarker(start, length, checksum);
}

// Fetches zqr_files.xml of one backup and parses it into catalogue. A failed open or read throws
// with the appliance's code, and in both cases catalogue keeps the value it came with.
void zqrfs_reader::get_zqr_files(int32_t handle, const ustring &folder, const ustring &backupDir,
                                 zqrfiles_xmlp &catalogue)
{
    ustring path = ustring::sprintf("%s/%s/%s", folder.c_str(), backupDir.c_str(), "zqr_files.xml");
    debug::print("%s with ZQR_HANDLE:%d retrieving %s.", KP_FUNC, (int)handle, path.c_str());
    uint32_t stream = (uint32_t)-1;
    try {
        stream = zqrapi::open_stream(handle, zqrpath{ustring(), path}, 0, 0);
    } catch (const ZQRMgrException &e) {
        debug::print("%s result: %d zqrError: %d", KP_FUNC, 0, (int)e.code());
        raise(e.code(), ustring::sprintf("failed to open file '%s' for restore", path.c_str()), __LINE__);
    }
    debug::print("%s stream open sh=%d", KP_FUNC, (int)stream);
    fileref list;
    // A read failure is held in these two variables instead of being thrown on, so that the stream
    // can be closed before the fetch fails.
    uint32_t readCode = 0;
    bool whole = true;
    try {
        list = zqr_read_whole_stream(handle, stream);
    } catch (const ZQRMgrException &e) { // the stream is closed first; the fetch fails below
        whole = false;
        readCode = e.code();
    }
    if (!whole)
        debug::print("%s zqrError=%d", KP_FUNC, (int)readCode);
    else {
        // Replaced only after the complete list has been read.
        catalogue = zqrfiles_xmlp(new zqrfiles_xml());
        catalogue->loadXmlBackupFileList(list);
    }
    // A failed close is reported but does not fail the fetch, as the data has already been read by
    // then.
    try {
        zqrapi::close_stream(handle, stream);
        debug::print("%s Successfully retrieved %s.", KP_FUNC, path.c_str());
    } catch (const ZQRMgrException &e) {
        zqr_print(2, "Failed to close file %s, ZQR result code: %d desc: %s.", path.c_str(), (int)e.code(),
                  ZQR_GetErrorString(e.code()));
    }
    // A catalogue cut short by a failed read would be cached and trusted as
    // the whole backup: fail the fetch instead.
    if (!whole)
        raise(readCode, ustring::sprintf("failed reading file '%s' for restore", path.c_str()), __LINE__);
}

zqrfiles_xmlp zqrfs_reader::fetch_zqr_files(int32_t handle, const ustring &baseDir, uint64_t backupId,
                                            const ustring &appFolder, const ustring &versionFolder)
{
    zqrfiles_xmlp cat;
    // Joins the two path helpers. For backup id 255 the file read is
    // /base/app/version/data_ss/FF/zqr_files.xml, with the three names taken from the arguments.
    get_zqr_files(handle, zqr_backup_folder(baseDir, appFolder, versionFolder), zqr_backup_dirname(backupId),
                  cat);
    return cat;
}

// ---- cloudfs_reader ----

cloudfs_reader::cloudfs_reader(int32_t h, uint64_t flags) : zqrfs_reader(h, flags)
{
    if (trace) debug::print("%s", KP_FUNC);
}

zqrfs_filereader *cloudfs_reader::byName(const ustring &unit, const ustring &path)
{
    return new cloudfs_filereader(handle, openFlags, unit, path);
}
