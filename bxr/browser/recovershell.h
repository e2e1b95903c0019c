/*
** The interactive recover shell: the "recover> " prompt loop over the
** browse tree, its command table with abbreviations, the command-line
** tokenizer with pattern expansion, and the commands that walk, list,
** mark, relocate and recover.
*/
#pragma once

#include "bxr/browser/browsetree.h"
#include "liblocal/kp_vallist.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of one line read at the prompt (at most 8191 characters). */
#define SHELL_LINE_SIZE 8192

/* Results of shell_next_word. */
#define SHELL_WORD 1      /* a word was taken */
#define SHELL_NO_WORD 0   /* the line has no further word */
#define SHELL_BAD_WORD -1 /* a quote was left open */

/* Results of pmatch. */
#define PMATCH_NONE 0    /* the path is not matched */
#define PMATCH_WHOLE 1   /* every component of both matched */
#define PMATCH_PARTIAL 2 /* the path matched a leading part of the pattern */

/* A command handler: argv[0] is the command word as typed, argv[argc] null. 0, or -1 after the usage. */
typedef int (*shell_handler)(int argc, char **argv);

/* One row of the command table. */
typedef struct shell_command {
    const char *name;      /* the command word */
    shell_handler handler; /* what runs it */
    int msgid;             /* message of the help text; 0: none */
    const char *help_form; /* the default help text, or null */
    const char *help;      /* the rendered help text (made on the first lookup), or null */
} shell_command;

extern int Recover_stop_on_error;    /* the recover program's stop-on-error switch; 0 */
extern vallist Directed_passphrases; /* the recover program's pass phrases for a directed recover, or null */

/* The prompt loop: reads and runs commands until quit, exit, end of input or an interrupt. */
void runcmdshell(void);

/*
** The body of cd: walks to name (index form, relative to Cwd when not
** absolute) and, when it is a readable directory, writes its canonical
** browse path into cwd (BROWSE_PATH_SIZE bytes; may be Cwd). 0, or -1 when
** the path is not in the index; the other refusals are printed.
*/
int change_dir(const char *name, char *cwd);

/*
** Prints prompt on standard error and reads one line of standard input.
** The line without its newline and trailing blanks, in a static buffer
** overwritten by the next call; null for an empty line or end of input.
*/
char *prompt_line(const char *prompt);

/*
** The row word selects (a case-insensitive prefix of one command, or
** "dir/w"), or null after printing why there is none (ambiguous, unknown).
*/
const shell_command *find_command(const char *word);

/* Prints "usage: " and the help text of the command word names. */
void command_usage(const char *word);

/*
** Takes the next word of the line at *cursor into word (size bytes; a word
** that does not fit is cut) and moves *cursor past it. *pattern (may be
** null) is set when an unquoted "*", "?" or "[" was in it. SHELL_WORD,
** SHELL_NO_WORD at the end of the line or for an empty word ("" or ''),
** or SHELL_BAD_WORD after printing the open quote.
*/
int shell_next_word(const char **cursor, char *word, size_t size, int *pattern);

/*
** Splits line into the command word and its arguments, pattern words
** replaced by their matches in the browse tree. The row and *argc, *argv
** (owned copies ending with a null entry; free with free_command_args), or
** null with *argv null when the line runs nothing (the reason printed).
*/
const shell_command *parse_command_line(const char *line, int *argc, char ***argv);
/* Frees an argument vector of parse_command_line; null is ignored. */
void free_command_args(int argc, char **argv);

/* Component-wise shell-pattern match of path against pattern, both absolute: PMATCH_*. */
int pmatch(const char *path, const char *pattern);

/*
** Appends to *list, in tree order, the absolute browse path of every entry
** at or below path that pattern matches whole. convert: also try the
** pattern in the local multibyte form. Returns the number appended.
*/
int expand_pattern(const char *path, const char *pattern, vallist *list, int convert);

#ifdef __cplusplus
}
#endif
