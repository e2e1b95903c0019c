// readahead: a read-only file object in front of another one that serves
// sequential reads (readfilenext) from one buffer filled by large reads of
// the source. A container parser reads its records in pieces of 4 and 8
// bytes; through this object they cost one read of the source per buffer.
//
// The source's position follows the buffer's end: a seek inside the bytes
// buffered only moves the cursor, any other seek empties the buffer and
// moves the source. Positioned reads (readfile, getslice64, getdata) go to
// the source as they are and leave the position alone. A read error of the
// source is sticky: iserror reports it and later reads return -1, so that it
// is never taken for the end of the data.
//
// With a grain, a fill that starts between two multiples of it stops at the
// buffer's size past the multiple below, so that the fills after it begin
// on multiples: a source with a cache of that size and alignment (an
// appliance reader) then serves each fill from one fill of its own.
//
// Thread safety: none; one reader at a time, as with the source itself.
#pragma once

#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"

#include <vector>

class readahead : public filebase
{
  public:
    // Reads source (which must not be empty) through a buffer of buffersize
    // bytes, fills aligned to grain when it is not 0 (see above).
    explicit readahead(const fileref &source, uint32_t buffersize = 1 << 20, uint32_t grain = 0);
    ~readahead() override;

    // "readahead(<the source's description>)".
    ustring desc() const override;
    // The source's length.
    uint32_t size() const override;
    uint64_t size64() const override;
    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    unsigned char *dataptr(uint32_t) override { return emptybuffer(); }
    // Positioned reads of the source.
    void getdata(void *dst) const override;
    void getslice(uint32_t off, uint32_t n, void *dst) const override;
    void getslice64(fileoffset off, uint32_t n, void *dst) const override;
    int32_t readfile(uint32_t n, fileoffset offset, void *dst) override;
    // Read-only: a write is refused and marks the object failed.
    void setdata(const void *src) override;
    void setslice(uint32_t off, uint32_t n, const void *src) override;
    void zeroall() override;
    void zeroslice(uint32_t off, uint32_t n) override;
    // Up to n bytes at the position, fewer only at the end of the source;
    // -1 once the source has failed a read.
    int32_t readfilenext(uint32_t n, void *dst) override;
    // Moves the position; the invalid offset (position unchanged) when the source refuses.
    fileoffset seek(fileoffset position) override;
    bool isseekable() const override;
    bool iserror(uint32_t level) const override;
    fileoffset gettotal() const override;
    fileoffset tailoffset() const override;

  private:
    fileref source;
    std::vector<unsigned char> buffer; // bytes [end - filled, end) of the source
    uint32_t grain;                    // the alignment of fills, 0 for none
    uint32_t filled = 0;               // bytes of buffer that hold data
    uint32_t cursor = 0;               // next byte of buffer to hand out
    fileoffset end = 0;                // the source's position: where the buffered bytes end
    bool failed = false;               // a read of the source failed or a write was tried
};
