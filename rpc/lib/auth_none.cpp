/*
** The AUTH_NONE flavour: one handle shared by the whole process, whose null
** credential and verifier are encoded once and written as they are.
*/
#include "rpc/lib/auth.h"
#include "rpc/lib/rpc_msg.h"

#include <string.h>

/* Bytes reserved for the encoded pair; each null authenticator takes 8. */
#define AUTHNONE_MARSHAL_SIZE 20

/* The shared handle and its encoded credential plus verifier. */
static struct {
    AUTH auth;                              /* the handle */
    char marshalled[AUTHNONE_MARSHAL_SIZE]; /* credential and verifier as encoded */
    unsigned int mcnt;                      /* bytes of it in use; 0 until built */
} authnone;

static void authnone_nextverf(AUTH *) {}

static bool_t authnone_marshal(AUTH *, XDR *xdrs, const char *, unsigned int, uint32_t, uint32_t)
{
    return xdr_putbytes(xdrs, authnone.marshalled, authnone.mcnt);
}

static bool_t authnone_validate(AUTH *, struct opaque_auth *)
{
    return 1;
}

static bool_t authnone_refresh(AUTH *)
{
    return 0;
}

static bool_t authnone_expired(AUTH *, int)
{
    return 0;
}

static void authnone_destroy(AUTH *) {}

static bool_t authnone_control(AUTH *, int request, void *argument)
{
    if (request != AUTH_CTL_GET_TYPE || argument == nullptr) return 0;
    *(int *)argument = AUTH_TYPE_NONE;
    return 1;
}

static const struct auth_ops authnone_ops = {authnone_nextverf, authnone_marshal, authnone_validate,
                                             authnone_refresh,  authnone_expired, authnone_destroy,
                                             authnone_control};

AUTH *__krzm_authnone_create(void)
{
    /* Built without a lock: two threads that race here write the same bytes. */
    if (__atomic_load_n(&authnone.mcnt, __ATOMIC_ACQUIRE) == 0) {
        char buf[AUTHNONE_MARSHAL_SIZE];
        struct opaque_auth null_auth = {AUTH_NONE, nullptr, 0};
        XDR xdrs;
        __krzm_xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        __krzm_xdr_opaque_auth(&xdrs, &null_auth);
        __krzm_xdr_opaque_auth(&xdrs, &null_auth);
        unsigned int n = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        memcpy(authnone.marshalled, buf, n);
        authnone.auth.ah_cred = null_auth;
        authnone.auth.ah_verf = null_auth;
        authnone.auth.ah_ops = &authnone_ops;
        __atomic_store_n(&authnone.mcnt, n, __ATOMIC_RELEASE);
    }
    return &authnone.auth;
}
