// The engine's appliance file classes: a container file on the appliance
// seen through the engine's file interface. filezqrread reads a container of
// a backup (by stream index through the catalogue, or by name) through a
// container reader, or, attached to a writer, stands for a previous backup
// whose ranges the writer synthesizes; its slices carry only (synthesis
// handle, stream index, offset, length) so appending one to its writer makes
// the appliance copy the bytes. filezqrwrite writes a new container through
// the backup writer, filezqrblockwrite through the copy-forward writer; both
// create nothing on the appliance before the first data or marker.
// filecloudread is the cloud unit's reader.
//
// Thread safety: a file object is used by one thread at a time; handles are
// counted atomically.
#pragma once
#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqrfcow_backup.h"
#include "quillet/container/zqrfiles_xml.h"
#include "zqrmgr/zqrfs_backup.h"
#include "zqrmgr/zqrfs_reader.h"

#include <map>
#include <stdint.h>
#include <vector>

class filezqr : public filebase
{
  public:
    filezqr(int32_t handle, const ustring &storageUnit, const ustring &directory, const ustring &fileName);
    ~filezqr() override;

    ustring desc() const override { return "filezqr"; }
    uint32_t size() const override { return 0; }
    uint64_t size64() const override { return 0; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return emptybuffer(); }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override {}
    void getslice(uint32_t, uint32_t, void *) const override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    fileref slice(uint32_t, uint32_t) override { return fileref(); }
    fileref slice64(fileoffset, fileoffset) override { return fileref(); }
    // True after a failure (errorState 157).
    bool iserror(uint32_t) const override { return errorState != 0; }
    bool failed() const { return errorState != 0; }
    fileoffset gettotal() const override { return (fileoffset)total(); }

    // The file's position: read offset or bytes written.
    virtual uint64_t total() const = 0;
    // Statistics of the writers; false here.
    virtual bool zqrstats(uint32_t, uint64_t *, uint32_t) { return false; }
    virtual bool contextstat(uint32_t, uint64_t *) { return false; }
    // The writer's gaps of aligned synthesis (offset to length); false here.
    virtual bool holemap(std::map<uint64_t, uint64_t> &) { return false; }
    // Bytes and read time of a reader; true without output here.
    virtual bool readstats(uint64_t &, uint64_t &) { return true; }
    virtual bool hasreader() const { return false; }
    int32_t getErrorState() const { return errorState; }

  protected:
    // The writers' creation outcome: the debug line on success, else the
    // failure line on the fatal channel; true on success.
    bool created(const char *what, const ustring &stream);
    // The writers' line at construction: nothing is created before first use.
    void delaying() const;

    int32_t handle;
    ustring storageUnit, directory, fileName;
    bool closed;
    int32_t errorState;
    uint32_t checksumType;
    int kind;
    bool markerTrace;
};

class filezqrwrite;

class filezqrread : public filezqr
{
  public:
    // A container of a backup by stream index, with the backup's catalogue.
    filezqrread(int32_t handle, const ustring &storageUnit, const ustring &baseDir, uint64_t backupId,
                uint32_t streamIndex, const zqrfiles_xmlp &catalogue, const ustring &appFolder,
                const ustring &versionFolder);
    // A named file of a backup (backup number 0: baseDir is the file itself).
    filezqrread(int32_t handle, const ustring &storageUnit, const ustring &baseDir, uint64_t backupNumber,
                const ustring &fileName, const ustring &appFolder, const ustring &versionFolder, uint64_t openFlags,
                bool cloud = false);
    // Attached to a writer: a previous backup (by location) opened for synthesis.
    filezqrread(int32_t handle, const fileref &writer, const ustring &baseDir, uint64_t backupId,
                uint32_t streamIndex, const zqrfiles_xmlp &catalogue, const ustring &appFolder,
                const ustring &versionFolder);
    // Attached to a writer: any file (storage unit, path) opened for synthesis.
    filezqrread(int32_t handle, const fileref &writer, const ustring &storageUnit, const ustring &path);
    ~filezqrread() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t total() const override;
    // Up to n bytes at the current offset; 0 for 0 or above 2 GiB - 1, and after a failure.
    int32_t readfilenext(uint32_t n, void *dst) override;
    // Up to n bytes at offset (the count); a reader failure is raised on.
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    // An open reader seeks: a parse passes data it does not need without reading it.
    bool isseekable() const override { return !reader.isnull(); }
    fileoffset seek(fileoffset position) override { return seek(position, 0); }
    fileoffset seek(fileoffset offset, int whence);
    fileref slice64(fileoffset off, fileoffset n) override { return slice64(off, n, nullptr); }
    fileref slice64ex(fileoffset off, fileoffset n, uint32_t &checksum) override { return slice64(off, n, &checksum); }
    fileref slice64(fileoffset off, fileoffset n, const uint32_t *checksum);
    int32_t beginmarker(fileoffset &offset) override;
    int32_t endmarker(fileoffset &offset, fileoffset &length, uint32_t *checksum) override;
    bool readstats(uint64_t &bytes, uint64_t &time) override;
    bool hasreader() const override { return !reader.isnull(); }
    bool getreadinfo(int32_t &first, int32_t &second) const override;
    // The session and stream of the open reader, for positioned raw reads of a
    // caller's own past the reader's cache; false when no container is open.
    bool rawstream(int32_t &session, uint32_t &stream) const;

    const fileref &getwriterlink() const { return writerLink; }
    int32_t getsynthhandle() const { return synthHandle; }
    uint32_t getstreamindex() const { return streamIndex; }
    uint64_t getbackupid() const { return backupId; }
    const zqrfiles_xmlp &getcatalogue() const { return catalogue; }

  private:
    void attachfailed();
    uint64_t backupId;
    ustring appFolder, versionFolder;
    zqrfiles_xmlp catalogue;
    int32_t synthHandle;
    uint32_t streamIndex;
    zqrfs_readerp reader;
    fileref writerLink;
};

class filecloudread : public filezqrread
{
  public:
    filecloudread(int32_t handle, const ustring &storageUnit, const ustring &baseDir, uint64_t backupNumber,
                  const ustring &fileName, const ustring &appFolder, const ustring &versionFolder);
};

class filezqrwrite : public filezqr
{
  public:
    filezqrwrite(int32_t handle, const ustring &storageUnit, const ustring &directory, const ustring &fileName,
                 const ustring &text1, const ustring &text2, const std::map<ustring, ustring> &options);
    ~filezqrwrite() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t total() const override;
    void append(const void *buf, uint32_t n) override;
    using filebase::append_byte;
    using filebase::append_u32;
    // New data, or a slice of a reader attached to this writer (synthesized).
    void append(const fileref &src) override;
    int32_t beginmarker(fileoffset &offset) override;
    int32_t endmarker(fileoffset &offset, fileoffset &length, uint32_t *checksum) override;
    bool zqrstats(uint32_t kind, uint64_t *value, uint32_t set) override;
    bool contextstat(uint32_t kind, uint64_t *value) override;
    bool holemap(std::map<uint64_t, uint64_t> &holes) override;
    bool iswriter() const override { return true; }
    bool closeable() const override { return true; }
    bool isclosed() const override { return closed; }
    void close() override;
    bool writetrace(uint32_t traceType, uint32_t payloadType, const fileref &payload) override;

    // Used by attached readers.
    void openPreviousBackup(const ustring &folder, const ustring &backupDir, const zqrfiles_xmlp &catalogue,
                            int32_t *backupHandle);
    void openAnyBackup(const ustring &storageUnit, const ustring &path, const ustring &backupDir,
                       int32_t *backupHandle);
    void closePreviousBackup(int32_t backupHandle);
    uint32_t nextSourceIdValue() { return ++nextSourceId; }
    uint32_t nextSourceIndexValue() { return ++nextSourceIndex; }
    uint64_t appended() const { return totalAppended; }

  private:
    bool create_zqrfs_backup();
    // Sends the gathered small pieces as one; raises what a send raises.
    void flushpending();
    zqrfs_backupp backup;
    uint32_t nextSourceId, nextSourceIndex;
    uint64_t synthOffset, totalAppended;
    std::map<ustring, ustring> options;
    // Small pieces of new data (headers, records, small files) gathered for
    // one send: each send costs two checksum calls and a copy below. Sent
    // before anything else reaches the container, so its bytes, markers and
    // regions are those of sending each piece.
    std::vector<unsigned char> pending;
};

class filezqrblockwrite : public filezqr
{
  public:
    filezqrblockwrite(int32_t handle, const ustring &storageUnit, const ustring &directory,
                      const ustring &fileName, uint64_t expectedSize, const ustring &basePath);
    ~filezqrblockwrite() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint64_t total() const override;
    // One changed block at offset.
    void setslice64(fileoffset offset, const fileref &src) override;
    using filebase::setslice64;
    int32_t beginmarker(fileoffset &offset) override;
    int32_t endmarker(fileoffset &offset, fileoffset &length, uint32_t *checksum) override;
    bool zqrstats(uint32_t kind, uint64_t *value, uint32_t set) override;
    bool contextstat(uint32_t kind, uint64_t *value) override;
    bool iswriter() const override { return true; }
    bool closeable() const override { return true; }
    bool isclosed() const override { return closed; }
    void close() override;
    bool writetrace(uint32_t traceType, uint32_t payloadType, const fileref &payload) override;

  private:
    bool create_zqrfcow_backup();
    zqrfcow_backupp backup;
    uint64_t sourceValue;
    ustring basePath;
};

// ---- factories: each makes the out handle own a new appliance file object ----
void open_filezqrwrite(fileref &out, int32_t handle, const ustring &storageUnit, const ustring &directory,
                       const ustring &fileName, const ustring &text1, const ustring &text2,
                       const std::map<ustring, ustring> &options);
void open_container_filezqrwrite(fileref &out, int32_t handle, const ustring &directory, const ustring &fileName);
void open_filezqrblockwrite(fileref &out, int32_t handle, const ustring &storageUnit, const ustring &directory,
                            const ustring &fileName, uint64_t expectedSize, const ustring &basePath);
void open_filezqrread(fileref &out, int32_t handle, const ustring &storageUnit, const ustring &baseDir,
                      uint64_t backupNumber, const ustring &fileName, const ustring &appFolder,
                      const ustring &versionFolder, uint64_t openFlags);
void open_filecloudread(fileref &out, int32_t handle, const ustring &storageUnit, const ustring &baseDir,
                        uint64_t backupNumber, const ustring &fileName, const ustring &appFolder,
                        const ustring &versionFolder);
void open_filezqrread_from_writer(fileref &out, int32_t handle, const fileref &writer, const ustring &storageUnit,
                                  const ustring &path);
// The location form: a file at path of a previous backup, attached to the container's writer.
void open_filezqrread_at(fileref &out, int32_t handle, const fileref &writer, const ustring &path);
// A slice of a reader: nothing is read.
void create_filezqrslice(fileref &out, const fileref &source, int32_t synthHandle, uint32_t streamIndex,
                         uint64_t offset, uint64_t length, const uint32_t *checksum);
void open_filezqrslice(fileref &out, const fileref &source, int32_t synthHandle, uint32_t streamIndex,
                       uint64_t offset, uint64_t length, const uint32_t *checksum);
