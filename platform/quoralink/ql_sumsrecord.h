/*
** The record of a file's checksums as the appliance stand-in keeps it, read
** in this one place: by the stand-in's own checks (ql_sums.cpp) and by a
** reader of a local file below an appliance folder (bxriscsi's -t 1 images).
**
** A file names its record in the attribute "user.zqpstub.sums" (16 lowercase
** hex digits, never all zeros); the record is "<appliance>/.zqpstub/sums/<id>",
** 4 bytes per 4 KiB block, little-endian, 0 for a block with no sum; a record
** shorter than the file keeps no sum of the blocks past its end.
*/
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace qlsums
{

/* The bytes one sum covers. */
const uint64_t BLOCK = 4096;
/* The attribute naming a file's record. */
const char ATTR[] = "user.zqpstub.sums";
/* The appliance's own folder in its root, and the records' folder in it. */
const char OWN_FOLDER[] = ".zqpstub";
const char RECORDS[] = "sums";

/* The id of the record fd's file names; 0 for none (no attribute, or a value that is no id). */
inline uint64_t record_id(int fd)
{
    char buf[32];
    ssize_t n = fgetxattr(fd, ATTR, buf, sizeof buf);
    if (n != 16) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 16; i++) {
        char c = buf[i];
        unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                                            : 16;
        if (d == 16) return 0;
        v = v << 4 | d;
    }
    return v;
}

/* The record's file name of id. */
inline std::string record_name(uint64_t id)
{
    char b[17];
    snprintf(b, sizeof b, "%016llx", (unsigned long long)id);
    return b;
}

/* The sum of one block as kept, n of its bytes given (zeros after them): never 0, which means "no sum". */
inline uint32_t block_sum(const unsigned char *data, size_t n)
{
    static const unsigned char zeros[BLOCK] = {};
    uLong c = crc32(0L, Z_NULL, 0);
    c = crc32(c, data, uInt(n));
    if (n < BLOCK) c = crc32(c, zeros, uInt(BLOCK - n));
    uint32_t v = uint32_t(c);
    return v != 0 ? v : 1;
}

/* Block b of the file on fd into buf (BLOCK bytes, zeros past the file's end); false on a read error. */
inline bool read_block(int fd, uint64_t b, unsigned char *buf)
{
    size_t got = 0;
    while (got < BLOCK) {
        ssize_t r = pread(fd, buf + got, BLOCK - got, off_t(b * BLOCK + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    memset(buf + got, 0, BLOCK - got);
    return true;
}

inline uint32_t get_le(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* The kept sums of blocks [first, first + n) from the record open on rfd: 0 where the record ends,
   also inside a cut entry. error, when not null, gets the errno of a failed read (0 when none). */
inline std::vector<uint32_t> kept_sums(int rfd, uint64_t first, uint64_t n, int *error = nullptr)
{
    std::vector<unsigned char> raw(n * 4, 0);
    size_t got = 0;
    if (error != nullptr) *error = 0;
    while (got < raw.size()) {
        ssize_t r = pread(rfd, raw.data() + got, raw.size() - got, off_t(first * 4 + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && error != nullptr) *error = errno;
        if (r <= 0) break;
        got += size_t(r);
    }
    std::vector<uint32_t> out(n);
    for (uint64_t i = 0; i < n; i++)
        out[i] = get_le(raw.data() + 4 * i);
    return out;
}

} // namespace qlsums
