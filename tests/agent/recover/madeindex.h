// An index of the test's own making behind the browse tree: the entries the
// test added are found (again, after a new browse time); any other path is
// not in the index.
#pragma once

#include "bxr/browser/browsetree.h"

#include <set>
#include <stdint.h>

namespace kptest
{

// The entries the test made; the test clears it when it frees the tree.
inline std::set<entry *> Made;

// The browse operations' look-up over Made.
inline entry *made_lookup(char *, entry *ep)
{
    if (Made.count(ep) != 0) {
        ep->e_savetime = 1000;
        ep->e_flags &= ~(uint32_t)E_PARTIAL;
        return ep;
    }
    if (ep->e_parent == nullptr) freeentry(ep);
    return nullptr;
}

// A new entry of path and type below dir (a root when dir is null), saved at 1000.
inline entry *made_add(entry *dir, const char *path, int type)
{
    entry *ep = newentry();
    Made.insert(ep);
    direntname(path, ep);
    ep->e_type = (uint64_t)type;
    ep->e_savetime = 1000;
    entry_set_mode(ep, type == ET_DIR ? 0755 : 0644);
    return dir != nullptr ? dirsortadd(dir, ep) : ep;
}

} // namespace kptest
