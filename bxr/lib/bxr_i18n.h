/*
** The backup server's attribute names, attribute values, final messages and
** resource names in the user's language, and display widths of values for
** column layouts. Names no table knows pass through unchanged.
*/
#pragma once

#include "bxr/lib/rap/resource.h"

/*
** The localised text of a server attribute name (exact, case-sensitive), else
** i18n_rapattr of the name. The result is a literal buffer of the message
** system or the caller's own text; the caller does not free it.
*/
const char *i18n_bxrattr(const char *name);

/* As i18n_bxrattr, for attribute values (falling back to i18n_rapval). */
const char *i18n_bxrval(const char *value);

/* The localised key of a final message that begins with "succeeded", "failed", ...; else msg itself. */
const char *i18n_fmsg(const char *msg);

/*
** The catalogue literal ("id:text") of a resource, attribute or category
** name, found without regard to case; name itself when the catalogue lacks it.
** Thread-safe; the result is static or the caller's text.
*/
const char *do_lookup_i18n_rname(const char *name);

/*
** The rendered literal of name (render_literal_id into buf, which holds 3072
** bytes, or a literal buffer when buf is null) when the catalogue knows it,
** else name itself.
*/
const char *lookup_i18n_rname(const char *name, char *buf);

/* lookup_i18n_rname(name, null). */
const char *lookup_i18n_volop(const char *name);

/* Characters of UTF-8 text s in the locale's multibyte form; 0 for null, -1 when memory runs out. */
long mbs_strlen(const char *s);

/*
** The greatest mbs_strlen of the first value of attribute name over the
** resources of list that have it ("last start" and "start time" measured as
** their localised date and time); 0 for an empty list.
*/
long get_longestlength(const reslist *list, const char *name);
