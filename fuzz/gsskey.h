// The fixed key of the gsskrzmv1 fuzz targets and their seeds, so that
// seeded wrapped tokens pass the HMAC and reach the decryption.
#pragma once

#include "rpc/lib/gsskrzmv1.h"

#include <stdlib.h>
#include <string.h>

namespace kpfuzz
{

// A context of qop (1 or 2) with the fixed 128-byte key and key id; free with gsskrzmv1_delete_sec_context.
inline gsskrzmv1_ctx *fixed_ctx(uint32_t qop)
{
    auto *c = (gsskrzmv1_ctx *)calloc(1, sizeof(gsskrzmv1_ctx));
    c->state = GSSKRZMV1_CTX_ESTABLISHED;
    c->qop = gsskrzmv1_qop_row(qop);
    c->keyid = 0x1234567887654321ull;
    c->keylen = 128;
    c->key = (unsigned char *)malloc(c->keylen);
    for (size_t i = 0; i < c->keylen; i++)
        c->key[i] = (unsigned char)(i * 37 + 11);
    return c;
}

} // namespace kpfuzz
