/*
** Recover conflict prompts and password hooks. A recover that meets an
** existing file asks for one answer character: from the thread's answer
** stream when a controlling program gave one (the question then goes to
** standard error), else on the terminal. The recover shell's overwrite
** question reads the conflict-answer file instead when one is set. The
** password hooks let an embedding program take over the password prompts of
** password-protected files.
*/
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks that take over the password prompts; a null member keeps the built-in one. */
typedef struct asm_pw_hooks {
    /* As asm_read_password: the password's length in buf, 0 for none. */
    int (*read_password)(char *buf, int size, const char *file);
    /* As asm_wrong_password. */
    void (*wrong_password)(const char *file);
} asm_pw_hooks;

/*
** The conflict question about file: one of y Y n N r R o O, or 'E' when no
** answer can be had. Serialised by the thread's prompt mutex when it has
** one; an empty answer takes the thread's default answer (rename unless
** set). The answer stream, once it ends or cannot be written to, is closed
** for good and later questions go to the terminal.
*/
char asm_conflict_prompt(const char *file);

/*
** The overwrite-only question "overwrite (n, y, N, Y) ? ": from the answer
** stream as the conflict question, else on the terminal, where only n, y, N
** or Y alone on the line is taken. The answer, or 'E'.
*/
char asm_overwrite_prompt(const char *file);

/*
** The recover shell's overwrite question: prints "*!*!* File Conflict *!*!* "
** and text to standard error and reads replies until one is n, y, N or Y
** alone on its line from the conflict-answer file when one is set (each
** question takes the next lines), else asks asm_overwrite_prompt. The reply's
** letter, or 'E' when there is no terminal or no further input.
*/
char ask_overwrite(const char *text);

/* Names the conflict-answer file (a copy), or none for null. */
void set_conflict_answer_file(const char *path);

/*
** Checks one answer line (may end with its newline): a line that is only a
** newline takes the thread's default answer first; a localised one-letter
** answer (Y y N n R r O o) becomes that letter in line[0]; a line beginning
** with one of N O R Y n o r y is kept. 1 when acceptable, 0 after printing
** "unknown response" (also for null).
*/
int asm_check_answer(char *line);

/* Copies hooks into the calling thread's state (made on first use); null removes them. */
void asm_set_pw_hooks(const asm_pw_hooks *hooks);

/*
** The password of file into buf (size bytes, cut to size - 1 and
** terminated), read on the terminal without echo; without a file the
** password to encode, asked again until it has 5 characters. The length, 0
** for an empty line or no terminal. The thread's hook answers instead when
** set. The caller overwrites buf once it has used it.
*/
int asm_read_password(char *buf, int size, const char *file);

/* Tells that the password of file was wrong (the thread's hook when set). */
void asm_wrong_password(const char *file);

#ifdef __cplusplus
}
#endif
