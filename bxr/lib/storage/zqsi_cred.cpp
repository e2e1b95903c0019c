/*
** Server-independent credentials: passwords a run did not pass are taken from
** the credential store, the primary appliance is tried and, where failover is
** allowed, the secondary one, whose values then stand in the run attributes.
*/
#include "agentbase/keycoffer/kcsecrets.h"
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/storage/zqsi.h"
#include "liblocal/debug.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_structext.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

static bool dbg(int level, int bit)
{
    return Debug > level || (KpTrace & bit) != 0;
}

static const char *get(attrlist list, const char *name)
{
    return attrlist_getvalue(list, name);
}

static bool nonempty(const char *v)
{
    return v != nullptr && *v != '\0';
}

static const char *label(int secondary)
{
    return secondary ? "SECONDARY_SYSTEM" : "PRIMARY_SYSTEM";
}

static void print_free(errinfo *e)
{
    if (e == nullptr) return;
    err_print(e);
    err_free(e);
}

// Stores secret into name of *run and wipes the store's copy.
static void keep_secret(attrlist *run, const char *name, char **secret)
{
    attrlist_set(run, name, *secret);
    explicit_bzero(*secret, strlen(*secret));
    free(*secret);
    *secret = nullptr;
}

// The look-up key and required attributes of one user kind.
struct cred_key {
    const char *host, *device, *user; // values in the run attributes (device may be null)
    const char *secret_name;          // attribute that holds the secret
    bool extra;                       // the run attributes go along (tenant, certificate type)
};

static errinfo *missing(int msgid, const char *form, const char *arg)
{
    return msg_create(msgid, 53000, form, STX_KIND_TEXT, arg);
}

// Fills *k for kind, or an error for a missing attribute; *nothing 1 when there is nothing to look up.
static errinfo *key_for(attrlist run, int secondary, int kind, cred_key *k, bool *nothing)
{
    static const char fn[] = "zq_get_password_from_keycoffer";
    memset(k, 0, sizeof *k);
    *nothing = false;
    switch (kind) {
    case ZQSI_USER_QUORALINK:
    case ZQSI_USER_VDISK:
        k->host = get(run, secondary ? "DEVICE_HOST_SECONDARY" : "BXR_DFA_SI_ZQ_HOST");
        if (!nonempty(k->host))
            return missing(161507, "The DEVICE_HOST parameter value for [%s] is unspecified.\n",
                           label(secondary));
        if (kind == ZQSI_USER_QUORALINK) {
            k->device = get(run, secondary ? "DEVICE_PATH_SECONDARY" : "BXR_DFA_SI_DEVICE_PATH");
            if (!nonempty(k->device))
                return missing(161508, "The DEVICE_PATH parameter value for [%s] is unspecified.\n",
                               label(secondary));
            k->user = get(run, secondary ? "QUORALINK_USER_SECONDARY" : "BXR_DFA_SI_ZQ_USER");
            if (!nonempty(k->user))
                return missing(161509, "The QUORALINK_USER parameter value for [%s] is unspecified.\n",
                               label(secondary));
            k->secret_name = secondary ? "QUORALINK_PASSWORD_SECONDARY" : "BXR_DFA_SI_ZQ_PASSWORD";
        } else {
            k->user = get(run, secondary ? "ZQVDISK_USER_SECONDARY" : "BXR_DFA_SI_ZQ_VDISK_USER");
            if (!nonempty(k->user))
                return missing(161510, "The ZQVDISK_USER parameter value for [%s] is unspecified.\n",
                               label(secondary));
            k->device = get(run, secondary ? "ZQVDISK_POOL_SECONDARY" : "BXR_DFA_SI_ZQ_VDISK_POOLNAME");
            k->secret_name = secondary ? "ZQVDISK_PASSWORD_SECONDARY" : "BXR_DFA_SI_ZQ_VDISK_PASSWORD";
        }
        return nullptr;
    case ZQSI_USER_REWINDEL:
        if (secondary && dbg(2, 4))
            debugprintf("%s: Failover is not supported for Rewindel parameters. Turning off the failover "
                        "parameter.\n",
                        fn);
        k->host = get(run, "BXR_DFA_SI_RWL_MGMT_HOST");
        if (!nonempty(k->host))
            return missing(143319, "The '%s' parameter value is unspecified.\n", "BXR_DFA_SI_RWL_MGMT_HOST");
        k->user = get(run, "BXR_DFA_SI_RWL_USER");
        if (!nonempty(k->user))
            return missing(143319, "The '%s' parameter value is unspecified.\n", "BXR_DFA_SI_RWL_USER");
        k->secret_name = "BXR_DFA_SI_RWL_PASSWORD";
        return nullptr;
    case ZQSI_USER_DATAMGMT:
    case ZQSI_USER_CERT: {
        bool tvx = kind == ZQSI_USER_DATAMGMT;
        k->host = get(run, tvx ? "TVX_HOST" : "CERT_HOST");
        if (!nonempty(k->host)) {
            if (dbg(2, 4))
                debugprintf("%s: No %s is given: nothing to retrieve.\n", fn, tvx ? "TVX_HOST" : "CERT_HOST");
            *nothing = true;
            return nullptr;
        }
        if (tvx) {
            k->user = get(run, "TVX_USER");
            if (!nonempty(k->user))
                return missing(143319, "The '%s' parameter value is unspecified.\n", "TVX_USER");
            if (!nonempty(get(run, "TVX_TENANT")))
                return missing(143319, "The '%s' parameter value is unspecified.\n", "TVX_TENANT");
        } else if (!nonempty(get(run, "CERT_TYPE"))) {
            return missing(143319, "The '%s' parameter value is unspecified.\n", "CERT_TYPE");
        }
        k->secret_name = tvx ? "TVX_PASSWORD" : "CERT_VALUE";
        k->extra = true;
        return nullptr;
    }
    default:
        return msg_create(143318, 53000, "Internal error: User type is not valid.\n");
    }
}

errinfo *zq_get_password_from_keycoffer(attrlist *run, int secondary, int kind)
{
    static const char fn[] = "zq_get_password_from_keycoffer";
    if (run == nullptr || *run == nullptr)
        return msg_create(116367, 53000,
                          "No parameters have been specified to retrieve the password from the keycoffer.\n");
    const char *given = get(*run, "BXR_DFA_SI_ZQ_KEYCOFFER_PATH");
    bool by_default = !zqsi_given(given);
    const char *folder = by_default ? find_keycofferdir() : given;
    if (dbg(2, 4))
        debugprintf("%s: BXR_DFA_SI_ZQ_KEYCOFFER_PATH_VAR = [%s]\n", fn, folder != nullptr ? folder : "");

    cred_key k;
    bool nothing = false;
    errinfo *e = key_for(*run, secondary, kind, &k, &nothing);
    if (e != nullptr || nothing) return e;
    if (nonempty(get(*run, k.secret_name))) {
        if (dbg(2, 4)) debugprintf("%s: The password was provided: the keycoffer is not read.\n", fn);
        return nullptr;
    }

    char *secret = nullptr;
    errinfo *first = zq_retrieve_keycoffer_secrets_by_parameters(
        nullptr, folder, k.host, k.device, k.user, k.extra ? *run : nullptr, (unsigned)kind, &secret);
    if (first != nullptr && dbg(2, 4))
        debugprintf("%s: The keycoffer look-up failed: %s\n", fn, first->text != nullptr ? first->text : "");
    if (secret != nullptr) {
        if (dbg(2, 4)) debugprintf("%s: Successfully retrieved the password from the keycoffer.\n", fn);
        keep_secret(run, k.secret_name, &secret);
        err_free(first);
        return nullptr;
    }
    if (attrlist_getint(*run, "BXR_DFA_SI_APP_TYPE") == 1) return first;
    if (!by_default || first == nullptr) {
        err_free(first);
        return msg_create(102195, 53000, "Unable to retrieve the password from the keycoffer.\n");
    }

    const char *older = find_keycofferdir_old();
    if (!nonempty(older)) {
        print_free(msg_create(159426, 53000,
                              "Unable to retrieve the keycoffer directory for the pre-3.5 release.\n"));
        return first;
    }
    errinfo *again = zq_retrieve_keycoffer_secrets_by_parameters(nullptr, older, k.host, k.device, k.user,
                                                                 nullptr, (unsigned)kind, &secret);
    if (secret != nullptr) {
        keep_secret(run, k.secret_name, &secret);
        print_free(first);
        err_free(again);
        return nullptr;
    }
    if (again == nullptr)
        print_free(msg_create(102195, 53000, "Unable to retrieve the password from the keycoffer.\n"));
    else
        print_free(again);
    return first;
}

errinfo *get_si_attrlist_and_pwd_for_user(attrlist *run, attrlist *merge, int secondary, int kind)
{
    static const char fn[] = "get_si_attrlist_and_pwd_for_user";
    const char *user = nullptr;
    switch (kind) {
    case ZQSI_USER_VDISK:
        user = get(*run, secondary ? "ZQVDISK_USER_SECONDARY" : "BXR_DFA_SI_ZQ_VDISK_USER");
        break;
    case ZQSI_USER_REWINDEL:
        if (secondary && dbg(2, 4))
            debugprintf("%s: Failover is not supported for Rewindel parameters. Turning off the failover "
                        "parameter.\n",
                        fn);
        secondary = 0;
        user = get(*run, "BXR_DFA_SI_RWL_USER");
        break;
    case ZQSI_USER_DATAMGMT:
        user = get(*run, "TVX_USER");
        break;
    default:
        return msg_create(143318, 53000, "Internal error: User type is not valid.\n");
    }
    // A data-management user without its server has nothing to connect to: no list either.
    if (!zqsi_given(user) || (kind == ZQSI_USER_DATAMGMT && !zqsi_given(get(*run, "TVX_HOST")))) {
        if (dbg(2, 4)) debugprintf("%s: No user of kind %d: the keycoffer checking is skipped.\n", fn, kind);
        return nullptr;
    }
    const char *ql_user = get(*run, secondary ? "QUORALINK_USER_SECONDARY" : "BXR_DFA_SI_ZQ_USER");
    if (kind == ZQSI_USER_VDISK && ql_user != nullptr && strcmp(user, ql_user) == 0) {
        // The same user on the same system has one password.
        if (dbg(2, 4))
            debugprintf("%s: The ZQ VDISK user is the Quoralink user: its password is used.\n", fn);
        const char *pw = get(*run, secondary ? "QUORALINK_PASSWORD_SECONDARY" : "BXR_DFA_SI_ZQ_PASSWORD");
        attrlist_set(run, secondary ? "ZQVDISK_PASSWORD_SECONDARY" : "BXR_DFA_SI_ZQ_VDISK_PASSWORD", pw);
    } else {
        errinfo *e = zq_get_password_from_keycoffer(run, kind == ZQSI_USER_VDISK ? secondary : 0, kind);
        if (e != nullptr) return e;
    }
    attrlist built = nullptr;
    errinfo *e = zq_get_connect_bxrattrs(*run, secondary, kind, &built);
    if (e != nullptr) {
        attrlist_free(built);
        return e;
    }
    if (kind == ZQSI_USER_VDISK && secondary) {
        static const char *const pairs[][2] = {{"ZQVDISK_USER_SECONDARY", "BXR_DFA_SI_ZQ_VDISK_USER"},
                                               {"ZQVDISK_PASSWORD_SECONDARY", "BXR_DFA_SI_ZQ_VDISK_PASSWORD"},
                                               {"ZQVDISK_POOL_SECONDARY", "BXR_DFA_SI_ZQ_VDISK_POOLNAME"}};
        for (auto &p : pairs) {
            attr *a = attrlist_find(*run, p[0]);
            attrlist_setlist(run, p[1], a != nullptr ? a->values : nullptr);
        }
    }
    if (merge != nullptr) attrlist_merge(&built, merge);
    attrlist_free(built);
    return nullptr;
}

// The Quoralink credentials of one system: look-up, list, connection test; *list gets the list.
static errinfo *try_system(attrlist *run, int secondary, attrlist *list)
{
    attrlist_free(*list);
    *list = nullptr;
    errinfo *e = zq_get_password_from_keycoffer(run, secondary, ZQSI_USER_QUORALINK);
    if (e == nullptr) e = zq_get_connect_bxrattrs(*run, secondary, ZQSI_USER_QUORALINK, list);
    if (e == nullptr) e = zq_si_test_connection(*list);
    return e;
}

// Sets name of *run to a copy of from's values (none when from has none).
static void take(attrlist *run, const char *name, const char *from)
{
    attr *a = attrlist_find(*run, from);
    attrlist_setlist(run, name, a != nullptr ? a->values : nullptr);
}

errinfo *zq_check_init_connection(attrlist *run, int failover, attrlist *out)
{
    static const char fn[] = "zq_check_init_connection";
    attrlist_set(run, "QUORALINK_FAILOVER", "False");
    take(run, "BSM_SNAP_SG", "TMOR_PLOVX_RESTORE_SG");
    attrlist list = nullptr;
    errinfo *e = try_system(run, 0, &list);
    if (dbg(2, 4))
        debugprintf("%s: Primary Veltrane ZQ host is available for Quoralink credentials? %s.\n", fn,
                    e == nullptr ? "Yes" : "No");
    if (e != nullptr && !failover) {
        attrlist_free(list);
        return e;
    }
    if (e != nullptr) {
        if (dbg(2, 4))
            debugprintf("%s: Attempt to use the secondary Veltrane ZQ host for Quoralink credentials.\n", fn);
        if (!nonempty(get(*run, "DEVICE_HOST_SECONDARY"))) {
            if (dbg(2, 4)) debugprintf("%s: Secondary Veltrane ZQ host is not configured.\n", fn);
            attrlist_free(list);
            return e;
        }
        print_free(e);
        e = try_system(run, 1, &list);
        if (dbg(2, 4))
            debugprintf("%s: Secondary Veltrane ZQ host is available for Quoralink credentials? %s.\n", fn,
                        e == nullptr ? "Yes" : "No");
        if (e != nullptr) {
            attrlist_free(list);
            return e;
        }
        if (dbg(2, 4))
            debugprintf(
                "%s: Overwrite Veltrane ZQ connection info with secondary Veltrane ZQ host for Quoralink "
                "credentials.\n",
                fn);
        take(run, "BXR_DFA_SI_ZQ_HOST", "DEVICE_HOST_SECONDARY");
        take(run, "BXR_FC_HOSTNAME", "DEVICE_FC_SERVICE_SECONDARY");
        take(run, "BXR_DFA_SI_ZQ_USER", "QUORALINK_USER_SECONDARY");
        take(run, "BXR_DFA_SI_ZQ_PASSWORD", "QUORALINK_PASSWORD_SECONDARY");
        const char *fc = get(*run, "QUORALINK_FC_SECONDARY");
        if (nonempty(fc))
            take(run, "BXR_ENABLE_FC", "QUORALINK_FC_SECONDARY");
        else
            attrlist_set(run, "BXR_ENABLE_FC", "False");
        take(run, "BXR_DFA_SI_DEVICE_PATH", "DEVICE_PATH_SECONDARY");
        take(run, "BSM_SNAP_SG", "TMOR_PLOVX_RESTORE_SG_SECONDARY");
        attrlist_set(run, "QUORALINK_FAILOVER", "True");
    }
    if (out != nullptr) {
        attrlist_free(*out);
        *out = list;
    } else {
        attrlist_free(list);
    }
    return nullptr;
}

errinfo *zq_check_init_connection_multiple_zq_users(attrlist *run, int failover, attrlist *list, int *ok)
{
    static const char fn[] = "zq_check_init_connection_multiple_zq_users";
    errinfo *e = zq_check_init_connection(run, failover, list);
    if (e != nullptr) {
        *ok = 0;
        if (dbg(2, 4))
            debugprintf("%s: Error from zq_check_init_connection() using Quoralink credentials: %s.\n", fn,
                        e->text != nullptr ? e->text : "");
        return e;
    }
    *ok = 1;
    if (dbg(2, 4)) debugprintf("%s: Quoralink credentials were able to ping the ZQ host.\n", fn);
    const char *switched = get(*run, "QUORALINK_FAILOVER");
    int secondary = failover == 1 && switched != nullptr && strcasecmp(switched, "True") == 0;
    if (dbg(2, 4))
        debugprintf("%s: Secondary Veltrane ZQ host will be used for ZQ VDISK credentials? %s.\n", fn,
                    secondary ? "Yes" : "No");
    errinfo *vdisk = get_si_attrlist_and_pwd_for_user(run, list, secondary, ZQSI_USER_VDISK);
    if (vdisk != nullptr && dbg(2, 4))
        debugprintf("%s: ZQ VDISK credentials: %s.\n", fn, vdisk->text != nullptr ? vdisk->text : "");
    if (zqsi_given(get(*run, "TVX_HOST"))) {
        errinfo *tvx = get_si_attrlist_and_pwd_for_user(run, list, 0, ZQSI_USER_DATAMGMT);
        if (tvx != nullptr) {
            err_free(vdisk);
            return tvx;
        }
    }
    return vdisk;
}
