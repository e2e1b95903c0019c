// filestream: the file object through which the engine reads a file of the
// file system for a backup (create: read-only) and writes one during a
// restore (createforrestore: read-write, at the element's final length).
// Restores hand it chunks in order with writefilenext; chunks that are holes
// (ishole) become sparse regions by seeking instead of writing. Failures are
// graded: a write that fails for lack of space, on a read-only or vanished
// device, on a broken pipe or for lack of stream resources is fatal (the
// run's exit code becomes 157 and the run moves to its final stage); others
// are errors or warnings; iserror(level) asks for at least that grade.
//
// A restore target is opened without following a link planted at its path.
//
// encryptedfile stands for encrypted-file access, which this platform does
// not offer: an encrypted file does not open.
//
// Thread safety: none; one owner uses the object at a time.
#pragma once

#include "quillet/base/filebase.h"
#include "quillet/base/threadbase.h"
#include "quillet/base/upath.h"

#include <atomic>

class DIRELEM;

// Options the restore writers read (set by the engine's option tables).
struct restoreoptions {
    static bool notruncate; // keep an existing target's length when not keeping its content
};

class encryptedfile : public threadbase
{
  public:
    encryptedfile() = default;
    void body() override {}
};

class filestreambase : public filebase
{
  public:
    ~filestreambase() override;
    // Opens path for backup reading; the outcome shows in iserror / isshareerror.
    virtual void create(const upath &path, int64_t size, bool exclusive, bool use_backup_calls,
                        bool encrypted) = 0;
    // Opens the element's file for restore writing; true also after a
    // recorded failure (callers test iserror).
    virtual bool createforrestore(const DIRELEM &element, bool keep) = 0;
};

class filestream : public filestreambase
{
  public:
    filestream();
    // Closes the file.
    ~filestream() override;

    // "filestream".
    ustring desc() const override;
    uint32_t size() const override;
    uint64_t size64() const override { return (uint64_t)size64value; }
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    void addtohash(lowhashimpl *) const override {}
    void getdata(void *) const override {}
    void setdata(const void *) override {}
    void zeroall() override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    void zeroslice(uint32_t, uint32_t) override {}
    void setslice64(fileoffset, uint32_t, const void *) override {}
    void setslice64(fileoffset, const fileref &) override {}
    // Positioned reads; bytes past the end of the file read as zero.
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void getslice64(fileoffset off, uint32_t n, void *dst) const override;
    // Sequential read; the count read, 0 when closed, encrypted or failed.
    int32_t readfilenext(uint32_t n, void *dst) override;
    // Writes src whole at the write position (a hole: seeks past it); the
    // bytes written, -1 after a reported failure, 0 when closed.
    int32_t writefilenext(const fileref &src) override;
    int32_t getdatarange(datarange &) override { return 0; }
    bool iserror(uint32_t level) const override;
    bool isshareerror() const override { return shareerror; }
    void close() override;
    // close's result: 0, or -1 after a reported failure.
    int closefile();
    // The open file's descriptor, for setting its attributes before it is
    // closed; -1 when closed. The stream keeps owning it.
    int descriptor() const { return fd; }

    void create(const upath &path, int64_t size, bool exclusive, bool use_backup_calls,
                bool encrypted) override;
    bool createforrestore(const DIRELEM &element, bool keep) override;
    // As createforrestore, but the file is name inside the folder open as
    // folder (the element's path stays the name in messages), so that no link
    // swapped in above the folder redirects it. Without setlength the file is
    // left at the length it opened with: the caller's data fill it whole.
    // With exclusive the name must be free (O_EXCL): when it is taken the
    // stream stays closed, reports nothing and says so in nametaken.
    bool createforrestoreat(int folder, const ustring &name, const DIRELEM &element, bool keep,
                            bool setlength, bool exclusive = false);
    bool nametaken() const { return taken; }
    // As createforrestoreat, the file being the one open as descriptor (a
    // regular file the caller made empty, exclusively, as name in its
    // folder): the stream takes the descriptor over, and no second open by
    // name can meet another file there. The descriptor is closed here
    // whatever the outcome.
    bool createforrestoreon(int descriptor, const ustring &name, const DIRELEM &element, bool setlength);

    static bool iotrace;         // trace every call
    static bool openclosetrace;  // trace opens and closes
    static bool ignoreencrypted; // open encrypted files as plain ones
    static bool nonfatalwrites;  // full, read-only, vanished devices are ordinary errors

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    bool isopen() const;
    bool fileopen(int flags);
    bool filecreate(bool keep);
    // Reports a failed call (errno) with severity (2147483647: graded by errno).
    void ioerror(const char *what, bool writing, int severity) const;

    int64_t total;        // logical write position
    mutable int severity; // grade of the last failure; 2147483647 none
    bool shareerror;      // the exclusive lock was refused
    upath path;
    int mode;               // 1 restore writing, 0 reading
    int fd;                 // -1 when closed
    encryptedfile *encfile; // never kept on this platform
    bool encrypted;         // open through encrypted-file access
    int64_t size64value;    // size given at create, or the element's size
    int atfolder;           // folder the restore target is opened in; AT_FDCWD: by its path
    ustring atname;         // the target's name inside atfolder
    bool setlength;         // createforrestore sets the element's length
    bool exclusive;         // createforrestore creates the file only where no entry has its name
    bool taken;             // the exclusive create found the name taken
    int adopted;            // descriptor createforrestoreon hands over; -1 none
};

// The two process-wide indicators of the restore writers: set at start,
// cleared by a failed write and by a failed close of any filestream. They say
// only that some file of the process failed; one file is judged by the
// results of its own writes and close.
struct file_stream_indicators {
    static std::atomic<bool> writesok;
    static std::atomic<bool> closesok;
};

// Makes out refer to a new filestream over the element's path opened for
// restore writing, at the element's size; keep keeps an existing file's
// content. A link at the path is never followed (modeflags 0x20000, the
// no-follow flag, is in force whatever is given). The outcome shows in
// out's iserror: iserror(0) a fatal failure, iserror(1) any other.
void open_restore_file(fileref &out, const DIRELEM &element, bool keep, uint32_t modeflags);
// As open_restore_file, the file being name inside the open folder (see
// filestream::createforrestoreat); the caller keeps folder open until then.
void open_restore_file_at(fileref &out, int folder, const ustring &name, const DIRELEM &element, bool keep,
                          bool setlength, bool exclusive = false);
// As open_restore_file, the file being the one open as descriptor (see
// filestream::createforrestoreon); the stream owns the descriptor.
void open_restore_file_on(fileref &out, int descriptor, const ustring &name, const DIRELEM &element,
                          bool setlength);

// Makes f a new file of this kind (see fileref.h for the other kinds).
void create_filestream(fileref &f, const ustring &path, int64_t size, bool exclusive, bool use_backup_calls, bool encrypted);
