// parser_fileref: a sparse object read from a parsed input stream, shown as
// one sequential file. The stream holds only the bytes of the object's data
// ranges, one after another; this file supplies zeros for the gaps between
// them and up to the object's size. It has no random access: only its size
// and the sequential read mean anything.
//
// Thread safety: one reader at a time.
#pragma once

#include "quillet/direlem/dataextents.h"
#include "quillet/base/filebase.h"
#include "quillet/base/fileref.h"

#include <stdint.h>
#include <vector>

class parser_fileref : public filebase
{
  public:
    // One presented range; zeros for the first one when zerosfirst.
    struct range {
        int64_t offset;
        int64_t length;
    };

    // Ranges of extents from start on; source is read sequentially
    // (readfilenext) for the data bytes, in range order.
    parser_fileref(const fileref &source, const dataextents &extents, int64_t start);
    ~parser_fileref() override;

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

    // "parser_fileref(size=%s extents=[Z{o,l}, D{o,l}])".
    ustring desc() const override;
    // End of the last range minus the start of the first; 0 without ranges.
    uint64_t size64() const override;
    uint32_t size() const override { return (uint32_t)check_fileoffset((fileoffset)size64()); }
    // Delivers up to n bytes, zeros included; fewer when the source runs dry.
    int32_t readfilenext(uint32_t n, void *dst) override;

    bool isinmemory() const override { return false; }
    unsigned char *data() override { return nullptr; }
    const unsigned char *cdata() const override { return nullptr; }
    void setdata(const void *) override {}
    void getslice(uint32_t, uint32_t, void *) const override {}
    void setslice(uint32_t, uint32_t, const void *) override {}
    const std::vector<range> &ranges() const { return list; }
    bool zerosfirst() const { return zeros_first; }

  private:
    // Moves to the next range: false when none is left or it is the end mark.
    bool nextrange();

    fileref source;
    std::vector<range> list; // in order; first may be zeros, last may be an end mark of length 0
    bool zeros_first;
    int64_t zeros_pending; // zeros still to deliver before the next data
    uint32_t current;      // range being delivered
    int64_t remaining;     // data bytes left in the current range
};
