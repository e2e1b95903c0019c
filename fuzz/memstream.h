// The transport the QMSF fuzz targets read a stream through: the input's bytes
// in memory, read in sequence, as a container file (seekable, its size known)
// or as a pipe (no seeks, no size). A seek may pass the end, as on a file.
#pragma once

#include "quillet/base/filemem.h"

#include <algorithm>
#include <stdint.h>

namespace kpfuzz
{

class memstream : public filemem
{
  public:
    memstream(const uint8_t *data, size_t size, bool seekable)
        : filemem(data, (uint32_t)size), pos(0), seekable(seekable)
    {
    }
    uint64_t size64() const override { return seekable ? filemem::size64() : 0; }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        if (pos >= (int64_t)size()) return 0;
        uint32_t m = (uint32_t)std::min<int64_t>(n, (int64_t)size() - pos);
        getslice((uint32_t)pos, m, dst);
        pos += m;
        return (int32_t)m;
    }
    bool isseekable() const override { return seekable; }
    fileoffset seek(fileoffset position) override
    {
        if (!seekable || position < 0) return fileoffset_invalid;
        pos = position;
        return pos;
    }

  private:
    int64_t pos;   // the reader's position; may lie past the end
    bool seekable; // a container file rather than a pipe
};

} // namespace kpfuzz
