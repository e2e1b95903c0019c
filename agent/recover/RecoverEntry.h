// kelrecover's entry: the process prepared (library start-up, signals,
// usage and help), the run's identity and the agent bus set up, the
// data-target pairs of the command line rewritten into the form the recover
// run reads (DFA_SI_* names to BXR_DFA_SI_*, the password made readable),
// the host, device path and user checked, and the pairs BXR_DFA_SI=TRUE and
// BXR_DFA_SI_USE_ZQ=TRUE appended before the recover run takes over.
//
// The password (and a -p pass phrase) is overwritten in the process's own
// argument vector as soon as it has been copied, so the process list no
// longer shows it.
//
// Runs on the main thread before any other thread of the program exists.
#pragma once

#include "liblocal/kp_errinfo.h"

#include <stddef.h>

// Bytes of every argument buffer of the rewritten vectors.
constexpr size_t RECOVER_ARG_BUFFER = 4096;

// The whole entry: returns the process's exit status (0 after the usage or
// help text, 1 when the entry itself fails, else the recover run's status).
int recover_program_main(int argc, char **argv);

// Appends "-h" and text to extended (argc + 7 slots), copying the *count
// pointers of source into it first while its first slot is null; *count grows
// by two and the vector stays null-ended. Throws errfailure (187855, 15000)
// for a count below 1 or no vector, (187856, 15000) when a buffer cannot be had.
void add_default_option(int *count, char **source, char **extended, const char *text);

// Frees each non-null slot of the count + 1 slots of vector, then the vector.
void free_argument_vector(int count, char **vector);

// The first pass over argv: a null-ended copy of argc + 1 slots of
// at least RECOVER_ARG_BUFFER bytes (a longer argument whole), the argument after each bare "-h" rewritten to
// its BXR_DFA_SI_* name (a secret's text in argv overwritten once copied). Null when memory cannot be had;
// throws errfailure (198713) when a pair has no usable name, its alert written.
char **rewrite_recover_arguments(int argc, char **argv);

// The name a -h pair's name is rewritten to (the name itself when the
// table does not list it).
const char *rewritten_pair_name(const char *name);

// Overwrites the secrets of argv in place: the value of every -h pair whose
// name holds DFA_SI_ZQ_PASSWORD and the pass phrase of -p. The length stays,
// so the process list shows stars where the secret was.
void hide_argument_secrets(int argc, char **argv);
