// listbase: a fixed-capacity list of fixed-size records held as one image,
// a 64-byte header followed by recMax slots of recSize bytes. The same image
// is kept by the dedup server for an account, carried verbatim inside
// account-layer replies and copied in and out of messages, so it is
// little-endian and moved byte for byte. The name, domain, statistics and
// backup lists derive from it; the meaning of a record belongs to them.
//
// Every record starts with its 32-bit flags word. Bit 0 marks the slot as in
// use; the other bits belong to the record kind. Dropping a record keeps only
// the top 12 flag bits (flags & 0xFFF00000). recCnt is kept equal to the number
// of slots in use by every operation.
//
// The list owns its image through a fileref holding an in-memory file; it is
// "defined" when the header, the record area and that buffer are all present.
// An undefined list answers every query with 0 or false and prints as empty.
// An image that comes from outside (a reply, a server block) is checked whole
// against its length before any record of it is touched.
//
// Thread safety: none. A list belongs to one thread at a time.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <bit>

#include "quillet/base/fileref.h"

// The range record of a list request (message layer). Only its wire image is
// read here: the maximum record count is the little-endian 32-bit word at
// byte 128 (0 or negative: no bound).
struct MSGX_RANGE_T;

static_assert(std::endian::native == std::endian::little,
              "list images are little-endian and used in place");

// The 64-byte list header, laid out as in the image. Packed so that a header
// may be used in place at any address of a message (list images sit at
// offsets that are not 8-byte aligned).
#pragma pack(push, 1)
struct listhdr {
    uint32_t sol;             // start-of-list mark, listbase::SOL
    int32_t version;          // layout version of the record kind
    uint32_t hdrSize;         // header size in bytes (64 for every list built here)
    uint32_t recSize;         // size of one record in bytes
    uint32_t recMax;          // number of record slots
    uint32_t recCnt;          // number of slots in use
    int32_t type;             // list kind: 1 names, 2 backups, 4 statistics, 9 domains
    int32_t depth;            // owned by the list kind
    uint64_t timeStart;       // owned by the list kind
    uint64_t timeEnd;         // owned by the list kind
    uint32_t primaryLabelnum; // a label number carried with the list
    int32_t rsrv[3];          // reserved
};
#pragma pack(pop)
static_assert(sizeof(listhdr) == 64, "list header image is 64 bytes");

class listbase {
public:
    static constexpr uint32_t SOL = 0xA1B2C3D4u;      // start-of-list mark
    static constexpr uint32_t HDRSIZE = 64;           // header size of every list built here
    static constexpr uint32_t LIMIT = 65536;          // size limit every caller passes to valid
    static constexpr uint32_t MAXIMAGE = 0xFFFF;      // largest image cpyfrom takes in
    static constexpr uint32_t USED = 1;               // flags bit of a slot in use
    static constexpr uint32_t KEEPMASK = 0xFFF00000u; // flag bits kept when a record is dropped

    // ---- construction ----
    // An undefined list.
    listbase();
    // A zero-filled list of recMax slots of recSize bytes, recCnt 0, every
    // other header field 0. recMax 0 leaves the list undefined; a recSize too
    // small to hold a flags word (below 4) is reported and leaves it undefined.
    listbase(uint32_t recMax, uint32_t recSize, int32_t version);
    // A list owning a copy of other's image (undefined when other is).
    listbase(const listbase &other);
    // A list owning a copy of the image that hdr heads, when it passes
    // valid(hdr, LIMIT); otherwise undefined. hdr may be null. The caller
    // vouches that the whole image is readable: use the length form for
    // bytes that came from outside.
    explicit listbase(const listhdr *hdr);
    // The same for length bytes at image: an image longer than length is refused.
    listbase(const void *image, uint32_t length);
    // A list over a copy of the storage block of another list (the content
    // of block, checked as the length form).
    explicit listbase(const fileref &block);
    listbase &operator=(const listbase &other);
    virtual ~listbase();

    // ---- queries ----
    // Header, records and buffer all present.
    bool defined() const;
    // recCnt, or 0 when undefined.
    uint32_t count() const;
    // hdrSize + recMax * recSize (0 when undefined); *image (may be null)
    // receives the header pointer (null when undefined).
    uint32_t imagesize(const listhdr **image = nullptr) const;
    // hdrSize + min(n, recCnt) * recSize, n 0 meaning no limit: the size that
    // compact writes. 0 when undefined.
    uint32_t compactsize(uint32_t n = 0) const;
    // Copies slot i (used or not, recSize bytes) into buffer (not null).
    // False when undefined or i >= recMax.
    bool getrecord(void *buffer, uint32_t i) const;
    // Copies the whole image (imagesize bytes) into buffer (not null); false when undefined.
    bool copyimage(void *buffer) const;
    // Makes out refer to a new in-memory file holding a copy of the image; false when undefined.
    bool tofileref(fileref &out) const;
    // Makes other a defined list owning a copy of this image; false when undefined.
    bool tofileref(listbase &other) const;
    // The header check: image non-null, sol right, hdrSize at least 64 and
    // below limit, recSize at least 4, recMax non-zero, type at most 9,
    // recCnt at most recMax, recSize * recMax (without wrap-around) at most limit.
    static bool valid(const void *image, uint32_t limit);
    // The same, and the whole image fits in length bytes.
    static bool valid(const void *image, uint32_t limit, uint32_t length);
    // The header check applied to this list's own buffer.
    bool valid(uint32_t limit = LIMIT) const;
    // The header (null when undefined); subclasses read and write fields in place.
    listhdr *header() const;
    // Address of slot i, null when undefined or i >= recMax.
    unsigned char *recordptr(uint32_t i) const;
    // The flags word of slot i (0 when undefined or out of range).
    uint32_t flags(uint32_t i) const;

    // ---- changing records ----
    // Puts record (recSize bytes, not null) into the first unused slot and
    // raises recCnt. A record whose bit 0 is clear is not stored (true).
    // False when the list is full or undefined.
    virtual bool add(const void *record);
    // Puts record into slot recCnt, so lists filled only this way stay
    // packed. A record whose bit 0 is clear is not stored (true). False when
    // full, when that slot is in use, or when undefined.
    bool append(const void *record);
    // Overwrites slot i with record, keeping recCnt right; false when
    // undefined or i >= recMax.
    bool set(const void *record, uint32_t i);
    // Replaces the flags word of slot; recCnt follows bit 0 (never below 0).
    // False when undefined or slot >= recMax.
    bool setflags(uint32_t slot, uint32_t flags);
    // New flags word of slot i from the current one and value: op 0 AND,
    // op 1 OR, op 2 replace; then setflags. False for a bad slot, op or list.
    bool flagOp(uint32_t value, uint32_t i, int op);
    // flagOp with op 0 (AND).
    bool flagOp(uint32_t value, uint32_t i);
    // Marks slot unused and zero-fills it; false when undefined or out of range.
    bool remove(uint32_t slot);
    // Zero-fills every slot; recCnt 0.
    void clear();
    // Makes the list undefined and releases its buffer.
    void reset();
    // Replaces the content by a copy of the image that hdr heads (trusted
    // length, as the constructor). An image over MAXIMAGE bytes or one that
    // fails valid leaves the list undefined; null image: false, list unchanged.
    bool cpyfrom(const listhdr *image);
    // The same for length bytes of outside input.
    bool cpyfrom(const void *image, uint32_t length);
    // The same from the content of a file handle.
    bool cpyfrom(const fileref &block);
    // The same from another list's buffer.
    bool cpyfrom(const listbase &other);
    // Views image in place, without copying, when it passes valid; the
    // caller keeps it alive while the list uses it. The buffer handle is
    // left as it is, so the list stays defined only if it owned one. A bad
    // image leaves the list undefined. Returns the validity.
    bool map(void *image);
    // The same, the whole image having to fit in length bytes.
    bool map(void *image, uint32_t length);
    // Appends other's records to this list through accept, the total bounded
    // by the request's maximum record count (request null or bound 0: no bound).
    // The capacity grows to hold both lists. False when other is undefined.
    bool merge(const listbase &other, const MSGX_RANGE_T *request);
    // Not provided: reports "listbase::resize  Not implemented yet", false.
    bool resize(uint32_t recMax);

    // ---- virtual behaviour ----
    // Writes the header to the debug log as trace lines.
    virtual void print() const;
    // Writes a packed copy of the used records, at most limit of them (0: no
    // limit), into destination, which holds at least compactsize(limit)
    // bytes. With stopAtLimit the first ones are kept, otherwise the last
    // ones (in rotated order). False when undefined or destination is null.
    virtual bool compact(void *destination, uint32_t limit, bool stopAtLimit) const;
    // Sorts all slots: used records by the 4 bytes at record offset 4
    // (unsigned), otherwise the larger flags word first.
    virtual void sort();
    // The records in a file format; nothing in the base.
    virtual void printto(FILE *stream, int format) const;
    // Whether the record in slot i passes the request's filter; true here.
    virtual bool accept(uint32_t i, const MSGX_RANGE_T *request) const;

    // ---- shared file forms ----
    // The opening of a file form: XML element line (formats 2, 3, with the
    // prolog for 3), or the header as text (formats 1 HTML and 8). name is
    // the element name (not null), prolog may be null.
    void printheader(FILE *stream, int format, const char *name, const char *prolog,
                     double version) const;
    // The closing element for formats 2 and 3; nothing for the others.
    void printfooter(FILE *stream, int format, const char *name) const;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
    static void *operator new[](size_t size);
    static void operator delete[](void *p, size_t size);

private:
    // Takes over buf (which holds a checked image) as this list's storage.
    void adopt(const fileref &buf);
    // Copies length bytes at image into a buffer of its own when valid;
    // trusted says the image length is the caller's word.
    bool importimage(const void *image, uint32_t length, bool trusted);

    // hdr and recs point into buffer's data (or into a mapped foreign image);
    // recs = hdr + hdrSize.
    listhdr *hdr;
    unsigned char *recs;
    fileref buffer;
};
