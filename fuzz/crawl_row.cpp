// One row of a NAS crawl database as the crawl walker decodes it in blob
// mode: the input is the row's two images, a 2-byte little-endian length of
// the directory-entry image, that image, then the stat image (each cut to
// the 4096 bytes the reader keeps). A decoded row must name an entry below
// the root: no empty, absolute or ".." name, a NUL-free name that ended
// inside the image, and a whole stat record.
#include "fuzz/fuzzinput.h"
#include "quillet/fbb/walkentry.h"

#include <string.h>
#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    size_t dlen = (size_t)data[0] | ((size_t)data[1] << 8);
    data += 2;
    size -= 2;
    if (dlen > size) dlen = size;
    size_t slen = size - dlen;
    static file_index_crawl_entry row;
    row.bloblen[0] = (int)(dlen > 4096 ? 4096 : dlen);
    row.bloblen[1] = (int)(slen > 4096 ? 4096 : slen);
    // Bytes past what a row filled are left from other rows, as in the reader.
    memcpy(row.blobs, data, (size_t)row.bloblen[0]);
    memcpy(row.blobs + 4096, data + dlen, (size_t)row.bloblen[1]);
    ustring name("unset");
    struct stat st;
    memset(&st, 0x5a, sizeof st);
    const char *why = walkentry_decode_row(row, name, st);
    if (why != nullptr) {
        kpfuzz::check(name == ustring("unset"), "a refused row changed the name");
        return 0;
    }
    kpfuzz::check(row.bloblen[1] >= (int)sizeof(struct stat), "a short stat image was taken");
    kpfuzz::check(walkentry_badname(name) == nullptr, "a bad name was taken");
    kpfuzz::check(memchr(row.blobs + 19, 0, (size_t)row.bloblen[0] - 19) != nullptr,
                  "an unended name was taken");
    kpfuzz::check(memcmp(&st, row.blobs + 4096, sizeof st) == 0, "the stat record is not the image");
    return 0;
}
