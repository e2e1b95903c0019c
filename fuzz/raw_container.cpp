// A raw container read back from bytes from outside, as a restore reads one:
// objects are taken and their data read in pieces until the stream ends. The
// first byte picks the piece size; every byte comes back exactly once.
#include "quillet/container/raw_container.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/container/udirelem.h"
#include "quillet/io/filemem.h"

#include <algorithm>

namespace
{

class seqfile : public filemem
{
  public:
    seqfile(const uint8_t *p, uint32_t n) : filemem(p, n), pos(0) {}
    int32_t readfilenext(uint32_t n, void *dst) override
    {
        uint32_t m = std::min<uint32_t>(n, size() - pos);
        getslice(pos, m, dst);
        pos += m;
        return (int32_t)m;
    }

  private:
    uint32_t pos;
};

class reader : public raw_container
{
  public:
    using raw_container::raw_container;
    int synthdata(location &, int) override { return 33; }
    int copydir(DIRELEM &) override { return 33; }
    int copyfile(DIRELEM &, const ustring &, const ustring &) override { return 33; }
    int synthobj(DIRELEM &) override { return 33; }
    int synthobj(DIRELEM &, udirelemp &) override { return 33; }
    int synthobj(DIRELEM &, udirelemp &, const ustring &, bool) override { return 33; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    fileoffset piece = 1 + data[0];
    fileref in(new seqfile(data + 1, (uint32_t)(size - 1)));
    ucontainer::basep c(new reader(in, ucontainer::flag_parse, 2, 1));
    udirelemp e;
    fileoffset objsize = 0;
    uint64_t total = 0;
    if (c->getobj(e, objsize) == 0) {
        fileref got;
        int rc;
        for (int guard = 0; guard < 100000; guard++) {
            rc = c->getdata(piece, got);
            total += got.size64();
            if (rc != 0) break;
        }
    }
    kpfuzz::check(total == size - 1, "every byte is read once");
    return 0;
}
