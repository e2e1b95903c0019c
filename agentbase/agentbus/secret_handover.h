// The hand-over of a secret (the appliance password) from a parent program to
// the child it starts: the parent writes it sealed (AES-256-GCM, so that a
// file changed or cut on the way is refused) into a small file in the
// installation's tmp folder, the child reads it once and removes it.
//
// The file is made afresh (never through a link) in a folder that only its
// owner, root or the running user, can write; a file that is not a plain
// file of that owner is refused and removed. The key text should be a fresh
// random one (secret_handover_new_key) handed to the child in the
// environment variable SECRET_HANDOVER_KEY_ENV, not on its command line.
#pragma once

#include <stddef.h>

// Bytes of the secret buffer of both modes.
#define SECRET_HANDOVER_BUFFER 12288

// The environment variable in which a parent hands the key text to its child.
#define SECRET_HANDOVER_KEY_ENV "BXR_HANDOVER_KEY"

// Mode 1 writes the text in secret (NUL-ended, shorter than
// SECRET_HANDOVER_BUFFER) sealed under key to folder/name; mode 0 reads that
// file into secret (at least SECRET_HANDOVER_BUFFER bytes) and removes it,
// whatever the outcome. folder null means the installation's tmp folder. 1
// on success; 0 or less when sealing or opening failed (also for a null or
// empty key, and for a file changed, cut or sealed under another key); -1 on
// any other failure. Lines go to standard error.
int secret_handover_file(const char *key, char *secret, const char *name, int mode, const char *folder);
// secret_handover_file in the installation's tmp folder.
int secret_handover_tmpfile(const char *key, char *secret, const char *name, int mode);

// Writes a fresh random key text (64 hexadecimal digits and a NUL) into out
// (size bytes, at least 65). False when the system has no randomness to give.
bool secret_handover_new_key(char *out, size_t size);
// Moves the key text of SECRET_HANDOVER_KEY_ENV into out (size bytes) and
// removes the variable, so that programs the child starts do not inherit it.
// False when it is not set or does not fit.
bool secret_handover_take_env_key(char *out, size_t size);
