/*
** Resource schema look-ups: the built-in layout of the server's resource
** types (classes, subclasses and order of attributes, table columns,
** references to other types with the queries of their choices), and
** attribute lists packed into resource text and back.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#include <stddef.h>

#define SCHEMA_MISC "Miscellaneous" /* class and subclass of unknown attributes */

/*
** Class, subclass (static texts) and order of attribute attr of type;
** "Miscellaneous", "Miscellaneous", 0 when the type or attribute is unknown.
** Any out pointer may be null.
*/
void look_up_info(const char *type, const char *attr, const char **cls, const char **subcls, int *order);
/* The classes of type in first-appearance order; "Miscellaneous" alone when unknown. Caller frees. */
vallist look_up_classes(const char *type);
/* The table columns of type, or null. Caller frees. */
vallist look_up_table(const char *type);
/* Triples (attribute, query text, offered attribute) of type's references; null for an unknown type. */
vallist look_up_references(const char *type);
/*
** The reference of type's attribute attr: *query (new list) and *offered
** (heap copy); both null when there is none. Returns 1 when found.
*/
int init_choice(const char *type, const char *attr, attrlist *query, char **offered);

/* Writes list as resource text into buf (size bytes); the length needed. */
size_t attrs_to_buf(attrlist list, char *buf, size_t size);
/* attrs_to_buf that fails (message 129153) when the text does not fit; empty text is invalid. */
errinfo *attrs_storebuf(attrlist list, char *buf, size_t size);
/* Parses text as one resource and hands over its attributes into *list (null on error). */
errinfo *buf_to_attrs(const char *text, attrlist *list);
