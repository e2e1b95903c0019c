// tchunkinfolist: a fixed number of chunks packed into one stored object: a
// 5-byte record per chunk (u32 size, one hash-kind byte), capacity records in
// all, then the chunks' bytes one after the other. Record 0 is the composite
// chunk, whose data lists the hashes of the chunks after it; chunk index k
// (k >= 1) is the k-th hash of that list and the k-th chunk after it.
//
// A stored list comes from outside: every record and every hash is checked
// against the bytes present before it is handed out (the answer to a bad one
// is harmless: record 0, an empty handle, the null hash). A list never grows
// beyond its capacity, and add refuses a chunk whose record would not fit.
//
// rollhash: the 32-bit hash of a 32-byte window that the content-defined
// chunker rolls over file data; each step shifts the state right by one bit
// and mixes in the table word of the next byte.
//
// Thread safety: none; a list belongs to one cycle, a rolling state to one chunker.
#pragma once

#include "quillet/base/fileref.h"
#include "quillet/base/lowhash.h"

#include <stdint.h>
#include <vector>

class tchunkinfolist
{
  public:
    // One information record.
    struct record {
        uint32_t size; // chunk size in bytes
        uint8_t kind;  // the chunk's hash kind
    };
    enum { record_bytes = 5 };
    // The hash kind that marks a chunk as empty.
    static const uint8_t empty_kind = 3;

    // An empty list with room for capacity records.
    explicit tchunkinfolist(uint32_t capacity);
    // A list read from its stored form: size = capacity; the records are
    // copied, the chunks' bytes are a slice of stored. A stored form shorter
    // than its records keeps only the whole records it holds.
    tchunkinfolist(uint32_t capacity, const fileref &stored);

    // Appends a record; a full list logs an error line and changes nothing.
    bool push_back(const record &r);
    // Appends the chunk's bytes and its record; a full list takes neither.
    bool add(uint32_t size, uint8_t kind, const fileref &data);
    // The record at index; record 0 (logged) when out of range.
    record operator[](uint32_t index) const;
    // Marks the chunk empty, keeping its size.
    void setempty(uint32_t index);
    // The chunk's bytes as a slice; an empty handle for an empty, missing or
    // cut-off chunk.
    fileref data(uint32_t index) const;
    // The index-th hash (from 1) of the composite chunk; the null hash when
    // there is no such hash.
    hashcode hash(uint32_t index) const;
    // Whether chunk index repeats the hash of an earlier chunk.
    bool isduplicate(uint32_t index) const;
    // Finds repeated hashes (the empty-data and null hashes apart); true when
    // there are any. Quadratic in the number of chunks.
    bool hasduplicates();
    // The stored form: records, then the chunks' bytes.
    fileref getfile() const;
    // "[capacity=%u size=%u databytes=%u chunkbytes=%u currbytes=%u]".
    ustring image() const;

    uint32_t getcapacity() const { return capacity; }
    uint32_t getsize() const { return size; }
    // capacity x 5.
    uint32_t databytes() const { return capacity * record_bytes; }
    // Sum of the sizes of the records in use.
    uint32_t chunkbytes() const;
    // databytes + chunkbytes.
    uint32_t currbytes() const { return databytes() + chunkbytes(); }

  private:
    record at(uint32_t index) const;
    // Every hash of the composite chunk, in order; false when record 0 is no
    // usable hash list.
    bool compositehashes(std::vector<hashcode> &out, uint32_t limit) const;

    uint32_t capacity;            // records the list has room for
    uint32_t size;                // records in use
    fileref info;                 // capacity x 5 bytes of records
    fileref chunks;               // the chunks' bytes, in record order
    unsigned char *items;         // first byte of info's memory
    std::vector<bool> duplicates; // bit q: chunk q + 1 repeats; empty when none
};

namespace rollhash
{
// Bytes in one window.
enum { window = 32 };
// The 256 table words, fixed for good: chunk boundaries, and with them
// deduplication across backups, depend on them.
extern const uint32_t table[256];
inline void reset(uint32_t &state)
{
    state = 0;
}
// One step: the state moves on by one byte.
inline void roll(uint32_t &state, uint8_t byte)
{
    state = (state >> 1) ^ table[byte];
}
// The state over a whole window of 32 bytes.
void fill(uint32_t &state, const unsigned char *bytes);
// The same over the 32 bytes of file from offset on; false (state unchanged)
// when the file does not hold them in memory.
bool fill(uint32_t &state, const fileref &file, uint32_t offset);
} // namespace rollhash
