// Pipe files: file objects that cannot be read back or rewritten. Chunks
// arrive with stream offsets, in any order and from any number of threads;
// the pipe keeps them by reference in a list sorted by offset and writes each
// contiguous run to its output, on whichever thread completes the run. The
// base, filepipebase, holds the ordering; each kind supplies the output:
//   filepipe      - a stdio stream (standard output, an fdopen'd descriptor)
//   filepipesock  - a descriptor: socket (send), pipe or file (write)
//   fileteeout    - two handles, a primary and a secondary copy (no ordering)
//   filepipedump  - a consumer object handed each ordered chunk
// A chunk that overlaps bytes already written is an error: it is dropped and
// the pipe reports iserror from then on. Output failures never throw; they
// set the pipe's error, which stays set (callers test iserror(2) after
// creating a pipe and after commit).
//
// Backup-stream chunks (isstream) can be converted from Windows backup-read
// streams (ntfsconvert) or dropped (macfilter, Mac OS stream data); the
// converter belongs to the container layer, which registers its
// convertersource.
//
// Thread safety: puts may come from any thread; the list, the counters and
// every dump run under the pipe's lock. commit is called by one thread after
// the producers have stopped.
#pragma once

#include "quillet/base/mtex.h"
#include "quillet/base/upath.h"
#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"

#include <memory>
#include <stdio.h>

// Converter of backup-stream chunks into their data; made by the container layer.
class pipeconverter
{
  public:
    virtual ~pipeconverter();
    // Feeds one raw chunk.
    virtual void feed(const fileref &chunk) = 0;
    // Converted bytes ready to take.
    virtual int available() = 0;
    // The next n converted bytes.
    virtual fileref take(int n) = 0;
    // NTFS conversion on or off.
    virtual void setntfs(bool on) = 0;
};

class filepipebase : public filebase
{
  public:
    filepipebase(bool ntfsconvert, bool macfilter);
    // Reports and releases chunks never written.
    ~filepipebase() override;

    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    // Bytes pending.
    fileoffset getoffset() const override;
    void addtohash(lowhashimpl *) const override {}
    void getdata(void *) const override {}
    void setdata(const void *) override {}
    void zeroall() override {}
    void getslice(uint32_t, uint32_t, void *) const override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    void zeroslice(uint32_t, uint32_t) override {}
    using filebase::setslice64;
    // A plain (not backup-stream) put.
    void setslice64(fileoffset off, const fileref &src) override;
    // The ordered put of one chunk at its stream offset; the pipe keeps its
    // own reference.
    virtual void setslice64(fileoffset off, const fileref &src, bool isstream);
    void signalNtfsSourceToNonNtfsTarget(bool on) override;
    void signalMacOSXSourceToNonMacOSXTarget(bool on) override;
    // A static zero byte.
    unsigned char *dataptr(uint32_t off) override;
    // Bytes written to the output.
    fileoffset gettotal() const override;
    // What the output has taken so far, for the layout's flow control.
    fileoffset tailoffset() const override { return gettotal(); }
    // A plain put at the highest offset announced so far.
    void append(const fileref &src) override;
    // Announces a range: raises the append offset.
    void prepareslice(fileoffset off, fileoffset n) override;
    // Writes one ordered chunk to the output (under the lock).
    virtual void dump(const fileref &chunk) = 0;
    // Traces the pending list under title.
    void debug_dump_list(const char *title);

    // Counters, for callers' reports and tests.
    fileoffset pendingbytes() const;
    fileoffset maxpendingbytes() const;
    fileoffset inputoffset() const;
    bool ntfsmode() const { return ntfsconvert; }
    bool macmode() const { return macfilter; }

    // Where a pipe gets its backup-stream converters: the container layer
    // registers its own (StreamtransformBackupRead::installpipeconverter);
    // without one the NTFS conversion cannot be switched on.
    class convertersource
    {
      public:
        // A new converter, NTFS conversion on or off.
        virtual pipeconverter *makeconverter(bool ntfs) = 0;

      protected:
        ~convertersource() = default;
    };
    // Registers s (null: none).
    static void setconvertersource(convertersource *s);
    static bool trace;     // trace output failures and stream events
    static bool noconvert; // never switch the NTFS conversion on

  protected:
    // A chunk overlapped written bytes and was dropped.
    bool overlaperror() const { return overlapped; }

    upath path; // shown in messages (image with '/')

  private:
    struct pipeelem {
        fileoffset offset; // stream offset of the first byte
        bool isstream;     // backup-stream data
        fileref data;      // the chunk
        pipeelem *next;
    };
    void process_list(fileoffset next);
    fileoffset calculate_nextoffset(const pipeelem *head, const pipeelem *following) const;
    void freeelem(pipeelem *e);

    fileoffset appendoffset;
    mutable mtex lock;      // guards everything below
    fileoffset endin;       // input offset consumed
    fileoffset endoff;      // bytes written to the output
    pipeelem *pending;      // sorted by offset, equal offsets in arrival order
    fileoffset curbytes;    // bytes pending
    fileoffset maxbytes;    // highest curbytes
    fileoffset warnedbytes; // maxbytes at the last large-backlog warning
    bool ntfsconvert;
    bool macfilter;
    bool overlapped; // a chunk was dropped
    std::unique_ptr<pipeconverter> transform;
};

class filepipe : public filepipebase
{
  public:
    // out may be null (the pipe then fails every operation); closeonend
    // closes it at destruction, else it is flushed.
    filepipe(FILE *out, bool closeonend, bool ntfsconvert = false, bool macfilter = false);
    ~filepipe() override;

    ustring desc() const override;
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    int32_t readfilenext(uint32_t n, void *dst) override;
    int32_t writefile(uint32_t n, fileoffset offset, const void *src) override;
    bool iserror(uint32_t level) const override;
    // Flushes the stream; false when that or any earlier output failed.
    bool commit() override;
    void dump(const fileref &chunk) override;

  private:
    FILE *outfile;
    bool closeonend;
    bool has_error;
};

class filepipesock : public filepipebase
{
  public:
    // An open descriptor (negative: failed); send is used on a socket.
    // closeoncommit closes it at commit; destruction never closes it.
    filepipesock(int fd, bool closeoncommit, bool ntfsconvert = false, bool macfilter = false);
    ~filepipesock() override;

    ustring desc() const override;
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    int32_t readfilenext(uint32_t n, void *dst) override;
    int32_t writefile(uint32_t n, fileoffset offset, const void *src) override;
    int32_t writefilenext(const fileref &src) override;
    bool iserror(uint32_t level) const override;
    bool commit() override;
    void dump(const fileref &chunk) override;

  private:
    // Writes all n bytes (retrying short and interrupted writes); the count written.
    int64_t writeall(const void *buf, uint64_t n);

    bool has_error;
    int fd;
    bool issocket;
    bool closeoncommit;
};

class fileteeout : public filepipebase
{
  public:
    fileteeout(const fileref &primary, const fileref &secondary);
    // Commits primary then secondary.
    ~fileteeout() override;

    ustring desc() const override;
    fileoffset getoffset() const override;
    using filepipebase::setslice64;
    void setslice64(fileoffset off, const fileref &src, bool isstream) override;
    fileoffset gettotal() const override;
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    int32_t readfilenext(uint32_t n, void *dst) override;
    int32_t writefile(uint32_t n, fileoffset offset, const void *src) override;
    bool iserror(uint32_t level) const override;
    bool commit() override;
    void dump(const fileref &) override {}

  private:
    fileref primary;
    fileref secondary;
};

// What a filepipedump hands each ordered chunk to.
class filepipeconsumer
{
  public:
    virtual ~filepipeconsumer();
    // Takes one chunk; negative on failure.
    virtual int consume(const fileref &chunk) = 0;
};

class filepipedump : public filepipebase
{
  public:
    // Owns sink (may be null: every chunk then fails).
    explicit filepipedump(filepipeconsumer *sink);
    ~filepipedump() override;

    ustring desc() const override;
    uint32_t size() const override { return 0; }
    uint64_t size64() const override { return 0; }
    bool iserror(uint32_t level) const override;
    // True when every chunk was taken.
    bool commit() override { return !iserror(2); }
    void dump(const fileref &chunk) override;

  private:
    std::unique_ptr<filepipeconsumer> sink;
    bool has_error;
};

// Forwards a put with its backup-stream flag when dst is a pipe.
void pipe_put(const fileref &dst, fileoffset off, const fileref &src, bool isstream);

// Makes f a new file of this kind (see fileref.h for the other kinds).
void create_filepipe(fileref &f, FILE *out, bool closeonend, bool ntfsconvert = false, bool macfilter = false);
void create_filepipesock(fileref &f, int fd, bool closeoncommit, bool ntfsconvert = false, bool macfilter = false);
void create_fileteeout(fileref &f, const fileref &primary, const fileref &secondary);
void create_filepipedump(fileref &f, filepipeconsumer *sink);
