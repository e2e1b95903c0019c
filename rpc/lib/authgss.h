/*
** The RPCSEC_GSS client over the gsskrzmv1 mechanism: context establishment
** with the server over a client handle, the optional application token and
** switch to encrypted record fragments, and the AUTH handle that signs every
** call and checks every reply.
*/
#pragma once

#include "rpc/lib/auth.h"
#include "rpc/lib/clnt.h"
#include "rpc/lib/gsskrzmv1.h"

/* RPCSEC_GSS control procedures of the credential. */
#define RPCSEC_GSS_DATA 0
#define RPCSEC_GSS_INIT 1
#define RPCSEC_GSS_CONTINUE_INIT 2
#define RPCSEC_GSS_APPTOKEN 4
#define RPCSEC_GSS_ENCRYPT 5

/* The mechanism type word that names gsskrzmv1 in an init argument. */
#define RPCSEC_GSS_MECH_GSSKRZMV1 4

/*
** A new RPCSEC_GSS handle for clnt (not null; its own slot is left as it
** was: the caller installs the handle). host names the server (null: the
** numeric address of clnt's peer); cred (may be null: a user credential is
** acquired for the call and released) stays the caller's; encrypt 1 asks
** for an encrypted connection. Null with the thread's creation error set.
** Freed by AUTH_DESTROY.
*/
AUTH *authgss_create(CLIENT *clnt, const char *host, int number, gsskrzmv1_credential *cred, int encrypt);

/* Stores the GSS application id, the identity kind of the credentials authgss_create acquires. */
void set_authgss_appid(int id);

/*
** The session key of a type-2 or type-3 temporary credential from the local
** authentication daemon (program 390436 version 1 over TCP on this host),
** moved into cred: the mechanism's default source of session keys.
*/
errinfo *gsskrzmv1_daemon_ssnkey(gsskrzmv1_credential *cred, const gsskrzmv1_cred *temporary);
