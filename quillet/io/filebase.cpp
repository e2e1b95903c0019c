// The base behaviour of engine file objects.
#include "quillet/io/filebase.h"

#include "quillet/base/debug.h"
#include "quillet/base/ustring.h"
#include "quillet/io/fileref.h"

// Supplies the defaults of the engine's file object: getdata leaves its target untouched, and both
// append overloads only log an error, so objects that grow must override them.
filebase::~filebase() = default;

void filebase::getdata(void *) const {}

void filebase::append(const void *, uint32_t n)
{
    debug::error("filebase::append buf error desc=%s size=%d length=%d", desc().c_str(), (int)size(), (int)n);
}

void filebase::append(const fileref &)
{
    debug::error("filebase::append fil error desc=%s size=%d", desc().c_str(), (int)size());
}
