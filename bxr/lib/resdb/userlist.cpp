/*
** User access lists: the entry language (single names, user@host,
** host/user, net groups, directives and the attribute form), and the match
** of an identity against a list.
*/
#include "bxr/lib/resdb/userlist.h"

#include "liblocal/kp_attrlist.h"
#include "liblocal/kp_hostcache.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_msgprint.h"
#include "liblocal/kp_user.h"

#include <ctype.h>
#include <netdb.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace
{

const size_t WORD_MAX = 1023;
const size_t MATCH_MAX = 8287;

enum tok_kind { T_END, T_SEP, T_NAME, T_KEY, T_BAD };

struct token {
    tok_kind kind;
    char sep;         // T_SEP
    std::string text; // T_NAME, T_KEY (lower case for keys)
};

const char *const KEYWORDS[] = {"user",    "group",     "domain", "domaintype",     "host",      "domainsid",
                                "usersid", "domainpdc", "isroot", "bqinstancename", "bqinstname"};

bool lex(const char *s, std::vector<token> &out)
{
    const char *p = s;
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
        bool quoted = *p == '"' || *p == '\'';
        if (quoted) {
            char q = *p++;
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
    return true;
}

// One element of the attribute form.
struct element {
    int kind; // 1 user/host/domain, 2 isroot, 3 user ... 11 instance, 12 empty
    std::string a, b, c;
};

// A parsed entry.
struct entry {
    int kind = 0; // 1 net group, 2 single name, 3 user and host, 4 directive, 5 attribute form
    std::string first, second;
    std::vector<element> elements;
};

bool is_sep(const token &t, char c)
{
    return t.kind == T_SEP && t.sep == c;
}

bool parse_element(const std::vector<token> &t, size_t &i, element &e)
{
    if (t[i].kind == T_KEY && t[i].text == "isroot") {
        e.kind = 2;
        i++;
        return true;
    }
    if (t[i].kind == T_KEY && is_sep(t[i + 1], '=') && t[i + 2].kind == T_NAME) {
        static const struct {
            const char *key;
            int kind;
        } kinds[] = {
            {"user", 3},      {"group", 4},   {"host", 5},       {"domain", 6},          {"domaintype", 7},
            {"domainsid", 8}, {"usersid", 9}, {"domainpdc", 10}, {"bqinstancename", 11}, {"bqinstname", 11}};
        for (const auto &k : kinds)
            if (t[i].text == k.key) e.kind = k.kind;
        if (e.kind == 0) return false;
        e.a = t[i + 2].text;
        i += 3;
        return true;
    }
    if (t[i].kind == T_NAME && is_sep(t[i + 1], '/') && t[i + 2].kind == T_NAME && is_sep(t[i + 3], '@') &&
        t[i + 4].kind == T_NAME) {
        e.kind = 1;
        e.a = t[i].text;
        e.b = t[i + 2].text;
        e.c = t[i + 4].text;
        i += 5;
        return true;
    }
    if (t[i].kind == T_END || is_sep(t[i], '&') || is_sep(t[i], ',')) {
        e.kind = 12;
        return true;
    }
    return false;
}

bool parse(const char *text, entry &out)
{
    std::vector<token> t;
    lex(text, t);
    t.insert(t.end(), 5, token{T_END, 0, ""}); // room for look-ahead
    if (is_sep(t[0], '&') && t[1].kind == T_NAME && t[2].kind == T_END) {
        out.kind = 1, out.first = t[1].text;
        return true;
    }
    if (is_sep(t[0], '#') && t[1].kind == T_NAME && t[2].kind == T_END) {
        out.kind = 4, out.first = t[1].text;
        return true;
    }
    if (t[0].kind == T_NAME && t[1].kind == T_END) {
        out.kind = 2, out.first = t[0].text;
        return true;
    }
    if (t[0].kind == T_NAME && (is_sep(t[1], '@') || is_sep(t[1], '/')) && t[2].kind == T_NAME &&
        t[3].kind == T_END) {
        out.kind = 3;
        bool at = is_sep(t[1], '@');
        out.first = at ? t[0].text : t[2].text;
        out.second = at ? t[2].text : t[0].text;
        return true;
    }
    out.kind = 5;
    size_t i = 0;
    for (;;) {
        element e;
        if (!parse_element(t, i, e)) return false;
        out.elements.push_back(e);
        if (t[i].kind == T_END) return true;
        if (!is_sep(t[i], '&') && !is_sep(t[i], ',')) return false;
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

bool pmatch(const std::string &pattern, const char *value)
{
    return value != nullptr && fmatch(lower(pattern.c_str()).c_str(), lower(value).c_str()) == 1;
}

struct matcher {
    const krzmauth_parms *id;
    const char *host;
    userlist_hostcmp_fn hostcmp;
    int flags = 0; // directives: 1 LogUser, 2 TRACE, 4 LogAccessDeny, 8 LogAccessGrant
};

bool host_match(const matcher &m, const std::string *pattern)
{
    if (pattern == nullptr || m.host == nullptr) return true;
    if (strcasecmp(pattern->c_str(), "localhost") == 0) return is_myname(m.host) == 1;
    if (*m.host != '\0' && pmatch(*pattern, m.host)) return true;
    if (pattern->find('*') != std::string::npos) return false;
    if (is_validhostname(pattern->c_str()))
        return (m.hostcmp != nullptr ? m.hostcmp : samehost)(pattern->c_str(), m.host) != 0;
    return false;
}

bool domain_match(const matcher &m, const std::string *pattern)
{
    if (pattern == nullptr) return true;
    const char *dom = m.id->domain, *type = m.id->domain_type;
    if (dom == nullptr || *dom == '\0' || type == nullptr || *type == '\0' ||
        strcasecmp(type, "winlocal") == 0)
        return false;
    if (!pmatch(*pattern, dom)) return false;
    if (strncasecmp(type, "win", 3) != 0) return true;
    const char *usid = attrlist_getvalue(m.id->attrs, "user SID");
    const char *dsid = attrlist_getvalue(m.id->attrs, "domain SID");
    if (usid != nullptr && dsid != nullptr) return strncmp(usid, dsid, strlen(dsid)) == 0;
    return true;
}

bool user_match(const matcher &m, const std::string &pattern)
{
    if (pattern == "*") return true;
    if (m.id->user != nullptr && strcasecmp(pattern.c_str(), m.id->user) == 0) return true;
    for (uint32_t g = 0; g < m.id->groups.groups_len; g++)
        if (m.id->groups.groups_val[g] != nullptr &&
            strcasecmp(pattern.c_str(), m.id->groups.groups_val[g]) == 0)
            return true;
    return false;
}

// The host part of a single name or user and host: the host, else the domain of that name.
bool host_or_domain(const matcher &m, const std::string *pattern)
{
    if (host_match(m, pattern)) return true;
    return pattern != nullptr && !is_validhostname(pattern->c_str()) && domain_match(m, pattern);
}

bool element_match(const matcher &m, const element &e)
{
    const krzmauth_parms *id = m.id;
    switch (e.kind) {
    case 1:
        return id->user != nullptr && *id->user != '\0' && pmatch(e.a, id->user) && host_match(m, &e.b) &&
               domain_match(m, &e.c);
    case 2:
        return is_local_root(id) != 0;
    case 3:
        return id->user != nullptr && *id->user != '\0' && pmatch(e.a, id->user);
    case 4:
        for (uint32_t g = 0; g < id->groups.groups_len; g++)
            if (id->groups.groups_val[g] != nullptr && *id->groups.groups_val[g] != '\0' &&
                pmatch(e.a, id->groups.groups_val[g]))
                return true;
        return false;
    case 5:
        return host_match(m, &e.a);
    case 6:
        return domain_match(m, &e.a);
    case 7:
        return id->domain_type != nullptr && *id->domain_type != '\0' && pmatch(e.a, id->domain_type);
    case 8:
        return pmatch(e.a, attrlist_getvalue(id->attrs, "domain SID"));
    case 9:
        return pmatch(e.a, attrlist_getvalue(id->attrs, "user SID"));
    case 10:
        return pmatch(e.a, attrlist_getvalue(id->attrs, "domain PDC"));
    case 11: {
        const char *method = attrlist_getvalue(id->attrs, "authentication method");
        const char *inst = attrlist_getvalue(id->attrs, "BQ instance Name");
        return method != nullptr && strcmp(method, "GSS Tavrin") == 0 && inst != nullptr && *inst != '\0' &&
               pmatch(e.a, inst);
    }
    default:
        return false;
    }
}

bool entry_match(const matcher &m, const entry &en, int single_is_host)
{
    switch (en.kind) {
    case 1: {
        if (m.host == nullptr) return false;
        char dom[256] = "";
        if (getdomainname(dom, sizeof dom) != 0) dom[0] = '\0';
        return innetgr(en.first.c_str(), m.host, m.id->user, dom[0] ? dom : nullptr) == 1;
    }
    case 2:
        return single_is_host ? host_or_domain(m, &en.first) : user_match(m, en.first);
    case 3:
        return user_match(m, en.first) && host_or_domain(m, &en.second);
    case 5:
        for (const auto &e : en.elements)
            if (!element_match(m, e)) return false;
        return true;
    default:
        return false;
    }
}

int directive_flag(const char *word)
{
    static const struct {
        const char *name;
        int flag;
    } d[] = {{"LogUser", 1}, {"TRACE", 2}, {"LogAccessDeny", 4}, {"LogAccessGrant", 8}};
    for (const auto &x : d)
        if (strcasecmp(word, x.name) == 0) return x.flag;
    return 0;
}

const char *text(const char *s)
{
    return s != nullptr ? s : "";
}

} // namespace

int is_local_root(const krzmauth_parms *id)
{
    if (id == nullptr) return 0;
    const char *admin = attrlist_getvalue(id->attrs, "LocalOS_Admin");
    if (admin != nullptr && strcmp(admin, "Yes") == 0) return 1;
    const char *type = id->domain_type, *dom = id->domain;
    if (id->user != nullptr && strcmp(id->user, "root") == 0) {
        if (dom == nullptr || type == nullptr || *type == '\0' || strcmp(type, "nis") == 0 || *dom == '\0')
            return 1;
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
    matcher m{id, host != nullptr ? host : id->host, hostcmp};
    for (val *v = list; v != nullptr; v = v->next) {
        entry en;
        if (!parse(v->text, en)) continue;
        if (en.kind == 4) {
            m.flags |= directive_flag(en.first.c_str());
            continue;
        }
        if (entry_match(m, en, single_is_host)) {
            if (m.flags & 8)
                msg_print(85172, 11000, MSG_DEST_STDERR,
                          "User '%s' on host '%s' was granted '%s' access by '%s'\n", STX_KIND_USER,
                          text(id->user), STX_KIND_HOST, text(m.host), STX_KIND_TEXT, text(access),
                          STX_KIND_TEXT, v->text);
            return 1;
        }
    }
    if (allow_local && m.host != nullptr && is_myname(m.host)) {
        struct passwd *pw = kp_getpwuid(getuid());
        const char *me = pw != nullptr ? pw->pw_name : nullptr;
        bool same =
            me != nullptr && strcmp(me, "nobody") != 0 && id->user != nullptr && strcmp(id->user, me) == 0;
        if (same || is_local_root(id)) {
            if (m.flags & 8)
                msg_print(85173, 11000, MSG_DEST_STDERR, "User '%s' on host '%s' was granted '%s' access\n",
                          STX_KIND_USER, text(id->user), STX_KIND_HOST, text(m.host), STX_KIND_TEXT,
                          text(access));
            return 1;
        }
    }
    if (m.flags & 4)
        msg_print(85174, 15013, MSG_DEST_STDERR, "User '%s' on host '%s' was denied '%s' access\n",
                  STX_KIND_USER, text(id->user), STX_KIND_HOST, text(m.host), STX_KIND_TEXT, text(access));
    return 0;
}
