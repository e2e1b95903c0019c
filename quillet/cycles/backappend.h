// backappend: the cycle that moves the bytes of one data stream of one
// element into the backup: a file's content, a directory stream or the
// security data of a directory. Each init step reads one slice (from the
// file, from read-ahead buffers, or from standard input or a FIFO) and
// appends it to the element's file in the container; when the data is
// exhausted the cycle records the element's size and reports to its parent.
//
// The mode without containers (chunkers, chunk cycles and the collator) is
// not part of this library yet: an append without a container writes nothing
// and ends with its error flag set.
//
// Thread safety: every step runs on the loop of the cycle's track; read-ahead
// buffers come from a read-ahead thread through the workelem's queue.
#pragma once

#include "quillet/io/fileref.h"
#include "quillet/run/cycle.h"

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
};

class backappend : public BackCycle
{
  public:
    enum : int { format_data = 0, format_dependent = 5 };

    // Queues itself with kind 2. container may be null: the workelem's is used.
    backappend(cycle *parent, context *ctx, workelem *w, const fileref &file, bool dirstream, int64_t expected,
               int streamformat, bool ownswork, const ucontainer::basep &container, extentsource *extents);
    ~backappend() override;

    void init() override;
    void response(const message &m) override;
    void childdone(cycle *child) override;
    void notifyparent() override;

    // Appends one slice at file offset dataoffset (-1: where the data stands).
    void doappend(const fileref &data, int64_t dataoffset);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    int64_t expected = 0;
    fileref filehandle;
    int32_t requestsize = 262144;
    int64_t bytesread = 0;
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
    int descriptor = -1;              // standard input or the FIFO
    bool ownsdescriptor = false;

  private:
    // The sequential and the by-regions readers: false when the data ended (kind 0 queued).
    bool readfilenext_sequential();
    bool readfilenext_regions();
    bool readended();
    void takeprefetch();
    void readdescriptor();
    int64_t lasttransfer = 0;
};
