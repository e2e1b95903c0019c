/*
** External modules: programs named by a directive (a module name ending in
** "asm" that is not built in). On save the program walks the names handed to
** it and writes a save stream (or, when estimating, three count lines; as
** the scout, stream items) on its standard output; on recover it reads the
** saved files on its standard input. At most one recover program runs per
** thread; a module whose program failed is skipped for the rest of the
** process.
*/
#pragma once

#include "bxr/lib/sfhead.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmskip.h"
#include "bxr/libasm/asmsv.h"

#include <string>
#include <sys/types.h>

/* Bytes of the program path buffer of asm_find_external. */
#define ASM_EXT_PATH_MAX 12288
/* Exit status of a module that saved some names and warns about the rest. */
#define ASM_EXT_WARN_EXIT 228

/* The program that serves modules of the built-in tables ("uasm"). */
extern const char *Asmname;

/* Per-thread options handed to external programs (what asm_t does not carry). */
typedef struct asm_ext_options {
    int noaction;              /* "-n": walk and report, write nothing */
    int stop_on_warning;       /* "-u" when 1 */
    const char *rename_suffix; /* recover: suffix of renamed files (".R" when null) */
    int answer_fd;             /* recover: descriptor of the conflict answers, -1 none */
} asm_ext_options;

/* The calling thread's options (zeroed, answer_fd -1, on first use). */
asm_ext_options *asm_ext_opts(void);

/* One started recover program. */
typedef struct asm_ext_child_t {
    struct asm_ext_child_t *next;
    XDR xdrs;      /* encoding stream over wfd */
    int xdrs_made; /* xdrs was created */
    int wfd;       /* write end of the pipe to its standard input, -1 once closed */
    pid_t pid;     /* its process id, -1 when not started */
    idlist *mod;  /* module name and arguments (heap) */
} asm_ext_child_t;

/*
** Resolves the program name through the installation's program folders into
** buf (size bytes); *path gets buf. 1 when it is an executable file, else 0
** after message 98521.
*/
int asm_find_external(const char *name, char *buf, size_t size, const char **path);

/*
** The argument vector for program prog with the module words mod
** (its words after the first), the names (a name starting with '-' is
** replaced by "./name" in names too; may be null) and the prefix (may be
** null) as the calling thread's mode and options say. Null after 87415 when
** memory ran out. Free with asm_ext_argv_free.
*/
char **asm_ext_argv(const idlist *mod, idlist *names, const char *prog, const char *prefix);
void asm_ext_argv_free(char **argv);

/*
** Runs the external module of record rec (ids: module and arguments,
** patterns: the names) over its names in sv's current folder and copies what
** it writes into sv's save stream (or counts, or forwards stream items).
** filter is the stream filter in force, or null. 3 good, 4 warning, 5
** failed; on 4 and 5 the names are reported as not saved.
*/
int asm_ext_save(asm_sv *sv, asm_dirent *rec, asm_stream_filter filter);

/*
** Hands one saved file (its header h read, its data next in c's stream) to
** the recover program of its module records. 3 handed over, 4 skipped.
*/
int asm_ext_recover(asm_rcv_ctx *c, sfhead *h, asm_stream_filter filter);

/*
** With lru_only: finishes the least recently used running program (1 when
** none runs). Without: finishes every running program; 1 unless a finish of
** this thread failed.
*/
int asm_ext_finish(int lru_only);

/* The running program for module records mods (started when needed), or null. */
asm_ext_child_t *asm_ext_child(const char *file, const asmrec *mods);
/* Sends the end mark, closes and reaps child; 1 when the program ended with status 0. */
int asm_ext_close(asm_ext_child_t *child);

/*
** Copies one file's data (after its header h) from in to out: sections or
** chunk frames, then the checksum word; filter (with the thread's filter
** percentage) and wrappers as given. mode 's' wraps on save, 'r' unwraps on
** recover. 1 good, 0 failed (the rest of the file in in is read past).
*/
int asm_ext_copy(asm_t *t, const char *module, const sfhead *h, XDR *in, XDR *out, asm_stream_filter filter,
                 uint32_t filter_pct, asdf_wrapper *wrappers);

/*
** The readers of a module program's standard output on fd: the three count
** lines of an estimate (added to sv's estimate totals; fd is closed), and the
** save stream of a save (each file copied into sv's stream). prog names the
** program and module the module for messages; is_asmname when the module is
** this program itself. The error text, empty when everything was read.
*/
std::string asm_ext_read_estimate(asm_sv *sv, int fd, const char *prog, const char *module, bool is_asmname,
                                  asm_stream_filter filter);
std::string asm_ext_read_save(asm_sv *sv, int fd, const char *prog, const char *module, asm_stream_filter filter);

/* Reports names (newest first) of the current folder as not saved (32097 or 32098). */
void asm_ext_report_unsaved(asm_sv *sv, const idlist *names);

/* The process-wide list of modules whose program failed (tests). */
int asm_ext_module_failed(const idlist *mod);
/* Forgets the failed modules (tests). */
void asm_ext_reset_failed(void);
