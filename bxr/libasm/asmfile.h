/*
** The per-file state of the save-module layer (the file-save context of the
** file-operation table): one record per file in flight, on either side.
*/
#pragma once

#include <stdint.h>

/* Per-file status values; a status is only ever raised. */
#define ASMFILE_GOOD 3
#define ASMFILE_WARNING 4
#define ASMFILE_FAILED 5

/* Bytes of the record; slot 28 of the file-operation table clears this many. */
#define ASMFILE_SIZE 280

typedef struct asmfile {
    int status;        /* ASMFILE_GOOD, ASMFILE_WARNING or ASMFILE_FAILED */
    int new_format;    /* 1: the file's sections are direct; 0: chunk-framed */
    int fd;            /* descriptor of the file being read or written; -1 when none */
    uint64_t offset;   /* bytes read (save) or written (recover) so far */
    void *stat;        /* save side: the file's status record (file-operation table form), or null */
    int nodata;        /* the file's data is not in the stream */
    int read_to_end;   /* a short read of a regular file does not end its data */
    int locked;        /* save side: a record lock is held on fd */
    int long_record;   /* save side: output_saverec wrote the long attribute form */
    char further[232]; /* fields of the ASM modules and the recover side, zero until they use them */
} asmfile;

static_assert(sizeof(asmfile) == ASMFILE_SIZE, "the file-save context has its fixed size");

/* A cleared record: status good, no descriptor, sections direct (new_format 1) or chunk-framed (0). */
static inline asmfile asmfile_init(int new_format)
{
    asmfile f = {};
    f.status = ASMFILE_GOOD;
    f.new_format = new_format;
    f.fd = -1;
    return f;
}

/* Raises f's status to at least status (f may be null). */
static inline void asmfile_raise(asmfile *f, int status)
{
    if (f != nullptr && f->status < status) f->status = status;
}
