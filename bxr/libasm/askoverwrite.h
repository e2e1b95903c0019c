/*
** The recover shell's overwrite question: asked about one target, answered
** from the conflict-answer file when one is set, else on the terminal.
** Used by one thread at a time (the recover client's).
*/
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/*
** Prints "*!*!* File Conflict *!*!* " and text to standard error and reads
** replies until one is n, y, N or Y alone on its line: from the
** conflict-answer file when one is set, else from /dev/tty after the prompt
** "overwrite (n, y, N, Y) ? ". The reply's letter, or 'E' when there is no
** terminal or no further input.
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

#ifdef __cplusplus
}
#endif
