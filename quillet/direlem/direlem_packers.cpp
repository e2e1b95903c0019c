// The flat record's packers of an element's own fields: kind 1 (Unix base
// attributes and modification time), kind 25 (inode block), kind 4 (Windows).
#include "quillet/direlem/direlem_packers.h"

#include "quillet/base/memman.h"
#include "quillet/direlem/direlem.h"

#include <string.h>

// Moves an element's own fields to and from flat payloads of fixed size. Each write gathers fields
// from the element and hands them to a dirrec_pack helper for framing. Going back, read checks the
// payload and then calls the derived take, which copies from the same offsets, so each write and
// take pair must change together.
dirrec_packbase_storageonly::~dirrec_packbase_storageonly() = default;

void *dirrec_packbase_storageonly::operator new(size_t size)
{
    return memman::getspace(size, "dirrec_packbase_storageonly");
}

void dirrec_packbase_storageonly::operator delete(void *p, size_t size)
{
    // The virtual destructor makes size that of the derived object even on a delete through the
    // base, matching what operator new requested.
    memman::freespace(p, size, "dirrec_packbase_storageonly");
}

bool dirrec_packbase_storageonly::read(const fileref &p)
{
    // take gets a bare pointer and checks no bounds, so a windirelem payload of 4 or 6 bytes must
    // stop here.
    if (p.size64() != fixedsize() || !p.data()) return false;
    take(p.data());
    return true;
}

direlemimpl &dirrec_packbase_storageonly::implof(DIRELEM &e)
{
    return *e.impl;
}

uint32_t &dirrec_packbase_storageonly::mtimeof(DIRELEM &e)
{
    return e.base_mtime_;
}

uint8_t &dirrec_packbase_storageonly::winclassof(DIRELEM &e)
{
    return e.winclass;
}

namespace dirrec_pack_storageonly
{

void unixdirelem::write(fileref &out) const
{
    const direlemimpl &i = implof(elem);
    unsigned char b[12];
    memcpy(b, &i.unixreg.st_mode, 2);
    memcpy(b + 2, &i.restoremode, 2);
    memcpy(b + 4, &i.unixreg.st_uid, 4);
    memcpy(b + 8, &i.unixreg.st_gid, 4);
    // The time follows the 12-byte block, so take finds it at offset 12 and the payload totals 16.
    dirrec_pack::pack_block12_u32(out, kind, b, mtimeof(elem));
}

void unixdirelem::take(const unsigned char *p)
{
    direlemimpl &i = implof(elem);
    memcpy(&i.unixreg.st_mode, p, 2);
    memcpy(&i.restoremode, p + 2, 2);
    memcpy(&i.unixreg.st_uid, p + 4, 4);
    memcpy(&i.unixreg.st_gid, p + 8, 4);
    memcpy(&mtimeof(elem), p + 12, 4);
}

void unixspdirelem::write(fileref &out) const
{
    const direlemimpl &i = implof(elem);
    unsigned char b[16];
    memcpy(b, &i.unixreg.st_dev, 4);
    memcpy(b + 4, &i.unixreg.st_ino, 4);
    memcpy(b + 8, &i.unixreg.st_nlink, 4);
    memcpy(b + 12, &i.unixreg.st_rdev, 4);
    dirrec_pack::pack_block16(out, kind, b);
}

void unixspdirelem::take(const unsigned char *p)
{
    // Four 4-byte fields at offsets 0, 4, 8 and 12 fill the 16 bytes.
    direlemimpl &i = implof(elem);
    memcpy(&i.unixreg.st_dev, p, 4);
    memcpy(&i.unixreg.st_ino, p + 4, 4);
    memcpy(&i.unixreg.st_nlink, p + 8, 4);
    memcpy(&i.unixreg.st_rdev, p + 12, 4);
}

void windirelem::write(fileref &out) const
{
    dirrec_pack::pack_u32_byte(out, kind, implof(elem).winattr, winclassof(elem));
}

void windirelem::take(const unsigned char *p)
{
    memcpy(&implof(elem).winattr, p, 4);
    // Offset 4 is the last of the five bytes read has checked.
    winclassof(elem) = p[4];
}

} // namespace dirrec_pack_storageonly
