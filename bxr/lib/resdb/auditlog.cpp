/*
** The audit log of resource changes: switch, white list and the audit
** messages of create, delete and update.
*/
#include "bxr/lib/resdb/auditlog.h"

#include "bxr/lib/rap/restype.h"
#include "bxr/lib/resdb/reshand.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_user.h"

#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace
{

// Process-wide switch, accessed atomically through the three functions below. write_to_auditlog
// does not consult it, so the switch takes effect only where a caller asks
// bxr_auditlog_get_status.
int Audit_on;

// Marks a field not found yet. A stored value that reads "UNKNOWN" is treated just like a missing
// one.
const char UNKNOWN[] = "UNKNOWN";

// Takes the first value only, cut to 1023 characters; an attribute that is absent or has no values
// gives UNKNOWN.
std::string first_value(attrlist list, const char *name)
{
    attr *a = attrlist_find(list, name);
    if (a == nullptr || a->values == nullptr) return UNKNOWN;
    return std::string(a->values->text).substr(0, 1023);
}

} // namespace

int bxr_auditlog_get_status(void)
{
    return __atomic_load_n(&Audit_on, __ATOMIC_ACQUIRE);
}

void bxr_auditlog_enable_rap_trace(void)
{
    __atomic_store_n(&Audit_on, 1, __ATOMIC_RELEASE);
}

void bxr_auditlog_disable_rap_trace(void)
{
    __atomic_store_n(&Audit_on, 0, __ATOMIC_RELEASE);
}

// An unregistered type or an attribute without a handler gives 0, since attrhand_find accepts a
// null type. Encrypted attributes qualify even without ATTRF_AUDIT.
int bxr_auditlog_white_listed(const char *type, const char *name)
{
    const type_desc *t = type_find(type);
    const attrhand *h = attrhand_find(t, name);
    return h != nullptr && h->ah_info != nullptr &&
           (h->ah_info->ri_flags & (ATTRF_ENCRYPT | ATTRF_AUDIT)) != 0;
}

// op takes the values of HANDOP_CREATERES (1), HANDOP_DELETERES (2) and HANDOP_UPDATERES (4);
// others write nothing. Create and delete depend on the flag of the type, update on the flags of
// each attribute. A non-null err selects the failure message, but its contents are not logged.
void write_to_auditlog(const char *type, attrlist before, attrlist after, int op,
                       const audit_requester *requester, const errinfo *err)
{
    std::string name = first_value(before, "name");
    const type_desc *t = type_find(type);
    // The registered spelling of the type name is preferred. An unregistered type gets flags 0, so
    // its creations and deletions are not logged.
    std::string tname = t != nullptr ? t->td_name : first_value(before, "type");
    uint32_t tflags = t != nullptr ? t->td_flags : 0;
    // before has precedence and after fills the gaps: a name found only in after is taken from
    // there, and so is the type when it is still unknown.
    if (name == UNKNOWN && after != nullptr) {
        name = first_value(after, "name");
        if (tname == UNKNOWN) tname = first_value(after, "type");
    } else if (tname == UNKNOWN && after != nullptr) {
        tname = first_value(after, "type");
    }
    std::string user = UNKNOWN, host = UNKNOWN;
    if (requester != nullptr) {
        user = requester->ar_user;
        host = requester->ar_host;
    }
    // User and host fall back separately, so a requester with a known user but an UNKNOWN host
    // keeps its user and gets the local host name.
    if (requester == nullptr || user == UNKNOWN) {
        char buf[256];
        getusername(buf, sizeof buf);
        user = buf;
    }
    if (requester == nullptr || host == UNKNOWN) {
        char buf[256] = "";
        // The zeroed buffer and the size less one keep the text terminated even when the name is
        // cut. On failure the host is logged as empty.
        if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
        host = buf;
    }
    // Has to follow the lookups above, which test for UNKNOWN.
    if (name == UNKNOWN) name = "default";
    // These point into the strings, which must not change from here on.
    const char *ty = tname.c_str(), *nm = name.c_str(), *us = user.c_str(), *ho = host.c_str();
    switch (op) {
    case 1:
        if (!(tflags & TYPEF_AUDIT)) return;
        if (err == nullptr)
            msg_print(
                53111, 31000, MSG_DEST_AUDIT,
                "Successfully created Resource type: '%s', Resource name: '%s' by user: '%s' on host: '%s'",
                STX_KIND_TEXT, ty, STX_KIND_TEXT, nm, STX_KIND_USER, us, STX_KIND_HOST, ho);
        else
            msg_print(53112, 32003, MSG_DEST_AUDIT,
                      "Failed to create Resource type: '%s', Resource name: '%s' by user: '%s' on host: '%s'",
                      STX_KIND_TEXT, ty, STX_KIND_TEXT, nm, STX_KIND_USER, us, STX_KIND_HOST, ho);
        return;
    case 2:
        if (!(tflags & TYPEF_AUDIT)) return;
        if (err == nullptr)
            msg_print(
                53113, 31000, MSG_DEST_AUDIT,
                "Successfully deleted Resource type: '%s', Resource name: '%s' by user: '%s' on host: '%s'",
                STX_KIND_TEXT, ty, STX_KIND_TEXT, nm, STX_KIND_USER, us, STX_KIND_HOST, ho);
        else
            msg_print(53114, 32004, MSG_DEST_AUDIT,
                      "Failed to delete Resource type: '%s', Resource name: '%s' by user: '%s' on host: '%s'",
                      STX_KIND_TEXT, ty, STX_KIND_TEXT, nm, STX_KIND_USER, us, STX_KIND_HOST, ho);
        return;
    case 4: {
        // An update is described by its differences, so both states are needed.
        if (before == nullptr || after == nullptr) return;
        // Both directions, so that an attribute set for the first time is audited as well.
        attrlist changed = attrlist_changed(type, before, after);
        attrlist added = attrlist_changed(type, after, before);
        attrlist_merge(&added, &changed);
        attrlist_free(added);
        for (const attr *a = changed; a != nullptr; a = a->next) {
            // Each attribute is judged alone: if three changed and one is flagged, one message is
            // written. The message names the attribute but not its values.
            if (!bxr_auditlog_white_listed(type, a->name)) continue;
            if (err == nullptr)
                msg_print(
                    53115, 0, MSG_DEST_AUDIT,
                    "Successfully modified Resource type: '%s', Resource name: '%s' for Attribute: '%s' by "
                    "user: '%s' on host: '%s'",
                    STX_KIND_TEXT, ty, STX_KIND_TEXT, nm, STX_KIND_TEXT, a->name, STX_KIND_USER, us,
                    STX_KIND_HOST, ho);
            else
                msg_print(
                    53116, 32005, MSG_DEST_AUDIT,
                    "Failed to modify Resource type: '%s', Resource name: '%s' for Attribute: '%s' by user: "
                    "'%s' on host: '%s'",
                    STX_KIND_TEXT, ty, STX_KIND_TEXT, nm, STX_KIND_TEXT, a->name, STX_KIND_USER, us,
                    STX_KIND_HOST, ho);
        }
        // Freed only after the loop, because a->name is read from this list for the messages.
        attrlist_free(changed);
        return;
    }
    default:
        return;
    }
}
