/*
** The data target's password of a program run by hand: read from the
** environment or from a descriptor it names, and the one message that tells
** a user where a password may come from when none was found, the safest
** remedies first.
*/
#pragma once

#include <string>

/* The environment variables of the password in clear and of a descriptor to read its first line from. */
#define KC_PASSWORD_ENV "DFA_SI_ZQ_PASSWORD"
#define KC_PASSWORD_FD_ENV "DFA_SI_ZQ_PASSWORD_FD"

/*
** The password of KC_PASSWORD_FD_ENV (the first line of the descriptor it
** names, which is closed), else of KC_PASSWORD_ENV, into clear; both are
** removed from the environment, so that no program the run starts inherits
** them. 1 with the password, 0 when neither is set, -1 with why set when the
** descriptor is no number or cannot be read.
*/
int kc_password_from_environment(std::string &clear, std::string &why);

/*
** Throws the errfailure msgnum of a run that found no valid password: it
** names `keladmin keycoffer -set`, the environment variable and the
** descriptor form, and the pair that names another credential store. run is
** "backup" or "recovery"; pairs is the option that gives pairs ("-a", "-h").
*/
void kc_password_missing(int msgnum, const char *run, const char *pairs);
