/*
** Client namespaces of the per-thread client state: the namespace this
** system saves in. The entry-list nodes and folder separators of each
** namespace come with the walker's entry lists.
*/
#pragma once

struct bxr_t;

/* The native client namespace. */
#define BXR_NATIVE_NAMESPACE 1

/* Selects the native namespace in t's client namespace. Null does nothing. */
void set_native_namespace(struct bxr_t *t);

/* The native namespace: always BXR_NATIVE_NAMESPACE. */
int get_native_namespace(void);
