/*
** The directory echo of the shell's add: while a verbose add runs with
** echo on, every directory the walks expand is printed once, and a
** directory already printed, or an ancestor of it, is not printed again.
*/
#pragma once

#include "bxr/browser/browsetree.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On while the shell's add runs with echo on; off at start. */
extern int Add_echo;

/*
** Prints the directory part of name (index form) when it is new; an empty
** or null name, or the echo inactive, forgets the remembered directory.
** ep is the entry being expanded (not read). Always 0.
*/
int expand_check(const char *name, entry *ep);

#ifdef __cplusplus
}
#endif
