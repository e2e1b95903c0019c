// filereader: sequential reading of a file object: a slice of the whole object
// plus a byte cursor. Bytes beyond the end of the content read as zero; with
// an empty handle only the cursor moves.
//
// Thread safety: one reader is used by one thread at a time.
#pragma once

#include <stdint.h>

#include "quillet/base/fileref.h"

class filereader {
public:
    // Reads f from its start.
    explicit filereader(const fileref &f);

    // Copies n bytes at the cursor into buf and advances the cursor.
    void read(void *buf, uint32_t n);
    // Fixed-size reads of 8, 4, 2 and 18 bytes.
    void read8(void *buf) { read(buf, 8); }
    void read4(void *buf) { read(buf, 4); }
    void read2(void *buf) { read(buf, 2); }
    void read18(void *buf) { read(buf, 18); }
    // A 32-bit integer in host byte order (0 when nothing is there).
    uint32_t read_u32();
    int32_t read_int32();

    // Bytes left between the cursor and the end.
    uint64_t remaining() const;
    int64_t position() const { return cursor; }
    const fileref &file() const { return f; }

private:
    fileref f;      // the object read (a slice of the whole object given)
    int64_t cursor; // next byte position
};
