// zqrfs_backup: the write side of one container of a new backup on the
// appliance. New data goes to the container's context manager in pieces of
// at most 256 KiB; a range of a previous backup's container becomes a
// synthesis request, read from that container through a read stream on the
// write stream's worker; markers bracket each backed-up file. backupB is one
// previous backup opened for synthesis, with its containers' read streams.
//
// Thread safety: a writer and its previous-backup records are used by one
// thread (the thread writing the container); nothing is locked.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/container/zqrfiles_xml.h"
#include "zqrmgr/zqrfs_ctxtmgr.h"

#include <map>
#include <stdint.h>

// One previous backup opened for synthesis: catalogue form (its containers
// named by stream index in the backup's catalogue) or path form (one file
// named by storage unit and path; its container indexes are above 0xEFFFFFFF).
class backupB : public countptr
{
  public:
    backupB(uint32_t handle, uint32_t writeStream, uint64_t openFlags, const ustring &label,
            const ustring &storageUnit, const ustring &path);
    backupB(uint32_t handle, uint32_t writeStream, uint64_t openFlags, const ustring &directory,
            const ustring &backupId, const zqrfiles_xmlp &catalogue);
    ~backupB() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    // The read stream of a container index, opened on first use.
    uint32_t getStreamForIndex(zqrfs_ctxtmgr *context, uint32_t index);
    uint32_t openContainer(zqrfs_ctxtmgr *context, uint32_t index, const ustring &name);
    // Closes every read stream (settling the context's pending extents first).
    void closeStreams(zqrfs_ctxtmgr *context);
    int32_t containersOpened() const { return m_ContainersOpened; }

  private:
    std::map<uint32_t, uint32_t> m_Streams;
    int32_t m_ContainersOpened;
    uint32_t m_Handle, m_WriteStream;
    uint64_t m_OpenFlags;
    bool m_ByCatalogue;
    ustring m_BackupId, m_Directory, m_StorageUnit, m_Path;
    zqrfiles_xmlp m_Catalogue;
};
typedef refcounter<backupB> backupBp;

class zqrfs_backup : public countptr
{
  public:
    zqrfs_backup(uint32_t handle, uint64_t openFlags, const std::map<ustring, ustring> &options);
    ~zqrfs_backup() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    void createContainer(const ustring &storageUnit, const ustring &path, uint32_t *checksumType);
    void sendDataToContainer(const fileref &buffer);
    void synthesizeToContainer(int32_t backup, uint32_t index, const uint64_t *offset, const uint64_t *length,
                               const uint32_t *checksum, uint64_t *destination);
    void Synthesize();
    void beginMarker(uint64_t *offset);
    void endMarker(uint64_t *offset, uint64_t *length, uint32_t *checksum);
    void beginDataSlicesToContainer(uint8_t useChecksum, uint64_t *offset);
    void endDataSlicesToContainer(uint32_t *checksum, uint64_t *offset, uint64_t *length);
    bool zqrstats(uint32_t kind, uint64_t *value, uint32_t set);
    bool getClosedStats(uint32_t kind, uint64_t *value);
    uint64_t getOffset() const { return m_Offset; }
    ustring getContainerName() const { return m_Name; }
    bool trace_log(uint16_t traceType, uint16_t payloadType, const void *buffer, uint32_t length);
    void openAnyBackup(const ustring &storageUnit, const ustring &path, const ustring &label, int32_t *backup);
    // A previous backup whose containers are found in its catalogue.
    void openPreviousBackup(const ustring &directory, const ustring &backupId, const zqrfiles_xmlp &catalogue,
                            int32_t *backup);
    void fetchAndOpenPreviousBackup(const ustring &directory, const ustring &backupId, int32_t *backup);
    // Reads directory/backupId/zqr_files.xml whole into a new catalogue.
    void get_zqr_files(const ustring &directory, const ustring &backupId, zqrfiles_xmlp &catalogue);
    void closePreviousBackup(int32_t backup);
    void closeContainer();
    const std::map<uint64_t, uint64_t> &holes() const { return m_Holes; }
    size_t previousBackupCount() const { return m_PreviousBackups.size(); }

  private:
    void debugLine(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    [[noreturn]] void fail(uint32_t code, const ustring &message, int line);

    std::map<int32_t, backupBp> m_PreviousBackups;
    uint32_t m_Handle;
    uint64_t m_OpenFlags;
    int32_t m_WriteStream;
    zqrfs_ctxtmgr *m_Context;
    int32_t m_LastBackupHandle;
    std::map<ustring, ustring> m_Options;
    uint64_t m_Offset, m_SliceStart, m_SliceLength;
    uint32_t m_ChecksumType, m_MergedChecksum;
    bool m_InSlices;
    zqr_extent m_Request;
    uint64_t m_ExtentRequests;
    int32_t m_RequestBackup;
    uint32_t m_RequestIndex;
    ustring m_Name;
    bool m_SendDebug, m_Debug;
    std::map<uint64_t, uint64_t> m_Holes;
    uint64_t m_OpenFileStats[6];
    uint64_t m_WriteIOStats[10];
};
typedef refcounter<zqrfs_backup> zqrfs_backupp;
