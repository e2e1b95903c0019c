// qmsf: the stream object inside a QMSF container. It owns the container's
// transport and turns the container's format operations into the bytes of a
// QMSF stream (see qmsf_format.h): one call announces an object and writes
// its header sections (gen), one writes a piece of its data (gen_data), one
// reserves a data range the transport fills later (reserveasdfdata), and the
// closing calls end save files and the stream.
//
// Every write is one append step: a header, marker or record is assembled in
// a small list file and appended to the transport in one call; file data is
// appended as the caller's file object, never copied. The transport's error
// state is checked after every step and its exceptions are caught here: the
// first failure is kept (streamerror) and nothing more is written after it,
// so a container that asks after each operation never reports a broken
// stream as written.
//
// The read side hands the stream back object by object (parse), with each
// object's data in pieces (parse_data) and seeks inside it (seek_in_object).
// Every count read from the stream is checked against what the transport
// can still hand out and against a sane bound before anything is allocated,
// so a damaged or hostile stream ends the parse instead of the process. On
// a seekable transport an optional object cache remembers where each file's
// data and data sections lie, so that a second visit costs one seek.
//
// Thread safety: none. A qmsf is used by the one thread that drives its
// container.
#pragma once

#include "quillet/base/sharedptr.h"
#include "quillet/base/ustring.h"
#include "quillet/container/qmsf_format.h"
#include "quillet/container/udirelem.h"
#include "quillet/base/fileref.h"

#include <map>
#include <memory>
#include <stdint.h>

class qmsf
{
  public:
    // What the generator takes of an object it announces: the element's own
    // name, path, kind, sizes, inode and flattened packed record, with the
    // head flags and meta info of its attribute set.
    struct genelement {
        ustring name;             // the element's file name, not its path
        ustring pathimage;        // the path rendered with "/" (full-path form only)
        bool isdir = false;       // a directory element
        uint64_t nominalsize = 0; // the element's nominal size
        uint64_t inode64 = 0;     // inode number written into the markers
        fileref record;           // the flattened packed record (full form)
        // When set and record is empty, record is flattened from it where a
        // record section is written: most announcements write none.
        udirelem *source = nullptr;
        uint32_t headflags = 0;  // head flags; bit 11 marks a metadata object
        int metatype = -1;       // meta type index 0..5, -1 when none is named
        int64_t metanumber = -1; // meta number, -1 for none
    };

    // Head flag bit of a metadata object.
    static const uint32_t headflag_meta = 0x800;

    // What the parser remembers of an object it has read, so that a second
    // visit, or a jump into its data, costs one seek.
    struct objinfo {
        // Where one data section of the object lies.
        struct asdfinfo {
            int64_t containeroff; // container offset of the section's first data byte
            int64_t length;       // the section's data bytes
            int64_t align;        // padding after them
            // "[containeroff=%s, length=%s]"
            ustring image() const;
        };
        std::map<int64_t, velmo::shared_ptr<asdfinfo>> asdfmap; // by object data offset
        udirelemp objdep;                                       // copy of the open object, or empty
        udirelemp metadep;    // copy of the metadata object being read, or empty
        int64_t streamoffset; // container offset where the object's data begins
        int64_t asdf_bytes;   // length of the first data section (0: none open)
        int64_t asdf_align;   // padding after that section
        // "['%s' objdep:%p metadep:%p streamoffset:%s asdf_bytes:%s asdf_align:%s]"
        ustring image() const;
    };
    typedef std::map<int64_t, velmo::shared_ptr<objinfo>> objcachemap;

    // The stream object over transport (may be empty) for a container of the
    // given construction flags and media kind; cacheenabled keeps the parse
    // side's object cache. failed is set when the transport reports an error,
    // or when flags ask for both or neither direction.
    qmsf(const fileref &transport, uint64_t flags, int media, bool cacheenabled);
    // The same without a transport.
    qmsf(uint64_t flags, int media, bool cacheenabled);
    // Reports the cache counters (cache enabled, seekable transport) and
    // releases the transport handle.
    ~qmsf();
    qmsf(const qmsf &) = delete;
    qmsf &operator=(const qmsf &) = delete;

    // Announces element (null: nothing) and writes its header sections; out
    // receives the object's container offset. ascend closes a directory or
    // file; meta marks the element a metadata object; cont continues the open
    // file after a metadata object. False once the stream has failed.
    bool gen(genelement *element, int64_t size, bool ascend, bool meta, bool cont, int64_t &out);
    // The same for a container's element (null: nothing): fills a genelement
    // from it (name, path image, kind, nominal size, inode, full flattened
    // record, head flags, meta info) and announces it. With meta set the
    // element's own head flags get the metadata bit.
    bool gen(udirelem *element, int64_t size, bool ascend, bool meta, bool cont, int64_t &out);
    // Writes a piece of the current object's data; total is the object's
    // whole length (-1: unknown, one section per piece). False once the
    // stream has failed, or when data passes the announced length.
    bool gen_data(int64_t offset, int64_t total, const fileref &data);
    // Writes a data section header of length bytes and makes out a slice of
    // the stream over the section's body (empty for length 0); the transport
    // fills it later. False once the stream has failed.
    bool reserveasdfdata(fileref &out, int64_t size, int64_t length);
    // Writes the end section and the checksum; the state becomes next.
    void gen_endsavefile(uint32_t next);
    // Ends an open directory save file (state 2 or 3): true; otherwise false.
    bool endsavefile();
    // Ends an open directory save file, then appends a whole stored object;
    // out receives its container offset. True when the stream has not failed.
    bool appendobj(const fileref &data, int64_t &out);
    // Appends bytes as they are; true when the stream has not failed.
    bool append(const fileref &data);
    // Writes the stream terminator; state 11.
    void terminate();
    // Closes the transport when it can be closed and is not closed yet.
    void close_stream();
    // Bytes counted beyond the transport's committed tail; 0 without one.
    int64_t reserved_bytes_pending();
    // Writes one section header.
    bool gen_asdfhdr(uint32_t typevers, uint64_t length);

    // ---- reading objects (parse direction) ----
    // Hands out the next object in out (emptied first); ismeta tells whether
    // it is a metadata object; multisection lets its data span several data
    // sections. 0 an object, 1 end of stream, -1 error.
    int parse(udirelemp &out, unsigned char &ismeta, bool multisection);
    // Hands out up to max bytes of the current object's data in out (a new
    // memory file; empty when none); skip passes the rest of the current
    // data by seeks where the transport allows. offset is for trace lines.
    // 0 data handed out (possibly none), 1 no further data, -1 short read.
    int parse_data(int64_t offset, int64_t max, fileref &out, bool skip);
    // Moves inside the current object's data: whence 0 from its start, 1
    // from the current position, 2 to its end. The new position, or -1.
    int64_t seek_in_object(int64_t offset, int whence);
    // Drops the object cache entry of the container offset, if any.
    void release(int64_t offset);
    // Passes the padding of a finished data section by a seek; false when
    // the seek fails or lands short (the latter fails the stream).
    bool do_asdf_align();

    // ---- reading sections (parse direction) ----
    // Reads a section header; streamoffset grows by its bytes. False on a
    // short read or once the stream has failed.
    bool readhdr(uint32_t &typevers, int64_t &length);
    // The header read ahead, reading one when none is.
    bool peekhdr(uint32_t &typevers, int64_t &length);
    // The header read ahead, taken, or the next one read.
    bool nexthdr(uint32_t &typevers, int64_t &length);
    // Takes the next section and drops its body and padding; a type other
    // than expected, and a short body, are reported as Warnings.
    bool skip_section(uint32_t expected);
    // Consumes sections up to and including the end section and checksum,
    // stopping early before an end-file marker.
    void skip_to_end();
    // Moves a parse-direction stream to a container offset (whence 0) or by
    // offset from the current one (whence 1) and resets the object state;
    // the new offset, or -1.
    int64_t seek(int64_t offset, int whence);

    // ---- state for the container ----
    bool isfailed() const { return failed; }
    // True once an append step failed (transport error or exception).
    bool streamerror() const { return ioerror; }
    // What the first failed step said (the transport's cause), empty before one failed.
    const ustring &streamerrortext() const { return ioerrortext; }
    uint32_t getstate() const { return state; }
    int64_t getstreamoffset() const { return streamoffset; }
    // Parse side: the last save-file header read was the whole stream terminator (a u32 0).
    bool sawterminator() const { return terminated; }
    const fileref &getstream() const { return stream; }
    // The pending metadata section type (0 when none).
    uint32_t getmetasect() const { return metasect; }
    // Whether the current object's data may span several data sections.
    bool getmultisection() const { return multisection; }
    void setmultisection(bool on) { multisection = on; }
    // Data bytes of the current section not yet passed.
    int64_t getasdfbytes() const { return asdf_bytes; }
    void setasdfbytes(int64_t n) { asdf_bytes = n; }
    // Data bytes of the current object already passed.
    int64_t getobjpos() const { return objpos; }
    // Entries held by the object cache.
    size_t getcachesize() const { return objcache.size(); }
    // The counters reported at destruction.
    uint64_t getobjectsopened() const { return objectsopened; }
    uint64_t getcachehits() const { return cachehits; }
    uint64_t getcachesaved() const { return cachesaved; }
    uint64_t getseeks() const { return seeks; }
    uint64_t getseekcachehits() const { return seekcachehits; }
    // A parse that only checks a stream reports a record it cannot read as a
    // debug line instead of an error of the run.
    void setquiet(bool on) { quiet = on; }

  private:
    bool quiet = false; // setquiet
    // Container tracing (x11 0x800000) and container call tracing (x11 0x1000000).
    static bool tracing();
    static bool calltracing();
    // Opens the current object's next data section (for a metadata object a
    // further metadata section; firstmeta also takes a first piece): 1 opened,
    // 0 the next section is not the object's, 2 no header could be read, -1 a
    // damaged metadata triple.
    int opendatasection(bool firstmeta, uint32_t &t);
    void init(uint64_t flags, int media, bool cacheenabled);
    // The one write step: appends piece, counts it, checks the transport.
    bool appendstep(const fileref &piece);
    // An encoded header goes to the transport as bytes, without a file object.
    bool appendstep(const qmsfformat::xdrbuf &buf) { return appendstep(nullptr, buf.data(), buf.size()); }
    // The step for a piece (when not null), else for size bytes.
    bool appendstep(const fileref *piece, const unsigned char *bytes, uint32_t size);
    // Zeros up to the next multiple of 4 of streamoffset.
    bool pad4();
    // The save-file header of element.
    bool gen_sfh(const genelement &element);
    // Markers and element record of element (not in the full-path form).
    bool gen_object(genelement &element, bool ascend);
    // A marker section of element.
    bool gen_marker(uint32_t typevers, const genelement &element);
    // The element record section.
    bool gen_record(genelement &element);
    // A metadata section header of metasect with the triple; false for no metasect.
    bool gen_meta(int64_t length);
    // Reads n bytes into dst; streamoffset grows by the count read.
    bool readbytes(void *dst, uint32_t n);
    // Passes n bytes: by a seek on a seekable transport, else by reading.
    bool skipbytes(uint64_t n);
    // True for a transport that seeks.
    bool seekable() const;
    // Keeps the first failure and reports it once in the debug log.
    void setioerror(const char *what);
    // Reads a save-file header; start receives its container offset. False
    // for the terminator, a short read or a string the stream cannot hold.
    bool parse_sfh(qmsfformat::sfhead &h, int64_t &start);
    // Reads the element record sections that follow a marker into element;
    // true when at least one record was read.
    bool parse_records(udirelemp &element);
    // Reads one element record section into element; false (reported) when
    // it cannot be read or built.
    bool parse_onerecord(udirelemp &element);
    // Big-endian integers and an XDR opaque read from the transport.
    bool readu32(uint32_t &v);
    bool readu64(uint64_t &v);
    bool readopaque(ustring &out);
    // Bytes the transport still holds after streamoffset; -1 when it cannot tell.
    int64_t transportremaining() const;
    // A count of n bytes read from the stream is sane and the transport can
    // hand out that many.
    bool countfits(uint64_t n) const;
    // Passes what is left of the current data section and its padding.
    bool skipleftover();
    // Gives element the location of an object starting at start; what is
    // the trace line's text before the offset.
    void setlocation(udirelemp &element, int64_t start, const char *what);
    // Reads a meta triple: its type and number.
    bool parse_metatriple(uint32_t &type, int64_t &number);
    // The object cache is enabled and the transport seeks.
    bool cacheusable() const;
    // Enters the open object into the cache under start.
    void cache_object(int64_t start, uint32_t typevers);
    // Seeks the transport; the landing offset, or -1.
    int64_t seekstream(int64_t offset);
    // The cache entry of the open object, or null.
    velmo::shared_ptr<objinfo> currententry();

    // Representation: the fields of the stream object, write side first.
    uint64_t flags;         // construction flags
    bool parsing;           // flag bit 1: the parse direction
    bool generate;          // flag bit 0
    bool fullpath;          // flag bit 12: full-path names, no markers
    bool magic3;            // flag bit 13
    uint32_t state;         // position in the object sequence, 1 at construction
    bool failed;            // the stream is unusable
    bool terminated;        // parse side: the last header read was the whole terminator
    int64_t streamoffset;   // container offset of the next byte
    fileref stream;         // the transport, empty when none
    bool multisection;      // parse side: data may span several sections
    udirelemp objdep;       // parse side: object whose save file is open
    udirelemp metadep;      // parse side: metadata object being read
    bool peeked;            // parse side: a section header was read ahead
    uint32_t peekedtype;    // its typevers
    int64_t peekedlength;   // its length
    int64_t asdf_bytes;     // bytes of the current data section not yet passed
    int64_t asdf_align;     // parse side: padding after the current section
    uint32_t metatype;      // meta type of the pending metadata object
    int64_t metanumber;     // meta number of the pending metadata object
    uint32_t metasect;      // section type of the pending metadata object
    int media;              // the container's media kind
    int64_t objpos;         // parse side: data bytes of the object passed
    objcachemap objcache;   // parse side: objects read, by container offset
    bool cacheenabled;      // the parse side's object cache is in use
    uint64_t cachehits;     // object cache hits
    uint64_t cachesaved;    // bytes saved by object cache hits
    uint64_t objectsopened; // objects opened
    uint64_t seekcachehits; // seek cache hits
    uint64_t seeks;         // seeks
    bool ioerror;           // an append step failed; nothing more is written
    ustring ioerrortext;    // what the first failed step said
};
