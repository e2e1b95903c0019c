/*
 * Writes one container as a sequence of new data and extents taken from earlier backups.
 * createContainer obtains the write stream and the context that the later calls work through,
 * sendDataToContainer appends bytes, and synthesizeToContainer has a range of an opened previous
 * backup appended instead. Both advance the same m_Offset, so call order decides the layout.
 * Previous backups are kept under integer handles, each a backupB that opens its read streams on
 * first use. closeContainer closes those streams first, then finalizes the container and collects
 * the figures that getClosedStats returns.
 */
#include "zqrmgr/zqrfs_backup.h"
#include "zqrmgr/zqrprint.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"
#include "quillet/base/xslots.h"
#include "zqrmgr/zqrapi.h"
#include "zqrmgr/zqrapi_run.h"
#include "zqrmgr/zqrfs_reader.h"

#include <stdarg.h>
#include <string.h>

#define BACKUP_UNIT "zqrmgr/zqrfs_backup"

namespace
{

// Largest piece passed to the context in one sendData call.
const uint32_t MAX_PIECE = 262144;

ustring full_name(const ustring &unit, const ustring &path)
{
    return zqrpath_text(zqrpath{unit, path});
}

// Runs op; the layer's exception it throws goes on as this unit's, with its
// code and the words message makes (only then).
template <class Op, class Words> void worded(Op op, Words message, int line)
{
    zqr_worded(op, message, BACKUP_UNIT, line);
}

} // namespace

// ---- backupB ----

backupB::backupB(uint32_t handle, uint32_t writeStream, uint64_t openFlags, const ustring &label,
                 const ustring &storageUnit, const ustring &path)
    : m_ContainersOpened(0), m_Handle(handle), m_WriteStream(writeStream), m_OpenFlags(openFlags),
      m_ByCatalogue(false), m_BackupId(label), m_StorageUnit(storageUnit), m_Path(path)
{
}

// The form for backups found through a catalogue. The storage unit and path stay empty, because
// openContainer builds each file's path from the directory, the backup id and the name in the
// catalogue.
backupB::backupB(uint32_t handle, uint32_t writeStream, uint64_t openFlags, const ustring &directory,
                 const ustring &backupId, const zqrfiles_xmlp &catalogue)
    : m_ContainersOpened(0), m_Handle(handle), m_WriteStream(writeStream), m_OpenFlags(openFlags),
      m_ByCatalogue(true), m_BackupId(backupId), m_Directory(directory), m_Catalogue(catalogue)
{
}

// Closes what is still open, without a context. After an explicit closeStreams the map is empty
// and this does nothing.
backupB::~backupB()
{
    closeStreams(nullptr);
}

MEMMAN_POOLED(backupB)

uint32_t backupB::getStreamForIndex(zqrfs_ctxtmgr *context, uint32_t index)
{
    auto it = m_Streams.find(index);
    if (it != m_Streams.end()) return it->second;
    // Containers named through a backup's catalogue have indexes up to
    // 0xEFFFFFFF; above that the path form names its one file itself.
    ustring name;
    // A backup opened by path has no catalogue, so any index up to 0xEFFFFFFF is refused for it,
    // while 0xF0000000 goes on to its one file. The null test has to come first because the lookup
    // goes through the pointer.
    if (index <= 0xEFFFFFFFu && (m_Catalogue.isnull() || !m_Catalogue->GetZQRFileNameForStream(index, name)))
        throw ZQRMgrException::coded(ZQR_RC_NOT_FOUND, ustring::sprintf("failed to determine container name from container index %u", index),
            BACKUP_UNIT, __LINE__);
    return openContainer(context, index, name);
}

// Called for an index that has no stream yet. If the open throws, nothing is stored, so the next
// request for the same index tries again.
uint32_t backupB::openContainer(zqrfs_ctxtmgr *context, uint32_t index, const ustring &name)
{
    m_ContainersOpened++;
    zqrpath file{m_StorageUnit, m_Path};
    if (m_ByCatalogue)
        file = zqrpath{ustring(), ustring::sprintf("%s/%s/%s", m_Directory.c_str(), m_BackupId.c_str(), name.c_str())};
    ustring full = full_name(file.storageUnit, file.path);
    uint32_t stream = 0;
    // Write stream 0 means there is no container being written: the file is opened on its own for
    // a restore. Otherwise the read stream is opened against the write stream it will feed.
    if (m_WriteStream == 0)
        worded([&] { stream = zqrapi::open_stream((int32_t)m_Handle, file, 2, m_OpenFlags); },
               [&] { return ustring::sprintf("failed open of backup for restore for '%s'", full.c_str()); },
               __LINE__);
    else
        worded([&] { stream = zqrapi::open_mstream_read((int32_t)m_Handle, m_WriteStream, file); },
               [&] {
                   return ustring::sprintf("failed open of backup for read synthesis for '%s'", full.c_str());
               },
               __LINE__);
    // The association may fail without harm to the request: it is logged, and the stream is stored
    // and returned as usual.
    try {
        zqrapi::associate_stream(context, stream, full);
    } catch (const ZQRMgrException &e) {
        zqr_print(2, "Failed to associate stream to zqrcontext, ZQR result code: %d, desc: %s", (int)e.code(),
                  ZQR_GetErrorString(e.code()));
    }
    m_Streams.emplace(index, stream);
    return m_Streams[index];
}

// A stream that fails to close is logged and the loop goes on, so one failure does not keep the
// others open. The map is emptied in any case, and a later request would open its stream anew.
void backupB::closeStreams(zqrfs_ctxtmgr *context)
{
    for (auto &s : m_Streams) {
        try {
            zqrapi::close_mstream_read((int32_t)m_Handle, m_WriteStream, s.second, context);
        } catch (const ZQRMgrException &e) {
            zqr_print(2, "Failed closing backup for restore or read synthesis, ZQR result code: %d, desc: %s",
                      (int)e.code(), ZQR_GetErrorString(e.code()));
        }
    }
    m_Streams.clear();
}

// ---- zqrfs_backup ----

zqrfs_backup::zqrfs_backup(uint32_t handle, uint64_t openFlags, const std::map<ustring, ustring> &options)
    : m_Handle(handle), m_OpenFlags(openFlags), m_WriteStream(-1), m_Context(nullptr), m_LastBackupHandle(0),
      m_Options(options), m_Offset(0), m_SliceStart(0), m_SliceLength(0), m_ChecksumType(0), m_MergedChecksum(0),
      m_InSlices(false), m_Request{0, 0, 0, false}, m_ExtentRequests(0), m_RequestBackup(0), m_RequestIndex(0)
{
    // Bit 0x1000000 sets both flags, bit 0x10 only m_Debug. debugLine tests m_Debug, so the line
    // for each send needs both, which the first bit provides.
    uint32_t diag = (uint32_t)debugslot(25);
    m_SendDebug = diag & 0x1000000;
    m_Debug = diag & 0x1000010;
    memset(m_OpenFileStats, 0, sizeof(m_OpenFileStats));
    memset(m_WriteIOStats, 0, sizeof(m_WriteIOStats));
    debugLine("zqrfs_backup::ctor");
}

zqrfs_backup::~zqrfs_backup()
{
    debugLine("zqrfs_backup::dtor");
    // The previous backups go before the context, because their read streams were associated with
    // it when they were opened.
    m_PreviousBackups.clear();
    // A container never closed: its context manager's memory goes, the
    // container itself is not finished.
    if (m_Context) m_Context->delref();
}

MEMMAN_POOLED(zqrfs_backup)

void zqrfs_backup::debugLine(const char *fmt, ...)
{
    // Prints only when debugging is on and a global output exists, so it may be called before one
    // is set up.
    if (!m_Debug || !output::global()) return;
    va_list ap;
    va_start(ap, fmt);
    output::global()->vmessage(6, 1, true, false, fmt, ap);
    va_end(ap);
}

void zqrfs_backup::fail(uint32_t code, const ustring &message, int line)
{
    throw ZQRMgrException::coded(code, message, BACKUP_UNIT, line);
}

// Has to succeed before data, extents or markers are sent, since m_Context comes from here. On
// failure m_Context is not assigned and m_Name is not set.
void zqrfs_backup::createContainer(const ustring &storageUnit, const ustring &path, uint32_t *checksumType)
{
    if (!storageUnit.empty())
        debugLine("zqrfs_backup::createContainer - Creating file system container for Write Synthesis - handle=%d, "
                  "streamname=%s/%s ",
                  (int)m_Handle, storageUnit.c_str(), path.c_str());
    else
        debugLine("zqrfs_backup::createContainer - Creating file system container for Write Synthesis - handle=%d, "
                  "streamname=%s ",
                  (int)m_Handle, path.c_str());
    zqrpath p{storageUnit, path};
    uint32_t ws = (uint32_t)-1;
    try {
        m_Context =
            zqrapi::create_container((int32_t)m_Handle, p, m_OpenFlags, m_Options, &ws, &m_ChecksumType);
    } catch (const ZQRMgrException &e) {
        // The call can fail after it has already opened the stream. The handle is -1 beforehand,
        // so any other value means there is a stream to close here.
        m_WriteStream = (int32_t)ws;
        if (checksumType) *checksumType = m_ChecksumType;
        ustring msg = ustring::sprintf("failed to open for write synthesis file container '%s', ZQR stream handle %d",
                                       full_name(storageUnit, path).c_str(), (int)m_Handle);
        if (m_WriteStream != -1) {
            try {
                zqrapi::close_stream((int32_t)m_Handle, (uint32_t)m_WriteStream);
            } catch (const ZQRMgrException &c) {
                // A failed close only lengthens the message. The exception keeps the code of the
                // original failure, which is the one the caller needs.
                msg += ustring::sprintf(
                    ", failed to close stream (ZQR stream handle %d, stream handle %d, error: %d)",
                    (int)m_Handle, (int)m_WriteStream, (int)c.code());
            }
        }
        fail(e.code(), msg, __LINE__);
    }
    m_WriteStream = (int32_t)ws;
    if (checksumType) *checksumType = m_ChecksumType;
    m_Name = path;
}

// Appends at m_Offset; there is no offset parameter because the container is written front to
// back. An empty buffer still makes one sendData call, with length 0.
void zqrfs_backup::sendDataToContainer(const fileref &buffer)
{
    uint64_t size = buffer.size64();
    if (m_SendDebug)
        debugLine("zqrfs_backup::sendDataToContainer - writing file data: %s bytes at offset: %s ",
                  zqr_decimal(size).c_str(), zqr_decimal(m_Offset).c_str());
    // Sends one piece. The failed helper throws, so the checks for the session manager and the
    // context end the call before m_Context is used.
    auto piece = [&](const fileref &part, uint64_t length, uint64_t remaining) {
        auto failed = [&](uint32_t code) {
            fail(code,
                 ustring::sprintf(
                     "failed when writing to a file in a container for backup, length %s bytes at offset "
                     "%s, remaining bytes %s",
                     zqr_decimal(length).c_str(), zqr_decimal(m_Offset).c_str(),
                     zqr_decimal(remaining).c_str()),
                 __LINE__);
        };
        if (!zqr_sessionmgr()) failed(ZQR_RC_NO_SESSIONMGR);
        if (!m_Context) failed(ZQR_RC_INVALID_ARG);
        // The context gets a copy of the offset, so whatever it stores there is dropped. m_Offset
        // moves by the piece's length, and only after the send succeeded, which keeps it at the
        // start of the failed piece for the message.
        uint64_t at = m_Offset;
        try {
            m_Context->sendData((uint32_t)m_Handle, (uint32_t)m_WriteStream, part, &at);
        } catch (const std::exception &) {
            // The context's own words go to the log; the writer's name the piece.
            failed(zqrapi::code_of_current_exception(ZQR_RC_FAILED));
        }
        m_Offset += length;
        m_SliceLength += length;
    };
    if (size <= MAX_PIECE) {
        piece(buffer, size, size);
        return;
    }
    uint64_t done = 0;
    // A buffer of 600000 bytes goes out as 262144, 262144 and 75712. The remaining count in a
    // failure message includes the failing piece: 600000, 337856 or 75712.
    while (done < size) {
        uint64_t n = std::min<uint64_t>(size - done, MAX_PIECE);
        fileref part;
        part.create_fileslice64(buffer, done, (uint32_t)n);
        piece(part, n, size - done);
        done += n;
    }
}

// Null pointers are accepted: offset and length then count as 0, and a missing checksum is marked
// through hasChecksum, so a caller's value is not confused with the placeholder. The request is
// left in members for Synthesize to read.
void zqrfs_backup::synthesizeToContainer(int32_t backup, uint32_t index, const uint64_t *offset,
                                         const uint64_t *length, const uint32_t *checksum, uint64_t *destination)
{
    m_Request.offset = offset ? *offset : 0;
    m_Request.length = length ? *length : 0;
    m_Request.checksum = checksum ? *checksum : ZQR_BAD_CHECKSUM;
    m_Request.hasChecksum = checksum != nullptr;
    debugLine("zqrfs_backup::synthesizeToContainer - backup handle: %d index: %d offset: %s length: %s checksum: 0x%X",
              (int)backup, (int)index, zqr_decimal(m_Request.offset).c_str(), zqr_decimal(m_Request.length).c_str(),
              m_Request.checksum);
    m_ExtentRequests++;
    m_RequestBackup = backup;
    m_RequestIndex = index;
    // A length with its top bit set is negative as a signed number, and no extent is processed for
    // it.
    if ((int64_t)m_Request.length >= 0) Synthesize();
    // The destination is where the extent begins, so it is taken before the advance. For an extent
    // of 8192 bytes at 262144 the caller gets 262144 and the next write goes to 270336. If
    // Synthesize throws, neither is changed, though the request has been counted.
    if (destination) *destination = m_Offset;
    m_Offset += m_Request.length;
}

void zqrfs_backup::Synthesize()
{
    debugLine("zqrfs_backup::Synthesize Extent - ");
    uint32_t source = 0;
    auto it = m_PreviousBackups.find(m_RequestBackup);
    // May open the source file now, on the first request for this index. Its failure passes on
    // with its own words, as it lies outside the wording below. For an unknown backup handle
    // source stays 0 and the extent is still submitted.
    if (it != m_PreviousBackups.end()) source = it->second->getStreamForIndex(m_Context, m_RequestIndex);
    uint64_t at = m_Offset;
    worded(
        [&] {
            zqrapi::process_extent((int32_t)m_Handle, (uint32_t)m_WriteStream, source, m_Context, m_Request,
                                   &at);
        },
        [&] {
            return ustring::sprintf(
                "failed to synthesize extent to container '%s' at current offset %s for write "
                "ZQR stream handle %d",
                m_Name.c_str(), zqr_decimal(m_Offset).c_str(), (int)m_WriteStream);
        },
        __LINE__);
}

// Markers are kept by the context alone: neither m_Offset nor the slice state changes here. The
// output is written only on success.
void zqrfs_backup::beginMarker(uint64_t *offset)
{
    uint64_t at = 0;
    worded([&] { zqrapi::begin_marker(m_Context, &at); },
           [] { return ustring("failed to execute beginMarker in a container for backup"); }, __LINE__);
    if (offset) *offset = at;
    // Numbers formatted by the call itself: nothing is built when debugging is off.
    debugLine("zqrfs_backup::beginMarker - marker offset: %llu", (unsigned long long)at);
}

void zqrfs_backup::endMarker(uint64_t *offset, uint64_t *length, uint32_t *checksum)
{
    uint64_t at = 0, len = 0;
    worded([&] { zqrapi::end_marker(m_Context, &at, &len, &m_MergedChecksum); },
           [&] {
               return ustring::sprintf(
                   "failed endMarker in container for backup, offset: %s, length: %s, merged_checksum: %X",
                   zqr_decimal(m_SliceStart).c_str(), zqr_decimal(m_SliceLength).c_str(), m_MergedChecksum);
           },
           __LINE__);
    // m_MergedChecksum is shared with endDataSlicesToContainer and holds the result of whichever
    // ended last.
    if (checksum) *checksum = m_MergedChecksum;
    if (offset) *offset = at;
    if (length) *length = len;
    debugLine("zqrfs_backup::endMarker - offset: %llu, length: %llu, merged_checksum: %X", (unsigned long long)at,
              (unsigned long long)len, m_MergedChecksum);
}

// Starts a file inside the container; files cannot nest. useChecksum is only logged here and does
// not reach the context.
void zqrfs_backup::beginDataSlicesToContainer(uint8_t useChecksum, uint64_t *offset)
{
    debugLine("zqrfs_backup::beginDataSlicesToContainer: use checksum=%d", useChecksum);
    if (m_InSlices)
        fail(ZQR_RC_SEQUENCE,
             "invalid use - cannot start a new file in a container before ending the current file for backup",
             __LINE__);
    uint64_t at = 0;
    worded([&] { zqrapi::begin_data_slices(m_Context, &at); },
           [] { return ustring("failed when beginning a file in a container for backup"); }, __LINE__);
    // Set after the context accepted the call, so a failed begin can be tried again. The start is
    // m_Offset, this writer's own position, and not the value the context returned.
    m_InSlices = true;
    m_SliceLength = 0;
    m_SliceStart = m_Offset;
    if (offset) *offset = m_Offset;
    debugLine("zqrfs_backup::beginDataSlicesToContainer - use_checksum: %d offset: %s", useChecksum,
              zqr_decimal(m_Offset).c_str());
}

// Has to follow a successful begin. When the context refuses the end, m_InSlices stays true and
// the file still counts as open.
void zqrfs_backup::endDataSlicesToContainer(uint32_t *checksum, uint64_t *offset, uint64_t *length)
{
    debugLine("zqrfs_backup::endDataSlicesToContainer");
    if (!m_InSlices)
        fail(ZQR_RC_SEQUENCE,
             "invalid use - attempted to end a file in a container without having started a file for backup",
             __LINE__);
    uint64_t at = 0, len = 0;
    worded([&] { zqrapi::end_data_slices(m_Context, &at, &len, &m_MergedChecksum); },
           [&] {
               return ustring::sprintf(
                   "failed when ending a file in a container for backup, offset: %s, length: %s, "
                   "merged_checksum: %X",
                   zqr_decimal(m_SliceStart).c_str(), zqr_decimal(m_SliceLength).c_str(), m_MergedChecksum);
           },
           __LINE__);
    if (checksum) *checksum = m_MergedChecksum;
    // Both come from this writer's counters. A file begun at 1000000 with 600000 bytes sent gives
    // offset 1000000 and length 600000. Synthesized extents move m_Offset but do not add to
    // m_SliceLength.
    if (offset) *offset = m_SliceStart;
    if (length) *length = m_SliceLength;
    debugLine("zqrfs_backup::endDataSlicesToContainer - offset: %s, length: %s, merged_checksum: %X",
              zqr_decimal(m_SliceStart).c_str(), zqr_decimal(m_SliceLength).c_str(), m_MergedChecksum);
    m_SliceLength = 0;
    m_InSlices = false;
}

// Either fills value and returns true or throws; it does not return false. These are the context's
// live figures, whereas getClosedStats reads those saved at the close.
bool zqrfs_backup::zqrstats(uint32_t kind, uint64_t *value, uint32_t set)
{
    uint64_t v = 0;
    worded([&] { zqrapi::get_context_stats(m_Context, kind, &v, set); },
           [&] { return ustring::sprintf("failed to get stats, kind: %d", (int)kind); }, __LINE__);
    if (value) *value = v;
    debugLine("zqrfs_backup::zqrstats - kind: %d, value: %s", (int)kind, zqr_decimal(v).c_str());
    return true;
}

bool zqrfs_backup::getClosedStats(uint32_t kind, uint64_t *value)
{
    // Refuses while a previous backup is registered. closeContainer clears them before it collects
    // the figures, so a remaining one means the close has not been reached.
    if (!m_PreviousBackups.empty()) return false;
    uint64_t v;
    switch (kind) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 5:
        // These kinds are also the positions in the array. Kinds 2 and 6 come from entries 8 and 9
        // of the write figures.
        v = m_OpenFileStats[kind];
        break;
    case 2:
        v = m_WriteIOStats[8];
        break;
    case 6:
        v = m_WriteIOStats[9];
        break;
    default:
        return false;
    }
    if (value) *value = v;
    return true;
}

// A trace that cannot be added is reported by the result and a debug line and does not throw, so
// it cannot stop the backup.
bool zqrfs_backup::trace_log(uint16_t traceType, uint16_t payloadType, const void *buffer, uint32_t length)
{
    try {
        zqrapi::trace(m_Context, traceType, payloadType, buffer, length);
    } catch (const ZQRMgrException &e) {
        debugLine("zqrfs_backup::trace_log: Failed to add trace. ZQR result code: %d desc: %s", (int)e.code(),
                  ZQR_GetErrorString(e.code()));
        return false;
    }
    return true;
}

void zqrfs_backup::openAnyBackup(const ustring &storageUnit, const ustring &path, const ustring &label,
                                 int32_t *backup)
{
    if (!storageUnit.empty())
        zqr_print(3, "Opening Any backup '%s/%s/%s' to synthesize new backup '%s'", storageUnit.c_str(), path.c_str(),
              label.c_str(), m_Name.c_str());
    else
        zqr_print(3, "Opening Any backup '%s/%s' to synthesize new backup '%s'", path.c_str(), label.c_str(),
              m_Name.c_str());
    // Incremented before use, so the first handle is 1 and 0 is not given out at the start. The
    // counter only rises, so closing a backup does not free its number for the next one.
    int32_t h = ++m_LastBackupHandle;
    // The write stream handle is copied into the backup here, so createContainer has to have run
    // before. No file is opened yet; that waits for the first extent taken from it.
    m_PreviousBackups[h] = backupBp(new backupB(m_Handle, (uint32_t)m_WriteStream, m_OpenFlags, label, storageUnit, path));
    if (backup) *backup = h;
}

void zqrfs_backup::openPreviousBackup(const ustring &directory, const ustring &backupId,
                                      const zqrfiles_xmlp &catalogue, int32_t *backup)
{
    // Affects only the log text: a backup id that already begins with the directory is printed
    // without repeating it.
    if (!directory.empty() && backupId.find(directory, 0) == 0)
        zqr_print(3, "Opening previous backup '%s' to synthesize new backup '%s'", backupId.c_str(), m_Name.c_str());
    else
        zqr_print(3, "Opening previous backup '%s/%s' to synthesize new backup '%s'", directory.c_str(), backupId.c_str(),
              m_Name.c_str());
    int32_t h = ++m_LastBackupHandle;
    m_PreviousBackups[h] =
        backupBp(new backupB(m_Handle, (uint32_t)m_WriteStream, m_OpenFlags, directory, backupId, catalogue));
    if (backup) *backup = h;
}

// The catalogue is fetched before a handle is assigned. If the fetch throws, nothing is registered
// and the caller's backup value is unchanged.
void zqrfs_backup::fetchAndOpenPreviousBackup(const ustring &directory, const ustring &backupId, int32_t *backup)
{
    zqr_print(3, "Getting '%s/%s/zqr_files.xml' stored on ZQ system from previous backup", directory.c_str(),
          backupId.c_str());
    zqrfiles_xmlp catalogue;
    get_zqr_files(directory, backupId, catalogue);
    openPreviousBackup(directory, backupId, catalogue, backup);
}

// A read failure is remembered until the stream has been closed, then thrown with the code of the
// read. The catalogue is replaced only after a complete read, and a failed close is just logged.
void zqrfs_backup::get_zqr_files(const ustring &directory, const ustring &backupId, zqrfiles_xmlp &catalogue)
{
    ustring path = ustring::sprintf("%s/%s/%s", directory.c_str(), backupId.c_str(), "zqr_files.xml");
    zqr_print(6, "zqrfs_backup::get_zqr_files retrieving '%s'", path.c_str());
    uint32_t stream = (uint32_t)-1;
    worded(
        [&] {
            stream = zqrapi::open_stream((int32_t)m_Handle, zqrpath{ustring(), path}, 0, 0);
        },
        [&] { return ustring::sprintf("failed to open file '%s'", path.c_str()); }, __LINE__);
    fileref list;
    uint32_t readCode = 0;
    bool whole = true;
    try {
        list = zqr_read_whole_stream((int32_t)m_Handle, stream);
    } catch (const ZQRMgrException &e) { // the stream is closed first; the fetch fails below
        whole = false;
        readCode = e.code();
    }
    if (whole) {
        catalogue = zqrfiles_xmlp(new zqrfiles_xml());
        catalogue->loadXmlBackupFileList(list);
    }
    try {
        zqrapi::close_stream((int32_t)m_Handle, stream);
        zqr_print(6, "zqrfs_restore::get_zqr_files Successfully retrieved %s.", path.c_str());
    } catch (const ZQRMgrException &e) {
        zqr_print(2, "Failed to close file '%s', ZQR result code: %d desc: %s", path.c_str(), (int)e.code(),
                  ZQR_GetErrorString(e.code()));
    }
    // Synthesis from a catalogue cut short would miss containers of the backup.
    if (!whole) fail(readCode, ustring::sprintf("failed to read file '%s'", path.c_str()), __LINE__);
}

// An unknown or already closed handle is ignored. The streams are closed before the entry is
// erased so that the close gets the context; the destructor of backupB would pass null.
void zqrfs_backup::closePreviousBackup(int32_t backup)
{
    debugLine("zqrfs_backup::closePreviousBackup - closing backup handle=%d for wsh=%d ", (int)backup,
              (int)m_WriteStream);
    auto it = m_PreviousBackups.find(backup);
    if (it == m_PreviousBackups.end()) return;
    it->second->closeStreams(m_Context);
    m_PreviousBackups.erase(it);
}

// The previous backups are closed even if no container was ever opened. Their read streams belong
// to the write stream, so they have to go before it is finalized.
void zqrfs_backup::closeContainer()
{
    for (auto &b : m_PreviousBackups)
        b.second->closeStreams(m_Context);
    m_PreviousBackups.clear();
    if (m_WriteStream == -1) {
        zqr_print(6, "Write stream handle (%d) is not valid, skip calling close stream", -1);
        return;
    }
    // Receives the address of m_Context and can therefore replace the pointer; the destructor
    // tests for null before it releases it. The two arrays filled here are what getClosedStats
    // reads, and they are zero until then.
    worded(
        [&] {
            zqrapi::finalize_container((int32_t)m_Handle, (uint32_t)m_WriteStream, &m_Context, m_Holes,
                                       m_WriteIOStats, m_OpenFileStats);
        },
        [&] { return ustring::sprintf("failed closing container '%s' for backup", m_Name.c_str()); },
        __LINE__);
    zqr_print(6, "Closing container '%s' with extent request count %s", m_Name.c_str(),
          ustring::fromdouble(0, (double)m_ExtentRequests).c_str());
}
