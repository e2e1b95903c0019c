// Stream transforms: file data rewritten in flight, block by block, without
// ever holding a whole file. A Streambuffer holds the bytes that arrived and
// were not yet handed on; a tree of Streamtransform objects walks through
// them at the fence, passing, inserting, removing or replacing bytes and
// leaving breakpoint marks for the chunker at record boundaries.
//
// Buffer layout: [0, nextOutputOffset) were handed out and stand as a zero
// filler until the next compaction; [nextOutputOffset, fenceOffset) is ready
// output; [fenceOffset, end) is unprocessed input. bufferOffset + fenceOffset
// is always the output-stream offset of the next byte to be processed.
// Arriving blocks are kept by reference and handed out as slices; only a
// record that spans blocks is copied into one contiguous piece, from the
// fence on.
//
// A Streamtransform built active with limit n passes exactly n bytes (all of
// them for 0); record transforms derive from it and start inactive. No
// operation throws: a transform that meets bytes that are not its record ends
// done with ok false and leaves them unconsumed for the next one.
//
// Thread safety: a buffer and its transforms belong to one driver at a time;
// nothing is locked.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"

#include <deque>
#include <stdint.h>

class Streambuffer : public countptr
{
  public:
    // Breakpoint kinds: a data stream's content, a stream header.
    enum { mark_data = 2, mark_header = 3 };
    struct mark {
        int64_t offset; // absolute output offset
        int32_t kind;   // mark_data or mark_header; 0 for "no mark"
    };

    // Fixed mode over a held, non-empty source (the buffer is the source and
    // is never rebuilt); otherwise an empty buffer fed by append.
    explicit Streambuffer(const fileref &source = fileref());
    ~Streambuffer() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Bytes held, the handed-out filler included.
    uint32_t length() const { return total; }
    bool isfixed() const { return fixed; }
    // Compacts, then appends data by reference; its length (0 in fixed mode).
    int64_t append(const fileref &data);
    // All unprocessed input as one contiguous block (null when there is none).
    unsigned char *inputview();
    // n contiguous bytes at buffer offset off; null when they are not all held.
    unsigned char *contiguous(uint32_t off, uint32_t n);
    // n bytes at buffer offset off as a private copy that may be rewritten in
    // place (the caller's blocks are never written); null when not all held.
    unsigned char *writable(uint32_t off, uint32_t n);
    // The contiguous bytes at the fence within one held piece: their count in n.
    unsigned char *inputpiece(uint32_t &n);
    // Inserts a copy of n bytes at fence + offset; 0 bytes is always true.
    bool insert(int64_t offset, const void *bytes, uint32_t n);
    // Removes n bytes at fence + offset.
    bool remove(int64_t offset, int64_t n);
    // remove, handing the removed bytes out.
    bool cut(int64_t offset, int64_t n, fileref &out);
    void advance(uint32_t n) { fenceOffset += n; }
    // Hands out n ready bytes (empty when fewer are ready) and moves past them.
    fileref take(uint32_t n);
    // Drops the leading filler of handed-out bytes.
    void compact();
    void pushmark(int64_t offset, int32_t kind);
    void pushmarkatfence(int32_t kind) { pushmark(bufferOffset + fenceOffset, kind); }
    // The oldest mark; {0, 0} when there is none.
    mark frontmark() const;
    void popmark();
    size_t markcount() const { return marks.size(); }
    // Peak of held bytes, and bytes copied into contiguous pieces (for the benchmark).
    uint32_t peaklength() const { return peak; }
    uint64_t copiedbytes() const { return copied; }
    ustring image() const;

    int64_t bufferOffset;      // absolute offset of the first held byte
    uint32_t nextOutputOffset; // next byte to hand out
    uint32_t fenceOffset;      // end of the processed bytes

  private:
    // Splits the pieces so that one begins at off; the index of that piece
    // (pieces.size() when off is the end); false beyond the end.
    bool splitat(uint32_t off, size_t &index);
    // Pieces [first, last) as one file object (the piece itself when one).
    fileref gather(size_t first, size_t last) const;
    void setlength(uint64_t n);

    std::deque<fileref> pieces; // the held bytes in order; a filler piece is a zero file
    bool leadingfiller;         // pieces[0] stands for handed-out bytes
    uint32_t total;             // sum of the pieces' sizes
    bool fixed;                 // built over a source: never rebuilt
    fileref source;             // the fixed source
    std::deque<mark> marks;     // oldest first
    uint32_t peak;              // largest total seen
    uint64_t copied;            // bytes copied to make pieces contiguous
};
typedef refcounter<Streambuffer> pStreambuffer;

class Streamtransform : public countptr
{
  public:
    // A pass-through of limit bytes (all for 0), emitting from the start when active.
    Streamtransform(bool active = true, int64_t limit = 0);
    ~Streamtransform() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // Resets to the state after construction with these arguments.
    virtual void init(bool active, int64_t limit);
    // Bytes of ready output.
    virtual int64_t ready(Streambuffer &buf);
    // Address of length contiguous ready bytes, offset bytes after the next
    // output byte; null when they are not all ready.
    virtual unsigned char *peekready(Streambuffer &buf, uint32_t offset, uint32_t length);
    // Once started: a slice of ready bytes (empty when not all ready).
    virtual fileref readyslice(Streambuffer &buf, uint32_t offset, uint32_t length);
    // The next n ready bytes; empty (nothing taken) when fewer are ready.
    virtual fileref takeready(Streambuffer &buf, uint32_t n);
    // Appends data, starts when not started, processes; the data's length.
    virtual int64_t feed(Streambuffer &buf, const fileref &data);
    // End of input: the final ok.
    virtual bool finish(Streambuffer &buf);
    // Sets active and processes (after a header was rewritten in place).
    virtual void complete(Streambuffer &buf);
    // Emitted bytes are removed from the stream from now on.
    virtual void setdrop();
    // Bytes needed before start can decide.
    virtual uint32_t minheader();
    virtual int64_t consumed() { return nconsumed; }
    virtual int64_t output() { return noutput; }
    // Recognises the start; true once started.
    virtual bool start(Streambuffer &buf);
    // Handles the available input.
    virtual void process(Streambuffer &buf);
    // Prepares a second pass: drop cleared.
    virtual void rewind();
    virtual bool issecondpass() { return secondpass; }
    // Unprocessed input bytes.
    virtual int64_t available(Streambuffer &buf);
    virtual ustring image();
    // Moves n bytes past the fence (removed in drop mode); n, or 0 when
    // nothing may be emitted.
    virtual int64_t emit(Streambuffer &buf, int64_t n);

    bool isstarted() const { return started; }
    bool isdone() const { return done; }
    bool isok() const { return ok; }
    bool isactive() const { return active; }
    bool isdrop() const { return drop; }
    int64_t getlimit() const { return limit; }
    int64_t getstartoffset() const { return startoffset; }
    // Sets or clears drop directly (composites keep their parts' drop in step).
    void keepdrop(bool on) { drop = on; }

  protected:
    // Adds a finished part's counters to this transform's.
    void addcounters(Streamtransform &part)
    {
        nconsumed += part.consumed();
        noutput += part.output();
    }
    // Ends the transform.
    void end(bool result)
    {
        done = true;
        ok = result;
    }

    bool started;
    bool done;
    bool ok;
    bool active;
    bool secondpass;
    bool bounded;
    bool drop;
    int64_t nconsumed;   // input bytes handled
    int64_t noutput;     // bytes emitted, dropped ones included
    int64_t limit;       // bytes to handle when bounded
    int64_t startoffset; // absolute output offset of the start
};
typedef refcounter<Streamtransform> pStreamtransform;

// The stream-transform trace switch (x19 bit 1).
bool streamtransform_tracing();
