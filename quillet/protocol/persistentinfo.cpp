// Persistent object info records, block hash iteration and node unique ids.
#include "quillet/protocol/persistentinfo.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/datetime.h"
#include "quillet/base/debug.h"
#include "quillet/base/filetime.h"

#include <inttypes.h>
#include <string.h>
#include <time.h>

namespace
{

ustring when(uint64_t ticks)
{
    return datetime::from_ticks(ticks).to_string(true);
}

// The bound keeps the shift below the width of the 64-bit result; beyond it the count is 0, so 3
// match bits give 8 blocks and 48 give 0. Callers that must refuse such a record test the bound
// themselves.
uint64_t mapblocks(uint16_t matchbits)
{
    return matchbits <= tpersistentinfo::MAXMATCHBITS ? (uint64_t)1 << matchbits : 0;
}

} // namespace

void tpersistentinfo::init()
{
    // Zeroing also leaves kind as ATOMIC, whose value is 0, with a block size of 0, which isvalid
    // refuses until one of the other init methods has run.
    memset((void *)this, 0, sizeof *this);
    magic = MAGIC;
}

void tpersistentinfo::initatomic(const hashcode &h, uint32_t bs)
{
    init();
    memcpy(hash, h.bytes, 20);
    kind = ATOMIC;
    blocksize = bs;
    // One clock reading serves all three fields, so a new record has equal times. Size and block
    // count stay at the zeros from init.
    created = accessed = modified = filetimenow();
}

void tpersistentinfo::initmap(const hashcode &h, uint32_t bs, uint16_t mb)
{
    initatomic(h, bs);
    // The kind and block count replace what initatomic left, so this must follow that call. With 0
    // match bits a map has one block.
    kind = MAP;
    matchbits = mb;
    blockcount = mapblocks(mb);
}

// An atomic count rounds up: 100 bytes in blocks of 40 give (100 + 39) / 40 = 3. A map's count
// ignores size and follows the match bits alone.
void tpersistentinfo::recount()
{
    if (kind == ATOMIC)
        blockcount = blocksize ? (size + blocksize - 1) / blocksize : 0;
    else if (kind == MAP)
        blockcount = mapblocks(matchbits);
}

void tpersistentinfo::touch(int64_t delta)
{
    accessed = filetimenow();
    modified = accessed;
    // A negative delta works through unsigned wraparound: 100 plus the converted -30 is 70. The
    // size must change before recount reads it.
    size += (uint64_t)delta;
    recount();
}

// Unlike touch, this leaves the times alone.
void tpersistentinfo::addsize(int64_t delta)
{
    size += (uint64_t)delta;
    if (kind == ATOMIC) recount();
}

void tpersistentinfo::growmap()
{
    // Raised before touch, whose recount reads it: 4 to 5 bits takes the count from 16 to 32.
    // Because slothash digests the match bits too, the hash inputs of existing slots change as
    // well.
    matchbits++;
    touch(0);
}

void tpersistentinfo::clearmap()
{
    matchbits = 0;
    size = 0;
    touch(0);
}

// Each failed check is logged and the rest still run, so one call can report both a bad magic
// number and a bad count.
bool tpersistentinfo::isvalid() const
{
    bool ok = true;
    if (magic != MAGIC) {
        debug::print("%s invalid magic number=0x%x expected=0x%x", KP_FUNC, magic, (unsigned)MAGIC);
        ok = false;
    }
    uint64_t count = blockcount, sz = size;
    if (kind == ATOMIC) {
        uint64_t q = blocksize ? sz / blocksize : 0;
        // Both the quotient and one more pass, since the quotient drops a partial last block: 100
        // bytes in blocks of 40 accept 2 or 3. A zero block size fails before the count is looked
        // at.
        if (blocksize == 0 || (count != q && count != q + 1)) {
            debug::print("%s invalid blockcount=%" PRIu64 " blocksize=%u size=%" PRIu64, KP_FUNC, count,
                         (unsigned)blocksize, sz);
            ok = false;
        }
    } else if (kind == MAP) {
        // The bound is tested as well as the count because mapblocks returns 0 past it, and a
        // record with 48 bits and a count of 0 would otherwise match.
        bool good = matchbits == 0 ? count <= 1 : matchbits <= MAXMATCHBITS && count == mapblocks(matchbits);
        if (!good) {
            debug::print("%s invalid blockcount=%" PRIu64 " matchbits=%u", KP_FUNC, count,
                         (unsigned)matchbits);
            ok = false;
        }
    } else {
        debug::print("%s invalid type=%s", KP_FUNC, "unknown");
        ok = false;
    }
    return ok;
}

// Digests the object's 20 hash bytes followed by the 8-byte index in host order; changing this
// layout changes every block's hash.
hashcode tpersistentinfo::blockhash(uint64_t index) const
{
    unsigned char buf[28];
    memcpy(buf, hash, 20);
    memcpy(buf + 20, &index, 8);
    return lowhash_digest(buf, sizeof buf);
}

hashcode tpersistentinfo::slothash(uint32_t slot) const
{
    unsigned char buf[26];
    uint16_t mb = matchbits;
    memcpy(buf, hash, 20);
    memcpy(buf + 20, &mb, 2);
    memcpy(buf + 22, &slot, 4);
    return lowhash_digest(buf, sizeof buf);
}

// Only the datum's bytes are hashed, not its kind, so keys of different kinds with the same bytes
// share a slot.
uint32_t tpersistentinfo::slotofkey(const tpersistentdata &key) const
{
    if (matchbits == 0) return 0;
    std::string b = key.raw();
    hashcode d = lowhash_digest(b.data(), (uint32_t)b.size());
    uint32_t v;
    memcpy(&v, d.bytes, 4);
    // Keeps the low match bits of the digest's first four bytes: with 3 bits the mask is 7, and 45
    // falls in slot 5. When a map grows by one bit, a key stays in slot s or moves to s plus the
    // old block count.
    uint64_t mask = matchbits >= 32 ? 0xFFFFFFFFull : ((uint64_t)1 << matchbits) - 1;
    return (uint32_t)(v & mask);
}

ustring tpersistentinfo::image() const
{
    ustring k = kind == ATOMIC ? ustring("atomic")
                : kind == MAP  ? ustring::sprintf("map matchbits=%d", (int)matchbits)
                               : ustring("unknown");
    return ustring::sprintf(
        "%s %s size=%" PRIu64 " block[size=%d count=%" PRIu64 "] create=%s access=%s modify=%s", k.c_str(),
        hashcode(hash).hexdigest().c_str(), (uint64_t)size, (int)blocksize, (uint64_t)blockcount,
        when(created).c_str(), when(accessed).c_str(), when(modified).c_str());
}

// ---------------------------------------------------------------- iterator

blockhashiter::blockhashiter(const tpersistentinfo *info, uint64_t index)
    : tpi(info), at(index), end(info == nullptr)
{
}

// The record is read through the pointer on each step, so it must outlive the iterator. With 3
// blocks, starting at 0, the third call sets the end, and later calls change nothing.
void blockhashiter::advance()
{
    if (end) return;
    at++;
    uint64_t last = tpi->kind == tpersistentinfo::MAP ? mapblocks(tpi->matchbits) : (uint64_t)tpi->blockcount;
    end = at >= last;
}

hashcode blockhashiter::current() const
{
    if (end) return hashcode();
    return tpi->kind == tpersistentinfo::MAP ? tpi->slothash((uint32_t)at) : tpi->blockhash(at);
}

ustring blockhashiter::image() const
{
    // An iterator built on a null record is at its end from the start, so this branch prints the
    // pointer without following it.
    if (end)
        return ustring::sprintf("blockhashiter (tpi %p, block %lu, atend)", (const void *)tpi,
                                (unsigned long)at);
    return ustring::sprintf("blockhashiter (tpi %s, block %lu, blockhash %s)", tpi->image().c_str(),
                            (unsigned long)at, current().hexdigest().c_str());
}

// ---------------------------------------------------------------- unique ids

void tuniqueid::clear()
{
    node = tnodeid::none;
    time = 0;
    seqno = 0;
}

// The counter holds the next sequence number: the first call in a new second returns 0 and stores
// 1, the second returns 1. It is shared by all nodes, so two nodes asking in the same second get
// different numbers.
tuniqueid tuniqueid::generate(tnodeid n)
{
    static uint64_t lasttime = 0;
    static uint16_t counter = 0;
    tuniqueid id;
    id.node = n;
    id.time = (uint64_t)::time(nullptr);
    if (id.time == lasttime) {
        id.seqno = counter++;
    } else {
        lasttime = id.time;
        counter = 1;
        id.seqno = 0;
    }
    return id;
}

hashcode tuniqueid::digest() const
{
    // The fields are copied one by one into 14 bytes because the class is not packed, and its
    // padding must stay out of the digest.
    unsigned char buf[14];
    uint32_t nv = node.value();
    uint64_t t = time;
    uint16_t s = seqno;
    memcpy(buf, &nv, 4);
    memcpy(buf + 4, &t, 8);
    memcpy(buf + 12, &s, 2);
    return lowhash_digest(buf, sizeof buf);
}

ustring tuniqueid::image() const
{
    return ustring::sprintf("node=%s time=%d seqno=%d", node.image().c_str(), (int)time, (int)seqno);
}
