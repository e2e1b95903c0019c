// tpersistentinfo: the 71-byte info record of a persistent object on the
// dedup server (an atomic byte stream in fixed-size blocks, or a map spread
// over 2^matchbits blocks), with its block arithmetic and block hashes; the
// iterator over an object's block hashes; and tuniqueid, an identifier a
// node generates. Host byte order, packed without gaps. A record read from
// a reply is checked with isvalid before its block count is relied on.
//
// Thread safety: plain values; the tuniqueid generator's state is
// process-wide and unguarded (callers on several threads serialise).
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/lowhash.h"
#include "quillet/protocol/persistentdata.h"
#include "quillet/protocol/serverids.h"

#include <stdint.h>

#pragma pack(push, 1)
class tpersistentinfo
{
  public:
    enum : uint32_t { MAGIC = 0xC33CA55Au };
    enum : uint8_t { ATOMIC = 0, MAP = 1 };
    // Map arithmetic is done in 64 bits up to this many match bits.
    enum : uint16_t { MAXMATCHBITS = 47 };

    tpersistentinfo() { init(); }
    void init();
    void initatomic(const hashcode &h, uint32_t blocksize);
    void initmap(const hashcode &h, uint32_t blocksize, uint16_t matchbits);
    bool isvalid() const;
    uint64_t blockindex(uint64_t offset) const { return blocksize ? offset / blocksize : 0; }
    uint64_t blockoffset(uint64_t offset) const { return blocksize ? offset % blocksize : 0; }
    // Times to now, size grown by delta, block count recomputed.
    void touch(int64_t delta);
    void setsize(uint64_t n) { size = n; }
    void addsize(int64_t delta);
    void growmap();
    void clearmap();
    hashcode blockhash(uint64_t index) const;
    hashcode blockhashofoffset(uint64_t offset) const { return blockhash(blockindex(offset)); }
    hashcode slothash(uint32_t slot) const;
    uint32_t slotofkey(const tpersistentdata &key) const;
    hashcode slothashofkey(const tpersistentdata &key) const { return slothash(slotofkey(key)); }
    ustring image() const;

    uint32_t magic;
    unsigned char hash[20];
    uint8_t kind;
    uint32_t blocksize;
    uint64_t created;
    uint64_t accessed;
    uint64_t modified;
    uint64_t size;
    uint64_t blockcount;
    uint16_t matchbits;

  private:
    void recount();
};
#pragma pack(pop)
static_assert(sizeof(tpersistentinfo) == 71, "persistent info image");

class blockhashiter
{
  public:
    blockhashiter(const tpersistentinfo *info, uint64_t index);
    void advance();
    bool atend() const { return end; }
    uint64_t index() const { return at; }
    hashcode current() const;
    bool operator==(const blockhashiter &o) const { return tpi == o.tpi && at == o.at; }
    ustring image() const;

  private:
    const tpersistentinfo *tpi;
    uint64_t at;
    bool end;
};

class tuniqueid
{
  public:
    tuniqueid() { clear(); }
    void clear();
    // The next identifier of node: sequence numbers count up within one second.
    static tuniqueid generate(tnodeid node);
    bool operator==(const tuniqueid &o) const { return node == o.node && time == o.time && seqno == o.seqno; }
    hashcode digest() const;
    ustring image() const;

    tnodeid node;
    uint64_t time;
    uint16_t seqno;
};
