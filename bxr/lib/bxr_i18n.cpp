/*
** Localised names of the backup server: three match tables over message ids,
** the resource-name catalogue in a case-blind tree built once, and the
** multibyte width of values.
*/
#include "bxr/lib/bxr_i18n.h"

#include "bxr/lib/rap/rap_i18n.h"
#include "liblocal/kp_encoding.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_ordered.h"
#include "liblocal/kp_structext.h"
#include "liblocal/kp_time.h"

#include <mutex>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

struct i18n_row {
    const char *key;  /* the server's word */
    int msgid;        /* its message */
    const char *text; /* English display text; null: the word */
};

const i18n_row bxr_attr_rows[] = {
    {"remote access", 2378, nullptr},   {"server OS type", 2822, nullptr}, {"client OS type", 2975, nullptr},
    {"Brellix version", 2976, nullptr}, {"CPUs", 2977, nullptr},
};

const i18n_row bxr_value_rows[] = {
    {"Yes", 2392, nullptr},
    {"No", 2393, nullptr},
    {"initialize unload", 3668, nullptr},
    {"eject initialize", 3669, nullptr},
    {"Load", 3671, nullptr},
    {"Unload", 3672, nullptr},
    {"Label", 2868, nullptr},
    {"Inventory", 3673, nullptr},
    {"Verify", 3674, nullptr},
    {"Add", 3811, nullptr},
    {"Remove", 3812, nullptr},
    {"Release Device", 3813, nullptr},
    {"Set cleaning cartridge uses left", 3814, nullptr},
    {"7g", 3815, nullptr},
    {"ADIC-1200c/ADIC-1200d", 3730, nullptr},
    {"ADIC-1200c", 3731, nullptr},
    {"ADIC-VLS", 3732, nullptr},
    {"ARC-DiamondBack", 3689, nullptr},
    {"Disabled", 2401, nullptr},
    {"Enabled", 2400, nullptr},
    {"scheduled", 3735, nullptr},
    {"running", 3736, nullptr},
    {"completed", 3737, nullptr},
    {"failed", 3738, nullptr},
    {"Add Device", 3681, nullptr},
    {"Remove Device", 3682, nullptr},
    {"1", 3733, nullptr},
    {"AixOS", 3819, "AIX"},
    {"DecAxpOS", 3822, "Digital Unix"},
    {"DOS", 3823, "DOS"},
    {"HpOS", 3824, "HP-UX"},
    {"Linux", 3826, "Linux"},
    {"MacOS", 3827, "Macintosh OS"},
    {"NetWareOS", 3828, "NetWare"},
    {"SequentOS", 3832, "DYNIX"},
    {"SgiOS", 3833, "IRIX System"},
    {"Solaris on Intel", 3835, "Solaris x86"},
    {"Solaris", 3836, "Solaris"},
    {"Solaris PPC", 3837, "Solaris PPC"},
    {"SunOS", 3838, "SunOS"},
    {"Windows NT Server on Intel", 3842, "Windows NT Server for Intel"},
    {"Windows NT Workstation on Intel", 3843, "Windows NT Workstation for Intel"},
    {"Windows 2003 Server on Intel Itanium", 3844, "Windows 2000 Server for Intel Itanium"},
    {"Windows XP Workstation on Intel Itanium", 3845, "Windows 2000 Workstation for Itanium"},
    {"Windows NT Server on Alpha", 3846, "Windows NT Server for Alpha"},
    {"Windows NT Workstation on Alpha", 3847, "Windows NT Workstation for Alpha"},
};

const i18n_row final_rows[] = {
    {"succeeded", 3849, nullptr},
    {"failed", 3738, nullptr},
    {"abandoned", 3850, nullptr},
    {"was never started", 3851, nullptr},
};

template <size_t N> const char *match(const i18n_row (&rows)[N], const char *word)
{
    for (const i18n_row &r : rows)
        if (strcmp(r.key, word) == 0) return msg_lit_create(r.msgid, r.text ? r.text : r.key);
    return nullptr;
}

/* The rows of the resource-name catalogue that the system looks up. */
struct rname_row {
    btree_node link;     /* tree links; first */
    const char *name;    /* resource, attribute or category name */
    const char *literal; /* "id:text" */
};

rname_row rname_rows[] = {
    {{}, "*checkpoint_id", "89894:*checkpoint_id"},
    {{}, "*checkpoint_seq", "89895:*checkpoint_seq"},
};

btree rname_tree;
std::once_flag rname_once;

int rname_node_cmp(const btree_node *a, const btree_node *b)
{
    return strcasecmp(reinterpret_cast<const rname_row *>(a)->name,
                      reinterpret_cast<const rname_row *>(b)->name);
}

int rname_key_cmp(const void *key, const btree_node *node)
{
    return strcasecmp(static_cast<const char *>(key), reinterpret_cast<const rname_row *>(node)->name);
}

// Built once for all threads: lookups may come from any thread at any time.
void rname_build()
{
    btree_init(&rname_tree, rname_node_cmp, rname_key_cmp, nullptr);
    for (rname_row &r : rname_rows)
        btree_insert(&rname_tree, &r.link);
    btree_balance(&rname_tree);
}

} // namespace

const char *i18n_bxrattr(const char *name)
{
    if (name == nullptr) return name;
    const char *t = match(bxr_attr_rows, name);
    return t ? t : i18n_rapattr(name);
}

const char *i18n_bxrval(const char *value)
{
    if (value == nullptr) return value;
    const char *t = match(bxr_value_rows, value);
    return t ? t : i18n_rapval(value);
}

const char *i18n_fmsg(const char *msg)
{
    if (msg == nullptr) return msg;
    for (const i18n_row &r : final_rows)
        if (strncmp(msg, r.key, strlen(r.key)) == 0) return msg_lit_create(r.msgid, r.key);
    return msg;
}

const char *do_lookup_i18n_rname(const char *name)
{
    if (name == nullptr) return name;
    std::call_once(rname_once, rname_build);
    const btree_node *n = btree_search(&rname_tree, name);
    return n ? reinterpret_cast<const rname_row *>(n)->literal : name;
}

const char *lookup_i18n_rname(const char *name, char *buf)
{
    const char *lit = do_lookup_i18n_rname(name);
    if (lit == nullptr || strchr(lit, ':') == nullptr) return name;
    return render_literal_id(nullptr, lit, buf);
}

const char *lookup_i18n_volop(const char *name)
{
    return lookup_i18n_rname(name, nullptr);
}

long mbs_strlen(const char *s)
{
    if (s == nullptr) return 0;
    // Room for the widest multibyte form of every character.
    size_t size = strlen(s) * 4 + 1;
    char *mbs = static_cast<char *>(malloc(size));
    if (mbs == nullptr) return -1;
    size_t length = 0;
    mbs[0] = '\0';
    kp_utf8s_to_mbs(mbs, s, size, &length);
    long n = kp_mbs_len(mbs);
    free(mbs);
    return n;
}

long get_longestlength(const reslist *list, const char *name)
{
    long longest = 0;
    for (const reslist *r = list; r != nullptr; r = r->next) {
        attr *a = attrlist_find(r->rl_attrs, name);
        if (a == nullptr || a->values == nullptr) continue;
        const char *v = a->values->text;
        char when[128];
        if (strcmp(name, "last start") == 0 || strcmp(name, "start time") == 0)
            v = i18n_long_time(bxr_getdate(v), when, sizeof when);
        long n = mbs_strlen(v);
        if (n > longest) longest = n;
    }
    return longest;
}
