/*
** The per-file state of the save-stream layer, as far as the section writer
** and reader use it: the file's status and its section form.
*/
#pragma once

/* Per-file status values; a status is only ever raised. */
#define ASMFILE_GOOD 3
#define ASMFILE_WARNING 4
#define ASMFILE_FAILED 5

typedef struct asmfile {
    int status;     /* ASMFILE_GOOD, ASMFILE_WARNING or ASMFILE_FAILED */
    int new_format; /* 1: the file's sections are direct; 0: chunk-framed */
} asmfile;

/* Raises f's status to at least status (f may be null). */
static inline void asmfile_raise(asmfile *f, int status)
{
    if (f != nullptr && f->status < status) f->status = status;
}
