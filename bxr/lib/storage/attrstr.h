/*
** Attribute strings: an attribute list packed into one readable line,
** name: "first value"; per attribute, and parsed back.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

/*
** Packs every attribute of list that has a value into a new string (xcalloc;
** the caller frees it) stored in *out: name, ": \"", the first value, ", ..."
** when more values follow, "\"; ". *out is left as it is when no attribute
** has a value. Returns 0.
*/
int bxr_attr_pack(attrlist list, char **out);

/*
** Parses a packed string into *list (which must be null on entry), cutting
** the string in place. Null on success, else an errinfo (err_free) for a
** missing or empty string or a set *list.
*/
errinfo *bxr_attr_unpack(char *text, attrlist *list);
