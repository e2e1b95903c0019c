/*
** Byte-wise Shamir sharing over GF(2^8) (polynomial 0x11D, generator 2): the
** store's master key is split into one share per stable value of the host,
** any threshold of which rebuilds it. A share is the secret's length of
** polynomial values followed by its x-coordinate.
*/
#pragma once

#include "keycoffer/crypto/crypto_handles.h"

#include <stdint.h>

extern "C" {
/* 2^i for i = 0..509, then two zeros; the sum of two logarithms needs no reduction. */
KCF_EXPORT extern const unsigned char GF_ALOGT[512];
/* The logarithm of v for v = 1..255; entry 0 is unused. */
KCF_EXPORT extern const unsigned char GF_LOGT[256];
/* The inverse of v for v = 1..255; entry 0 is 0. */
KCF_EXPORT extern const unsigned char GF_INVT[256];
}

/* One split run; the coefficient bytes are borrowed and must stay unchanged until it ends. */
typedef struct kcf_shareSplit {
    const unsigned char *coefficients; /* threshold - 1 per secret byte, lowest power first */
    int32_t threshold;                 /* 1..255 */
    int32_t x;                         /* x-coordinate of the next share, from 1 */
} kcf_shareSplit;

extern "C" {

/* 0, or -1 for a threshold outside 1..255. */
KCF_EXPORT int internal_kcf_ShareSplitInit(kcf_shareSplit *split, int threshold,
                                           const unsigned char *coefficients);
/* The next share (length + 1 bytes) of secret into share: 0, or -9 after share 255. */
KCF_EXPORT int internal_kcf_ShareSplitUpdate(kcf_shareSplit *split, unsigned char *share,
                                             const unsigned char *secret, uint32_t length);
/*
** Rebuilds length bytes of secret from count shares of shareLength (length + 1)
** bytes laid one after another: 0, or -1 when their x-coordinates do not
** interpolate (a repeated one, for instance). Fewer shares than the threshold
** give other bytes without an error.
*/
KCF_EXPORT int internal_kcf_ShareJoinShares(unsigned char *secret, uint32_t count, uint32_t shareLength,
                                            const unsigned char *shares);
/* Shares 1..count of secret in a new buffer (caller frees) of count * (length + 1) bytes, or null. */
KCF_EXPORT unsigned char *internal_split(random_handle *random, const unsigned char *secret, uint32_t length,
                                         uint32_t count, int threshold, uint32_t *total);
/* The secret rebuilt from count shares in a new buffer (caller frees) of length bytes, or null. */
KCF_EXPORT unsigned char *internal_join(const unsigned char *shares, uint32_t length, uint32_t count,
                                        uint32_t *outLength);
}
