/*
** The RAP library's own attribute names and values in the user's language
** (numbered messages whose English form is the word itself), and the
** reading of an attribute as a boolean.
*/
#pragma once

#include "liblocal/kp_attrlist.h"

/*
** The localised text of a RAP attribute name (exact, case-sensitive match),
** in a literal buffer of the message system; any other name (or null) is
** returned itself. The caller does not free the result.
*/
const char *i18n_rapattr(const char *name);

/* As i18n_rapattr, for the RAP library's attribute values. */
const char *i18n_rapval(const char *value);

/*
** 0 or 1 for attribute a: dflt when a is null or has no value; otherwise 0
** when the first value is "False" or "No" in any case, or exactly "0", and 1
** for every other value (the empty text too).
*/
int attr_to_bool(const attr *a, int dflt);
