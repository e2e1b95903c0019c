// dirrec: one typed metadata record of a directory element (a kind number and
// a payload of bytes), its counted handle, the element's record list, the
// two-field framing of a record and the fixed layouts of the flat record.
//
// Thread safety: records and lists carry no locks. A list belongs to its
// element and is used by one thread at a time; a record shared between
// elements is not changed after it is shared.
#pragma once

#include "quillet/base/countptr.h"
#include "quillet/base/fileref.h"

#include <stdint.h>
#include <utility>
#include <vector>

class dirrecref;
class DIRELEM;
class hashcode;

class dirrec : public countptr
{
  public:
    // Record kinds.
    enum : int32_t {
        KIND_UNIX = 1,
        KIND_UNIXSP = 2,
        KIND_FAT32 = 3,
        KIND_WINNT = 4,
        KIND_DEPHASH = 5,
        KIND_MAPI = 9,
        KIND_DUMPDIR = 10,
        KIND_UNIX11 = 11,
        KIND_TEXT12 = 12,
        KIND_LARA = 13,
        KIND_EXTTIME = 15,
        KIND_ACLINODE = 16,
        KIND_ALTDATA = 17,
        KIND_REPARSE = 18,
        KIND_TARHARDLINK = 19,
        KIND_BACKUPTAG = 20,
        KIND_RAW21 = 21,
        KIND_STUBDATA = 22,
        KIND_ENTRYTYPE = 23,
        KIND_INODE = 25,
        KIND_CONTAINERLOC = 26,
        KIND_LONGNAME = 27,
        KIND_SECURITY = 28,
        KIND_DEDUPLEADING = 30,
        KIND_FILLER = 32,
        KIND_NDMPSTART = 33,
        KIND_REGIONS = 34,
        KIND_STREAMSLICE = 35,
        KIND_LOCCHK = 36,
        KIND_ALTHASH = 37,
        KIND_DIRSTATS = 38,
        KIND_FILESIZE = 39,
        KIND_CHILDDEP = 40,
        KIND_WINREC = 44,
        KIND_LOCATION = 45,
        KIND_REPARSE2 = 46,
        KIND_EXTTIME64 = 47,
        KIND_METALOC = 48,
        KIND_INODE64 = 50,
        KIND_PATH = 51,
        KIND_FLAGS = 52,
        KIND_DATAEXTENTS = 53,
        KIND_END = 0xFFFF,
    };
    // The longest payload the framing can carry.
    enum : uint32_t { maxpayload = 65534 };

    // A record of kind without payload.
    explicit dirrec(int32_t kind);
    ~dirrec() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // The payload becomes data (shared, not copied).
    virtual void setdata(const fileref &data);
    // A handle sharing the payload.
    virtual fileref getdata() const;
    // Appends the framed form to out: FF FF for the end marker, else u16
    // kind, u16 length and the payload (cut to maxpayload bytes).
    virtual void pack(fileref &out) const;

    // A new record of kind's class with its initial payload.
    static dirrecref create(int32_t kind);
    // Reads one framed record at pos of in and advances pos past it. The
    // payload is a slice of in. A frame that does not fit in the bytes left
    // gives an empty handle and leaves pos where it was. An empty in reads
    // as a kind-0 record without payload.
    static dirrecref unpack(const fileref &in, uint32_t &pos);
    // True for the kinds the export form of the flat record keeps.
    static bool isexported(const dirrec &r);

    fileref payload; // the record's bytes; may be empty
    int32_t kind;    // the record's kind
};

// The counted handle of a record.
class dirrecref : public refcounter<dirrec>
{
  public:
    dirrecref() = default;
    // Holds r (may be null), adding a reference.
    dirrecref(dirrec *r) : refcounter<dirrec>(r) {}
    dirrecref(const dirrecref &) = default;
    dirrecref &operator=(const dirrecref &) = default;
};

// Unix attributes (kinds 1 and 11).
class unix_dirrec : public dirrec
{
  public:
    explicit unix_dirrec(int32_t k) : dirrec(k) {}
    ~unix_dirrec() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// Unix with device, inode and link data (kind 2).
class unixsp_dirrec : public dirrec
{
  public:
    explicit unixsp_dirrec(int32_t k) : dirrec(k) {}
    ~unixsp_dirrec() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// FAT32 attributes (kind 3).
class fat32_dirrec : public dirrec
{
  public:
    explicit fat32_dirrec(int32_t k) : dirrec(k) {}
    ~fat32_dirrec() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// Windows NT attributes (kind 4).
class winnt_dirrec : public dirrec
{
  public:
    explicit winnt_dirrec(int32_t k) : dirrec(k) {}
    ~winnt_dirrec() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// A MAPI item (kind 9).
class mapi_dirrec : public dirrec
{
  public:
    explicit mapi_dirrec(int32_t k) : dirrec(k) {}
    ~mapi_dirrec() override;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// Dependency hashes (kind 5): 20 bytes per hash, no count.
class dephash_dirrec : public dirrec
{
  public:
    explicit dephash_dirrec(int32_t k) : dirrec(k) {}
    ~dephash_dirrec() override;
    // hashes becomes element's own hash followed by each 20-byte entry of
    // its kind-5 record, in record order.
    static void elem(const DIRELEM &element, std::vector<hashcode> &hashes);
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    uint8_t spare = 0; // set when made, not used otherwise
};

// The typed records of one element, in insertion order except that a
// dependency-hash record always stands first.
class dirreclist
{
  public:
    dirreclist() = default;
    // A list sharing o's records.
    dirreclist(const dirreclist &o);
    dirreclist &operator=(const dirreclist &o);
    ~dirreclist();

    // Number of records.
    size_t size() const { return vec ? vec->size() : 0; }
    // Record i (i below size).
    dirrecref at(size_t i) const { return (*vec)[i]; }
    // Appends r; a kind-5 record goes to the front.
    void add(const dirrecref &r);
    // The first record of kind, or an empty handle.
    dirrecref find(int32_t kind) const;
    // Whether a record of kind is in the list.
    bool has(int32_t kind) const;
    // Drops every record of kind, keeping the others in their order.
    void remove(int32_t kind);
    // Drops every record and the vector.
    void clear();
    // Makes room for n records without changing the list.
    void reserve(size_t n);
    // Exchanges the records of the two lists.
    void swap(dirreclist &o)
    {
        std::swap(vec, o.vec);
        std::swap(kinds, o.kinds);
    }

  private:
    // The bit of kind in kinds: kinds from 63 up and below 0 share the last.
    static uint64_t kindbit(int32_t kind) { return kind >= 0 && kind < 63 ? 1ull << kind : 1ull << 63; }

    std::vector<dirrecref> *vec = nullptr; // made on the first add, from the pool as "vector"
    // A bit for every kind the list may hold: a kind whose bit is clear is
    // known absent without reading the records.
    uint64_t kinds = 0;
};

namespace dirrec_pack
{

// Fixed layouts of the flat record. Each writer frames a record of kind onto
// out; each reader takes a record's payload only when it has exactly the
// layout's size and otherwise changes nothing.
void pack_block12_u32(fileref &out, int32_t kind, const unsigned char block[12], uint32_t value);
bool unpack_block12_u32(const dirrec &r, unsigned char block[12], uint32_t &value);
void pack_block16(fileref &out, int32_t kind, const unsigned char block[16]);
bool unpack_block16(const dirrec &r, unsigned char block[16]);
void pack_u32_byte(fileref &out, int32_t kind, uint32_t value, uint8_t byte);
bool unpack_u32_byte(const dirrec &r, uint32_t &value, uint8_t &byte);

// Access to the first record of one kind in an element's record list. Made
// on the stack for one access; holds no reference.
class packbase
{
  public:
    // list may be null (an element without records).
    packbase(dirreclist *list, int32_t kind) : list(list), kind(kind) {}

    // out shares the payload of the first record of the kind; false when
    // there is no list or no such record.
    bool get(fileref &out) const;
    // Makes payload the payload of the first record of the kind, adding a
    // plain record when there is none; false when there is no list.
    bool set(const fileref &payload);

  protected:
    // The payload when it has exactly n bytes, copied to dst; false otherwise.
    bool getfixed(void *dst, uint32_t n) const;
    // A new n-byte payload copied from src.
    bool setfixed(const void *src, uint32_t n);
    // Payloads of three 64-bit numbers, in host order; on false the numbers
    // read as 0.
    bool getthree(uint64_t &a, uint64_t &b, uint64_t &c) const;
    bool setthree(uint64_t a, uint64_t b, uint64_t c);

    dirreclist *list; // the element's records; null when it has none
    int32_t kind;     // the kind reached
};

} // namespace dirrec_pack
