/*
 * Presents appliance containers as file objects: readers deliver bytes, and writers append data or
 * place it at an offset. Writers create their container on first use, and the appending writer
 * gathers small pieces before sending them. A reader can also be attached to an appending writer,
 * which then opens an earlier backup for it; slices taken from that reader and appended to the
 * same writer are synthesized from the earlier backup instead of being sent as data. errorState
 * records failures between calls, and exceptions are either absorbed or passed on depending on the
 * method. A writer's destructor calls close().
 */
#include "zqrmgr/filezqr.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/fileslice.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "zqrmgr/zqrprint.h"

#include <stdarg.h>

#define FILEZQR_UNIT "zqrmgr/filezqr"

namespace
{

// Stored in errorState, and returned by the marker methods of the writers, in place of the
// exception's own code. The detail of a failure goes to the printed message.
const int32_t FAILED = 157;

} // namespace

// ---- filezqr ----

filezqr::filezqr(int32_t h, const ustring &unit, const ustring &dir, const ustring &name)
    : handle(h), storageUnit(unit), directory(dir), fileName(name), closed(true), errorState(0),
      checksumType(1), kind(0), markerTrace(debugslot(25) & 0x10)
{
}

filezqr::~filezqr() = default;

// Turns errorState into the result of the two create methods, so they must set it before calling
// here. A nonzero value left by an earlier operation would also count as a failed creation, and
// the append and marker methods of filezqrwrite clear it first.
bool filezqr::created(const char *what, const ustring &stream)
{
    if (errorState == 0) {
        if (!storageUnit.empty())
            debug::print("%s: created container stream '%s/%s'", what, storageUnit.c_str(), stream.c_str());
        else
            debug::print("%s: created container stream '%s'", what, stream.c_str());
        return true;
    }
    if (!storageUnit.empty())
        zqr_print(0, "Could not create filezqr container %s/%s for write, result: %d", storageUnit.c_str(),
                  fileName.c_str(), (int)errorState);
    else
        zqr_print(0, "Could not create filezqr container %s for write, result: %d", fileName.c_str(),
                  (int)errorState);
    return false;
}

// Called by the writer constructors, which do not touch the appliance. The container comes into
// being with the first append, slice or marker, so a creation error shows up there and not at
// construction.
void filezqr::delaying() const
{
    if (!storageUnit.empty())
        debug::print("filezqrwrite::filezqrwrite: delaying creation of container '%s/%s' until first use",
                     storageUnit.c_str(), fileName.c_str());
    else
        debug::print("filezqrwrite::filezqrwrite: delaying creation of container '%s' until first use",
                     fileName.c_str());
}

// ---- filezqrread ----

filezqrread::filezqrread(int32_t h, const ustring &unit, const ustring &baseDir, uint64_t id, uint32_t index,
                         const zqrfiles_xmlp &cat, const ustring &app, const ustring &ver)
    : filezqr(h, unit, baseDir, ustring()), backupId(id), appFolder(app), versionFolder(ver), catalogue(cat),
      synthHandle(0), streamIndex(index)
{
    reader = zqrfs_readerp(new zqrfs_reader(h, 0));
    try {
        // With a nonzero id and an index up to 0xffff0000, the container is found by its index in
        // the catalogue of that backup. Otherwise, for example with id 0 or index 0xffff0001,
        // baseDir itself is the path inside the unit.
        if (id != 0 && index <= 0xffff0000u) {
            ustring folder = zqr_backup_folder(baseDir, app, ver);
            ustring dir = zqr_backup_dirname(id);
            zqr_print(3,
                      "<18076>Opening ZQ stored file system container %d in %s/%s for restore operation, "
                      "using pre-fetched "
                      "zqr_files.xml.",
                      (int)index, folder.c_str(), dir.c_str());
            reader->openContainer(dir, folder, index, cat);
        } else {
            reader->openContainer(unit, baseDir);
        }
    } catch (const ZQRMgrException &e) {
        // The exception ends here so that the caller still gets an object. The failure is then
        // visible in errorState and in reads that deliver 0 bytes.
        zqr_print(1, "ZQR read exception: %s", e.message().c_str());
        errorState = FAILED;
    }
    // kind tells how the object works: 1 reads a container of its own, 2 is attached to a writer,
    // 3 is a writer. The destructor of filezqrread relies on 2 to know that there is an earlier
    // backup to close.
    kind = 1;
}

filezqrread::filezqrread(int32_t h, const ustring &unit, const ustring &baseDir, uint64_t number,
                         const ustring &name, const ustring &app, const ustring &ver, uint64_t openFlags,
                         bool cloud)
    : filezqr(h, unit, baseDir, name), backupId(number), appFolder(app), versionFolder(ver), synthHandle(0),
      streamIndex(0)
{
    reader = cloud ? zqrfs_readerp(new cloudfs_reader(h, 0)) : zqrfs_readerp(new zqrfs_reader(h, openFlags));
    try {
        if (number != 0) {
            // Backups are spread over folders of ten thousand numbers each by integer division:
            // 123456 and 129999 both give "_ts10k_12", while 130000 gives "_ts10k_13".
            ustring path = ustring::sprintf("%s/_ts10k_%llu/%s", zqr_backup_folder(baseDir, app, ver).c_str(),
                                            (unsigned long long)(number / 10000), name.c_str());
            reader->openContainer(unit, path);
        } else {
            reader->openContainer(unit, baseDir);
        }
    } catch (const ZQRMgrException &e) {
        zqr_print(1, "ZQR read exception: %s", e.message().c_str());
        errorState = FAILED;
    }
    kind = 1;
}

// Leaves writerLink and reader unset, so the destructor finds no writer to close a backup on and
// readfilenext delivers nothing.
void filezqrread::attachfailed()
{
    zqr_print(1, "frwrite.base() is not type filezqrwrite");
    errorState = FAILED;
    kind = 2;
}

filezqrread::filezqrread(int32_t h, const fileref &writer, const ustring &baseDir, uint64_t id,
                         uint32_t index, const zqrfiles_xmlp &cat, const ustring &app, const ustring &ver)
    : filezqr(h, ustring(), baseDir, ustring()), backupId(id), appFolder(app), versionFolder(ver),
      catalogue(cat), synthHandle(0), streamIndex(index)
{
    // Attaching needs a filezqrwrite, because the earlier backup is opened on that writer's own
    // backup object. Another file type, or an empty reference, gives a null pointer here and ends
    // in attachfailed().
    filezqrwrite *w = dynamic_cast<filezqrwrite *>(writer.get());
    if (!w) {
        attachfailed();
        return;
    }
    ustring folder = zqr_backup_folder(baseDir, app, ver);
    ustring dir = zqr_backup_dirname(id);
    zqrfiles_xmlp cataloguedNow = cat;
    // Without a catalogue from the caller, a temporary backup object fetches it for this folder.
    // It is needed before the writer can open the earlier backup.
    if (cataloguedNow.isnull()) {
        zqrfs_backupp temp(new zqrfs_backup((uint32_t)h, 0, std::map<ustring, ustring>()));
        temp->get_zqr_files(folder, dir, cataloguedNow);
    }
    // When the writer's container cannot be created, this returns without opening anything and
    // synthHandle stays 0. The link is set afterwards, so an exception from here leaves no
    // attached reader behind.
    w->openPreviousBackup(folder, dir, cataloguedNow, &synthHandle);
    writerLink = writer;
    kind = 2;
}

filezqrread::filezqrread(int32_t h, const fileref &writer, const ustring &unit, const ustring &path)
    : filezqr(h, unit, path, ustring()), backupId(0), synthHandle(0), streamIndex(0)
{
    filezqrwrite *w = dynamic_cast<filezqrwrite *>(writer.get());
    if (!w) {
        attachfailed();
        return;
    }
    // The backup number and the stream index are taken from the writer and not from arguments, so
    // they must be in place on it before this constructor runs.
    backupId = w->nextSourceIdValue();
    streamIndex = w->nextSourceIndexValue();
    w->openAnyBackup(unit, path, zqr_backup_dirname(backupId), &synthHandle);
    writerLink = writer;
    kind = 2;
}

filezqrread::~filezqrread()
{
    // An attached reader opened the earlier backup through its writer and has to close it the same
    // way, so this comes before the link is dropped. The exception is printed here because it must
    // not leave a destructor.
    if (kind == 2) {
        if (filezqrwrite *w = dynamic_cast<filezqrwrite *>(writerLink.get())) {
            try {
                w->closePreviousBackup(synthHandle);
            } catch (const ZQRMgrException &e) {
                zqr_print(1, "%s", e.message().c_str());
            }
        }
    }
    writerLink = fileref();
    reader = zqrfs_readerp();
}

void *filezqrread::operator new(size_t size)
{
    return memman::getspace(size, "filezqrread");
}

// The sized form passes back the byte count and the tag that getspace received; a change to one of
// the two operators has to be made in the other as well.
void filezqrread::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filezqrread");
}

// Reports the current read position, not the size of the container, and 0 when no file is open.
uint64_t filezqrread::total() const
{
    return reader.isnull() || !reader->file() ? 0 : (uint64_t)reader->position();
}

// Sequential read that turns an exception into 0 bytes and errorState FAILED, where readfile
// rethrows it. An earlier read failure does not block the next call as long as the stream handle
// is nonzero.
int32_t filezqrread::readfilenext(uint32_t n, void *dst)
{
    // The count comes back as a signed 32-bit number, so a request above 2147483647 could not be
    // reported. Such a request, or one for 0 bytes, returns 0 without marking an error.
    if (n == 0 || n > 2147483647u) return 0;
    // A reader whose container could not be opened has nothing to give.
    if (reader.isnull() || !reader->file() || (errorState == FAILED && reader->file()->streamHandle == 0)) {
        errorState = FAILED;
        return 0;
    }
    try {
        uint32_t got = reader->readNextSlice(n, dst);
        // markerTrace is taken from the debug slot at construction, so changing the slot later
        // does not affect a file that already exists.
        if (markerTrace)
            debug::print("%s buffer size requested: %d returning buffer size: %i", KP_FUNC, (int)n, (int)got);
        return (int32_t)got;
    } catch (const ZQRMgrException &e) {
        zqr_print(1, "%s", e.message().c_str());
        errorState = FAILED;
        return 0;
    }
}

// Reads at a given offset. A missing stream gives 0 and FAILED, while an exception from the reader
// is printed and passed on, so callers must be ready for both.
int32_t filezqrread::readfile(uint32_t n, fileoffset offset, void *dst)
{
    if (reader.isnull() || !reader->file() || reader->file()->streamHandle == 0) {
        errorState = FAILED;
        return 0;
    }
    try {
        // An offset the reader refuses delivers nothing (the offset is kept).
        return (int32_t)reader->readAt(offset, n, dst);
    } catch (const ZQRMgrException &e) {
        zqr_print(1, "%s", e.message().c_str());
        throw;
    }
}

// Returns where the reader stands after the move and not the offset asked for, which matters when
// whence is relative. Without an open file the result is 0.
fileoffset filezqrread::seek(fileoffset offset, int whence)
{
    if (reader.isnull() || !reader->file()) return 0;
    int64_t o = offset;
    reader->setOffset(o, whence);
    return reader->position();
}

// Reads no data: the slice just records this reader, the handle of the earlier backup and the
// range. filezqrwrite::append accepts it when this reader is attached to that same writer.
fileref filezqrread::slice64(fileoffset off, fileoffset n, const uint32_t *checksum)
{
    fileref out;
    create_filezqrslice(out, fileref(this), synthHandle, streamIndex, (uint64_t)off, (uint64_t)n, checksum);
    return out;
}

int32_t filezqrread::beginmarker(fileoffset &offset)
{
    uint64_t at = 0;
    reader->beginMarker(&at);
    offset = (fileoffset)at;
    return 0;
}

// offset and length go in as well as out: their current values are handed to the reader and then
// replaced. Failures leave as exceptions, since the return value is 0 in the remaining case.
int32_t filezqrread::endmarker(fileoffset &offset, fileoffset &length, uint32_t *checksum)
{
    uint64_t at = (uint64_t)offset, len = (uint64_t)length;
    reader->endMarker(&at, &len, checksum);
    offset = (fileoffset)at;
    length = (fileoffset)len;
    return 0;
}

// bytes and time are written just on success; with no file or a failed query they keep the
// caller's values.
bool filezqrread::readstats(uint64_t &bytes, uint64_t &time)
{
    if (reader.isnull() || !reader->file()) return false;
    ReadIOStats rs;
    memset(&rs, 0, sizeof(rs));
    try {
        zqrapi::get_read_stats(handle, reader->streamHandle(), &rs);
    } catch (const ZQRMgrException &) { // no figures to give
        return false;
    }
    bytes = rs.userBytes;
    time = rs.readTime;
    return true;
}

bool filezqrread::getreadinfo(int32_t &first, int32_t &second) const
{
    first = synthHandle;
    second = (int32_t)streamIndex;
    return true;
}

bool filezqrread::rawstream(int32_t &session, uint32_t &stream) const
{
    if (reader.isnull() || !reader->file() || reader->streamHandle() == 0) return false;
    session = handle;
    stream = reader->streamHandle();
    return true;
}

// Shares the path building and reading of filezqrread; the final true selects cloudfs_reader,
// which is created with 0 and not with open flags.
filecloudread::filecloudread(int32_t h, const ustring &unit, const ustring &baseDir, uint64_t number,
                             const ustring &name, const ustring &app, const ustring &ver)
    : filezqrread(h, unit, baseDir, number, name, app, ver, 0, true)
{
}

// ---- filezqrwrite ----

filezqrwrite::filezqrwrite(int32_t h, const ustring &unit, const ustring &dir, const ustring &name,
                           const ustring &, const ustring &, const std::map<ustring, ustring> &opts)
    : filezqr(h, unit, dir, name), nextSourceId(0xf0000000u), nextSourceIndex(0xf0000000u), synthOffset(0),
      totalAppended(0), options(opts)
{
    // The base constructor starts objects as closed, which suits readers. A writer must clear the
    // flag, or close() would return before flushing and closing the container.
    closed = false;
    kind = 3;
    delaying();
}

filezqrwrite::~filezqrwrite()
{
    // A failed implicit close cannot leave a destructor: report it.
    try {
        close();
    } catch (const ZQRMgrException &e) {
        zqr_print(1, "%s", e.message().c_str());
    } catch (const std::exception &e) {
        zqr_print(1, "%s", e.what());
    }
}

void *filezqrwrite::operator new(size_t size)
{
    return memman::getspace(size, "filezqrwrite");
}

void filezqrwrite::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filezqrwrite");
}

bool filezqrwrite::create_zqrfs_backup()
{
    // A writer whose creation failed is kept: later calls use it without a second attempt.
    if (!backup.isnull()) return true;
    // Assigned before createContainer runs, so backup is set even if that throws: this call then
    // returns false and the next one returns true.
    backup = zqrfs_backupp(new zqrfs_backup((uint32_t)handle, 1, options));
    ustring stream = ustring::sprintf("%s/%s", directory.c_str(), fileName.c_str());
    try {
        backup->createContainer(storageUnit, stream, &checksumType);
    } catch (const ZQRMgrException &e) {
        errorState = FAILED;
        zqr_print(1, "%s", e.message().c_str());
    }
    return created("filezqrwrite::create_zqrfs_backup", stream);
}

namespace
{
// Pieces up to this size are gathered; the gathered bytes are sent at this
// size, below what the context manager buffers itself.
const size_t gatherpiece = 16384;
// Four pieces of 16384 bytes reach this size exactly and are sent together. Since the check
// follows the insertion, the buffer can grow to 65535 + 16384 = 81919 bytes before it goes out.
const size_t gathersend = 65536;
} // namespace

// Gathered bytes count as written even though the container has not seen them: at offset 65536
// with 100 bytes pending the total is 65636.
uint64_t filezqrwrite::total() const
{
    return backup.isnull() ? 0 : backup->getOffset() + pending.size();
}

void filezqrwrite::flushpending()
{
    if (pending.empty()) return;
    fileref data;
    data.create_filemem_copy(pending.data(), (uint32_t)pending.size());
    // Emptied before the send, so if the send throws, a later flush or close does not deliver the
    // same bytes a second time.
    pending.clear();
    backup->sendDataToContainer(data);
}

void filezqrwrite::append(const void *buf, uint32_t n)
{
    // Small pieces are copied straight into the buffer, sparing a file object for each. After
    // close nothing is gathered, because the final flush is over and the bytes would stay behind.
    if (n > 0 && n <= gatherpiece && !closed) {
        errorState = 0;
        if (!create_zqrfs_backup()) {
            errorState = FAILED;
            return;
        }
        const unsigned char *p = static_cast<const unsigned char *>(buf);
        pending.insert(pending.end(), p, p + n);
        // Counted when gathered and not when sent. The append of an empty reference below flushes
        // the buffer and returns without counting again.
        totalAppended += n;
        // A full gathering is sent through the append below, failures and all.
        if (pending.size() >= gathersend) append(fileref());
        return;
    }
    fileref copy;
    copy.create_filemem_copy(buf, n);
    append(copy);
}

// Takes one of three ways: a small piece is gathered, a larger one is sent directly, and a slice
// is synthesized from the earlier backup. An exception marks the file FAILED and is passed on.
void filezqrwrite::append(const fileref &src)
{
    errorState = 0;
    if (!create_zqrfs_backup()) {
        errorState = FAILED;
        return;
    }
    try {
        uint64_t counted = 0;
        filezqrslice *s = dynamic_cast<filezqrslice *>(src.get());
        uint64_t size = src.isnull() ? 0 : src.size64();
        if (s == nullptr && size > 0 && size <= gatherpiece && !closed) {
            const unsigned char *p = static_cast<const unsigned char *>(src.data());
            pending.insert(pending.end(), p, p + size);
            totalAppended += size;
            if (pending.size() < gathersend) return;
            // The piece is already in the buffer. Setting its size to 0 makes the method return
            // after the flush instead of sending src once more.
            size = 0;
        }
        // Gathered bytes came first and must reach the container before a large piece or a slice,
        // or the stream would be out of order.
        flushpending();
        if (size == 0 && s == nullptr) return;
        if (s != nullptr) {
            // The slice carries a backup handle that was opened on one particular writer, so it
            // has meaning for that writer alone. The reader's link proves the match.
            filezqrread *r = dynamic_cast<filezqrread *>(s->getreader().get());
            if (!r || r->getwriterlink().get() != this)
                throw ZQRMgrException::plain(
                    5000, "Invalid use of a slice. The slice does not belong to this write object.", FILEZQR_UNIT,
                    __LINE__);
            int32_t synth = 0, index = 0;
            s->getreadinfo(synth, index);
            uint64_t off = (uint64_t)s->getoffset(), len = s->size64();
            uint32_t sum = 0;
            bool hasSum = s->getstatus(sum);
            // Offset, length and synthOffset go by address, and their values after the call are
            // used below: the slice learns its start offset and the total grows by len. A slice
            // without a checksum passes a null pointer.
            backup->synthesizeToContainer(synth, (uint32_t)index, &off, &len, hasSum ? &sum : nullptr,
                                          &synthOffset);
            s->setstartoffset((fileoffset)synthOffset);
            counted = len;
        } else {
            backup->sendDataToContainer(src);
            counted = src.size64();
        }
        totalAppended += counted;
    } catch (const ZQRMgrException &e) {
        errorState = FAILED;
        zqr_print(1, "%s", e.message().c_str());
        throw;
    }
}

int32_t filezqrwrite::beginmarker(fileoffset &offset)
{
    errorState = 0;
    if (!create_zqrfs_backup()) return FAILED;
    // A failed send of the gathered pieces is the failure of their append: it
    // leaves here as an exception, which the container turns into its error.
    try {
        // The marker offset comes from the container, which does not know of gathered bytes.
        // Flushing first keeps data appended earlier in front of the marker.
        flushpending();
    } catch (...) { // marks the file failed for any failure, which goes on unchanged
        errorState = FAILED;
        throw;
    }
    try {
        uint64_t at = 0;
        backup->beginMarker(&at);
        offset = (fileoffset)at;
        if (markerTrace) debug::print("File marker: beginning offset %s", zqr_decimal(at).c_str());
    } catch (const ZQRMgrException &e) {
        errorState = FAILED;
        zqr_print(1, "%s", e.message().c_str());
    }
    return errorState;
}

// The caller's offset and length are outputs here, unlike in the reader. A failure to create the
// container or set the marker is returned as FAILED, and offset and length then stay as they were.
int32_t filezqrwrite::endmarker(fileoffset &offset, fileoffset &length, uint32_t *checksum)
{
    errorState = 0;
    if (!create_zqrfs_backup()) return FAILED;
    // A failed send of the gathered pieces is the failure of their append: it
    // leaves here as an exception, which the container turns into its error.
    try {
        flushpending();
    } catch (...) { // marks the file failed for any failure, which goes on unchanged
        errorState = FAILED;
        throw;
    }
    try {
        uint64_t at = 0, len = 0;
        backup->endMarker(&at, &len, checksum);
        offset = (fileoffset)at;
        length = (fileoffset)len;
        if (markerTrace)
            debug::print("File marker: beginning offset %s end offset %s length %s", zqr_decimal(at).c_str(),
                         zqr_decimal(at + len).c_str(), zqr_decimal(len).c_str());
    } catch (const ZQRMgrException &e) {
        errorState = FAILED;
        zqr_print(1, "%s", e.message().c_str());
    }
    return errorState;
}

bool filezqrwrite::zqrstats(uint32_t k, uint64_t *value, uint32_t set)
{
    if (closed || backup.isnull()) return false;
    try {
        return backup->zqrstats(k, value, set);
    } catch (const ZQRMgrException &e) {
        // Code 5057 marks the whole file as failed and prints a message; another failure just
        // means that there is no figure to give.
        if (e.code() == 5057) {
            errorState = FAILED;
            zqr_print(1, "%s", e.message().c_str());
        }
    } catch (...) { // the failure is carried: false
    }
    return false;
}

// Has no check for closed, so it can be asked after close(), when zqrstats already refuses.
bool filezqrwrite::contextstat(uint32_t k, uint64_t *value)
{
    return !backup.isnull() && backup->getClosedStats(k, value);
}

bool filezqrwrite::holemap(std::map<uint64_t, uint64_t> &holes)
{
    if (backup.isnull()) return false;
    // The caller may pass the backup's own map, in which case there is nothing to copy.
    if (&holes == &backup->holes()) return true;
    holes = backup->holes();
    return true;
}

void filezqrwrite::close()
{
    if (closed) {
        debug::print("%s called but we are already closed", KP_FUNC);
        return;
    }
    // Set before the work, so that if flushing or closing throws, the destructor's call returns at
    // once instead of trying again.
    closed = true;
    // A writer that was never used has no container, and closing it creates none.
    // filezqrblockwrite differs in this.
    if (backup.isnull()) return;
    try {
        flushpending();
    } catch (...) { // closes for any failure, which goes on unchanged
        // The container is closed all the same; the failed send is what the caller hears of.
        errorState = FAILED;
        try {
            backup->closeContainer();
        } catch (...) { // cleanup: the failure that started it is rethrown
        }
        throw;
    }
    backup->closeContainer();
}

bool filezqrwrite::writetrace(uint32_t traceType, uint32_t payloadType, const fileref &payload)
{
    if (closed || backup.isnull()) return false;
    try {
        return backup->trace_log((uint16_t)traceType, (uint16_t)payloadType,
                                 payload.isnull() ? nullptr : payload.data(), payload.size());
    } catch (...) { // the failure is carried: false
        return false;
    }
}

// The writer's own container must exist first, since the earlier backup is opened on the same
// backup object. After a failure recorded in errorState it returns without touching backupHandle,
// so the caller should initialize that, as filezqrread does with 0.
void filezqrwrite::openPreviousBackup(const ustring &folder, const ustring &dir, const zqrfiles_xmlp &cat,
                                      int32_t *backupHandle)
{
    if (!create_zqrfs_backup() || errorState != 0) return;
    backup->openPreviousBackup(folder, dir, cat, backupHandle);
}

void filezqrwrite::openAnyBackup(const ustring &unit, const ustring &path, const ustring &dir,
                                 int32_t *backupHandle)
{
    if (!create_zqrfs_backup() || errorState != 0) return;
    backup->openAnyBackup(unit, path, dir, backupHandle);
}

void filezqrwrite::closePreviousBackup(int32_t backupHandle)
{
    if (!create_zqrfs_backup()) return;
    backup->closePreviousBackup(backupHandle);
}

// ---- filezqrblockwrite ----

filezqrblockwrite::filezqrblockwrite(int32_t h, const ustring &unit, const ustring &dir, const ustring &name,
                                     uint64_t expected, const ustring &base)
    : filezqr(h, unit, dir, name), sourceValue(expected), basePath(base)
{
    closed = false;
    kind = 3;
    delaying();
}

filezqrblockwrite::~filezqrblockwrite()
{
    try {
        close();
    } catch (const ZQRMgrException &e) {
        zqr_print(1, "%s", e.message().c_str());
    }
}

void *filezqrblockwrite::operator new(size_t size)
{
    return memman::getspace(size, "filezqrblockwrite");
}

void filezqrblockwrite::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filezqrblockwrite");
}

// Passes the expected source value and the base path on to the container. As with filezqrwrite,
// backup stays set after a failed attempt, so creation is tried once per object.
bool filezqrblockwrite::create_zqrfcow_backup()
{
    if (!backup.isnull()) return true;
    backup = zqrfcow_backupp(new zqrfcow_backup(handle));
    ustring stream = ustring::sprintf("%s/%s", directory.c_str(), fileName.c_str());
    try {
        backup->createContainer(storageUnit, stream, sourceValue, basePath);
    } catch (const ZQRMgrException &e) {
        errorState = FAILED;
        zqr_print(1, "%s", e.message().c_str());
    }
    return created("filezqrblockwrite::create_zqrfcow_backup", stream);
}

uint64_t filezqrblockwrite::total() const
{
    return backup.isnull() ? 0 : (uint64_t)backup->get_total();
}

// Sends each piece at once to the given offset, with no gathering. A failed send is recorded,
// printed and thrown on to the caller.
void filezqrblockwrite::setslice64(fileoffset offset, const fileref &src)
{
    errorState = 0;
    if (!create_zqrfcow_backup()) {
        errorState = FAILED;
        return;
    }
    try {
        backup->sendDataToContainer(src, (uint64_t)offset);
    } catch (const ZQRMgrException &e) {
        errorState = FAILED;
        zqr_print(1, "%s", e.message().c_str());
        throw;
    }
}

// Markers bracket a checksum here and not a byte range: this one starts it, endmarker ends it and
// delivers the value, and the offset and length arguments are left untouched.
int32_t filezqrblockwrite::beginmarker(fileoffset &)
{
    if (!create_zqrfcow_backup()) return FAILED;
    return (int32_t)backup->startchecksum();
}

int32_t filezqrblockwrite::endmarker(fileoffset &, fileoffset &, uint32_t *checksum)
{
    if (!create_zqrfcow_backup()) return FAILED;
    return (int32_t)backup->endchecksum(checksum);
}

bool filezqrblockwrite::zqrstats(uint32_t k, uint64_t *value, uint32_t)
{
    if (closed || backup.isnull()) return false;
    try {
        return backup->getContextStats(k, value);
    } catch (...) { // the failure is carried: false
        return false;
    }
}

// Asks the same source as zqrstats but without the check for closed, so figures remain available
// to callers after close().
bool filezqrblockwrite::contextstat(uint32_t k, uint64_t *value)
{
    if (backup.isnull()) return false;
    try {
        return backup->getContextStats(k, value);
    } catch (...) { // the failure is carried: false
        return false;
    }
}

void filezqrblockwrite::close()
{
    if (closed) {
        debug::print("%s called but we are already closed", KP_FUNC);
        return;
    }
    // Marked first, so a second call, such as the one from the destructor, does not close the
    // container again.
    closed = true;
    // The container (a copy of the base) exists after close in every case.
    create_zqrfcow_backup();
    backup->close();
}

// A trace record must not disturb the write: a failure becomes false, and errorState keeps its
// value.
bool filezqrblockwrite::writetrace(uint32_t traceType, uint32_t payloadType, const fileref &payload)
{
    if (closed || backup.isnull()) return false;
    try {
        return backup->trace(traceType, (uint16_t)payloadType, payload.isnull() ? nullptr : payload.data(),
                             payload.size());
    } catch (...) { // the failure is carried: false
        return false;
    }
}

// ---- factories ----

void open_filezqrwrite(fileref &out, int32_t handle, const ustring &unit, const ustring &dir,
                       const ustring &name, const ustring &t1, const ustring &t2,
                       const std::map<ustring, ustring> &options)
{
    out.reset(new filezqrwrite(handle, unit, dir, name, t1, t2, options));
}

// Opens a writer without storage unit or options; the empty unit also selects the log messages
// that show the name alone.
void open_container_filezqrwrite(fileref &out, int32_t handle, const ustring &dir, const ustring &name)
{
    out.reset(
        new filezqrwrite(handle, ustring(), dir, name, ustring(), ustring(), std::map<ustring, ustring>()));
}

void open_filezqrblockwrite(fileref &out, int32_t handle, const ustring &unit, const ustring &dir,
                            const ustring &name, uint64_t expected, const ustring &basePath)
{
    out.reset(new filezqrblockwrite(handle, unit, dir, name, expected, basePath));
}

void open_filezqrread(fileref &out, int32_t handle, const ustring &unit, const ustring &baseDir,
                      uint64_t number, const ustring &name, const ustring &app, const ustring &ver,
                      uint64_t openFlags)
{
    out.reset(new filezqrread(handle, unit, baseDir, number, name, app, ver, openFlags));
}

void open_filecloudread(fileref &out, int32_t handle, const ustring &unit, const ustring &baseDir,
                        uint64_t number, const ustring &name, const ustring &app, const ustring &ver)
{
    out.reset(new filecloudread(handle, unit, baseDir, number, name, app, ver));
}

// The writer must already hold the backup number and stream index of the source, because this call
// has no arguments for them.
void open_filezqrread_from_writer(fileref &out, int32_t handle, const fileref &writer, const ustring &unit,
                                  const ustring &path)
{
    out.reset(new filezqrread(handle, writer, unit, path));
}

// Same attachment as above with an empty storage unit, for a source given by its path alone.
void open_filezqrread_at(fileref &out, int32_t handle, const fileref &writer, const ustring &path)
{
    out.reset(new filezqrread(handle, writer, ustring(), path));
}

void create_filezqrslice(fileref &out, const fileref &source, int32_t synthHandle, uint32_t streamIndex,
                         uint64_t offset, uint64_t length, const uint32_t *checksum)
{
    // The index is stored as a signed number and cast back in filezqrwrite::append, which keeps
    // its bits: 0xf0000000 travels as -268435456 and comes out unchanged.
    out.reset(new filezqrslice(source, (fileoffset)offset, (fileoffset)length, source, checksum, synthHandle,
                               (int32_t)streamIndex));
}

void open_filezqrslice(fileref &out, const fileref &source, int32_t synthHandle, uint32_t streamIndex,
                       uint64_t offset, uint64_t length, const uint32_t *checksum)
{
    create_filezqrslice(out, source, synthHandle, streamIndex, offset, length, checksum);
}
