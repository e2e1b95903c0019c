// tpersistentkey, tpersistentvalue and their pair: the typed datums the dedup
// server keeps in its persistent maps, as the protocol's packers move them.
// A datum is a kind byte and its bytes held in an in-memory data object that
// copies share; the bytes are never changed in place.
//
// Serialised form (inside a message's data part): a 32-bit little-endian
// length n, the kind byte, then n bytes. A reader checks the length against
// the bytes it has before it takes anything.
//
// Thread safety: plain values; a datum belongs to one thread at a time (the
// shared data object's count changes atomically).
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/fileref.h"
#include "quillet/protocol/hashref.h"
#include "quillet/protocol/serverids.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

class tpersistentdata
{
  public:
    // Kind 0 ("none") without data.
    tpersistentdata() : kind(0) {}
    // A datum of kind k whose bytes are data (shared).
    tpersistentdata(uint8_t k, const fileref &data) : kind(k), bytes(data) {}
    virtual ~tpersistentdata();

    // Kinds, as the server numbers them.
    enum : uint8_t {
        T_NONE = 0, T_STRING, T_RAW, T_HASH, T_BOOL, T_CHAR, T_UCHAR, T_SHORT, T_USHORT, T_INT, T_UINT,
        T_LONG, T_ULONG, T_LONGLONG, T_ULONGLONG, T_FLOAT, T_DOUBLE, T_NODEID, T_STRIPEID, T_DATACENTERID
    };

    // One datum per source type (a short is held sign-extended in 4 bytes;
    // 64-bit integers are kinds 13 and 14).
    explicit tpersistentdata(const ustring &text);
    explicit tpersistentdata(const fileref &raw);
    explicit tpersistentdata(const thashreference &h);
    explicit tpersistentdata(tnodeid v);
    explicit tpersistentdata(tstripeid v);
    explicit tpersistentdata(tdatacenter v);
    explicit tpersistentdata(bool v);
    explicit tpersistentdata(signed char v);
    explicit tpersistentdata(unsigned char v);
    explicit tpersistentdata(short v);
    explicit tpersistentdata(unsigned short v);
    explicit tpersistentdata(int v);
    explicit tpersistentdata(unsigned int v);
    explicit tpersistentdata(int64_t v);
    explicit tpersistentdata(uint64_t v);
    explicit tpersistentdata(float v);
    explicit tpersistentdata(double v);

    // Typed reads: false (out untouched) for a kind not accepted or bytes of
    // the wrong length. 64-bit reads take every byte of kinds 11 to 14.
    bool get(ustring &out) const;
    bool get(thashreference &out) const;
    bool get(tnodeid &out) const;
    bool get(tstripeid &out) const;
    bool get(tdatacenter &out) const;
    bool get(bool &out) const;
    bool get(signed char &out) const;
    bool get(unsigned char &out) const;
    bool get(short &out) const;
    bool get(unsigned short &out) const;
    bool get(int &out) const;
    bool get(unsigned int &out) const;
    bool get(int64_t &out) const;
    bool get(uint64_t &out) const;
    bool get(float &out) const;
    bool get(double &out) const;

    bool isinteger() const { return kind >= T_CHAR && kind <= T_ULONGLONG; }
    bool isfloating() const { return kind == T_FLOAT || kind == T_DOUBLE; }
    bool isnumeric() const { return isinteger() || isfloating(); }
    // The value as text (empty, the text, "...", numbers, id images).
    ustring valuetext() const;
    // Kind name, value text and ")", as in int(5).
    ustring image() const;
    // The form kind(value); false (datum unchanged) when it does not parse
    // or the value is out of the kind's range.
    bool parse(const ustring &text);
    // The bytes held.
    std::string raw() const;

    // Equal kinds with equal bytes, or two integers of equal value (a
    // negative signed one equals no unsigned one), or two floating values
    // that compare equal.
    virtual bool compare(const tpersistentdata &o) const;
    // The negation of compare.
    virtual bool differs(const tpersistentdata &o) const { return !compare(o); }
    // Bytes held, 0 without data.
    virtual uint32_t datasize() const { return bytes.size(); }
    // Bytes of the serialised form: datasize() + 5.
    virtual uint32_t serialsize() const { return datasize() + 5; }
    // "kind=%u size=%u" and the bytes' first 16 in hexadecimal, for log lines.
    virtual ustring text() const;

    // Appends the serialised form to out (an in-memory list file).
    void serialise(fileref &out) const;
    // Reads one serialised datum from the n bytes at p. False when the bytes
    // do not hold a whole one (nothing changes); else used is its size.
    bool deserialise(const unsigned char *p, size_t n, size_t &used);

    uint8_t kind;  // datum kind (text, raw, hash, integers, ids)
    fileref bytes; // the datum's bytes; empty handle for none
};

class tpersistentkey : public tpersistentdata
{
  public:
    using tpersistentdata::tpersistentdata;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

class tpersistentvalue : public tpersistentdata
{
  public:
    using tpersistentdata::tpersistentdata;
    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);
};

// One map entry: the key, then the value.
struct tpersistentpair {
    tpersistentkey key;
    tpersistentvalue value;
};
