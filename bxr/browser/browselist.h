/*
** The recover shell's listings of the browse tree: the Unix forms of ls, ll
** and lf and the DOS forms of dir and dir /w, with their options, the column
** layout and the mark character in front of marked names.
*/
#pragma once

#include "bxr/browser/browsetree.h"

#include <stddef.h>
#include <time.h>

/* The listing options, one flag each, named by their option letters. */
typedef struct ls_options {
    int a; /* names beginning with "." */
    int A; /* the same but "." and ".." */
    int b; /* DOS wide form: directories in brackets */
    int c; /* change time for the time column and sort */
    int C; /* columns */
    int d; /* directory arguments as entries */
    int F; /* a type character after names */
    int g; /* the group column */
    int i; /* the file id column */
    int l; /* long form */
    int L; /* symbolic links' targets instead of the links */
    int p; /* DOS form of lines */
    int q; /* characters below 32 and 127 as "?" */
    int r; /* sort direction: 1 ascending, -1 descending */
    int R; /* subdirectories recursively */
    int s; /* size in kilobytes; with l the "total" line */
    int S; /* save time for the time column and sort */
    int t; /* sort by time, newest first */
    int u; /* access time (Unix namespace only) */
} ls_options;

extern ls_options Ls_opts; /* the options in force */
extern char Ls_markchar;   /* printed before a marked name: ' ' until the recover program sets '+' */
extern int Ls_termwidth;   /* columns of the listing; 0 until the first listing finds them */
extern time_t Ls_reftime;  /* reference of the time column; 0 until the first listing reads the clock */

/* Sets every option to its reset value. */
void ls_reset_options(void);

/* Switches the option of letter on; l turns C off, and so does any letter while l is on. */
void ls_set_option(int letter);

/*
** The shell's presets for a listing command: "ll" (l g s F), "lf" (F), a
** prefix of "dir" in any case (l g s F p, or F b when the first argument
** is "/w", which is then consumed; "dir/w" is the same), "ls" none. The
** options are reset first. Returns how many leading arguments were consumed
** (0 or 1); -1 when cmd is no listing command.
*/
int ls_preset(const char *cmd, int argc, char **argv);

/*
** Lists argv: option words (each beginning with "-") and then names; "."
** without names. 0, or -1 for an unknown option or exhausted memory (the
** shell prints its usage then). mark_children goes to the directory expansion.
*/
int browse_ls(int argc, char **argv, int mark_children);

/* Lists the directory at path, with a "path:" header when asked. */
void ls_dir(const char *path, int header, int mark_children);

/* Prints the entries first to last (a sorted array) in columns or one a line. */
void ls_columns(entry **first, entry **last);

/* The text of ep's line without its newline (a static buffer, valid until the next call). */
const char *ls_line(entry *ep);

/* The listing's order of two entries (pointers to entry pointers, for qsort). */
int ls_compare(const void *a, const void *b);
