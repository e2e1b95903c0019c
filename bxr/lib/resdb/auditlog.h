/*
** The audit log of resource changes: the process-wide audit switch, the
** white list of audited attributes, and the audit messages of a create,
** delete or update of a resource.
*/
#pragma once

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_errinfo.h"

#define AUDIT_USER_MAX 32 /* bytes of a requester's user name */
#define AUDIT_HOST_MAX 64 /* bytes of a requester's host name */

/* The remote caller of an audited operation. */
typedef struct audit_requester {
    char ar_user[AUDIT_USER_MAX + 1]; /* user name, or "UNKNOWN" */
    char ar_host[AUDIT_HOST_MAX + 1]; /* host name, or "UNKNOWN" */
} audit_requester;

/* 1 while the audit switch is on (off at start). */
int bxr_auditlog_get_status(void);
void bxr_auditlog_enable_rap_trace(void);
void bxr_auditlog_disable_rap_trace(void);

/* 1 when type is registered and its attribute attr carries the encrypt or security-audit flag. */
int bxr_auditlog_white_listed(const char *type, const char *attr);

/*
** Writes the audit messages (message destination MSG_DEST_AUDIT) of
** operation op (1 create, 2 delete, 4 update; others write nothing) on a
** resource of type (may be null) by requester (may be null: this process's
** user), before and after the operation (either may be null); err (may be
** null) is the operation's error, which selects the "Failed" messages.
*/
void write_to_auditlog(const char *type, attrlist before, attrlist after, int op,
                       const audit_requester *requester, const errinfo *err);
