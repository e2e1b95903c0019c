/*
** User access lists: the entry language (single names, user@host,
** host/user, net groups, directives and the attribute form), the match of
** an identity against a list, the validation of a list and list overlap.
*/
#include "bxr/lib/resdb/userlist.h"

#include "bxr/lib/rap/bxr_auth.h"
#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_socket.h"
#include "liblocal/kp_user.h"

#include <ctype.h>
#include <mutex>
#include <netdb.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

const size_t WORD_MAX = 1023;
const size_t MATCH_MAX = 8287;

enum tok_kind { T_END, T_SEP, T_NAME, T_KEY, T_BAD };

struct token {
    tok_kind kind;
    char sep;         // T_SEP, T_BAD
    std::string text; // T_NAME, T_KEY (lower case for keys)
};

const char *const KEYWORDS[] = {"user",    "group",     "domain", "domaintype",     "host",      "domainsid",
                                "usersid", "domainpdc", "isroot", "bqinstancename", "bqinstname"};

void lex(const char *s, std::vector<token> &out)
{
    const char *p = s != nullptr ? s : "";
    for (;;) {
        while (*p == ' ')
            p++;
        if (*p == '\0') break;
        if (strchr("#=&@/,", *p) != nullptr) {
            out.push_back(token{T_SEP, *p, ""});
            p++;
            continue;
        }
        if (*p == '\t' || *p == '\n') {
            out.push_back(token{T_BAD, *p, ""});
            p++;
            continue;
        }
        std::string w;
        char q = (*p == '"' || *p == '\'') ? *p : 0;
        if (q != 0) {
            p++;
            while (*p != '\0' && *p != q)
                w += *p++;
            if (*p == q) p++;
        } else {
            while (*p != '\0' && strchr("#=&@/,\t\n", *p) == nullptr)
                w += *p++;
        }
        if (w.size() > WORD_MAX) w.resize(WORD_MAX);
        bool key = false;
        for (const char *k : KEYWORDS)
            if (strcasecmp(w.c_str(), k) == 0) key = true;
        if (key) {
            for (auto &c : w)
                c = (char)tolower((unsigned char)c);
            out.push_back(token{T_KEY, 0, w});
        } else {
            out.push_back(token{T_NAME, 0, w});
        }
    }
    out.push_back(token{T_END, 0, ""});
}

bool is_sep(const token &t, char c)
{
    return t.kind == T_SEP && t.sep == c;
}

char *dup(const std::string &s)
{
    char *r = strdup(s.c_str());
    if (r == nullptr) throw std::bad_alloc();
    return r;
}

user_element *new_element(int kind)
{
    user_element *e = (user_element *)calloc(1, sizeof *e);
    if (e == nullptr) throw std::bad_alloc();
    e->kind = kind;
    return e;
}

// One element at t[i]; null when none starts there. Advances i past it.
user_element *parse_element(const std::vector<token> &t, size_t &i)
{
    if (t[i].kind == T_KEY && t[i].text == "isroot") {
        i++;
        return new_element(UEL_ISROOT);
    }
    if (t[i].kind == T_KEY && is_sep(t[i + 1], '=') && t[i + 2].kind == T_NAME) {
        static const struct {
            const char *key;
            int kind, slot;
        } kinds[] = {{"user", UEL_USER, UET_USER},
                     {"group", UEL_GROUP, UET_GROUP},
                     {"host", UEL_HOST, UET_HOST},
                     {"domain", UEL_DOMAIN, UET_DOMAIN},
                     {"domaintype", UEL_DOMAINTYPE, UET_DOMAINTYPE},
                     {"domainsid", UEL_DOMAINSID, UET_DOMAINSID},
                     {"usersid", UEL_USERSID, UET_USERSID},
                     {"domainpdc", UEL_DOMAINPDC, UET_DOMAINPDC},
                     {"bqinstancename", UEL_INSTANCE, UET_INSTANCE},
                     {"bqinstname", UEL_INSTANCE, UET_INSTANCE}};
        for (const auto &k : kinds)
            if (t[i].text == k.key) {
                user_element *e = new_element(k.kind);
                e->text[k.slot] = strdup(t[i + 2].text.c_str());
                if (e->text[k.slot] == nullptr) {
                    free(e);
                    throw std::bad_alloc();
                }
                i += 3;
                return e;
            }
        return nullptr;
    }
    if (t[i].kind == T_NAME && is_sep(t[i + 1], '/') && t[i + 2].kind == T_NAME && is_sep(t[i + 3], '@') &&
        t[i + 4].kind == T_NAME) {
        user_element *e = new_element(UEL_TRIPLE);
        e->text[UET_USER] = strdup(t[i].text.c_str());
        e->text[UET_HOST] = strdup(t[i + 2].text.c_str());
        e->text[UET_DOMAIN] = strdup(t[i + 4].text.c_str());
        if (e->text[UET_USER] == nullptr || e->text[UET_HOST] == nullptr || e->text[UET_DOMAIN] == nullptr) {
            for (char *x : e->text)
                free(x);
            free(e);
            throw std::bad_alloc();
        }
        i += 5;
        return e;
    }
    if (t[i].kind == T_END || is_sep(t[i], '&') || is_sep(t[i], ',')) return new_element(UEL_EMPTY);
    return nullptr;
}

// The entry of the tokens t (padded with ends) into *out; 0 or 1.
int parse_tokens(const std::vector<token> &t, user_entry *out)
{
    if (is_sep(t[0], '&') && t[1].kind == T_NAME && t[2].kind == T_END) {
        out->kind = UE_NETGROUP, out->first = dup(t[1].text);
        return 0;
    }
    if (is_sep(t[0], '#') && t[1].kind == T_NAME && t[2].kind == T_END) {
        out->kind = UE_DIRECTIVE, out->first = dup(t[1].text);
        return 0;
    }
    if (t[0].kind == T_NAME && t[1].kind == T_END) {
        out->kind = UE_SINGLE, out->first = dup(t[0].text);
        return 0;
    }
    if (t[0].kind == T_NAME && (is_sep(t[1], '@') || is_sep(t[1], '/')) && t[2].kind == T_NAME &&
        t[3].kind == T_END) {
        bool at = is_sep(t[1], '@');
        out->kind = UE_USERHOST;
        out->first = dup(at ? t[0].text : t[2].text);
        out->second = dup(at ? t[2].text : t[0].text);
        return 0;
    }
    out->kind = UE_ATTRFORM;
    user_element **tail = &out->elements;
    size_t i = 0;
    for (;;) {
        user_element *e = parse_element(t, i);
        if (e == nullptr) return 1;
        *tail = e;
        tail = &e->next;
        if (t[i].kind == T_END) return 0;
        if (!is_sep(t[i], '&') && !is_sep(t[i], ',')) return 1;
        i++;
    }
}

std::string lower(const char *s)
{
    std::string r = s != nullptr ? s : "";
    if (r.size() > MATCH_MAX) r.resize(MATCH_MAX);
    for (auto &c : r)
        c = (char)tolower((unsigned char)c);
    return r;
}

bool pmatch(const char *pattern, const char *value)
{
    return pattern != nullptr && value != nullptr &&
           fmatch(lower(pattern).c_str(), lower(value).c_str()) == 1;
}

bool has_any(const char *s, const char *chars)
{
    return s != nullptr && strpbrk(s, chars) != nullptr;
}

bool empty(const char *s)
{
    return s == nullptr || *s == '\0';
}

const char *text(const char *s)
{
    return s != nullptr ? s : "";
}

// ---- trusted domains: the NIS domain read once, and every other name asked about ----

std::mutex domains_lock;
userlist_domainname_fn domainname_reader = nullptr;
userlist_innetgr_fn netgroup_test = nullptr;
bool domains_loaded = false;
std::vector<std::string> trusted_domains, seen_domains;

std::string nis_domain()
{
    std::lock_guard<std::mutex> g(domains_lock);
    if (!domains_loaded) {
        domains_loaded = true;
        char buf[256] = "";
        int r = (domainname_reader != nullptr ? domainname_reader : kp_getdomainname)(buf, sizeof buf);
        buf[sizeof buf - 1] = '\0';
        // Linux reports an unset domain as "(none)".
        if (r == 0 && buf[0] != '\0' && strcmp(buf, "(none)") != 0) trusted_domains.push_back(buf);
    }
    return trusted_domains.empty() ? std::string() : trusted_domains[0];
}

bool is_trusted_domain(const char *name)
{
    if (name == nullptr) return true;
    nis_domain();
    std::lock_guard<std::mutex> g(domains_lock);
    for (const auto &d : trusted_domains)
        if (strcasecmp(d.c_str(), name) == 0) return true;
    for (const auto &d : seen_domains)
        if (strcasecmp(d.c_str(), name) == 0) return false;
    seen_domains.push_back(name);
    return false;
}

// ---- matching ----

struct matcher {
    const krzmauth_parms *id;
    const char *host;            // the peer's real name, or null when unknown
    bool host_is_me;             // the peer is this machine
    userlist_hostcmp_fn hostcmp; // null: samehost
    bool validate;               // checking a list to be stored: names are checked, nothing matches
    bool single_is_host;         // a single name is a host pattern
    int flags = 0;               // UL_*
    errinfo *warning = nullptr;
    errinfo *error = nullptr;

    void set_error(errinfo *e)
    {
        if (error != nullptr) err_free(error);
        error = e;
    }
    void set_warning(errinfo *e)
    {
        if (warning != nullptr) err_free(warning);
        warning = e;
    }
    void clear()
    {
        set_error(nullptr);
        set_warning(nullptr);
    }
};

bool kerberos_or_ntlm(const krzmauth_parms *id)
{
    return id->domain_type != nullptr &&
           (strcasecmp(id->domain_type, "Kerberos") == 0 || strcasecmp(id->domain_type, "NTLM") == 0);
}

bool host_match(matcher &m, const char *pattern)
{
    if (pattern == nullptr) return true;
    // Without the peer's real name only a pattern of every host may match: anything else
    // could only be matched against the identity's own claim.
    if (m.host == nullptr) return strcmp(pattern, "*") == 0;
    if (strcasecmp(pattern, "localhost") == 0) return m.host_is_me;
    if (*m.host != '\0' && pmatch(pattern, m.host)) return true;
    if (strchr(pattern, '*') != nullptr) return false;
    if (is_validhostname(pattern))
        return *m.host != '\0' && (m.hostcmp != nullptr ? m.hostcmp : samehost)(pattern, m.host) != 0;
    m.set_error(msg_create(75804, 35005, "Host name %s is not valid", STX_KIND_HOST, pattern));
    return false;
}

bool domain_match(matcher &m, const char *pattern)
{
    if (pattern == nullptr) return true;
    const char *dom = m.id->domain, *type = m.id->domain_type;
    if (empty(dom) || empty(type) || strcasecmp(type, "winlocal") == 0) return false;
    if (!pmatch(pattern, dom)) return false;
    if (strncasecmp(type, "win", 3) != 0) return true;
    const char *usid = attrlist_getvalue(m.id->attrs, "user SID");
    const char *dsid = attrlist_getvalue(m.id->attrs, "domain SID");
    if (usid != nullptr && dsid != nullptr) {
        if (strncmp(usid, dsid, strlen(dsid)) == 0) return true;
        if (m.flags & UL_TRACE)
            msg_print(75805, 12013, MSG_DEST_STDERR, "Inconsistent Domain and User SID\n");
        return false;
    }
    return true;
}

bool user_match(const matcher &m, const char *pattern)
{
    if (strcmp(pattern, "*") == 0) return true;
    if (m.id->user != nullptr && strcasecmp(pattern, m.id->user) == 0) return true;
    for (uint32_t g = 0; g < m.id->groups.groups_len; g++)
        if (m.id->groups.groups_val[g] != nullptr && strcasecmp(pattern, m.id->groups.groups_val[g]) == 0)
            return true;
    return false;
}

// The host part of a single name or a user and host: a host, else a trusted domain of that name.
bool host_or_domain(matcher &m, const char *pattern)
{
    if (pattern == nullptr) return true;
    if (m.host == nullptr) return strcmp(pattern, "*") == 0;
    bool kn = kerberos_or_ntlm(m.id);
    if (host_match(m, pattern) && (kn || !is_trusted_domain(pattern))) return true;
    if (!domain_match(m, pattern)) return false;
    if (!is_validhostname(pattern) || is_trusted_domain(pattern)) return true;
    if (kn) return true;
    if (m.flags & UL_TRACE)
        msg_print(
            108505, 15013, MSG_DEST_STDERR,
            "The domain %s used by user %s is not accepted because\nit is only a known host name and not a "
            "trusted domain name",
            STX_KIND_TEXT, pattern, STX_KIND_USER, text(m.id->user));
    return false;
}

bool user_and_host(matcher &m, const char *userpat, const char *hostpat)
{
    if (m.validate) {
        if (hostpat != nullptr && !has_any(hostpat, "*[]$") && !is_validhostname(hostpat) &&
            !is_trusted_domain(hostpat))
            m.set_warning(
                msg_create(75803, 35005,
                           "'%s' is not a known host or trusted domain.\nBrellix cannot validate the "
                           "identity of these users.\nRe-apply the change if that is okay.",
                           STX_KIND_HOST, hostpat));
        return false;
    }
    if (userpat != nullptr && !user_match(m, userpat)) return false;
    return host_or_domain(m, hostpat);
}

bool element_match(matcher &m, const user_element *e)
{
    const krzmauth_parms *id = m.id;
    const char *const *t = e->text;
    switch (e->kind) {
    case UEL_TRIPLE:
        return !empty(id->user) && pmatch(t[UET_USER], id->user) && host_match(m, t[UET_HOST]) &&
               domain_match(m, t[UET_DOMAIN]);
    case UEL_ISROOT:
        return is_local_root(id) != 0;
    case UEL_USER:
        return !empty(id->user) && pmatch(t[UET_USER], id->user);
    case UEL_GROUP:
        for (uint32_t g = 0; g < id->groups.groups_len; g++)
            if (!empty(id->groups.groups_val[g]) && pmatch(t[UET_GROUP], id->groups.groups_val[g]))
                return true;
        return false;
    case UEL_HOST:
        return host_match(m, t[UET_HOST]);
    case UEL_DOMAIN:
        if (m.validate && !has_any(t[UET_DOMAIN], "*[]$") && !is_trusted_domain(t[UET_DOMAIN]))
            m.set_warning(msg_create(75800, 35005,
                                     "'%s' is not a trusted domain.\nBrellix cannot validate users in this "
                                     "domain.\nRe-apply the change if that is okay.",
                                     STX_KIND_TEXT, t[UET_DOMAIN]));
        return domain_match(m, t[UET_DOMAIN]);
    case UEL_DOMAINTYPE:
        return !empty(id->domain_type) && pmatch(t[UET_DOMAINTYPE], id->domain_type);
    case UEL_DOMAINSID:
        return pmatch(t[UET_DOMAINSID], attrlist_getvalue(id->attrs, "domain SID"));
    case UEL_USERSID:
        return pmatch(t[UET_USERSID], attrlist_getvalue(id->attrs, "user SID"));
    case UEL_DOMAINPDC:
        return pmatch(t[UET_DOMAINPDC], attrlist_getvalue(id->attrs, "domain PDC"));
    case UEL_INSTANCE: {
        const char *method = attrlist_getvalue(id->attrs, "authentication method");
        const char *inst = attrlist_getvalue(id->attrs, "BQ instance Name");
        return method != nullptr && strcmp(method, "GSS Tavrin") == 0 && !empty(inst) &&
               pmatch(t[UET_INSTANCE], inst);
    }
    case UEL_EMPTY:
        return false;
    default:
        m.set_error(
            msg_create(85288, 30005, "An unknown element was encountered when parsing the user list."));
        return false;
    }
}

int directive_flag(const char *word)
{
    static const struct {
        const char *name;
        int flag;
    } d[] = {{"LogUser", UL_LOGUSER},
             {"TRACE", UL_TRACE},
             {"LogAccessDeny", UL_LOGACCESSDENY},
             {"LogAccessGrant", UL_LOGACCESSGRANT}};
    for (const auto &x : d)
        if (strcasecmp(word, x.name) == 0) return x.flag;
    return 0;
}

bool netgroup_match(matcher &m, const char *group)
{
    if (m.host == nullptr || m.validate) return false;
    std::string dom = nis_domain();
    userlist_innetgr_fn test = netgroup_test != nullptr ? netgroup_test : innetgr;
    const char *d = dom.empty() ? nullptr : dom.c_str();
    if (test(group, m.host, m.id->user, d) == 1) return true;
    if (*m.host == '\0') return false;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    bool in = false;
    if (kp_getaddrinfo(m.host, nullptr, &hints, &res) == 0 && res != nullptr &&
        res->ai_canonname != nullptr && strcmp(res->ai_canonname, m.host) != 0)
        in = test(group, res->ai_canonname, m.id->user, d) == 1;
    kp_freeaddrinfo(res);
    return in;
}

bool entry_match(matcher &m, const user_entry *en)
{
    switch (en->kind) {
    case UE_NETGROUP:
        return netgroup_match(m, en->first);
    case UE_SINGLE:
        return m.single_is_host ? user_and_host(m, nullptr, en->first) : user_and_host(m, en->first, nullptr);
    case UE_USERHOST:
        return user_and_host(m, en->first, en->second);
    case UE_DIRECTIVE: {
        int f = directive_flag(en->first);
        if (f == 0)
            m.set_error(msg_create(75801, 30005, "Unknown directive '#%s'\n", STX_KIND_TEXT, en->first));
        m.flags |= f;
        return false;
    }
    case UE_ATTRFORM:
        for (const user_element *e = en->elements; e != nullptr; e = e->next)
            if (!element_match(m, e)) return false;
        return true;
    default:
        return false;
    }
}

// ---- overlap of two lists ----

bool hosts_same(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0 || samehost(a, b) != 0;
}

bool plain_vs_attr(const user_entry *p, const user_entry *f)
{
    const char *u = p->first, *h = p->kind == UE_USERHOST ? p->second : nullptr;
    for (const user_element *e = f->elements; e != nullptr; e = e->next) {
        if (e->text[UET_USER] != nullptr && (u == nullptr || strcasecmp(e->text[UET_USER], u) != 0))
            return false;
        if (e->text[UET_GROUP] != nullptr && (u == nullptr || strcasecmp(e->text[UET_GROUP], u) != 0))
            return false;
        if (h != nullptr) {
            if (e->text[UET_HOST] != nullptr && !hosts_same(e->text[UET_HOST], h)) return false;
            if (e->text[UET_DOMAIN] != nullptr && strcasecmp(e->text[UET_DOMAIN], h) != 0) return false;
        }
    }
    return true;
}

bool attr_vs_attr(const user_entry *a, const user_entry *b)
{
    for (const user_element *x = a->elements; x != nullptr; x = x->next)
        for (const user_element *y = b->elements; y != nullptr; y = y->next)
            for (int s = 0; s < UET_COUNT; s++) {
                if (x->text[s] == nullptr || y->text[s] == nullptr) continue;
                if (strcasecmp(x->text[s], y->text[s]) == 0) continue;
                if (s == UET_HOST && samehost(x->text[s], y->text[s])) continue;
                return false;
            }
    return true;
}

bool entries_overlap(const user_entry *a, const user_entry *b)
{
    // A directive names nobody.
    if (a->kind == UE_DIRECTIVE || b->kind == UE_DIRECTIVE) return false;
    bool fa = a->kind == UE_ATTRFORM, fb = b->kind == UE_ATTRFORM;
    if (fa && fb) return attr_vs_attr(a, b);
    if (fa) return plain_vs_attr(b, a);
    if (fb) return plain_vs_attr(a, b);
    const char *ha = a->kind == UE_USERHOST ? a->second : nullptr;
    const char *hb = b->kind == UE_USERHOST ? b->second : nullptr;
    bool users = a->first == nullptr || b->first == nullptr || strcasecmp(a->first, b->first) == 0;
    return users && (ha == nullptr || hb == nullptr || hosts_same(ha, hb));
}

// ---- the resume point of userlist_check ----

std::mutex check_lock;
vallist check_list = nullptr; // the list that stopped at a warning last time
int check_index = -1;         // the value that raised it

bool same_list(vallist a, vallist b)
{
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
        if (strcmp(a->text, b->text) != 0) return false;
    return a == nullptr && b == nullptr;
}

bool in_list(vallist l, const char *s)
{
    for (; l != nullptr; l = l->next)
        if (strcmp(l->text, s) == 0) return true;
    return false;
}

} // namespace

int kp_userlist_parse(userlist_parse_rec *p)
{
    if (p == nullptr) return 1;
    p->entry = nullptr;
    p->names = nullptr;
    std::vector<token> t;
    try {
        lex(p->text, t);
    } catch (const std::bad_alloc &) {
        return 2;
    }
    for (const auto &x : t)
        if (x.kind == T_NAME) vallist_add(&p->names, x.text.c_str());
    if (t.size() > UL_MAX_STACK) return 2;
    t.insert(t.end(), 5, token{T_END, 0, ""}); // room for look-ahead
    user_entry *e = (user_entry *)calloc(1, sizeof *e);
    if (e == nullptr) return 2;
    int r;
    try {
        r = parse_tokens(t, e);
    } catch (const std::bad_alloc &) {
        r = 2;
    }
    if (r != 0) {
        free_user_entry(e);
        return r;
    }
    p->entry = e;
    return 0;
}

void free_user_entry(user_entry *e)
{
    if (e == nullptr) return;
    free(e->first);
    free(e->second);
    for (user_element *x = e->elements; x != nullptr;) {
        user_element *next = x->next;
        for (char *s : x->text)
            free(s);
        free(x);
        x = next;
    }
    free(e);
}

void free_user_entry_list(user_entry **list)
{
    if (list == nullptr) return;
    for (user_entry **p = list; *p != nullptr; p++)
        free_user_entry(*p);
    free(list);
}

user_entry **vallist_to_userentry(vallist list)
{
    size_t n = 0;
    for (val *v = list; v != nullptr; v = v->next)
        n++;
    user_entry **out = (user_entry **)calloc(n + 1, sizeof *out);
    if (out == nullptr) return nullptr;
    size_t i = 0;
    for (val *v = list; v != nullptr; v = v->next) {
        userlist_parse_rec p = {v->text, nullptr, nullptr};
        int r = kp_userlist_parse(&p);
        vallist_free(p.names);
        if (r != 0) {
            free_user_entry_list(out);
            return nullptr;
        }
        out[i++] = p.entry;
    }
    return out;
}

int userentry_list_match(user_entry **a, user_entry **b)
{
    if (a == nullptr || a[0] == nullptr || b == nullptr || b[0] == nullptr) return 0;
    for (user_entry **y = b; *y != nullptr; y++)
        if ((*y)->kind == UE_NETGROUP) return 1;
    for (user_entry **x = a; *x != nullptr; x++) {
        if ((*x)->kind == UE_NETGROUP) return 1;
        for (user_entry **y = b; *y != nullptr; y++)
            if (entries_overlap(*x, *y)) return 1;
    }
    return 0;
}

int is_local_root(const krzmauth_parms *id)
{
    if (id == nullptr) return 0;
    const char *admin = attrlist_getvalue(id->attrs, "LocalOS_Admin");
    if (admin != nullptr && strcmp(admin, "Yes") == 0) return 1;
    const char *type = id->domain_type, *dom = id->domain;
    if (id->user != nullptr && strcmp(id->user, "root") == 0) {
        if (dom == nullptr || empty(type) || strcmp(type, "nis") == 0 || *dom == '\0') return 1;
        if (strcmp(type, "Kerberos") == 0 && is_trusted_domain(dom)) return 1;
    }
    if (type != nullptr &&
        (strcmp(type, "NTLM") == 0 || strcmp(type, "Kerberos") == 0 || strncasecmp(type, "win", 3) == 0)) {
        for (uint32_t g = 0; g < id->groups.groups_len; g++)
            if (id->groups.groups_val[g] != nullptr &&
                strcasecmp(id->groups.groups_val[g], "Administrators") == 0)
                return 1;
    }
    return 0;
}

int is_in_userlist(const krzmauth_parms *id, vallist list, const char *host, userlist_hostcmp_fn hostcmp,
                   const char *access, int allow_local, int single_is_host)
{
    if (id == nullptr) return 0;
    matcher m{id,      host,  host != nullptr && *host != '\0' && is_myname(host) == 1,
              hostcmp, false, single_is_host != 0};
    int granted = 0;
    for (val *v = list; v != nullptr && !granted; v = v->next) {
        userlist_parse_rec p = {v->text, nullptr, nullptr};
        int r = kp_userlist_parse(&p);
        vallist_free(p.names);
        if (r != 0) continue;
        if (p.entry->kind == UE_DIRECTIVE) m.flags |= directive_flag(p.entry->first);
        bool in = entry_match(m, p.entry);
        free_user_entry(p.entry);
        if (!in) continue;
        if (m.flags & UL_LOGACCESSGRANT)
            msg_print(85172, 11000, MSG_DEST_STDERR,
                      "User '%s' on host '%s' was granted '%s' access by '%s'\n", STX_KIND_USER,
                      text(id->user), STX_KIND_HOST, text(host), STX_KIND_TEXT, text(access), STX_KIND_TEXT,
                      v->text);
        granted = 1;
    }
    if (!granted && allow_local && m.host_is_me) {
        struct passwd *pw = kp_getpwuid(getuid());
        const char *me = pw != nullptr ? pw->pw_name : nullptr;
        bool same =
            me != nullptr && strcmp(me, "nobody") != 0 && id->user != nullptr && strcmp(id->user, me) == 0;
        if (same || is_local_root(id)) {
            if (m.flags & UL_LOGACCESSGRANT)
                msg_print(85173, 11000, MSG_DEST_STDERR, "User '%s' on host '%s' was granted '%s' access\n",
                          STX_KIND_USER, text(id->user), STX_KIND_HOST, text(host), STX_KIND_TEXT,
                          text(access));
            granted = 1;
        }
    }
    if (!granted && (m.flags & UL_LOGACCESSDENY))
        msg_print(85174, 15013, MSG_DEST_STDERR, "User '%s' on host '%s' was denied '%s' access\n",
                  STX_KIND_USER, text(id->user), STX_KIND_HOST, text(host), STX_KIND_TEXT, text(access));
    m.clear();
    return granted;
}

errinfo *userlist_check(vallist list, vallist approved)
{
    krzmauth_parms me;
    memset(&me, 0, sizeof me);
    errinfo *err = build_krzmauth_parms(0, &me);
    if (err != nullptr) {
        free_krzmauth_parms(&me);
        return err;
    }
    matcher m{&me, "", false, nullptr, true, false};
    int start = 0;
    {
        std::lock_guard<std::mutex> g(check_lock);
        if (check_list != nullptr && same_list(check_list, list)) start = check_index + 1;
    }
    int i = 0;
    errinfo *result = nullptr;
    bool remember = false;
    for (val *v = list; v != nullptr && result == nullptr; v = v->next, i++) {
        if (i < start) continue;
        userlist_parse_rec p = {v->text, nullptr, nullptr};
        int r = kp_userlist_parse(&p);
        vallist_free(p.names);
        // A text shorter than the token limit cannot exceed it: a 2 then means no memory.
        if (r == 2 && strlen(v->text) < UL_MAX_STACK) {
            result = msg_create(85287, 10012, "Out of memory.");
            break;
        }
        if (r != 0) {
            std::string t = std::string("Cannot parse '") + v->text + "'";
            result = err_setstr(3, 5, t.c_str());
            break;
        }
        m.clear();
        entry_match(m, p.entry);
        free_user_entry(p.entry);
        if (m.error != nullptr) {
            result = m.error;
            m.error = nullptr;
        } else if (m.warning != nullptr && !in_list(approved, v->text)) {
            result = m.warning;
            m.warning = nullptr;
            remember = true;
            std::lock_guard<std::mutex> g(check_lock);
            vallist_free(check_list);
            check_list = vallist_dup(list);
            check_index = i;
        }
    }
    m.clear();
    if (!remember) {
        std::lock_guard<std::mutex> g(check_lock);
        vallist_free(check_list);
        check_list = nullptr;
        check_index = -1;
    }
    free_krzmauth_parms(&me);
    return result;
}

void userlist_set_innetgr(userlist_innetgr_fn fn)
{
    netgroup_test = fn;
}

void userlist_set_domainname(userlist_domainname_fn fn)
{
    std::lock_guard<std::mutex> g(domains_lock);
    domainname_reader = fn;
    domains_loaded = false;
    trusted_domains.clear();
    seen_domains.clear();
}
