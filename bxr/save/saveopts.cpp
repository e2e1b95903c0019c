/*
** Defaults of the save options record and the session-wide results.
*/
#include "bxr/save/saveopts.h"

#include <string.h>

uint64_t session_files;
uint64_t session_kbytes;

void save_flags_init(save_flags *f)
{
    memset(f, 0, sizeof *f);
    f->verbose = 1;
    f->summary_width = -1;
    f->status = 3;
}
