/*
** The recover client's process-wide attribute list, behind one lock: the
** recover program's task threads publish their step through it.
*/
#include "bxr/browser/recoverattrs.h"

#include <mutex>
#include <string.h>

// Guards one process-wide attribute list with a mutex that each function takes around its access.
// The lock covers the call only: get_recover_attrs and get_recover_attr return pointers into the
// shared list, while copy_recover_attr copies the text out before unlocking.
static attrlist Recover_attrs; /* the list; null: empty */
static std::mutex Recover_attrs_lock;

void set_recover_attr(const char *name, const char *value)
{
    if (name == nullptr) return;
    std::lock_guard<std::mutex> hold(Recover_attrs_lock);
    if (value == nullptr)
        attr_delete(&Recover_attrs, name);
    else
        attrlist_set(&Recover_attrs, name, value);
}

void add_recover_attrs(const char *name, vallist values)
{
    if (name == nullptr) return;
    std::lock_guard<std::mutex> hold(Recover_attrs_lock);
    attrlist_addlist(&Recover_attrs, name, values);
}

attrlist get_recover_attrs(void)
{
    std::lock_guard<std::mutex> hold(Recover_attrs_lock);
    return Recover_attrs;
}

void set_recover_attrs(attrlist list)
{
    // The copy is made before the swap and the old list freed after it, so the lock is held for
    // two assignments only, and list may even be the current list.
    attrlist copy = attrlist_dup(list);
    attrlist old;
    {
        std::lock_guard<std::mutex> hold(Recover_attrs_lock);
        old = Recover_attrs;
        Recover_attrs = copy;
    }
    attrlist_free(old);
}

const char *get_recover_attr(const char *name)
{
    if (name == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(Recover_attrs_lock);
    return attrlist_getvalue(Recover_attrs, name);
}

int copy_recover_attr(const char *name, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) return 0;
    buf[0] = '\0';
    if (name == nullptr) return 0;
    std::lock_guard<std::mutex> hold(Recover_attrs_lock);
    const char *value = attrlist_getvalue(Recover_attrs, name);
    if (value == nullptr) return 0;
    // Appends to the empty text set above; with size 4, "abcdef" becomes "abc" plus the
    // terminator.
    strncat(buf, value, size - 1);
    return 1;
}
