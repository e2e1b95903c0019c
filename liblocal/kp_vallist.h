/*
** Value lists (vallist of val): ordered lists of text values, the values of
** one attribute and the library's general list of strings; and the generic
** list operations over any record whose first member links to the next one.
*/
#pragma once

#include <stddef.h>
#include <stdio.h>

#include "liblocal/kp_errinfo.h"

/* One value: a single heap block, the text stored inline behind the link. */
typedef struct val {
    struct val *next;  /* following value, or null */
    char text[];       /* NUL-terminated value text (UTF-8 by convention) */
} val;

/* A value list: its first value; null is the empty list. */
typedef val *vallist;

/* Bytes of one line read by vallist_from_file; a longer line becomes several values. */
#define VALLIST_LINE_SIZE 12288

/* Bytes each value is cut to before locale collation. */
#define VALLIST_COLLATE_SIZE 18432

/* Values above which vallist_display uses two, then three columns. */
#define VALLIST_DISPLAY_ONE_COLUMN 20
#define VALLIST_DISPLAY_TWO_COLUMNS 42

/* Message numbers of the file operations' error objects (code 55000). */
#define VALLIST_MSG_OPEN_READ 157515
#define VALLIST_MSG_OPEN_WRITE 157516
#define VALLIST_MSG_WRITE_VALUE 157517

/*
** Comparator of the generic operations: two records (list_addelem,
** list_addlist, list_removeelem, list_intersect, list_cmp, list_subset) or
** two addresses of record pointers (list_sort2, list_sort, list_bsearch,
** list_lsearch). Negative, zero or positive.
*/
typedef int (*list_cmp_fn)(const void *a, const void *b);

/* ---- elements and building ---- */

/* New value holding a copy of text (null: the empty text). Never null; free with val_free. */
val *val_new(const char *text);

/*
** New value holding text without its leading and trailing white space; null
** when text is null, empty or only white space. text must be writable: it is
** cut and restored in place, and is unchanged on return.
*/
val *val_new_nosp(char *text);

/* val_new of v's text; null for a null v. */
val *val_dup(const val *v);

/* Frees one value (null ignored), its text overwritten first; its successor is not touched. */
void val_free(val *v);

/* Frees every value of list (null ignored) as val_free does. */
void vallist_free(vallist list);

/*
** Replaces the value *link points to by a new value holding text (null: the
** empty text) that keeps the old value's successor; the old value is freed.
** Nothing happens when link or *link is null.
*/
void val_update(val **link, const char *text);

/* A list of the given texts in order, the argument list ended by a null pointer. */
vallist vallist_build(const char *text, ...);

/* A copy of list in the same order (null for the empty list). Free with vallist_free. */
vallist vallist_dup(vallist list);

/*
** A list of the comma-separated items of text (may be null), each without
** its leading and trailing white space; empty items are skipped; no quoting.
*/
vallist vallist_new_from_csv(const char *text);

/*
** New text of the values joined by ", ", within limit bytes (0: no limit):
** the first value is always taken whole; values that do not fit are left out
** and ", ..." is appended. "<empty>" for an empty list. The caller frees it.
*/
char *vallist_to_csv(vallist list, size_t limit);

/*
** Makes *argv a new array of *count + 1 text pointers: a separate copy of
** each value in order, then null. Returns 0; -1 when memory runs out, with
** nothing left allocated, *count 0 and *argv null. count and argv must not
** be null. Free each text and the array with free().
*/
int vallist_to_argv(vallist list, int *count, char ***argv);

/* ---- adding and removing ---- */

/* Appends text at the end of *list; returns the new value. */
val *vallist_add(vallist *list, const char *text);

/* Puts a new value holding text at the head of *list; returns it. */
val *vallist_insert(vallist *list, const char *text);

/*
** Appends text behind the last value reachable from element. Returns the new
** value; null with errno EINVAL when element is null.
*/
val *vallist_add_tail(val *element, const char *text);

/*
** Appends text with a remembered tail: behind the last value reachable from
** *tail (from *head when *tail is null), and the new value becomes *tail.
** Returns it; null (nothing added, a level-9 debug line) when head or tail is
** null or *head is empty while *tail is not.
*/
val *vallist_add2(vallist *head, val **tail, const char *text);

/*
** Links a new value behind *tail (as *head when *tail is null) without
** walking, and makes it *tail. Returns it; null when head or tail is null.
*/
val *vallist_append(vallist *head, val **tail, const char *text);

/*
** Inserts text at 1-based position pos: at the head when *list is empty or
** pos is 1; behind value pos - 1 otherwise, at the end when the list is
** shorter or pos is below 1. Returns the new value.
*/
val *vallist_pos_insert(vallist *list, const char *text, int pos);

/*
** Removes and frees the value at 1-based position pos when text is null or
** equals it case-insensitively. 1 when removed, else 0.
*/
int vallist_pos_remove(vallist *list, const char *text, int pos);

/* Unlinks and frees the first value equal to text (exact). 1 when one was removed, else 0. */
int vallist_delete(vallist *list, const char *text);
/* The same as vallist_delete. */
int vallist_remove(vallist *list, const char *text);

/* Unlinks and frees the first value that begins with prefix. 1 or 0. */
int vallist_strstart_delete(vallist *list, const char *prefix);

/* vallist_delete of each value of values from *list (one occurrence each). */
void vallist_remove_values(vallist values, vallist *list);

/*
** Inserts text in ascending case-insensitive order (strcasecmp). When an
** equal value exists nothing is added and the result is 0, else 1.
*/
int vallist_addsort(vallist *list, const char *text);
/* vallist_addsort with the exact comparison (strcmp). */
int vallist_addsort_exact(vallist *list, const char *text);
/* vallist_addsort in the locale's collation order (values converted to the locale's code set). */
int i18n_vallist_addsort(vallist *list, const char *text);

/* ---- look-up, counting, comparison ---- */

/* First value equal to text case-insensitively, or null (also for a null text). */
val *vallist_find(vallist list, const char *text);
/* First value equal to text exactly, or null. */
val *vallist_find_exact(vallist list, const char *text);
/* First value containing pattern, or null. */
val *vallist_search_substr(vallist list, const char *pattern);
/* 1-based position of the first value equal to text case-insensitively; -1 when none. */
int vallist_find_pos(vallist list, const char *text);
/* Text of the value at 1-based position pos (inside the list); null below 1 or beyond the end. */
char *vallist_pos_value(vallist list, int pos);
/* Number of values. */
int vallist_count(vallist list);
/* Number of values equal to text case-insensitively. */
int vallist_count_val(vallist list, const char *text);
/* Text (inside a) of the first value of a that occurs in b case-insensitively, or null. */
char *vallist_find_list(vallist a, vallist b);
/* Text of the first value that occurs again later in list (case-insensitive), or null. */
char *vallist_has_dup_values(vallist list);

/* strcasecmp / strcmp of the texts of two values (val pointers). */
int val_cmp(const void *a, const void *b);
int val_cmp_exact(const void *a, const void *b);

/*
** The first non-zero val_cmp / val_cmp_exact of values at equal positions;
** otherwise 1 when a is longer, -1 when b is longer, 0 when equal.
*/
int vallist_cmp(vallist a, vallist b);
int vallist_cmp_exact(vallist a, vallist b);

/* 1 when either list is empty or some value of a equals some value of b case-insensitively; else 0. */
int vallist_match(vallist a, vallist b);

/*
** 1 when either list is empty, the first pattern is "*", or some pattern
** (compiled with regex_cmp, both sides lower-cased) matches some value; 0
** when none matches or a pattern does not compile. Must not be called from
** inside a comparator running on the same thread.
*/
int vallist_patmatch(vallist patterns, vallist values);

/*
** A value of a that b lacks, compared in the locale's collation: the element
** of a holding the smallest such value; null when every value of a is in b;
** a itself when either list is empty.
*/
val *vallist_find_unique(vallist a, vallist b);

/* ---- set operations ---- */

/* Appends to *dest each value of source it lacks (exact); an empty *dest becomes a copy. */
void vallist_merge(vallist source, vallist *dest);

/*
** Replaces *list by the values of reference (in the reference's spelling)
** that occur in the old list case-insensitively, in the reverse of the
** reference's order. The old list is freed.
*/
void vallist_intersect(vallist reference, vallist *list);

/*
** Splits the values (exact) into those common to a and b, those only in a
** and those only in b; each value of b matches one value of a at most. Any
** output may be null; those given are set first. The caller frees them.
*/
void vallist_collide(vallist a, vallist b, vallist *common, vallist *only_a, vallist *only_b);

/* 1 when every value of b is matched by a distinct equal value (exact) of a; else 0. */
int vallist_subset(vallist a, vallist b);

/*
** Applies the change from old to new onto *current (case-insensitive):
** unless mode is 1, removes each value of *current that old holds and new
** lacks; with mode 2 it stops there; otherwise appends each value of new
** that neither old nor *current holds. 0 when current is null, else 1.
*/
int vallist_diff_apply(vallist old, vallist newer, vallist *current, int mode);

/* ---- sorting ---- */

/*
** Sorts *list by cmp (a comparator of two val pointers; null: val_cmp), not
** stably. With dedupe every value equal to its predecessor is freed.
** Returns the number of values left.
*/
int vallist_sort(vallist *list, list_cmp_fn cmp, int dedupe);

/*
** Sorts the values of list into *array (a new array of val pointers, the
** list's links untouched; null for an empty list) and returns the count.
** The caller frees the array with free().
*/
int vallist_sort2(vallist list, list_cmp_fn cmp, val ***array);

/* ---- output and files ---- */

/* Writes v's text and one blank to stream (null: standard error). Returns the kp_fputs result. */
int val_print(FILE *stream, const val *v);

/* Writes each value followed by one blank, then a newline, to stream (null: standard error). */
void vallist_print(FILE *stream, vallist list);

/*
** Prints the values numbered from 1, in one column up to 20 values, two up
** to 42 and three beyond, to stream (null: standard error). Returns the
** number of values.
*/
int vallist_display(FILE *stream, vallist list);

/*
** Replaces *list by the lines of the file at path (the old list is not
** freed), one value per line without its newline. Returns null, or an error
** object (message 157515) when the file cannot be opened; release it with
** err_free.
*/
errinfo *vallist_from_file(vallist *list, const char *path);

/*
** Writes each value and a newline to the file at path (created or
** truncated). Returns null, or an error object (157516 when the file cannot
** be opened, 157517 for the last value that could not be written); release
** it with err_free.
*/
errinfo *vallist_write_file(vallist list, const char *path);

/* ---- generic lists (records linked through their first member) ---- */

/*
** Sorted insertion of elem into the list at list_head (an address of a
** record pointer): cmp(list element, elem); elem goes in front of the first
** element that compares greater, or at the end. When one compares equal it
** is stored at existing (an address of a record pointer) and elem is not
** linked; otherwise existing receives null.
*/
void list_addelem(void *elem, void *list_head, void *existing, list_cmp_fn cmp);

/*
** Moves the elements of the sorted list at source into the sorted list at
** dest (the source ends empty). An element equal to a destination element
** takes its place; the displaced elements are chained, in order, into the
** list at replaced. All three are addresses of record pointers (none may be
** null: nothing happens). A source out of order still lands sorted.
*/
void list_addlist(void *source, void *dest, void *replaced, list_cmp_fn cmp);

/*
** Moves every element of the list at list that equals an element of the
** list at keys into the chain at removed (in list order; removed must not
** be null). Both are normally sorted; any order gives the same result.
*/
void list_removeelem(void *keys, void *list, void *removed, list_cmp_fn cmp);

/*
** Moves every element of the list at list that has no equal element in the
** list at reference into the chain at removed (in order; removed must not
** be null); an empty reference moves all.
*/
void list_intersect(void *reference, void *list, void *removed, list_cmp_fn cmp);

/* First non-zero cmp of elements at equal positions; else 1 when a is longer, -1 when b is, 0. */
int list_cmp(const void *a, const void *b, list_cmp_fn cmp);

/*
** Walks the sorted lists a and b: a negative cmp(a element, b element) gives
** 0, zero advances a, b always advances. 1 when a is used up.
*/
int list_subset(const void *a, const void *b, list_cmp_fn cmp);

/* A new list of copy(element) for each element in order (copy returns a new record). */
void *list_dup(const void *list, void *(*copy)(const void *record));

/* Calls release on each element, reading its link first. */
void list_free_1(void *list, void (*release)(void *record));

/* Calls print(stream, element) on each element. */
void list_print(FILE *stream, const void *list, void (*print)(FILE *stream, const void *record));

/* Calls print(stream, element, flags) on each element. */
void list_print_attr(FILE *stream, const void *list, int flags,
                     void (*print)(FILE *stream, const void *record, int flags));

/* Links list b behind the last element of list a; nothing happens when a is null. */
void list_append(void *a, void *b);

/*
** Puts the list at b in front of the list at a (both addresses of record
** pointers); *a becomes b's head. Nothing happens when the list at b is empty.
*/
void list_prepend(void *a, void *b);

/*
** A new array of the addresses of the first *count elements (0: all; *count
** is then set to the length; a count above the length is lowered to it),
** sorted with qsort (not stable; cmp gets two addresses of array entries).
** Null for an empty list. The caller frees the array.
*/
void **list_sort2(void *list, size_t *count, list_cmp_fn cmp);

/*
** Relinks list in the order of list_sort2 and returns the new head. Elements
** beyond count stay behind the sorted ones in their order.
*/
void *list_sort(void *list, size_t count, list_cmp_fn cmp);

/*
** Finds key in the sorted list of count elements (0: all). Above 20 elements
** by bsearch, cmp(key, address of element pointer); otherwise by a scan with
** cmp(address of element pointer, key) that gives up at the first positive
** comparison. Returns the element or null.
*/
void *list_bsearch(void *list, const void *key, size_t count, list_cmp_fn cmp);

/* The first element for which cmp(address of element pointer, value) is 0, or null. */
void *list_lsearch(void *list, const void *value, list_cmp_fn cmp);

/* Number of elements. */
size_t list_count(const void *list);
