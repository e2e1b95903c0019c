/*
** The recover client's attribute list: one process-wide list of the
** attributes a recover session starts with and the values the recover
** program publishes through it (its current step, the run's identifiers).
*/
#pragma once

#include "liblocal/kp_attrlist.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
** Sets name to the one value (a copy; an empty value leaves the attribute
** without one); a null value removes the attribute; a null name changes nothing.
** Every call takes the list's lock: the file-based recovery's task threads set
** the current step while other threads read the list.
*/
void set_recover_attr(const char *name, const char *value);

/* Adds a copy of values behind name's values (a new name gets them); a null name changes nothing. */
void add_recover_attrs(const char *name, vallist values);

/* The list itself, not a copy (null while it is empty); it stays the client's. */
attrlist get_recover_attrs(void);

/* Replaces the list by a copy of list (null empties it); the caller keeps list. */
void set_recover_attrs(attrlist list);

/* The first value of name, inside the list (valid until the attribute changes), or null. */
const char *get_recover_attr(const char *name);

/*
** Copies name's first value into buf (cut to size - 1 bytes, always ended)
** under the list's lock, for a reader on a thread where another may change it;
** returns 0 when name has no value (buf then holds an empty text).
*/
int copy_recover_attr(const char *name, char *buf, size_t size);

#ifdef __cplusplus
}
#endif
