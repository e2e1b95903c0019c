/*
** The recover of NDMP save sets: the filer's own recover program reads
** them, so the marked NDMP entries of the browse tree are gathered per save
** set into file lists, and for each list the program bxrndmp_recover is
** started with the list on its standard input; its output is relayed and
** its exit status judged. One thread uses it.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "liblocal/kp_errinfo.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest path and client name of a file-list record. */
#define NDMP_NAME_MAX 12288
/* Bytes read at once from a child's output. */
#define NDMP_RELAY_CHUNK 2047
/* Children running at once unless NDMP_RECOVER_LIMIT says otherwise. */
#define NDMP_DEFAULT_LIMIT 2

/* Recover styles. */
#define NDMP_STYLE_PLAIN 0 /* files only */
#define NDMP_STYLE_DIRS 1  /* files, and marked entries outside a backup root whole */
#define NDMP_STYLE_DDAR 2  /* marked directories as whole entries */
#define NDMP_STYLE_NDAR 3  /* one directory per child run, then the files */

/* One file of a job. */
typedef struct ndmp_file {
    struct ndmp_file *next;
    char *path;      /* relative to the job's base ("." the base itself), multibyte; "" once handed out */
    uint64_t offset; /* save-stream offset */
    uint64_t fileid; /* the offset again in namespace 2, else the inode */
} ndmp_file;

/* One save set with files to recover. */
typedef struct ndmp_job {
    struct ndmp_job *next;
    entry *base;      /* the browse entry of the save set's prefix, or null */
    char *prefix;     /* the save set's "*PREFIX" (owned), or null */
    struct ss_t *ss;  /* the save set (owned), or null */
    ndmp_file *files; /* newest first */
    int name_style;   /* 0 none, 1 Unix, 2 Windows */
    int based;        /* the base was looked for */
} ndmp_job;

/* One running bxrndmp_recover. */
typedef struct ndmp_child {
    struct ndmp_child *next;
    ndmp_job *job;
    int rfd; /* read end of its output pipe, or -1 */
    int wfd; /* write end (closed here once it runs), or -1 */
    pid_t pid;
    char tmpname[4096]; /* its file-list file */
    int more;           /* the job still has files to hand out */
    int eof;            /* its output has ended */
} ndmp_child;

/* The style do_ndmp_retrieve chose; ndmp_start_child hands out one directory at a time in NDAR. */
extern int Ndmp_style;

/* The NDMP retrieval of the marked entries below root. Null, or the error. */
errinfo *do_ndmp_retrieve(entry *root);

/* Puts the NAME=value lines of the client's configuration file into the environment. */
void load_ndmp_config(const char *client);
/*
** Reads configuration lines from f and hands each NAME=value to apply (the
** value ends at a second '='). The number of pairs handed.
*/
int ndmp_config_parse(FILE *f, void (*apply)(const char *name, const char *value, void *arg), void *arg);
int use_ndar(const char *client);
int use_ddar(const char *client);
int ndar_enabled(const char *client);

/* 1 when a direct child of ep is marked or holds marks and is (is not) an NDMP entry. */
int has_marked_ndmp(const entry *ep);
int has_marked_non_ndmp(const entry *ep);
/* 1 when the marked children of Root include both kinds. */
int mixed_ndmp_marks(void);

/*
** Collecting: the children of ep are walked; a child that is taken is
** unlinked from the tree (its parent becomes E_PARTIAL) and freed by
** ndmp_release_taken. 1 when every child was taken.
*/
int ndmp_collect_files(entry *ep, ndmp_job **jobs);
int ndmp_collect_with_dirs(entry *ep, ndmp_job **jobs);
int ndmp_collect_ddar(entry *ep, ndmp_job **jobs);
int ndmp_collect_ndar(entry *ep, ndmp_job **jobs);
/* Frees the entries the collecting took. */
void ndmp_release_taken(void);
/* Marked entries the collecting could not hand to a job (left marked in the tree). */
int ndmp_missed(void);

/* Adds ep to the job of its save time (made from the save-set list when missing): 1 taken, 0 not. */
int ndmp_collect_entry(entry *ep, ndmp_job **jobs);
/* Adds ep to job: 1, or 0 when it cannot be placed relative to the job's base. */
int ndmp_add_entry(ndmp_job *job, entry *ep);
/* ep's path below base into buf (NDMP_NAME_MAX bytes), '/' after each entry with children; null if not below.
 */
char *ndmp_entry_path(const entry *base, const entry *ep, char *buf);
/* Frees a job with its files and save set. */
void ndmp_job_free(ndmp_job *job);

/*
** Writes the job's next file list and starts bxrndmp_recover on it; the
** child is prepended to *children. n numbers the list file. 0, or an errno
** value (nothing is left behind then).
*/
int ndmp_start_child(ndmp_job *job, const char *dest_host, ndmp_child **children, int n);

#ifdef __cplusplus
}
#endif
