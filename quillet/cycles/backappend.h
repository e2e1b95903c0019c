// backappend: the cycle that moves the bytes of one data stream of one
// element into the backup: a file's content, a directory stream or the
// security data of a directory. Each init step reads one slice (from the
// file, from read-ahead buffers, or from standard input or a FIFO) and
// appends it to the element's file in the container; when the data is
// exhausted the cycle records the element's size and reports to its parent.
//
// Without containers (the workelem's use_container clear) each slice goes
// into the element's atomic (or directory) chunker; every cut chunk becomes a
// chunk cycle, the collator enters their answers in order into the hash tree,
// and the tree's root hash is the element's result hash.
//
// In container mode the file cycle may ask for the content hash: the SHA-1
// of the bytes as they go into the container, in file-offset order (a sparse
// file's data ranges, a grown file's later bytes), computed on the thread
// that moves them. It becomes the result hash unless the data fell short.
//
// Standard input (an element whose path is "-") is read from the stream
// description the media-in option names, else from descriptor 0; that
// descriptor is opened once per process and stays open for later elements.
//
// Thread safety: every step runs on the loop of the cycle's track; read-ahead
// buffers come from a read-ahead thread through the workelem's queue.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/run/cycle.h"

class DIRELEM;
class utar_flags_info;

#include <stdint.h>

// The byte ranges of a file to back up, in order (an item's extents list).
class extentsource
{
  public:
    virtual ~extentsource() {}
    // The next range; false at the end.
    virtual bool next(int64_t &offset, int64_t &length) = 0;
    // Whether there is at least one range.
    virtual bool hasrow() = 0;
    // The bytes of all ranges; -1 when not known.
    virtual int64_t total() { return -1; }
};

class chunker;
class collator;
struct lowhashimpl;

class backappend : public BackCycle
{
  public:
    enum : int { format_data = 0, format_dependent = 5 };

    // Queues itself with kind 2. container may be null: the workelem's is used.
    backappend(cycle *parent, context *ctx, workelem *w, const fileref &file, bool dirstream,
               int64_t expected, int streamformat, bool ownswork, const ucontainer::basep &container,
               extentsource *extents);
    ~backappend() override;

    void init() override;
    void response(const message &m) override;
    void childdone(cycle *child) override;
    void notifyparent() override;

    // Appends one slice at file offset dataoffset (-1: where the data stands).
    void doappend(const fileref &data, int64_t dataoffset);
    // Makes a chunk cycle for every chunk the chunker can cut now.
    void getAndSpawnChunks();
    void spawnChunk(const fileref &chunk);

    // The process-wide standard-input descriptor (opened on first use); -1
    // when it could not be opened.
    static int stdin_descriptor(utar_flags_info *flags);
    // Publishes the "Moving the data" progress of the asset (a record of the
    // context; nothing without one).
    static void publish_moving(context *ctx, const ustring &assetname);
    // Forgets the standard-input descriptor (closing one this process opened).
    static void reset_stdin();

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int64_t expected = 0;
    fileref filehandle;
    int32_t requestsize = 262144;
    int64_t bytesread = 0;
    // A regular file's size as listed, or -1: its read stops there, and a
    // file still longer then is named as changed while it was read.
    int64_t listed = -1;
    // What the read that reached the listed size, asking one byte more, told:
    // the file went on past it, or it ended there (no read of its own needed).
    bool grewpast = false;
    bool endseen = false;
    int64_t readoffset = 0;
    bool dirstream = false;
    bool readmode = false;
    ucontainer::basep container;
    bool byregions = false;
    extentsource *extents = nullptr; // not owned
    int64_t regionremaining = 0;
    int streamformat = format_data;
    bool ownswork = false;
    bool containermode = false;
    int descriptor = -1; // standard input or the FIFO
    bool ownsdescriptor = false;
    bool socketdesc = false;  // descriptor is a socket: recv, not read
    bool stdinput = false;    // the element is standard input
    uint8_t morph = 0;        // test mode: every byte is XORed with it
    bool hashing = false;     // container mode: the stored bytes' digest is the result hash
    chunker *chunk = nullptr; // owned; none in container mode
    collator *coll = nullptr; // owned

  private:
    // The sequential and the by-regions readers: false when the data ended (kind 0 queued).
    bool readfilenext_sequential();
    bool readfilenext_regions();
    bool readended();
    void checkgrown();
    // Standard input or a FIFO passes through the item's stream transform.
    bool transforming() const;
    fileref takeready();
    // The element's size from its regions record; false when it has none.
    bool size_from_regions(DIRELEM &de);
    void takeprefetch();
    void readdescriptor();
    bool waitreadable();
    // Feeds a stored slice to the digest; false when a digest call failed.
    bool hashslice(const fileref &data);
    lowhashimpl *digest = nullptr; // owned; made by the first slice stored while hashing
    bool digestfailed = false;     // a digest call failed: no hash is given
};
