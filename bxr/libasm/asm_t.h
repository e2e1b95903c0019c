/*
** The per-thread save-module state (asm_t) and its thread key: each save or
** recover thread owns one, reached through get_asm_t_varp, never locked.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* One section buffer: the allocation, its aligned pointer and usable size. */
typedef struct asdf_buffer {
    char *alloc;   /* allocation (heap), or null */
    char *aligned; /* aligned pointer inside alloc, or null */
    uint32_t size; /* usable bytes from aligned */
} asdf_buffer;

/* The per-thread save-module state. */
typedef struct asm_t {
    char mode;            /* operation mode: 's' save, 'r' recover, 'v' verify */
    char *Name;           /* current path for messages, or null */
    asdf_buffer sect;     /* primary section buffer */
    asdf_buffer spare;    /* spare section buffer for out-of-place wrappers */
    char *held_start;     /* piecewise reader: held body, or null while it is in the stream */
    char *held_pos;       /* piecewise reader: current position inside held_start */
    uint32_t held_taken;  /* piecewise reader: body bytes taken from the stream */
    uint32_t held_length; /* piecewise reader: body length without padding */
} asm_t;

/* A new state with its defaults (mode 's', no buffers). Never null; free with asm_t_free. */
asm_t *asm_t_create(void);
/* Frees the buffers of t, then t itself. Null does nothing. */
void asm_t_free(asm_t *t);

/* The calling thread's state, made on its first call; never null. */
asm_t *get_asm_t_varp(void);
/* Makes the thread key (through the once-control); returns the key-pending integer, now 0. */
int *create_thread_key_asm(void);

/*
** Reads one line of the text at *cursor into buf (size bytes, NUL-ended):
** at most size - 1 characters up to a newline, which is consumed and not
** stored. Returns buf, or null at the end of the text or when size is 0.
*/
char *sgets(char *buf, size_t size, const char **cursor);
