/*
** The device access text handed to client-direct saves and recovers
** ("host:path", or a plain path) and its split into host and path.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEV_ACCESS_HOST_SIZE 64    /* host bytes, NUL included */
#define DEV_ACCESS_PATH_SIZE 12288 /* path bytes, NUL included */

/* A device access text split into its parts (12352 bytes). */
typedef struct dev_access_info {
    char host[DEV_ACCESS_HOST_SIZE]; /* host, empty when not split */
    char path[DEV_ACCESS_PATH_SIZE]; /* path on the host */
} dev_access_info;

/*
** Fills *out (cleared first) from text: with split set, "host:path" cut at
** the first ':'; else the whole text is the path. Null on success, else a
** ring errinfo naming what is missing or too long (out left cleared).
*/
errinfo *get_dev_access_info(const char *text, dev_access_info *out, int split);

#ifdef __cplusplus
}
#endif
