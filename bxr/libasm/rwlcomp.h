/*
** The RWL codec behind the "rwlcompasm" section wrapper: a byte-coded LZ77
** form in chunks of 65000 bytes (what the save side writes) and a bit-coded
** LZ77 form with adaptive Huffman codes (read back, and written by states of
** a bit-coded type), with the per-thread codec state and the wrapper routines.
*/
#pragma once

#include "bxr/libasm/asdf.h"

#include <stddef.h>
#include <stdint.h>

/* Forms and creation types of a codec state. */
#define RWL_FORM_BYTES 16  /* byte-coded form (window exponent 16) */
#define RWL_FORM_BITS 17   /* bit-coded form, window exponent 16 */
#define RWL_TYPE_BITS20 20 /* bit-coded form, window exponent 20 */
#define RWL_TYPE_BITS26 26 /* bit-coded form, window exponent 26 */

#define RWL_CHUNK 65000        /* input bytes of one byte-coded chunk */
#define RWL_TYPEVERS 0x1601    /* the wrapper section's type word */
#define RWL_MIN_LENGTH 128     /* smallest body the wrapper chain offers */
#define RWL_MAX_EXPONENT 27    /* largest window exponent a stream may ask for */
#define RWL_LL_SYMBOLS 307     /* literal/length alphabet */
#define RWL_DIST_SYMBOLS 170   /* distance alphabet */
#define RWL_LENGTH_SLOTS 50    /* length slots of the literal/length alphabet */
#define RWL_BYTE_TABLE 8192    /* entries of the byte coder's match table */
#define RWL_WEIGHT_START 6     /* starting weight of every symbol */
#define RWL_WEIGHT_LIMIT 20000 /* a weight above this asks for a rebuild */

/* The bit-coded coder's results besides 0. */
#define RWL_NO_ROOM (-1)   /* the output would not fit */
#define RWL_NOT_WORTH (-2) /* the data does not shrink enough */

/* One adaptive code table over an alphabet of n symbols (n at most RWL_LL_SYMBOLS). */
typedef struct rwlcomp_table {
    uint32_t n;                              /* symbols */
    uint16_t weight[RWL_LL_SYMBOLS];         /* symbol weights */
    uint16_t increment;                      /* added on each use (1) */
    int rebuild;                             /* a weight passed the limit: rebuild before the next symbol */
    uint16_t child0[2 * RWL_LL_SYMBOLS + 1]; /* first child (bit 0) of internal nodes */
    uint16_t child1[2 * RWL_LL_SYMBOLS + 1]; /* second child (bit 1) of internal nodes */
    uint32_t code[RWL_LL_SYMBOLS];           /* code of each symbol, first stream bit in bit 0 */
    uint8_t codelen[RWL_LL_SYMBOLS];         /* its length in bits */
    uint16_t decode[256];                    /* node or symbol * 32 + tag, by the next 8 stream bits */
} rwlcomp_table;

/* A bit buffer: output of the bit-coded coder, input of its decoder. */
typedef struct rwlcomp_bits {
    uint8_t *bytes;    /* the stream's words as bytes (little-endian), or null */
    uint64_t pos;      /* bit position */
    uint64_t capacity; /* bits */
    int owned;         /* bytes were allocated here */
} rwlcomp_bits;

/* One thread's codec state; created with rwlcomp_create, freed with rwlcomp_release. */
typedef struct rwlcomp_state {
    int form;              /* RWL_FORM_BYTES or RWL_FORM_BITS (read last), or the creation type */
    int type;              /* creation type: 16, 17, 20 or 26 */
    int reset_switch;      /* a bit-coded compression starts with a full reset */
    uint32_t exponent;     /* window exponent e */
    uint32_t size;         /* window size 2^e */
    uint32_t mask;         /* 2^e - 1 */
    uint32_t allocated;    /* largest exponent the window was allocated for */
    uint8_t *window;       /* ring buffer of 2^allocated bytes (heap) */
    uint32_t wpos;         /* window write position */
    uint64_t filled;       /* bytes put into the window since the last reset */
    rwlcomp_table ll;      /* literal/length codes */
    rwlcomp_table dist;    /* distance codes */
    uint32_t hash[5][256]; /* the five-byte hash tables T0 to T4 */
    void *match;           /* match table memory (heap): the byte coder's first 8192 16-bit entries */
    int hashed;            /* the encoder's 32-bit match table is present in match */
    uint32_t hashmask;     /* the encoder's hash mask */
    uint32_t checkmask;    /* bits of the check byte a candidate must match */
} rwlcomp_state;

/*
** Fills s for creation type 16, 17, 20 or 26: window, tables from the
** starting weights, hash tables; hashed adds the encoder's match table.
** 0, or -1 for another type or when memory runs out (s then holds nothing).
*/
int rwlcomp_create(rwlcomp_state *s, int type, int hashed);
/* Frees what s holds (tables, window, match table). s may be null. */
void rwlcomp_release(rwlcomp_state *s);
/*
** Codes len bytes of data into out (room bytes) in the form of s's creation
** type: the form word then the coded bytes; *coded receives the coded
** length (a multiple of 4). checkpoint and threshold drive the test that
** gives up on data that does not shrink. 0; -1 when the data is not worth
** compressing or does not fit (a bit-coded type also gives -2).
*/
int rwlcomp_compress(rwlcomp_state *s, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t room,
                     uint32_t *coded, uint32_t checkpoint, uint32_t threshold);
/*
** Decodes coded data of either form (codedlen bytes) into out (room bytes);
** *decoded receives the bytes produced. 0, or -1 for a damaged stream: no
** byte is read outside coded or written outside out.
*/
int rwlcomp_decompress(rwlcomp_state *s, const uint8_t *coded, uint32_t codedlen, uint8_t *out, uint32_t room,
                       uint32_t *decoded);
/* The bit-coded coder at level (0 to 5 and above) into b. 0, RWL_NO_ROOM or RWL_NOT_WORTH. */
int rwlcomp_bitcode(rwlcomp_state *s, const uint8_t *data, uint32_t len, rwlcomp_bits *b, int level,
                    uint32_t checkpoint, uint32_t threshold);
/* A full reset unless the current form is byte-coded. 0. */
int rwlcomp_reset_unless_bytes(rwlcomp_state *s);
/* The current form: 16 or 17, or the creation type once a compression has run. */
int rwlcomp_form(const rwlcomp_state *s);

/* Bit buffers: allocate capacity bits (all zeroed with clear_all, else the first 16 bytes); 0 or -1. */
int rwlbits_alloc(rwlcomp_bits *b, uint64_t capacity, int clear_all);
/* Sets b up over bytes (not owned), capacity bits, position 0. */
void rwlbits_setup(rwlcomp_bits *b, uint8_t *bytes, uint64_t capacity);
/* Frees allocated bytes and clears the pointer. */
void rwlbits_free(rwlcomp_bits *b);
/* Sets every byte of the buffer's words to 0xFF. */
void rwlbits_fill_ones(rwlcomp_bits *b);

/*
** The save-side wrapper of "rwlcompasm": compresses sect's body (or the
** separate body) into out as a 0x1601 section; returns out, or sect when
** compressing does not pay off.
*/
asdf_hdr *rwl_wrap(asdf_hdr *sect, asdf_hdr *out, asmfile *file, char **separate);
/*
** The recover-side unwrapper of 0x1601: the inner section in out (host-order
** header), or null with file's status raised to at least 4 and a message.
*/
asdf_hdr *rwl_unwrap(asdf_hdr *sect, char *body, asdf_hdr *out, asmfile *file);
/* The calling thread's codec state, created on first use (byte-coded, hashed); null without memory. */
rwlcomp_state *rwl_thread_state(void);
