/*
** Id lists: the lists of texts that name a save module and its arguments in
** the module records of a save record; built, copied, compared and freed here.
*/
#pragma once

/* One entry of an id list; a list is its first entry, an empty list null. */
typedef struct idlist {
    char *id_str;        /* the text (heap) */
    struct idlist *next; /* following entry, or null */
} idlist;

/* A new entry holding a copy of text (null taken as "") and no successor; null when memory runs out. */
idlist *idalloc(const char *text);
/* An entry-by-entry copy of list in the same order; null for an empty list or when a copy fails. */
idlist *iddup(const idlist *list);
/* Frees every text and entry of list (null: nothing). */
void idlistfree(idlist *list);
/* 1 when a and b have the same length and equal texts position by position, else 0. */
int ideq(const idlist *a, const idlist *b);
/* Prints every text of list followed by a blank through msg_print. */
void idlistprint(const idlist *list);
