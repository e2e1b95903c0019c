/*
** Unique identifiers (kpui_t): the 20-byte save-set, clone and volume ids,
** made on this host, ordered, printed and parsed, and a growing id array.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Five 32-bit words, each stored most significant byte first: type, private, time, counter+address, address.
 */
typedef struct kpui_t {
    uint8_t bytes[20]; /* the identifier's bytes */
} kpui_t;

#define KPUI_TYPE_NUMBER 1      /* a plain 32-bit number (words 0 and 1 only) */
#define KPUI_TYPE_OLD_VOLUME 2  /* made from an old 32-bit volume id */
#define KPUI_TYPE_OLD_SAVESET 3 /* made from an old 32-bit save-set id */
#define KPUI_TYPE_NAME 4        /* generated unique names */
#define KPUI_TYPE_VOLUME 5      /* volume identifiers */
#define KPUI_TYPE_SAVESET 6     /* save-set identifiers */
#define KPUI_TYPE_SPECIAL 9     /* the special form */
#define KPUI_TYPE_64 17         /* the 64-bit form */

#define KPUI_LONG_LEN 53     /* characters of the long text form */
#define KPUI_STRING_SIZE 54  /* buffer of kpui_to_string */
#define KPUI_LIST_START 5000 /* first capacity of an id list */

extern const kpui_t Zero_kpui; /* all bytes 0 */
extern const kpui_t Not_kpui;  /* all bytes 0xFF */

/* A growing array of identifiers. */
typedef struct kpui_list {
    int capacity; /* entries allocated */
    int count;    /* entries used */
    kpui_t *ids;  /* the entries (heap) */
} kpui_list;

/* Makes an id of type with private number pid; other types than 1 get the time, host counter and address. */
void kpui_create(kpui_t *id, uint32_t type, uint32_t pid);
/* Makes an id of type carrying a 64-bit number (words 1 and 3), the time and the address. */
void kpui_create64(kpui_t *id, uint32_t type, uint64_t number);
/* Makes a type-9 id of number. */
void kpui_create_special(kpui_t *id, uint32_t number);
/* Makes an id from an old form: words 0, 1, 3, 2 from the values, word 4 0x7F000001. */
void kpui_create_old(kpui_t *id, uint32_t type, uint32_t priv, uint32_t word3, uint32_t word2);

/* Word 0 (type); 0 for null. */
uint32_t kpui_get_idtype(const kpui_t *id);
/* Word 1 (private number); 0 for null. */
uint32_t kpui_get_private(const kpui_t *id);
/* Words 1 and 3 as one 64-bit number; 0 for null. */
uint64_t kpui_get_private64(const kpui_t *id);

/* Ordering: type-1 ids by private number, old forms (2, 3) by their first 16 bytes, others by all 20. -1, 0
 * or 1. */
int kpui_cmp(const kpui_t *a, const kpui_t *b);
/* 1 when id compares equal to Zero_kpui. */
int kpui_is_zeroid(const kpui_t *id);
/* 1 when id compares equal to Not_kpui. */
int kpui_is_notid(const kpui_t *id);

/*
** Text of id into buffer (size bytes), or into the thread's next rotating
** buffer when buffer is null: a decimal number for the number-like types
** unless form is 1, else the long form. Returns the text.
*/
char *kpui_to_strn(const kpui_t *id, char *buffer, size_t size, int form);
/* kpui_to_strn with size KPUI_STRING_SIZE. */
char *kpui_to_string(const kpui_t *id, char *buffer, int form);
/* The 53-character long form (CRC, then the 20 bytes in hex groups) into buffer of size bytes (cut when
 * short). */
char *kpui_to_long_string(const kpui_t *id, char *buffer, size_t size);

/*
** Parses the long form (leading white space skipped, CRC checked), else a
** plain decimal 32-bit number (made a type-1 id). *end (when end is not
** null) is set behind what was read. Returns the id's type, or -1.
*/
int string_to_kpui(const char *text, kpui_t *id, char **end);
/* As string_to_kpui; a decimal number makes a type-17 id. */
int string_to_kpui64(const char *text, kpui_t *id, char **end);
/*
** Parses "id[/clone]" of a backup (types 6, 17, 1, 3 only; the 64-bit parser
** in server-independent mode). 1, or 0 with id Not_kpui and *clone 0. clone may be null.
*/
int string_to_kpui_cloneid(const char *text, kpui_t *id, unsigned long *clone);
/*
** Parses "ssid[/volid]" (first of type 6, 1 or 3; second of 5, 1 or 2).
** second may be null and is zero when absent. 1, or 0 with the ids Not_kpui.
*/
int string_to_kpui_pair(const char *text, kpui_t *first, kpui_t *second);

/*
** Whether the calling thread runs in server-independent mode, whose backup ids
** string_to_kpui_cloneid parses in the 64-bit form: the client runtime, which
** keeps the thread's state (bxr/lib), registers its own; without one no
** thread is.
*/
typedef struct kpui_mode_source {
    int (*thread_in_sim_mode)(void); /* non-zero when the calling thread is */
} kpui_mode_source;
/* Registers source (kept by reference; null: none). */
void kpui_set_mode_source(const kpui_mode_source *source);

/* A new id list of KPUI_LIST_START entries. Free with free_ids. */
kpui_list *alloc_ids(void);
/* Appends a copy of id, growing the array by 1.4 when full. */
void add_id(kpui_list *list, const kpui_t *id);
/* Frees the array and the record; null is ignored. */
void free_ids(kpui_list *list);
