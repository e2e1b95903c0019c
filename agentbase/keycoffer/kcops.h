/*
** The operations on a bound credential store: create and open a store, read,
** test, add, replace and remove items, its access mode, stable-value
** threshold and pass phrase, the hosts that may open it, and the messages
** and memory of the library. Each checks its arguments, calls one entry of
** the table and returns the library's status unchanged (-1: the arguments
** were refused, -52: a value that is not ASCII text).
*/
#pragma once

#include "agentbase/keycoffer/kcbinding.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KC_STATUS_REFUSED -1    /* missing or invalid arguments */
#define KC_STATUS_NOT_ASCII -52 /* a retrieved value that is empty or not ASCII */
#define KC_STATUS_UNBOUND -11   /* open: the store holds no binding under this host's name */

/* Creates the store at path (flag nonzero: even over an existing one); *cell gets its handle. */
int libzq_keycoffer_create(keycoffer_init_param *param, const char *path, const char *passphrase, int flag,
                           void **cell);
/* Opens the store at path; a null pass phrase unlocks it by the host's stable values. */
int libzq_keycoffer_open(keycoffer_init_param *param, const char *path, const char *passphrase, void **cell);
/* Writes and closes the store of *cell; the cell is not cleared. */
int libzq_keycoffer_close(keycoffer_init_param *param, void **cell);

/* Stores a new item (name and value non-empty). */
int libzq_keycoffer_create_item(keycoffer_init_param *param, void **cell, const char *name,
                                const char *value);
/* Replaces an existing item (name and value non-empty). */
int libzq_keycoffer_update_item(keycoffer_init_param *param, void **cell, const char *name,
                                const char *value);
/*
** *value gets the library's copy of the item when it is non-empty ASCII
** text (shred, then free it with libzq_keycoffer_free); else -52 and *value
** unchanged.
*/
int libzq_keycoffer_retrieve_item(keycoffer_init_param *param, void **cell, const char *name, char **value);
/* *flag 1 when the item exists, 0 when not. */
int libzq_keycoffer_contains_item(keycoffer_init_param *param, void **cell, const char *name, int *flag);
/* Deletes an item. */
int libzq_keycoffer_remove_item(keycoffer_init_param *param, void **cell, const char *name);

/* Access mode 0 to 2 (needs the pass phrase). */
int libzq_keycoffer_set_mode(keycoffer_init_param *param, void **cell, int32_t mode);
/* How many stable values must match in system mode (needs the pass phrase). */
int libzq_keycoffer_set_SSV_threshold(keycoffer_init_param *param, void **cell, int32_t threshold);
/* The store's lowest allowed stable-value threshold (needs the pass phrase). */
int libzq_keycoffer_get_SSV_threshold(keycoffer_init_param *param, void **cell, int32_t *threshold);
/* Changes the pass phrase (it must meet the store's policy). */
int libzq_keycoffer_change_passphrase(keycoffer_init_param *param, void **cell, const char *passphrase);

/* Grants one host access. */
int libzq_keycoffer_add_host(keycoffer_init_param *param, void **cell, const char *host);
/* Revokes one host's access. */
int libzq_keycoffer_remove_host(keycoffer_init_param *param, void **cell, const char *host);
/* *list gets a new comma list of the hosts with access (free with libzq_keycoffer_free). */
int libzq_keycoffer_list_hosts(keycoffer_init_param *param, void **cell, char **list);
/* Grants each host of a comma list; -1 for no or an empty list, else 0 whatever each outcome. */
int libzq_keycoffer_add_hosts(keycoffer_init_param *param, void **cell, const char *list);
/* Revokes each host of a comma list; -1 for no or an empty list, else 0 whatever each outcome. */
int libzq_keycoffer_remove_hosts(keycoffer_init_param *param, void **cell, const char *list);
/* Removes every host with access and, when that succeeded, grants them again. */
void revoke_and_grant_access_remote_hosts(keycoffer_init_param *param, void **cell);

/* *text gets a new message for status (free with libzq_keycoffer_free). */
void libzq_keycoffer_get_error_message(keycoffer_init_param *param, int status, char **text);
/* Frees memory the library handed out. */
void libzq_keycoffer_free(keycoffer_init_param *param, void *memory);
/* Zeroes text in place. */
void libzq_keycoffer_shredString(keycoffer_init_param *param, char *text);
/* Called after every change of a store: there is no automatic backup of store files; 0. */
int libzq_backup_keycoffer(keycoffer_init_param *param, void **cell);

/* 1 when value holds length bytes, at least one, all below 0x80; else 0. */
int keycoffer_value_is_ascii(const unsigned char *value, size_t length);

#ifdef __cplusplus
}

#include <string>

/* The message for status as an owned copy; "" when the library gives none. */
std::string libzq_keycoffer_status_text(keycoffer_init_param *param, int status);
#endif
