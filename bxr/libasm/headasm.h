/*
** The module "headasm": saves only the first part of a regular file, as
** many bytes as its "-S" argument says; the recover is the default one.
*/
#pragma once

#include "bxr/libasm/asmsv.h"

/*
** The save routine: a regular file with at most one link whose module has
** a "-S" amount is saved with its size and data cut to that many kilobytes
** (read into memory first); anything else, and a file whose amount is
** refused (4632), by asm_save_file whole. 3, 4 or 5.
*/
int headasm_save(asm_sv *sv, uca *u, void *st);
