// filebase: the abstract engine file object, a run of bytes with a length that
// may live in memory, be a window onto another object, a run of zeros, a file
// on disk, a pipe, a socket or a file on the appliance. Code never holds one
// directly: it holds a fileref, the counted handle that shares the object and
// destroys it when the last holder lets go. The base class answers every
// operation an object does not support with a defined default (most of the
// I/O ones with a logged "filebase::<op> error desc=%s size=%d" report).
//
// Also here: the 64-bit file offset and its narrowing check, the engine's file
// block size, and the small byte helpers the file objects share.
//
// Thread safety: the reference count is atomic; the content is not protected
// here (objects shared between threads lock inside themselves).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "quillet/base/countptr.h"

class fileref;
class hashcode;
class ustring;
struct lowhashimpl;

// A signed 64-bit byte offset; -1 is the invalid offset.
typedef int64_t fileoffset;
extern const fileoffset fileoffset_zero;
extern const fileoffset fileoffset_invalid;

// Quotient and remainder of a truncating offset division.
struct fileoffset_division {
    int64_t quot; // quotient, truncated toward zero
    int64_t rem;  // remainder, with the dividend's sign
};
// a / b with its remainder; b must not be 0.
fileoffset_division fileoffset_divide(fileoffset a, int64_t b);

// Returns offset unchanged; an offset that does not fit 32 bits is first
// reported ("fileoffset problem", with the value dump). Callers then use the
// low 32 bits.
fileoffset check_fileoffset(fileoffset offset);

// Decimal text of a signed 64-bit value.
ustring int64_image(int64_t value);
// True when every one of len bytes at buf is zero (true for len 0).
bool allzero(const void *buf, uint32_t len);
// Zero bytes at the start (fromstart) or at the end of the len bytes at buf.
uint32_t zerorun(const void *buf, uint32_t len, bool fromstart);
// True when path can be opened for reading (it is opened and closed again).
bool isreadablefile(const char *path);

// A byte range of a data-range query (which parts of a file hold data).
struct datarange {
    int64_t offset; // first byte of the range
    int64_t length; // bytes in the range
};

// One extent of an extent map: length bytes stored from offset.
struct fileextent {
    int64_t offset; // first byte
    int64_t length; // bytes
};

class filebase : public countptr {
public:
    filebase() : len(0) {}
    ~filebase() override;

    // The engine's file block size: objects that are not in memory are copied,
    // hashed and dumped through buffers of this many bytes. 16384 at start-up;
    // the run sets it from its block-size option before work starts.
    static uint32_t blocksize();
    static void setblocksize(uint32_t bytes);

    // ---- description ----
    // One-line description of the object (class, size, what it stands on).
    virtual ustring desc() const = 0;

    // ---- size and memory ----
    // Length in bytes.
    virtual uint32_t size() const { return (uint32_t)len; }
    virtual uint64_t size64() const { return (uint64_t)(uint32_t)len; }
    // True when the whole content is addressable in memory in one piece.
    virtual bool isinmemory() const = 0;
    // Address of the first content byte; null when not in memory.
    virtual unsigned char *data() = 0;
    virtual const unsigned char *cdata() const = 0;
    // Offset in the parent (slices) or current position (appliance files); 0 here.
    virtual fileoffset getoffset() const { return 0; }
    // Offset from the start of the outermost object; 0 here.
    virtual fileoffset getabsoffset() const { return 0; }

    // ---- digests ----
    // Feeds the whole content into a digest context. Here: through getslice
    // in blocks of blocksize(); in-memory objects feed their memory.
    virtual void addtohash(lowhashimpl *ctx) const;
    // The SHA-1 of the content into out.
    virtual void gethash(hashcode &out) const;
    virtual hashcode hash() const;

    // ---- whole content and ranges ----
    // Copies the whole content into dst (size() bytes); nothing in the base.
    virtual void getdata(void *dst) const;
    // Overwrites the whole content from src.
    virtual void setdata(const void *src) = 0;
    // Sets every content byte to zero (here: zeroslice over the whole content).
    virtual void zeroall();
    // Copies n bytes at off out to dst.
    virtual void getslice(uint32_t off, uint32_t n, void *dst) const = 0;
    // Copies n bytes from src in at off.
    virtual void setslice(uint32_t off, uint32_t n, const void *src) = 0;
    // Zeroes n bytes at off (here: setslice of zero blocks).
    virtual void zeroslice(uint32_t off, uint32_t n);
    // The 64-bit forms: check_fileoffset, then the 32-bit operation.
    virtual void getslice64(fileoffset off, uint32_t n, void *dst) const;
    virtual void setslice64(fileoffset off, uint32_t n, const void *src);
    // Writes src's bytes at off: a zero-length write for an empty handle,
    // nothing for a hole, else the source's in-memory bytes.
    virtual void setslice64(fileoffset off, const fileref &src);
    // Told that the data comes from an NTFS / Mac OS X source going to a
    // target of another kind; logged here when true.
    virtual void signalNtfsSourceToNonNtfsTarget(bool on);
    virtual void signalMacOSXSourceToNonMacOSXTarget(bool on);
    // Address of the content byte at off; here data() + off, or the shared
    // empty buffer when the object is not in memory.
    virtual unsigned char *dataptr(uint32_t off);
    // Bytes addressable in memory from off: size() - off when in memory, 0
    // when not or at / past the end.
    virtual uint32_t inmemorylength(uint32_t off) const;
    // Running total of pipe and appliance files; 0 here.
    virtual fileoffset gettotal() const { return fileoffset_zero; }
    // True when every byte is zero; false here.
    virtual bool iszero() const { return false; }
    // True only for the zero file.
    virtual bool isfilezero() const { return false; }
    // A 32-bit slice gives its parent and offset (true); false here.
    virtual bool getsliceinfo(fileref &parent, uint32_t &offset) const;
    // True for an object standing for zeros that need not be written.
    virtual bool ishole() const { return false; }

    // ---- slicing ----
    // The object itself for the whole range, else a new slice sharing the bytes.
    virtual fileref slice(uint32_t off, uint32_t n);
    virtual fileref slice64(fileoffset off, fileoffset n);
    // slice64 with a status for appliance readers; here status is untouched.
    virtual fileref slice64ex(fileoffset off, fileoffset n, uint32_t &status);

    // ---- appending ----
    // Appends n bytes; objects that cannot grow log
    // "filebase::append buf error desc=%s size=%d length=%d".
    virtual void append(const void *buf, uint32_t n);
    // The 4 bytes of v in host order / one byte, through append.
    virtual void append_u32(uint32_t v);
    virtual void append_byte(uint8_t v);
    // Appends another object's content; objects that cannot grow log
    // "filebase::append fil error desc=%s size=%d".
    virtual void append(const fileref &src);

    // ---- I/O of files, pipes and appliance objects ----
    // Reads n bytes at offset into dst; -1 with a logged error here.
    virtual int32_t readfile(uint32_t n, fileoffset offset, void *dst);
    // Reads up to n bytes at the current position; 0 here.
    virtual int32_t readfilenext(uint32_t n, void *dst);
    // Writes n bytes at offset; -1 with a logged error here.
    virtual int32_t writefile(uint32_t n, fileoffset offset, const void *src);
    // Writes an object at the current position; -1 with a logged error here.
    virtual int32_t writefilenext(const fileref &src);
    // Narrows range to where data lies; 0 with a logged error here.
    virtual int32_t getdatarange(datarange &range);
    // Pushes buffered output on; nothing here.
    virtual void flush() {}

    // ---- composition ----
    // Members of a concatenation; 0 here.
    virtual uint32_t numchildren() const { return 0; }
    // Pieces of memory the content is made of: 1 when there is content, else 0.
    virtual uint32_t numpieces() const;
    // Member i of a concatenation; the empty handle with a logged error here.
    virtual fileref getchild(uint32_t index) const;
    // Loads (enable) or drops an in-memory copy of a file's content, mapped
    // when memmap, at most limit bytes (0: all); false with a logged error here.
    virtual bool inmemory(bool enable, bool memmap, bool random, uint32_t limit);
    // True when every piece is in memory; isinmemory() here.
    virtual bool piecesinmemory() const { return isinmemory(); }

    // ---- dumps and text ----
    // Copies the content to a stream in blocks of blocksize().
    virtual void writetostdio(FILE *out) const;
    // Logs a hex dump headed by title; brief mode stops after 80 bytes and
    // folds runs of all-zero or all-blank lines into "{%d zeros}".
    virtual void hexdump(bool brief, const char *title) const;
    // The first min(count, size) bytes as "%02x" joined by ".".
    virtual ustring hexprefix(uint32_t count) const;
    // "(%d from %d)" and the bytes of [off, off + count) cut to the content.
    virtual ustring hexrange(uint32_t count, uint32_t off) const;
    // Fills the content from a stream in blocks of blocksize(); stops at a short read.
    virtual void readfromstdio(FILE *in);
    // XORs n bytes of src into the content from off (cut at the end).
    virtual void xorat(uint32_t off, const void *src, uint32_t n);
    // XORs another object's content into this one from offset 0, over the
    // shorter of the two lengths; nothing for a source that is all zero.
    virtual void xorwith(const fileref &src);

    // ---- state and errors ----
    // True after an I/O failure of at least level; false here.
    virtual bool iserror(uint32_t level) const;
    // True when an exclusive lock was refused; false here.
    virtual bool isshareerror() const { return false; }
    // True when opening or mapping failed for lack of descriptors or memory; false here.
    virtual bool isresourceerror() const { return false; }
    // Makes written data durable; false with a logged error here.
    virtual bool commit();
    // Told before a slice of (off, n) of this object is made; nothing here.
    virtual void prepareslice(fileoffset off, fileoffset n);

    // ---- appliance files ----
    // Start of a file inside a backup; 0 here.
    virtual int32_t beginmarker(fileoffset &offset);
    // End marker: offset, length and checksum (may be null); 0 here.
    virtual int32_t endmarker(fileoffset &offset, fileoffset &length, uint32_t *checksum);
    // Up to count statistics of a kind into values; 0 here.
    virtual int32_t getstats(uint32_t kind, int64_t *values, uint32_t count);
    virtual bool isseekable() const { return false; }
    // Offset up to which a pipe object has committed its data to its
    // destination; 0 for every other object.
    virtual fileoffset tailoffset() const { return 0; }
    // Moves the position; the invalid offset here.
    virtual fileoffset seek(fileoffset position);
    virtual bool iswriter() const { return false; }
    // True for objects their holder may close (appliance write files); false here.
    virtual bool closeable() const { return false; }
    virtual bool isclosed() const { return false; }
    virtual void close() {}
    // Writes a trace record; false here.
    virtual bool writetrace(uint32_t tracetype, uint32_t payloadtype, const fileref &payload);
    // The extents written so far; false here.
    virtual bool getextentmap(std::vector<fileextent> &extents) const;
    // One statistic of a kind into value; 0 here.
    virtual int32_t getstat(uint32_t kind, int64_t &value) const;
    // Two values of an appliance reader; true here (values untouched).
    virtual bool getreadinfo(int32_t &first, int32_t &second) const;

    // The shared empty buffer handed out for content that is not addressable.
    static unsigned char *emptybuffer();

protected:
    int32_t len; // byte length, kept current by the subclasses
};
