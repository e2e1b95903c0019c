/*
** Lists of acquired credentials (kp_authgen_cred) that the authentication
** client hands to auth_create_default: their release.
*/
#pragma once

#include "rpc/lib/authgen.h"

/*
** Frees every node of list (null: nothing) and its credential: the bytes of a
** KRZM credential are overwritten before they are freed, a GSS credential is
** released through its mechanism.
*/
void free_kp_authgen_cred_list(kp_authgen_cred *list);
