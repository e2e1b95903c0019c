// Shared pieces of the container tests: small in-memory transports and a
// scoped debug-slot switch.
#pragma once

#include "quillet/base/ustring.h"
#include "quillet/base/xslots.h"
#include "quillet/container/udirelem.h"
#include "quillet/base/filelist.h"
#include "quillet/base/filemem.h"

#include <algorithm>
#include <stdint.h>
#include <string>

namespace kptest
{

// A memory file holding a copy of s.
inline fileref bytesof(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

// The whole content of f.
inline std::string contentof(const fileref &f)
{
    ustring u;
    f.getdata(u);
    return std::string(u.c_str(), (size_t)u.length());
}

// An in-memory transport that reserves a range when a slice is made of it,
// as the appliance write file does.
class reservingfile : public filelist
{
  public:
    reservingfile() : filelist(0, true) {}
    void prepareslice(fileoffset off, fileoffset n) override
    {
        if (off + n > (fileoffset)size()) append(nullptr, (uint32_t)(off + n - size()));
    }
};

// A memory file read in sequence, as a container file is read back; with
// unknownsize it also hides its length, as a pipe does.
class seqfile : public filemem
{
  public:
    explicit seqfile(const std::string &s, bool unknownsize = false)
        : filemem(s.data(), (uint32_t)s.size()), pos(0), unknownsize(unknownsize)
    {
    }
    uint64_t size64() const override { return unknownsize ? 0 : filemem::size64(); }
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        uint32_t m = std::min<uint32_t>(n, size() - pos);
        getslice(pos, m, dst);
        pos += m;
        return (int32_t)m;
    }

  protected:
    uint32_t pos;

  private:
    bool unknownsize;
};

// Sets debug slot bits for one test and puts the old value back.
class slotbits
{
  public:
    slotbits(int slot, int32_t bits) : slot(slot), old(xslots[slot]) { xslots[slot] |= bits; }
    ~slotbits() { xslots[slot] = old; }
    slotbits(const slotbits &) = delete;
    slotbits &operator=(const slotbits &) = delete;

  private:
    int slot;
    int32_t old;
};

} // namespace kptest
