// file: the engine's thin, retrying handle on one operating-system file
// descriptor. Engine code that needs a real file of the local file system
// opens a file, reads and writes it by buffer or by file object (fileref), and
// lets the last copy of the handle close the descriptor: copies of a file
// share one counted fileimpl, so they share the descriptor and its maxoff.
//
// Every read, write, append, truncate and sync goes through one retry policy
// (retryloop): a call that fails is repeated up to three attempts in all,
// retryloop::pausems (3000) milliseconds apart, and a final failure is raised
// as unix_exception carrying errno. Other failing calls raise unix_exception
// at once, except where a member says otherwise.
//
// Descriptor 0 stands for "no descriptor": a file never treats it as open.
//
// Thread safety: copies may live on several threads; the reference count is
// atomic. The handle locks nothing but the seek-and-gather-write pair of a
// write; callers sharing one fileimpl serialise appends, seeks and truncations
// themselves. flockscope locks against other processes, not other threads.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>

#include <vector>

// The engine's stat record (whole seconds; nanoseconds dropped).
struct statinfo {
    statinfo();
    // Copies the fields of a stat result.
    void fill(const struct stat &st);
    // "[dev=%lx ino=%lu mode=%o nlink=%ld ... ctime=%ld]" for log lines.
    ustring text() const;
    bool isblockdevice() const { return S_ISBLK(mode); }
    bool isdirectory() const { return S_ISDIR(mode); }
    bool isregular() const { return S_ISREG(mode); }
    bool issymlink() const { return S_ISLNK(mode); }

    uint64_t dev;    // device of the entry
    uint64_t ino;    // inode number
    uint32_t mode;   // type and permission bits
    int64_t nlink;   // hard links
    uint32_t uid;    // owner
    uint32_t gid;    // group
    int64_t rdev;    // device a special file stands for
    uint64_t size;   // bytes
    int64_t blksize; // preferred I/O size
    int64_t blocks;  // 512-byte blocks allocated
    int64_t atime;   // last access, seconds since 1970
    int64_t mtime;   // last modification
    int64_t ctime;   // last status change
};

// The shared state of one open file; held only through file handles.
class fileimpl : public countptr
{
  public:
    fileimpl();
    // Closes a held descriptor.
    ~fileimpl() override;
    fileimpl(const fileimpl &) = delete;
    fileimpl &operator=(const fileimpl &) = delete;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int32_t fd;                // descriptor; 0 means none
    int32_t flags;             // flags given to open/create (F_GETFL for an adopted descriptor)
    ustring name;              // path given to open/create; empty for an adopted descriptor
    int64_t maxoff;            // highest offset known to the handle
    bool appending;            // flags hold O_APPEND
    pthread_mutex_t writelock; // keeps the lseek and writev of a gather write together
};

// One retrying call: attempts run while next() says so; a failed attempt is
// reported with failed() (before anything else can change errno), and done()
// puts errno back to the last failure's value. The caller raises the error.
//
//     int64_t res = -1;
//     retryloop loop(fd, res);
//     while (loop.next()) {
//         res = ::fsync(fd);
//         if (res < 0) log(..., loop.failed());
//     }
//     loop.done();
class retryloop
{
  public:
    retryloop(int fd, int64_t &result) : fd(fd), result(result), attempts(0), lasterrno(0) {}

    // True when an attempt is to run: the first at once; another, after a
    // pause, only while the last attempt's result is -1 and fewer than three
    // ran. After the third failure logs "retry count exceeded, I/O operation fails".
    bool next();
    // Records errno as the failure of the current attempt; returns its number (1-3).
    int failed();
    // When an attempt failed, sets errno back to its error (traced when it differs).
    void done();

    int attemptcount() const { return attempts; }
    int lasterror() const { return lasterrno; }
    int descriptor() const { return fd; }

    // Milliseconds between attempts (3000); tests shorten it.
    static int32_t pausems;

  private:
    int fd;          // descriptor of the call, for the caller's lines
    int64_t &result; // the attempt's result; -1 is a failure
    int attempts;    // attempts started
    int lasterrno;   // errno of the last failed attempt, 0 when none failed
};

// What one map call mapped, handed back to unmap: the file part and the
// anonymous extension of a copy-on-write map (a zero address: absent). The
// caller owns it and zeroes it before the first map.
struct maprecord {
    uint64_t fileaddr; // address of the file part
    uint64_t filelen;  // its length
    uint64_t extaddr;  // address of the anonymous extension
    uint64_t extlen;   // its length
};

// One physical extent of a file on XFS, in 512-byte basic blocks.
struct physicalextent {
    int64_t block;  // first block
    int64_t length; // blocks
};

// The mmap every file mapping goes through: counts the mapped bytes (log
// texts only) and reports a failure as a warning; null on failure.
unsigned char *domap_mmap(void *address, uint64_t length, int prot, int flags, int fd, int32_t offset);
// Bytes mapped through domap_mmap and not yet unmapped.
int32_t domap_total();

class file
{
  public:
    // No descriptor, empty name, maxoff 0.
    file();
    // Adopts an open descriptor (closed when the last copy goes): flags from
    // F_GETFL, maxoff from fstat. Descriptor 0 gives a handle without one.
    explicit file(int fd);
    // Copies share one descriptor.
    file(const file &other);
    file &operator=(const file &other);
    virtual ~file();

    // Opens path with flags (mode 0660 for a created file), closing a held
    // descriptor first. False, with nothing logged, on failure. maxoff becomes
    // the file's size.
    virtual bool open(const ustring &path, int flags);
    // As open with O_CREAT added and mode as permissions; a failure is traced.
    virtual bool create(const ustring &path, int flags, int mode);
    virtual bool isopen() const;
    // The access mode of the flags is O_RDONLY.
    virtual bool isreadonly() const;
    // Stat questions: without a descriptor they trace "fileimpl::fstat not
    // open %s" and answer false or 0.
    virtual bool isblockdevice() const;
    virtual bool isdirectory() const;
    virtual bool isregular() const;
    virtual int64_t maxoff() const;
    virtual int nlink() const;
    virtual int64_t mtime() const;
    virtual uint32_t mode() const;
    virtual ustring name() const;
    // Always false (kept for handles that simulate failures).
    virtual bool forcedfailure() const;
    // fstat into out (out untouched without a descriptor).
    virtual void fstat(statinfo &out) const;

    // Reads up to size bytes at the current position; 0 at the end.
    virtual uint32_t read(uint32_t size, void *buf);
    // The same into a file object: into out's own memory when it is in memory
    // and large enough, else into a new memory file that out then holds.
    virtual uint32_t read_into(uint32_t size, fileref &out);
    // Positioned forms (pread); maxoff is not changed by reads.
    virtual uint32_t read(uint32_t size, int64_t offset, void *buf);
    virtual uint32_t read_into(uint32_t size, int64_t offset, fileref &out);
    // Writes all len bytes at offset (a short transfer is retried as a
    // failure, EIO after the third); returns len.
    virtual uint32_t write(const void *buf, uint32_t len, int64_t offset);
    // Writes a file object's content at offset: straight from its memory when
    // it is in memory, else copied 16384 bytes at a time. 0 for an empty handle.
    virtual uint32_t write(const fileref &data, int64_t offset);
    // Appends at the end (the kernel's O_APPEND, else at maxoff); a short
    // transfer fails with EIO. Returns len.
    virtual uint32_t append(const void *buf, uint32_t len);
    virtual uint32_t append(const fileref &data);
    // lseek; maxoff is raised to the new position.
    virtual int64_t seek(int64_t offset, int whence);
    // ftruncate (retried); maxoff = len.
    virtual void truncate(int64_t len);
    virtual void chmod(int mode);
    // Moves the file to newname, which becomes its name.
    virtual void rename(const ustring &newname);
    virtual int ioctl(unsigned long request, void *arg);
    // Sets or clears FD_CLOEXEC; nothing without a descriptor.
    virtual void setcloexec(bool on);
    // Closes the descriptor (errors ignored); name, flags and maxoff stay.
    virtual void close();
    // fsync (retried); its result.
    virtual int sync();
    // posix_fadvise over the whole file; 0.
    virtual int advise(int advice);
    // One line: "[name fd=%d flags=%d maxoff=%lu appending=%d stat=...]" and
    // its forms without a descriptor or after a failed stat; never throws.
    virtual ustring describe() const;

    // Another process holds a write lock (fcntl) on the file; false without a
    // descriptor or when the query fails.
    bool iswritelocked() const;

    // ---- mapping, preallocation, extents (filemapping.cpp) ----
    // Maps len bytes: kind 0 read-only shared, 1 read-write shared (the file
    // is first lengthened to offset + len), 2 private copy-on-write of the
    // whole file from 0 with an anonymous tail up to len (offset unused).
    // random picks MADV_RANDOM, else MADV_SEQUENTIAL. len 0 gives one fixed
    // non-null address and leaves rec alone. Null on failure or another kind.
    // Lengths and offsets must stay below 2 GiB. Serialised process-wide.
    unsigned char *map(uint32_t len, int kind, uint32_t offset, bool random, maprecord &rec);
    // Unmaps what rec holds and clears it; failures are traced only.
    static void unmap(maprecord &rec);
    // Truncates to 0, then reserves newlen bytes: one XFS request, else by
    // writing one byte per 4096 (0xFF then 0x00). Throws unix_exception.
    void extend(uint32_t newlen);
    // Writes value at 4095, 8191, ... and newlen - 1. Throws unix_exception.
    void writeextendedfile(uint32_t newlen, unsigned char value);
    // The file is a regular file or directory on XFS.
    bool isxfs() const;
    // The file's allocated extents on XFS (holes left out); empty elsewhere.
    // Throws unix_exception when the block-map request fails.
    void physicalblocks(std::vector<physicalextent> &out) const;

    // An exclusive flock held for a scope. A failure is logged and leaves the
    // scope unlocked.
    class flockscope
    {
      public:
        explicit flockscope(const file &f);
        ~flockscope();
        flockscope(const flockscope &) = delete;
        flockscope &operator=(const flockscope &) = delete;
        bool islocked() const { return locked; }

      private:
        refcounter<fileimpl> impl; // the locked file's shared state
        bool locked;               // flock succeeded
    };

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    // fstat of the descriptor into st; false (traced) without a descriptor.
    bool statnow(statinfo &st) const;
    // Records a freshly opened descriptor.
    void adopt(int fd, int flags, const ustring &path);

    refcounter<fileimpl> impl; // shared with every copy
};
