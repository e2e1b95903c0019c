// filewriter: sequential writing into a file object: a handle plus a byte
// cursor. The writer of a new list file grows it as it writes.
//
// Thread safety: one writer is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "quillet/base/fileref.h"

class filewriter {
public:
    // Writes into a new list file with room for capacity bytes (0: 32768).
    explicit filewriter(uint32_t capacity);
    // Writes into f from its start.
    explicit filewriter(const fileref &f) : f(f), cursor(0) {}

    // Writes n bytes at the cursor and advances it; returns the new cursor.
    // With an empty handle only the cursor moves.
    int64_t write(const void *buf, uint32_t n);
    // Fixed-size writes of 8, 4, 2 and 18 bytes.
    int64_t write8(const void *buf) { return write(buf, 8); }
    int64_t write4(const void *buf) { return write(buf, 4); }
    int64_t write2(const void *buf) { return write(buf, 2); }
    int64_t write18(const void *buf) { return write(buf, 18); }
    // A 32-bit integer in host byte order.
    int64_t write_u32(uint32_t v) { return write(&v, 4); }
    int64_t write_int32(int32_t v) { return write(&v, 4); }

    const fileref &file() const { return f; }
    int64_t position() const { return cursor; }

private:
    fileref f;      // the object written
    int64_t cursor; // next byte position
};
