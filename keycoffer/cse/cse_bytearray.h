/*
** The credential store's own byte container: a length and zero-terminated
** C-heap storage, overwritten with zeros before it is released.
*/
#pragma once

#include "keycoffer/cse/cse_file.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the byte-array operations. */
#define CSE_BA_OK 0u
#define CSE_BA_NO_ARRAY 1u
#define CSE_BA_NO_MEMORY 0xFFFFFFFFu

/* Invariant: data is null exactly when nothing is held; else data[length] is 0. */
typedef struct cse_byteArray {
    uint64_t length;     /* bytes held */
    unsigned char *data; /* length + 1 bytes (calloc), or null */
} cse_byteArray;

/* Sets length and, for a non-zero length, new zeroed storage filled from source (may be null). */
KCF_EXPORT uint32_t cse_initializeByteArray(cse_byteArray *array, uint64_t length, const void *source);
/* As cse_initializeByteArray with text's length (0 for null). */
KCF_EXPORT uint32_t cse_initializeByteArrayFromString(cse_byteArray *array, const char *text);
/* 1 when array holds at least one byte. */
KCF_EXPORT uint32_t cse_containsByteArray(const cse_byteArray *array);
/* Zeroes the bytes held; storage and length stay. */
KCF_EXPORT void cse_shredByteArray(cse_byteArray *array);
/* Zeroes and frees the storage; length 0, data null. */
KCF_EXPORT void cse_clearByteArray(cse_byteArray *array);
/* Replaces the content, reusing the storage when the new length fits. */
KCF_EXPORT uint32_t cse_setByteArray(cse_byteArray *array, uint64_t length, const void *source);
KCF_EXPORT uint32_t cse_setByteArrayFromString(cse_byteArray *array, const char *text);
/* 1 for a null source, else cse_setByteArray with the source's bytes. */
KCF_EXPORT uint32_t cse_copyByteArray(cse_byteArray *dest, const cse_byteArray *source);

#ifdef __cplusplus
}
#endif
