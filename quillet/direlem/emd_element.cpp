// emd_element: pool allocation of the catalogue entries locations refer to.

#include "quillet/direlem/emd_element.h"

#include "quillet/base/memman.h"

void *emd_element::operator new(size_t size)
{
    return memman::getspace(size, "emd_element");
}

void emd_element::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "emd_element");
}
