/*
** The rule every program applies before a command line is logged, shown or
** stored: which arguments carry a secret, and how much of each is hidden.
*/
#pragma once

#include <stddef.h>
#include <string>

/* Bytes of an argument shown when nothing of it is hidden. */
#define KP_MASK_NONE ((size_t)-1)

/*
** Whether the key of a key=value argument (arg up to equals) names a secret:
** a password, secret or credential in any case, the appliance password
** wherever it stands, the cloud certificate buffer, a proxy certificate, the
** appliance certificate (its location, a path, stays readable).
*/
bool kp_secret_key(const char *arg, const char *equals);

/*
** Where the hidden part of arg begins (previous is the argument before it,
** null for the first), or KP_MASK_NONE: the value of a secret key=value
** pair, the pass phrase of -p (joined or the next argument) and the
** argument after an option named for a secret given without '='.
*/
size_t kp_masked_from(const char *previous, const char *arg);

/* arg as it may be logged: its hidden part, if any, as "********". */
std::string mask_command_argument(const char *previous, const char *arg);
