/*
** Attribute lists (attrlist of attr): the universal record of the
** procedural layers, named attributes kept in case-insensitive name order,
** each holding a value list. Building, look-up, matching, merging, ordering.
*/
#pragma once

#include <stdint.h>

#include "liblocal/kp_vallist.h"

/* One attribute: a single heap block, the name stored inline behind the values. */
typedef struct attr {
    struct attr *next;  /* following attribute, or null */
    vallist values;     /* the values in insertion order; null when there is none */
    char name[];        /* NUL-terminated name (UTF-8), any length */
} attr;

/* An attribute list: its first attribute; null is the empty list. */
typedef attr *attrlist;

/* Longest name attrlist_add_I18Nattr makes, in bytes. */
#define ATTR_I18N_NAME_MAX 63

/* ---- single attributes ---- */

/*
** New attribute with a copy of name (null: the empty name) and, when value
** is non-null and non-empty, one value. Never null; free with attr_elem_free.
*/
attr *attr_new(const char *name, const char *value);

/* Copy of a's name and all its values (unlinked); null for null. */
attr *attr_dup(const attr *a);

/* Frees a's values and a itself (null ignored); a's successor is not touched. */
void attr_elem_free(attr *a);

/* 1 when one of a's values equals value case-insensitively; 0 for a null a or value. */
int attr_hasval(const attr *a, const char *value);

/*
** attr_hasval; on a hit, when name is not null, *name receives a new copy of
** a's name, which the caller frees.
*/
int attr_hasval_name(const attr *a, const char *value, char **name);

/* kp_straicmp of the names; when equal, vallist_cmp of the values. Nulls sort first. */
int attr_cmp(const attr *a, const attr *b);

/*
** Unlinks a's first value and returns its text as a separately owned heap
** text (the value's own block); null when a is null or has no value. The
** caller frees it with free().
*/
char *attr_extract_val(attr *a);

/*
** Extracts every value of a in order (attr_extract_val) into a new array of
** *count texts; a is left without values. *count is set first (0, with a
** null result, when a is null or has no value). The caller frees each text
** and the array.
*/
char **attr_extract_vallist(int *count, attr *a);

/*
** Stores on in the process-wide password-masking switch (initially 1) and
** returns the switch's address. While it is non-zero the text form of
** attribute lists shows the values of attributes whose name contains
** "password" as "*******".
*/
int *attr_passwords(int on);

/* The password-masking switch as it stands (1 initially). */
int attr_passwords_masked(void);

/* ---- building, copying, freeing ---- */

/*
** A list from name, value, ..., null groups ended by a null name:
** attrlist_build("a", null, "b", "1", "", null, null). Each name is added
** even without values; each value with attrlist_add.
*/
attrlist attrlist_build(const char *name, ...);

/* Deep copy of list in the same order. Free with attrlist_free. */
attrlist attrlist_dup(attrlist list);

/* Frees every attribute of list with its values (null ignored). */
void attrlist_free(attrlist list);

/*
** A new list of copies of the source attributes whose names occur in names
** (taken in names' order; each copy is spelt as in source and has all its
** values). Null when names is null.
*/
attrlist attrlist_copy(attrlist names, attrlist source);

/* ---- insertion (list by address; value may be null) ---- */

/*
** Sets name to the single value (no value when value is null or empty),
** inserting the attribute in its sorted place when it is new. Returns the
** attribute inside the list; null when list is null.
*/
attr *attrlist_set(attrlist *list, const char *name, const char *value);

/*
** Adds name with value (none when value is null or empty) when new;
** otherwise appends value when it is non-null, also when it is empty.
** Returns the attribute inside the list; null when list is null.
*/
attr *attrlist_add(attrlist *list, const char *name, const char *value);

/*
** Adds name with exactly one value (value, or the empty text when value is
** null or empty) when new; otherwise appends value when it is non-null.
*/
void attrlist_addempty(attrlist *list, const char *name, const char *value);

/* Adds a copy of values behind name's values (a new name gets the copy). Returns the attribute. */
attr *attrlist_addlist(attrlist *list, const char *name, vallist values);

/* Replaces name's values by a copy of values (a new name gets the copy). Returns the attribute. */
attr *attrlist_setlist(attrlist *list, const char *name, vallist values);

/*
** attrlist_setlist that takes values over instead of copying them (the
** caller no longer owns them, also when list is null: they are then freed).
*/
attr *attrlist_setlist_nodup(attrlist *list, const char *name, vallist values);

/* attrlist_add, but to an existing name only when it has no values. */
void attrlist_default(attrlist *list, const char *name, const char *value);

/*
** attrlist_set, returning 1; but 0 and nothing changes when the attribute
** exists holding exactly one value equal (exactly) to value, or holding no
** value while value is null.
*/
int attrlist_replace(attrlist *list, const char *name, const char *value);

/* ---- look-up and values ---- */

/* The attribute named name (case-insensitive), or null. */
attr *attrlist_find(attrlist list, const char *name);

/* The attribute named name: mode 1 compares exactly, any other mode case-insensitively. Null for a null name. */
attr *attrlist_case_find(attrlist list, const char *name, int mode);

/*
** The first attribute whose name, lower-cased, matches the lower-cased
** shell-style pattern ('*', '?', sets; '/' and a leading '.' matched only
** literally). Null when none or pattern is null.
*/
attr *attrlist_regex_find(attrlist list, const char *pattern);

/* Text (inside the list) of name's first value; null when anything is missing. */
char *attrlist_getvalue(attrlist list, const char *name);

/* name's first value as a decimal long (strtol); 0 when there is no value. */
long attrlist_getint(attrlist list, const char *name);

/* name's first value as a decimal unsigned 64-bit number (kp_strtoui64); 0 when there is no value. */
uint64_t attrlist_getuint64(attrlist list, const char *name);

/* 1 when name exists and holds value (case-insensitive); else 0. */
int attrlist_hasattr(attrlist list, const char *name, const char *value);

/* 1 when name exists and holds (case-insensitively) any value of values; else 0. */
int attrlist_hasattr_valmatch(attrlist list, const char *name, vallist values);

/* 1 when name exists and holds either value (case-insensitive); else 0. */
int attrlist_hasattr_eitherval(attrlist list, const char *name, const char *first, const char *second);

/* ---- comparison and matching ---- */

/* 1 when both lists have the same length and attr_cmp 0 at every position; else 0. */
int attrlist_equal(attrlist a, attrlist b);

/*
** Walks the sorted lists: attr_cmp(first element, second element) negative
** gives 0, zero advances first, second always advances. 1 when first is used up.
*/
int attrlist_subset(attrlist first, attrlist second);

/* 1 when both lists have pairwise equal names (case-insensitive) in the same order; values ignored. */
int attrlist_exact_name_match(attrlist a, attrlist b);

/*
** 1 when every attribute of the sorted query exists in the sorted record
** and their values match: either side without values, or some query value
** equal to some record value case-insensitively. Else 0.
*/
int attrlist_match(attrlist query, attrlist record);

/* attrlist_match, except that a query attribute with values fails against one without. */
int query_match(attrlist query, attrlist record);

/* ---- merging, removal, order ---- */

/*
** Merges a copy of *source into *dest by name: new names are linked in
** their sorted place, existing ones replaced (and freed). *source is
** unchanged. Either may be null (nothing happens).
*/
void attrlist_merge(attrlist *source, attrlist *dest);

/* Appends a copy of the values of each source attribute to the dest attribute of its name; others ignored. */
void attrlist_append(attrlist source, attrlist dest);

/*
** For each source attribute: an existing dest attribute gets each source
** value it lacks (exact); a new name is inserted as a copy.
*/
void attrlist_merge_or_add(attrlist source, attrlist *dest);

/*
** Unlinks from *list every attribute whose name occurs in *names (both
** sorted); *names is freed and replaced by the chain of unlinked attributes,
** which is also returned. The caller frees it with attrlist_free.
*/
attrlist attrlist_remove(attrlist *names, attrlist *list);

/* Removes and frees the attribute named name. Returns 1 when one was removed, else 0. */
int attr_delete(attrlist *list, const char *name);

/*
** Unlinks and frees every attribute of *list whose name does not occur in
** *reference; an empty reference empties the list.
*/
void attrlist_intersect(attrlist *reference, attrlist *list);

/*
** Moves the attributes named by order (in its order; names missing from
** *list skipped) to the front of *list; the others keep their order behind
** them. The list is then no longer in name order.
*/
void attrlist_order(attrlist order, attrlist *list);

/* Puts *list back into case-insensitive name order. */
void attrlist_sort(attrlist *list);

/*
** Adds the attribute name + "_I18N" (cut to 63 bytes) holding each value of
** name as a structured-text stbuf; an existing one gets its values replaced.
** With remove set, the source attribute is removed and freed. Returns the
** new attribute's name (inside the list), or null (nothing changed) when
** name is missing or has no value.
*/
char *attrlist_add_I18Nattr(attrlist *list, const char *name, int remove);
