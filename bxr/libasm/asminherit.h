/*
** The module rules in force handed down to an external module
** program in the environment variable "ASMINHERIT", and their reading back
** by the walker that program starts with.
*/
#pragma once

#include "bxr/libasm/asmsv.h"

/* Bytes of the entry, the name and its equals sign included. */
#define ASMINHERIT_MAX 8192

/*
** A new environment entry "ASMINHERIT=" with a newline, one line per node of
** sv's Dap ("<letter> <module words> : <names> ") and, with prototypes
** loaded, a "D <dir> " line and the nodes of each prototype under the
** current path. Cut where the value would overflow (4828). Free it; null
** when memory ran out (87512).
*/
char *asminherit_build(asm_sv *sv);

/*
** Reads "ASMINHERIT" back into sv's Dap (and the prototypes its D lines
** name). 1 when it was set and read whole, 0 when unset or malformed (4835)
** or memory ran out (87514).
*/
int asminherit_load(asm_sv *sv);

/* asminherit_load over the text value (what follows "ASMINHERIT="). */
int asminherit_load_text(asm_sv *sv, const char *value);
