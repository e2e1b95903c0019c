/*
** Resource type information: the text form of one attribute's type
** information (kind, flags, help, defaults) and back, look-ups over resinfo
** lists, binding a list to a resource, printing, and the process callouts.
*/
#pragma once

#include "bxr/lib/rap/restype.h"

#include <stdio.h>

#define INFO_FLAGS_SIZE 1024 /* buffer of info_setflags */
#define INFO_KIND_START 2048 /* first size of the kind text buffer */

/* Print flags of resinfo_print. */
#define RESINFO_PRINT_DYNAMIC 0x2 /* also read-only dynamic attributes */
#define RESINFO_PRINT_HIDDEN 0x4  /* also hidden attributes */
#define RESINFO_PRINT_ID 0x10     /* a last line with the identifier */
#define RESINFO_PRINT_ALT 0x20    /* the print form's alternate layout */

/* Class callout: class, subclass (heap texts the caller frees) and weight of an attribute; 0 when known. */
typedef int (*class_callout_fn)(const char *type, const char *attr, char **cls, char **subcls, int *weight);
/* A value list (caller frees) of a type: its classes, its references or its table; null for none. */
typedef vallist (*typelist_callout_fn)(const char *type);
/* Localised name of a resource attribute (heap text the caller frees), or null. */
typedef char *(*i18n_rname_callout_fn)(const char *type, const char *name);

/* An empty record (never null); free with resinfo_free. */
resinfo *resinfo_new(void);

/* The record of name in list (ignoring case), or null. */
resinfo *resinfo_find(resinfo *list, const char *name);

/*
** Writes the flags text of info into out (INFO_FLAGS_SIZE bytes): "ro" or
** "rw", the words of the set flags, "weight=N", "subcls=S", "class=C";
** cut non-zero adds "trunc" whatever the record says.
*/
void info_setflags(char *out, const resinfo *info, int cut);

/*
** The flag bits of a flags text (changed while parsed, restored); *cls and
** *subcls (may be null) receive heap copies or null, *weight (may be null)
** the weight (0 when not given).
*/
uint32_t info_getflags(char *text, char **cls, char **subcls, int *weight);

/*
** The text form of info: an attribute named after it with the kind, the
** flags text, the help and the defaults. Free with attr_elem_free.
*/
attr *resinfo_to_info(resinfo *info);

/*
** Reads the type information of one attribute from a (the values of its
** text form); class callout consulted for type when the text has no class.
** Returns a new record (ATTRF_OWNED set).
*/
resinfo *resinfo_from_info(const char *type, const attr *a);

/*
** A copy of list bound to the attributes of res: every record's ri_attr
** points at res's attribute of its name (or null). With add_missing every
** attribute of res without a record gets a read-only string record.
** Free with resinfo_free.
*/
resinfo *resinfo_get_info(const resinfo *list, attrlist res, int add_missing);
/* resinfo_get_info with add_missing. */
resinfo *resinfo_get(const resinfo *list, attrlist res);

/* An attribute list of every record's name with its defaults (or no value). */
attrlist info_default(const resinfo *list);

/* Prints the attributes of r bound in list (RESINFO_PRINT_* flags). */
void resinfo_print(FILE *stream, const resource *r, const resinfo *list, int flags);

/* Stores the process callouts (each may be null). */
void set_callouts(class_callout_fn cls, typelist_callout_fn classes, typelist_callout_fn refs,
                  typelist_callout_fn table);
/* Stores the localised resource-name callout. */
void set_krzm_i18n_rname_callout(i18n_rname_callout_fn fn);

/* The stored callouts (null when unset). */
class_callout_fn get_class_callout(void);
typelist_callout_fn get_classes_callout(void);
typelist_callout_fn get_refs_callout(void);
typelist_callout_fn get_table_callout(void);
i18n_rname_callout_fn get_krzm_i18n_rname_callout(void);

/* Class, subclass (heap copies) and weight of type's attribute from the class callout: 0, or -1 without one.
 */
int info_class_of(const char *type, const char *attr, char **cls, char **subcls, int *weight);

/* ---- type information from a resource database ---- */

struct resdb;

extern int Type_info_cache_timeout;        /* seconds a thread's cached type information is served (57) */
extern int64_t Type_info_cache_last_reset; /* time of the last refresh_type_info_cache */

/*
** The type information of the type of the resource attrs from database db,
** served from the thread's cache while it is younger than the time-out.
** Null for no "type", no database or no description. Free with resinfo_free.
*/
resinfo *info_get(struct resdb *db, attrlist attrs);
/* Marks every thread's cached type information as stale. */
void refresh_type_info_cache(void);
/* The description resource of attrs's type from db, completed by the callouts; null when none. Caller frees.
 */
attrlist restype_get(struct resdb *db, attrlist attrs);
/* Recomputes the choices of info from its reference (they stay on failure). */
void do_ref_type(resinfo *info);
