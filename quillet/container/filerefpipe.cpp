// filerefpipe: the ordered output of a pipe into another file object.
#include "quillet/container/filerefpipe.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/memman.h"

filerefpipe::filerefpipe(const fileref &t, bool ntfs, bool mac) : filepipebase(ntfs, mac), target(t) {}

filerefpipe::~filerefpipe() = default;

void *filerefpipe::operator new(size_t size)
{
    return memman::getspace(size, "filerefpipe");
}

void filerefpipe::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "filerefpipe");
}

void filerefpipe::dump(const fileref &chunk)
{
    if (target) target->append(chunk);
}

int32_t filerefpipe::writefile(uint32_t n, fileoffset offset, const void *src)
{
    fileref copy;
    copy.create_filemem_copy(src, n);
    if (target) target->setslice64(offset, copy);
    return (int32_t)n;
}

int32_t filerefpipe::readfile(uint32_t, fileoffset, void *)
{
    return -1;
}

int32_t filerefpipe::readfilenext(uint32_t, void *)
{
    return -1;
}

bool filerefpipe::iserror(uint32_t level) const
{
    return overlaperror() || !target || target->iserror(level);
}

bool filerefpipe::commit()
{
    debug::print("%s()", KP_FUNC);
    bool committed = target && target->commit();
    return committed && !iserror(2);
}
