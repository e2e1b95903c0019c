// filereader: sequential reading of a file object: a handle plus a byte cursor.
//
// Thread safety: one reader is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "quillet/io/fileref.h"

class filereader {
public:
    // Reads f from its start.
    explicit filereader(const fileref &f) : f(f), cursor(0) {}

    // Copies n bytes at the cursor into buf and advances the cursor. Bytes
    // beyond the end of the content read as zero; with an empty handle only
    // the cursor moves.
    void read(void *buf, uint32_t n);
    // A 32-bit integer in host byte order (0 when nothing is there).
    uint32_t read_u32();

    // Bytes left between the cursor and the end.
    uint64_t remaining() const;
    int64_t position() const { return cursor; }

private:
    fileref f;      // the object read
    int64_t cursor; // next byte position
};
