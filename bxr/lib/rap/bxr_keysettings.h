/*
** The coding keys' settings file: one file of the agent, owned by root and
** readable by root only, that every program reads the same way. Each key
** read through it has a built-in default, used only while the file is absent
** or names no value for it; a file that is refused makes every key read fail.
*/
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The environment variable naming the settings file. */
#define BXR_KEYS_FILE_ENV "BXR_KEYS_FILE"
/* Name of the file in the agent's configuration folder when the variable is unset. */
#define BXR_KEYS_FILE_NAME "coding.keys"

/* The agent's configuration folder while no folder function is registered. */
#define BXR_KEYS_DEFAULT_CONFIG_DIR "/opt/quenapps/fileward/config"

/*
** Gives the agent's configuration folder (a text the function keeps), or null
** for the default. The install folders (bxrdirs) register theirs at static
** initialisation; a program without them keeps BXR_KEYS_DEFAULT_CONFIG_DIR.
*/
typedef const char *(*bxr_keys_config_dir_fn)(void);
/* Registers (replaces) the folder function; null goes back to the default. */
void bxr_register_keys_config_dir(bxr_keys_config_dir_fn fn);

/*
** The settings file's path: the value of BXR_KEYS_FILE when set and not
** empty, else BXR_KEYS_FILE_NAME in the agent's configuration folder. A heap
** text the caller frees.
*/
char *bxr_keys_file_path(void);

/*
** Fills out with len bytes of the key name ("RAP_CLIENT_KEY" and the like):
** the file's value, or builtin (len bytes) when there is no file or the file
** has no line for name. The file is read once per process and its lines are
** "NAME=hex digits" (2 × len of them), blank lines and lines starting with
** '#' ignored. A file not owned by root, readable or writable by group or
** others, not a regular file, unreadable, or with a line that is not of that
** form or a value of another length, is refused: the error (a fresh errinfo of
** the calling thread) says why, and out is left zeroed. Values are never traced.
*/
errinfo *bxr_key_setting(const char *name, const unsigned char *builtin, unsigned char *out, size_t len);

/*
** The key of the legacy attribute obfuscation that programs share
** (KP_RAPKEY_MAX bytes and an end into out): the file's RAP_CRYPT_KEY, else
** rap_default_key() (the RAP_CRYPT_KEY environment setting or the built-in
** key). A refused file: the error, out left empty.
*/
errinfo *bxr_rap_crypt_key(char *out);
/*
** Puts that key into the environment as RAP_CRYPT_KEY, where every reader of
** the obfuscation (rap_default_key) and every child program finds it. The
** programs call it at start, so that they agree on the key.
*/
errinfo *bxr_export_rap_crypt_key(void);

/* Name of the stored-string cipher's pass phrase in the file. */
#define BXR_STRING_CRYPT_PHRASE_NAME "STRING_CRYPT_PHRASE"
/* Longest pass phrase the file may set, in bytes. */
#define BXR_STRING_CRYPT_PHRASE_MAX 255

/*
** The pass phrase of the stored-string cipher into out (at least
** BXR_STRING_CRYPT_PHRASE_MAX + 1 bytes): the file's STRING_CRYPT_PHRASE, the
** phrase's bytes in hex digits (1 to 255 bytes, none of them zero), else
** builtin (cut to 255 bytes). A refused file, or a value of another form: the
** error, out left empty.
*/
errinfo *bxr_string_crypt_phrase(const char *builtin, char *out);

/* Forgets what was read, so the next bxr_key_setting reads the file again (for tests and reloads). */
void bxr_key_settings_reset(void);

#ifdef __cplusplus
}
#endif
