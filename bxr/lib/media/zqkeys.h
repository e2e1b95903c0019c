/*
** Named key values of the catalogue kept on the appliance: one small file
** per key under the root of the client's current layout, in
** "meta_keys/savesetname", named by the URL-encoded key name.
*/
#pragma once

#include "liblocal/kp_errinfo.h"
#include "rpc/lib/clnt.h"

#include <stddef.h>

#define ZQ_KEY_TYPE_SSNAME 0         /* the only key type: keys named by save-set name */
#define ZQ_KEY_PATH_MAX 4095         /* characters of a key file's whole path */
#define ZQ_META_KEYS "meta_keys"     /* folder of the keys under the layout root */
#define ZQ_KEYS_SSNAME "savesetname" /* folder of the type-0 keys */

/* Writes value (without its NUL) as the key name of type on the appliance of clnt. */
errinfo *zq_write_key(CLIENT *clnt, int type, const char *name, const char *value);
/*
** Reads at most size - 1 bytes (size at least 1) of the key into buf, which
** is terminated after them; *length the count. A missing key fails with the
** storage layer's not-found error.
*/
errinfo *zq_read_key(CLIENT *clnt, int type, const char *name, char *buf, size_t size, size_t *length);
/* Removes the key and the key folders it leaves empty; a missing key succeeds. */
errinfo *zq_remove_key(CLIENT *clnt, int type, const char *name);
