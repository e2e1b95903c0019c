// File objects whose content stays on disk:
//  filedisk     - a file named by a path, read and written with positioned
//                 calls, kept open or opened around every operation; it can
//                 take an exclusive lock, grows by writes past its end and can
//                 delete its file when destroyed. Opened for writing, it
//                 follows no link planted at its path.
//  filefiledesc - a read-only view of an open file handle;
//  filefile     - a view of an open file handle that can switch to an
//                 in-memory copy (a mapping or a memory buffer).
// sysfile::open is the one system open of filedisk.
//
// Thread safety: filedisk serialises every descriptor operation on its own
// mutex; filefile its copy on a recursive mutex; filefiledesc needs none
// (positioned reads).
#pragma once

#include "quillet/base/file.h"
#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"
#include "quillet/base/mtex.h"
#include "quillet/base/ustring.h"

#include <sys/stat.h>

class DIRELEM;

struct sysfile {
    // open64 with the engine's private flag bits removed, mode 0644; -1 (traced) on failure.
    static int open(const char *path, int flags);
    // The same for name inside the open folder.
    static int openat(int folder, const char *name, int flags);
    // relative (a path of names) inside the open folder root, resolved so
    // that no step leaves root: openat2(2) with RESOLVE_BENEATH and
    // RESOLVE_NO_MAGICLINKS, where a symbolic link at any step fails with
    // ELOOP unless links is true (then a link is followed as far as it stays
    // beneath root). A kernel without openat2 gets a walk of the folders by
    // openat(O_NOFOLLOW), which follows no link at all. -1 with errno (ELOOP
    // a link met, EXDEV a way out of root).
    static int openbeneath(int root, const char *relative, int flags, bool links);
    // Tests set it to take the walk a kernel without openat2 takes.
    static bool noopenat2;
    static const int privateflags = 7 << 29; // the engine's own bits of an open's flags
};

class filedisk : public filebase
{
  public:
    // Read-only; size from the file.
    filedisk(const ustring &path, bool keepopen, bool privateflag);
    // mode 1 creates for writing (no truncation) and honours autodelete;
    // size -1 takes the file's size, any other is recorded as is.
    filedisk(const ustring &path, int64_t size, int mode, bool exclusive, bool keepopen, bool autodelete);
    // Kept open; mode 1 creates (truncating unless keep) and sets the
    // length to the element's nominal size.
    filedisk(const ustring &path, const DIRELEM &element, int mode, bool keep);
    // What the walk's lstat saw of an entry whose data is read: the opened
    // descriptor must be that entry, never what a link put in its place names.
    struct identity {
        uint32_t type = 0;        // S_IFMT bits; 0: a regular file is expected
        bool hostnumbers = false; // device and inode are the host's own (its lstat's)
        uint32_t device = 0;      // st_dev cut to 32 bits, as the element keeps it
        uint64_t inode = 0;       // st_ino
    };
    // Read-only and kept open, opened as name inside the open folder (which
    // the caller keeps open until then; AT_FDCWD: name is a path) without
    // following a link at its last step and without waiting on a FIFO or
    // taking a terminal. The descriptor is checked against expected: another
    // kind, device or inode fails the file and sets changedtext. Where the
    // numbers are not the host's (a share's listing), a link at the name is
    // read only when it leads to a file of the listed inode on the device of
    // path's folder (an SMB server lists what its links lead to). path names
    // the file otherwise.
    filedisk(int folder, const ustring &name, const ustring &path, int64_t size, const identity &expected);
    // Where a file of a tree opened by its root lies (a share's mount point):
    // the root's open descriptor, which the caller keeps open until then, and
    // the file's path below it.
    struct beneath {
        int root = -1;
        ustring relative;
    };
    // The same for the file at tree.relative, opened through no symbolic link
    // at any step and never outside the root (openbeneath).
    // Where the numbers are not the host's, a link that stays below the root
    // is read only when it leads to a file of the listed inode on the root's
    // device (an SMB server lists what its links lead to); any other link on
    // the way names the file as changed.
    filedisk(const beneath &tree, const ustring &path, int64_t size, const identity &expected);
    ~filedisk() override;

    // "filedisk(%.0f bytes)".
    ustring desc() const override;
    uint32_t size() const override;
    uint64_t size64() const override { return (uint64_t)size64value; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    void addtohash(lowhashimpl *ctx) const override;
    void getdata(void *dst) const override;
    // Writes throw unix_exception with the failing call's errno.
    void setdata(const void *src) override;
    void zeroall() override;
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    void zeroslice(uint32_t off, uint32_t n) override;
    // Bytes past the end of the file read as zero.
    void getslice64(fileoffset off, uint32_t n, void *dst) const override;
    // Grows size64 when writing past it.
    void setslice64(fileoffset off, uint32_t n, const void *src) override;
    using filebase::setslice64;
    void append(const void *buf, uint32_t n) override;
    void append(const fileref &src) override;
    // Up to n bytes from the current position: the count read, 0 at the end
    // of the file, -1 on a read error (which also sets the error flag).
    int32_t readfilenext(uint32_t n, void *dst) override;
    // Up to n bytes at offset (the ranges of a sparse file are read so): the
    // count read, 0 at the end of the file, -1 on a read error.
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    bool iserror(uint32_t) const override { return failed; }
    bool isshareerror() const override { return shareerror; }
    // Empty, or what the entry had become when it was opened to be read
    // ("a symbolic link", "another file (device 8, inode 12)").
    const ustring &changed() const { return changedtext; }
    // Of a file opened as a listed entry: empty while now (its descriptor's
    // statnow) says the size and the modification and change times it had at
    // the open, else what moved ("its size", "its modification time" ...);
    // empty when that cannot be told (not opened as a listed entry).
    ustring movedsinceopen(const struct stat &now) const;
    // The descriptor's fstat now; false when not open or fstat failed.
    bool statnow(struct stat &now) const;
    // "a file", "a folder", "a symbolic link" ... for S_IFMT bits type.
    static const char *kindname(uint32_t type);
    bool isseekable() const override { return true; }
    fileoffset seek(fileoffset position) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    // The open and checks of the two constructors above: name inside folder,
    // or tree's file where tree is not null.
    void openlisted(int folder, const ustring &name, const beneath *tree, const identity &expected);
    void doopen(int64_t size, int flags, bool exclusive) const;
    void doclose() const;
    // Opens around one operation when not kept open.
    class scope
    {
      public:
        explicit scope(const filedisk *d);
        ~scope();

      private:
        const filedisk *d;
        mtexscope hold;
    };
    // Writes all n bytes at off or throws with the call's errno.
    void writeall(fileoffset off, uint32_t n, const void *src, const char *what) const;

    bool keepopen;
    bool autodelete;
    mutable bool failed;
    mutable bool shareerror;
    ustring path;
    ustring changedtext; // see changed()
    bool openedknown = false; // openedst holds the listed open's fstat
    struct stat openedst {};
    int mode;
    mutable int fd;
    mutable int64_t size64value;
    mutable mtex mutex;
};

class filefiledesc : public filebase
{
  public:
    explicit filefiledesc(file &source);
    ustring desc() const override { return "filefiledesc"; }
    uint32_t size() const override;
    uint64_t size64() const override { return (uint64_t)size64value; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    void addtohash(lowhashimpl *) const override {}
    void getdata(void *dst) const override;
    void setdata(const void *) override {}
    void zeroall() override {}
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void getslice64(fileoffset off, uint32_t n, void *dst) const override;
    void setslice(uint32_t, uint32_t, const void *) override {}
    void zeroslice(uint32_t, uint32_t) override {}
    int32_t readfilenext(uint32_t n, void *dst) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    file *source; // not owned
    int64_t size64value;
};

class filefile : public filebase
{
  public:
    explicit filefile(file &source);
    ~filefile() override;
    ustring desc() const override { return "filefile"; }
    void label(ustring &out) const override;
    void color(ustring &out) const override;
    uint32_t size() const override;
    uint64_t size64() const override;
    bool isinmemory() const override;
    unsigned char *data() override;
    const unsigned char *cdata() const override;
    unsigned char *dataptr(uint32_t off) override;
    void addtohash(lowhashimpl *) const override {}
    void getdata(void *dst) const override;
    void setdata(const void *) override {}
    void zeroall() override {}
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void setslice(uint32_t, uint32_t, const void *) override {}
    void zeroslice(uint32_t, uint32_t) override {}
    // Loads (enable) or drops an in-memory copy of at most limit bytes (0: all).
    bool inmemory(bool enable, bool memmap, bool random, uint32_t limit) override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    file *source; // not owned
    fileref copy; // empty when there is no copy
    mutable mtex mutex{true};
};

// Makes f a new file of this kind (see fileref.h for the other kinds).
void create_filedisk(fileref &f, const ustring &path, bool keepopen, bool privateflag);
void create_filedisk_range(fileref &f, const ustring &path, int64_t size, int mode, bool exclusive, bool keepopen, bool autodelete);
void create_filedisk_direlem(fileref &f, const ustring &path, const DIRELEM &element, int mode, bool keep);
void create_filefile(fileref &f, file &source);
void create_filefiledesc(fileref &f, file &source);
