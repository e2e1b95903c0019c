/*
** Byte arrays: every secret, key, salt and digest of the crypto layer lives in
** one, so release always overwrites.
*/
#include "keycoffer/cse/cse_bytearray.h"

#include <cstdlib>
#include <cstring>

namespace
{

void zero(void *p, uint64_t n)
{
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (uint64_t i = 0; i < n; i++)
        v[i] = 0;
}

} // namespace

extern "C" {

uint32_t cse_initializeByteArray(cse_byteArray *array, uint64_t length, const void *source)
{
    if (!array) return CSE_BA_NO_ARRAY;
    array->length = length;
    array->data = nullptr;
    if (length == 0) return CSE_BA_OK;
    array->data = static_cast<unsigned char *>(calloc(length + 1, 1));
    if (!array->data) {
        array->length = 0;
        return CSE_BA_NO_MEMORY;
    }
    if (source) memcpy(array->data, source, length);
    return CSE_BA_OK;
}

uint32_t cse_initializeByteArrayFromString(cse_byteArray *array, const char *text)
{
    return cse_initializeByteArray(array, text ? strlen(text) : 0, text);
}

uint32_t cse_containsByteArray(const cse_byteArray *array)
{
    return (array && array->data && array->length) ? 1 : 0;
}

void cse_shredByteArray(cse_byteArray *array)
{
    if (cse_containsByteArray(array)) zero(array->data, array->length);
}

void cse_clearByteArray(cse_byteArray *array)
{
    if (!array || !array->data) return;
    zero(array->data, array->length);
    free(array->data);
    array->data = nullptr;
    array->length = 0;
}

uint32_t cse_setByteArray(cse_byteArray *array, uint64_t length, const void *source)
{
    if (!array) return CSE_BA_NO_ARRAY;
    if (array->data) {
        if (length == 0) {
            cse_clearByteArray(array);
            return CSE_BA_OK;
        }
        if (length <= array->length) {
            // Shredded first, so the byte after the new length is zero and the text stays terminated.
            zero(array->data, array->length);
            array->length = length;
            if (source) memmove(array->data, source, length);
            return CSE_BA_OK;
        }
        cse_clearByteArray(array);
    }
    return cse_initializeByteArray(array, length, source);
}

uint32_t cse_setByteArrayFromString(cse_byteArray *array, const char *text)
{
    return cse_setByteArray(array, text ? strlen(text) : 0, text);
}

uint32_t cse_copyByteArray(cse_byteArray *dest, const cse_byteArray *source)
{
    if (!source) return CSE_BA_NO_ARRAY;
    return cse_setByteArray(dest, source->length, source->data);
}

} // extern "C"
