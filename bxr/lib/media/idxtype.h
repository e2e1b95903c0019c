/*
** Index types: the names of the index name spaces (the kinds of client
** indexes) and their numbers.
*/
#pragma once

/* The name of index type number, or null when there is none. */
const char *itoitype(int number);
/* 1 for null, an empty name or "backup" (any case); else the number of name (exact), 0 when unknown. */
int itypetoi(const char *name);
