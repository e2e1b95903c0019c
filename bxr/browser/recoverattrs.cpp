/*
** The recover client's process-wide attribute list. Like the rest of the
** recover client's state it is used by the thread that drives the recover.
*/
#include "bxr/browser/recoverattrs.h"

static attrlist Recover_attrs; /* the list; null: empty */

void set_recover_attr(const char *name, const char *value)
{
    if (name == nullptr) return;
    if (value == nullptr)
        attr_delete(&Recover_attrs, name);
    else
        attrlist_set(&Recover_attrs, name, value);
}

void add_recover_attrs(const char *name, vallist values)
{
    if (name == nullptr) return;
    attrlist_addlist(&Recover_attrs, name, values);
}

attrlist get_recover_attrs(void)
{
    return Recover_attrs;
}

void set_recover_attrs(attrlist list)
{
    attrlist copy = attrlist_dup(list);
    attrlist_free(Recover_attrs);
    Recover_attrs = copy;
}

const char *get_recover_attr(const char *name)
{
    return name != nullptr ? attrlist_getvalue(Recover_attrs, name) : nullptr;
}
