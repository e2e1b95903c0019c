/*
** Release of lists of acquired credentials.
*/
#include "bxr/lib/rap/authgen_cred.h"

#include <stdlib.h>
#include <string.h>

void free_kp_authgen_cred_list(kp_authgen_cred *list)
{
    while (list != nullptr) {
        kp_authgen_cred *next = list->next;
        if (list->bytes != nullptr) {
            /* A credential is a secret: nothing of it stays in freed memory. */
            explicit_bzero(list->bytes, list->length);
            free(list->bytes);
        }
        if (list->gss_cred != nullptr && list->gss_release != nullptr) list->gss_release(list->gss_cred);
        free(list);
        list = next;
    }
}
