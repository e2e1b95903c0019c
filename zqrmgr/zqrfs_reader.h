// zqrfs_reader: reads one container file of a backup back from the
// appliance. Its file reader (zqrfs_filereader) finds the container by
// storage unit and path, or by stream index through the backup's catalogue,
// learns its length, opens a read stream and serves reads from a 256 KiB
// cache filled with positioned raw reads (aligned to 32 KiB), keeping
// nested checksum markers over the bytes it hands out. The reader prints a
// statistics summary and closes the stream at its end. cloudfs_reader and
// cloudfs_filereader are the cloud unit's forms (no checksum markers).
//
// The reader also fetches a backup's catalogue "zqr_files.xml"
// (get_zqr_files): a catalogue whose file cannot be read to its end is a
// failure, never a shorter catalogue.
//
// Thread safety: a reader and its file reader are used by one thread at a
// time; the appliance calls run on the session's worker thread.
#pragma once
#include "quillet/base/countptr.h"
#include "quillet/base/stats.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "zqrmgr/zqrapi.h"
#include "quillet/container/zqrfiles_xml.h"

#include <stdint.h>
#include <vector>

// The rest of an open read stream as a new list file, read in pieces of
// 256 KiB; a failed read throws its ZQRMgrException.
fileref zqr_read_whole_stream(int32_t handle, uint32_t stream);

// The folder of a backup family: "/" base "/" application "/" version "/data_ss".
ustring zqr_backup_folder(const ustring &baseDir, const ustring &appFolder, const ustring &versionFolder);
// A backup id as its directory name: upper-case hexadecimal without prefix.
ustring zqr_backup_dirname(uint64_t backupId);

// A flag of the reader's own in its open flags (never passed to the
// appliance): the container is read where it lies, by a plain read stream,
// never through a restore clone. The reuse checks read a few ranges of a
// previous container, often several readers at once; a restore clone of it
// would copy the whole container first.
const uint64_t ZQRFS_OPEN_IN_PLACE = 1ULL << 63;

class zqrfs_filereader : public countptr
{
  public:
    // By name.
    zqrfs_filereader(int32_t handle, uint64_t openFlags, const ustring &storageUnit, const ustring &path);
    // By index.
    zqrfs_filereader(int32_t handle, uint64_t openFlags, const ustring &folder, const ustring &backupDir,
                     const zqrfiles_xmlp &catalogue, uint32_t streamIndex);
    ~zqrfs_filereader() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Locates the container, learns its length and opens the read stream; throws ZQRMgrException.
    virtual void open_container(bool byIndex);
    // Up to wanted bytes at the current offset as a view of the cache; more: data remains.
    void readFileSliceFromContainer(uint64_t wanted, fileref &slice, bool &more);
    // The same bytes copied into dst (their count, 0 at the end): a small read
    // the cache holds costs one copy and no view of it.
    uint32_t readFromContainer(uint64_t wanted, void *dst, bool &more);
    // readFromContainer copies its next bytes from the cache, without a fill.
    bool servedFromCache() const;
    // n bytes handed out: the offset, the cache's and the marker's counts move on; more: data remains.
    void consumed(uint64_t n, bool &more);
    int setOffset(int64_t &offset, int whence);
    void beginMarker(uint64_t *offset);
    void endMarker(uint64_t *start, uint64_t *length, uint32_t *checksum);
    ustring summaryStats();
    // Closes the read stream (problems printed on channel 6).
    void closeStream();
    // Read in place (ZQRFS_OPEN_IN_PLACE).
    bool inplace() const { return (openFlags & ZQRFS_OPEN_IN_PLACE) != 0; }

    int32_t handle;
    uint64_t openFlags;
    ustring folder, backupDir, storageUnit, path, containerName;
    uint32_t streamIndex;
    ustring displayName;
    zqrfiles_xmlp catalogue;
    uint32_t streamHandle;
    int64_t length;
    bool cacheEnabled, cacheValid;
    int64_t cacheOffset, cacheLength;
    fileref cacheBuffer;
    uint64_t bytesFetched;
    int64_t bytesUsed;
    statvalue cacheUsage;
    uint32_t checksumType;
    struct marker {
        int64_t start, length;
        uint32_t checksum;
    };
    std::vector<marker> markerStack;
    zqp_checksum_ctx_t *checksumContext;
    bool markerOpen;
    uint32_t markerChecksum;
    int64_t offset, markerLength, markerStart;
    bool debug, debugFree;

  protected:
    bool cloud;
};
typedef refcounter<zqrfs_filereader> zqrfs_filereaderp;

class cloudfs_filereader : public zqrfs_filereader
{
  public:
    cloudfs_filereader(int32_t handle, uint64_t openFlags, const ustring &storageUnit, const ustring &path);
};

class zqrfs_reader : public countptr
{
  public:
    zqrfs_reader(int32_t handle, uint64_t openFlags);
    ~zqrfs_reader() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Each throws ZQRMgrException when the container cannot be opened.
    virtual void openContainer(const ustring &storageUnit, const ustring &path);
    void openContainer(const ustring &backupDir, const ustring &folder, uint32_t streamIndex,
                       const zqrfiles_xmlp &catalogue);
    // Up to requested bytes at the current offset into buffer; 0 above 2 GiB - 1.
    uint32_t readNextSlice(uint64_t requested, void *buffer);
    uint32_t readAt(int64_t offset, uint64_t length, void *buffer);
    int setOffset(int64_t &offset, int whence) { return current->setOffset(offset, whence); }
    int64_t position() const { return current->offset; }
    void beginMarker(uint64_t *offset);
    void endMarker(uint64_t *start, uint64_t *length, uint32_t *checksum);
    uint32_t streamHandle() const { return current.isnull() ? 0 : current->streamHandle; }
    zqrfs_filereader *file() const { return current.get(); }

    // Reads and parses folder/backupDir/zqr_files.xml; throws ZQRMgrException.
    static void get_zqr_files(int32_t handle, const ustring &folder, const ustring &backupDir,
                              zqrfiles_xmlp &catalogue);
    static zqrfiles_xmlp fetch_zqr_files(int32_t handle, const ustring &baseDir, uint64_t backupId,
                                         const ustring &appFolder, const ustring &versionFolder);

    int32_t handle;
    uint64_t openFlags;
    zqrfs_filereaderp current;
    uint64_t ioTime;
    statvalue requestSlices, requestBytes;
    bool trace, dump;
    ustring containerName;

  protected:
    virtual zqrfs_filereader *byName(const ustring &storageUnit, const ustring &path);
};
typedef refcounter<zqrfs_reader> zqrfs_readerp;

class cloudfs_reader : public zqrfs_reader
{
  public:
    cloudfs_reader(int32_t handle, uint64_t openFlags);

  protected:
    zqrfs_filereader *byName(const ustring &storageUnit, const ustring &path) override;
};
