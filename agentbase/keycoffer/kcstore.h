/*
** Credential stores and their files: a new store made with a generated or
** supplied pass phrase and bound to the host, and the store file with its
** ".FCD" change-counter companion copied, renamed and removed, its version
** read, a known store file found in a folder and its group and modes set.
*/
#pragma once

#include "agentbase/keycoffer/kcbinding.h"

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KC_STORE_NAME "agents.kcf"         /* the store the agents share */
#define KC_STORE_NAME_ADMIN "zqamadmin.kc" /* the older administration store */
#define KC_COMPANION ".FCD"                /* suffix of the change-counter file */
#define KC_PHRASE_ITEM "VKT_KC_PHRASE"     /* the store's own pass phrase */
#define KC_PASSPHRASE_LENGTH 11            /* characters of a generated pass phrase */

/* Operations of operate_on_keycoffer. */
#define KC_OP_COPY 0
#define KC_OP_RENAME 1
#define KC_OP_DELETE 2

/* Fills out with 11 characters (and a terminator) from the system's random source. */
void keycoffer_generate_passphrase(char out[KC_PASSPHRASE_LENGTH + 1]);

#ifdef __cplusplus
}

#include <string>

// Only the agent calls these: each throws errfailure (quillet/base/errfailure.h) on failure.

/*
** Creates the store folder/name (the folder too when missing, mode 0700)
** with the pass phrase revealed from obscured (resource-attribute form), or
** a generated one when null; the store keeps its pass phrase as an item and
** gets access mode 0 and threshold 3. A store that another process made
** meanwhile is kept and opened in system mode instead. On success *cell
** holds the open store; on failure it is null.
*/
void libzq_create_keycoffer_store_passphrase(keycoffer_init_param *param, void **cell, const char *folder,
                                             const char *name, const char *obscured);

/* Copies, renames (to new_name) or deletes the store file of folder and its companion. */
void operate_on_keycoffer(const char *folder, const char *name, const char *new_name, int operation);

/* The first (up to 3) bytes of the store file, as text. */
std::string get_keycoffer_file_version(const char *folder, const char *name);

/* The first known store file name present in folder. */
std::string find_keycoffer_name(const char *folder);

/*
** Gives the store file and its companion group gid, modes 0600 (private) or
** 0660, the folder 0700 or 0770 (in the open form with group gid too).
*/
void update_keycoffer_permissions(const char *folder, const char *name, gid_t gid, int private_modes);
#endif
