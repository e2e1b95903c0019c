// The engine programs' global allocation operators: every allocation of the
// program goes through the memory manager, so its modes see all of them.
// Only programs link this file; the tests keep the C library's operators (and
// with them the sanitizers' view of every allocation).

#include "quillet/base/memman.h"

#include <new>

void *operator new(std::size_t size)
{
    return memman::globalnew(size, false);
}

void *operator new[](std::size_t size)
{
    return memman::globalnew(size, true);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return memman::globalnew(size, false);
    } catch (...) { // the nothrow new answers a failure with null
        return nullptr;
    }
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return memman::globalnew(size, true);
    } catch (...) { // the nothrow new answers a failure with null
        return nullptr;
    }
}

void operator delete(void *p) noexcept
{
    memman::globaldelete(p, false);
}

void operator delete[](void *p) noexcept
{
    memman::globaldelete(p, true);
}

void operator delete(void *p, std::size_t) noexcept
{
    memman::globaldelete(p, false);
}

void operator delete[](void *p, std::size_t) noexcept
{
    memman::globaldelete(p, true);
}

void operator delete(void *p, const std::nothrow_t &) noexcept
{
    memman::globaldelete(p, false);
}

void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    memman::globaldelete(p, true);
}
