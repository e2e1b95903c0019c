// One user access list as a resource attribute carries it: the input's
// lines are the values. Each value goes through the parser, the list through
// the entry array, the match against a fixed identity from a known and from
// an unknown peer, and the overlap with itself; the seams keep net groups and
// domains off the network.
#include "bxr/lib/resdb/userlist.h"

#include "fuzz/fuzzinput.h"
#include "liblocal/kp_inet.h"
#include "tests/support/loopback_names.h"

#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

int same_text(const char *a, const char *b)
{
    return strcasecmp(a, b) == 0;
}

int no_netgroup(const char *, const char *, const char *, const char *)
{
    return 0;
}

int fixed_domain(char *buf, size_t size)
{
    snprintf(buf, size, "corp");
    return 0;
}

char this_host[256];

// Only this host and the loopback names resolve; every other name is taken as a number and fails.
int numeric_resolver(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    struct addrinfo h = hints != nullptr ? *hints : addrinfo{};
    if (name != nullptr && strcmp(name, this_host) != 0 && !kp_inet_isloopback_name(name))
        h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(name, service, &h, res);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    gethostname(this_host, sizeof this_host - 1);
    kptest::name_v6_loopback(numeric_resolver);
    userlist_set_innetgr(no_netgroup);
    userlist_set_domainname(fixed_domain);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    std::string text((const char *)data, size);
    vallist list = nullptr;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string v = text.substr(start, end - start);
        if (v.find('\0') != std::string::npos) v.resize(v.find('\0'));
        vallist_add(&list, v.c_str());
        start = end + 1;
    }
    bool all = true;
    for (val *v = list; v != nullptr; v = v->next) {
        userlist_parse_rec p = {v->text, nullptr, nullptr};
        int r = kp_userlist_parse(&p);
        kpfuzz::check(r >= 0 && r <= 2, "a parse result of 0, 1 or 2");
        kpfuzz::check((r == 0) == (p.entry != nullptr), "an entry exactly on success");
        if (p.entry != nullptr) {
            kpfuzz::check(p.entry->kind >= UE_NETGROUP && p.entry->kind <= UE_ATTRFORM, "a known entry kind");
            kpfuzz::check((p.entry->kind == UE_ATTRFORM) == (p.entry->elements != nullptr),
                          "elements exactly in the attribute form");
            for (user_element *e = p.entry->elements; e != nullptr; e = e->next)
                kpfuzz::check(e->kind >= UEL_TRIPLE && e->kind <= UEL_EMPTY, "a known element kind");
            if (p.entry->first != nullptr) kpfuzz::check(strlen(p.entry->first) <= 1023, "words cut to 1023");
        }
        if (r != 0) all = false;
        free_user_entry(p.entry);
        vallist_free(p.names);
    }
    user_entry **entries = vallist_to_userentry(list);
    kpfuzz::check((entries != nullptr) == all, "the entry array exactly when every value parses");
    if (entries != nullptr) {
        int self = userentry_list_match(entries, entries);
        kpfuzz::check(self == 0 || self == 1, "overlap is 0 or 1");
        free_user_entry_list(entries);
    }

    krzmauth_parms id;
    memset(&id, 0, sizeof id);
    char user[] = "alice", host[] = "h1", group[] = "ops", type[] = "nis", dom[] = "corp";
    char *groups[] = {group};
    id.user = user;
    id.host = host;
    id.domain_type = type;
    id.domain = dom;
    id.groups.groups_len = 1;
    id.groups.groups_val = groups;
    int known = is_in_userlist(&id, list, "h1", same_text, "fuzz", 0, 0);
    int unknown = is_in_userlist(&id, list, nullptr, same_text, "fuzz", 0, 0);
    kpfuzz::check(known == 0 || known == 1, "a grant is 0 or 1");
    kpfuzz::check(unknown == 0 || unknown == 1, "a grant is 0 or 1");
    is_in_userlist(&id, list, "h1", same_text, "fuzz", 0, 1);
    vallist_free(list);
    return 0;
}
