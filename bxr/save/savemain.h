/*
** The classic save command: its command line, the checks of its options
** against each other, the job around it and one save session per save set,
** with the small routines of the command (usage, command-line echo, the copy
** of a directive file read from standard input, the environment setter).
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_msgprint.h"

#include <stdint.h>

/* The option letters of the save command; every letter is handled by save_main. */
#define SAVE_OPTIONS "a:A:b:Bc:Cd:D:e:Ef:F:g:G:H:I:ijJ:k:Kl:Lm:M:nN:o:O:P:qQr:R:Ss:t:T:y:Y:uU:vVxX:w:W:z"

/* The save-set attribute of the appliance password (built-in-key form) of a server-independent save. */
#define SAVE_SI_PASSWORD_ATTR "BXR_DFA_SI_ZQ_PASSWORD"
/* The same password read from an inherited descriptor: "-a BXR_DFA_SI_ZQ_PASSWORD_FD=<descriptor>". */
#define SAVE_SI_PASSWORD_FD_ATTR "BXR_DFA_SI_ZQ_PASSWORD_FD"

/* Bytes of the group buffer (-g) and of the echoed command line. */
#define SAVE_GROUP_SIZE 1536
#define SAVE_CMDLINE_SIZE 12288

/* The -g group of the running command ("" for none). */
extern char Save_group[SAVE_GROUP_SIZE];
/* 1 once -N named the save set. */
extern int Save_name_given;

/*
** The save command. argc and argv are the command line (argv[0] the
** program's name); attrs (may be null) is copied as the save set's first
** attributes; mode goes to every session (1 allows the server-independent
** attributes, 3 remembers the save times per cluster host, 65 reads
** istrellmintegrated). *name_out (may be null) gets the backup name (heap,
** the caller frees it), *savetime_out (may be null) the save time;
** allow_times lets "-t" lines of the -I file set asof times. Returns the exit
** code: 0, 1, or the session's own result (-1, 5).
*/
int save_main(int argc, char **argv, attrlist attrs, int mode, char **name_out, int64_t *savetime_out,
              int allow_times);

/* Prints the usage text with the program name prog (may be null) to standard error. */
void save_usage(const char *prog, int dest = MSG_DEST_STDERR);

/*
** With Debug at 0 or more traces "save command line:" and the arguments
** joined by blanks (at most SAVE_CMDLINE_SIZE bytes), every password value
** shown as "******".
*/
void echo_command_line(int argc, char **argv);

/*
** The arguments joined by blanks into buf (size bytes, cut), each as
** mask_command_argument shows it. 1 (0 was a value that could not be
** delimited; every argument delimits its own now).
*/
int masked_command_line(int argc, char **argv, char *buf, size_t size);

/*
** Copies standard input into a new file "sdXXXXXX" (mode 0600 from its
** creation) in the temporary folder and reopens standard input on
** /dev/null. The file's path (heap, the caller frees it and deletes the
** file), or null when it cannot be made or written (the file is deleted).
*/
char *copy_stdin_to_tempfile(void);

/*
** "+N" retention: when every character of text is a decimal digit (an empty
** text counts as 0 days), *out = N x 86400 and 1; else *out = 0 and 0.
*/
int parse_relative_retention(const char *text, int64_t *out);

/* Puts name=value into the environment; a failure prints 90006 or 90007 and ends the process with 1. */
void set_env_var(const char *name, const char *value);

/*
** The 36-character date form of t into buf (at least 36 bytes): the local
** ctime text without its newline. Returns buf.
*/
char *save_date_text(int64_t t, char *buf);
