/*
** Library settings: the crypto provider's random-generator and FIPS settings,
** the version query of another library and the host name.
*/
#pragma once

#include "keycoffer/api/kcf_api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0, 1, 2: generator 2048, 4096, 8192; -1 without a module or once a provider was made. */
KCF_EXPORT int internal_kcf_setRandomAlgorithm(kcf_context *context, int algorithm);
/* Stores mode unchanged; -1 without a module or once a provider was made. */
KCF_EXPORT int internal_kcf_setFIPSmode(kcf_context *context, int mode);
/* A new copy (caller frees) of the library's csp_getVersionString text. */
KCF_EXPORT int internal_kcf_getLibraryVersion(const char *library, const char *directory, char **version);
/* The node name cut to size, or "UNKNOWN". */
KCF_EXPORT void internal_kcf_getHostName(char *buffer, size_t size);

#ifdef __cplusplus
}
#endif
