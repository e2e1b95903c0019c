/*
** The host's operating-system description for resources and reports, the
** table of client operating-system types, and the joining and splitting of
** command lines (shell and Microsoft run-time conventions).
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

struct errinfo;

#define SYSDESC_TEXT 256 /* size of each text of the description */

/* What sysdesc fills. */
typedef struct kp_sysdesc {
    char arch[SYSDESC_TEXT];           /* uname machine */
    char kernel_arch[SYSDESC_TEXT];    /* uname machine */
    char cpu_type[SYSDESC_TEXT];       /* uname machine */
    char machine_type[SYSDESC_TEXT];   /* "server" */
    char os[SYSDESC_TEXT];             /* distribution description, else system name and release */
    uint64_t space_used;               /* local file systems in use, units of 1,024,000 bytes */
    int32_t ncpus;                     /* get_num_processors */
    int32_t ndisks;                    /* -1 */
    char client_os_type[SYSDESC_TEXT]; /* "Linux" */
    int32_t further;                   /* -1 (not read by anyone) */
    uint64_t memory;                   /* total memory in bytes, 0 when unknown */
} kp_sysdesc;

/* Where the hypervisor probe runs; null restores "/usr/sbin/dmidecode". */
void kp_hostos_set_dmidecode(const char *path);

/* Fills desc (not null). 0. */
int sysdesc(kp_sysdesc *desc);

/* "Linux". */
const char *get_client_os_string(void);
/* Name of client operating-system type number n ("OS Unknown" for unknown numbers). */
const char *get_client_os_type_string(int n);
/* Number of an exact type name (1 to 27), else -1. */
int get_client_os_type(const char *name);
/*
** The PRETTY_NAME value of a release file's text (the text is changed in
** place), else the whole text with its newlines made blanks. Not null.
*/
char *get_client_os_version(char *text);
/* 1 for the four Windows NT type names, else 0. */
int is_nt_OS(const char *name);
/*
** *where (not null) gets "VMware", "Hyper-V" or "<n/a>" (heap, the caller
** frees) as the hypervisor probe tells, or stays null when it says nothing.
** Null, or an error object (167073 null where, 167074 probe not started).
*/
struct errinfo *get_client_os_vm_string(char **where);
/* is_selinux_enabled of libselinux, asked once; 0 without the library. */
int kp_is_selinux_enabled(void);

/*
** The arguments of argv joined by blanks into buf (size bytes), or into a
** heap text when buf is null (the caller frees). With shell_quote, an
** argument holding anything but letters, digits and "-_./:=,+" (or empty)
** is put in double quotes with '\', '"', '$' and '`' escaped, so that
** "/bin/sh -c" sees it as one word. Without, the Microsoft convention is
** used. Null for an empty vector or when buf is too small.
*/
char *command_string(char *const argv[], int shell_quote, char *buf, size_t size);

/*
** Splits line in place into tokens (see the file's description of quotes,
** parentheses and escapes); *tokens gets a heap null-terminated vector into
** line (the caller frees the vector only), *count its length. seps (may be
** null) are separator characters. Null, or error 84750 when memory fails.
*/
struct errinfo *tokenize(char *line, int *count, char ***tokens, const char *seps, int escapes);

/*
** arg quoted by the Microsoft run-time convention into buf (size bytes; may
** be null with size 0): unchanged unless force, empty, or holding blanks,
** tabs, newlines, vertical tabs or quotes. The length of the quoted form plus one.
*/
size_t win32_arg_quote(const char *arg, char *buf, size_t size, int force);
/* The quoted arguments joined by blanks (heap, the caller frees), or null. */
char *win32_argv_quote(char *const argv[]);
