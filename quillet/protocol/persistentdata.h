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
#include "quillet/io/fileref.h"

#include <stddef.h>
#include <stdint.h>

class tpersistentdata
{
  public:
    // Kind 0 ("none") without data.
    tpersistentdata() : kind(0) {}
    // A datum of kind k whose bytes are data (shared).
    tpersistentdata(uint8_t k, const fileref &data) : kind(k), bytes(data) {}
    virtual ~tpersistentdata();

    // True for equal kinds and equal bytes.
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
