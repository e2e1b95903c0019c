// Authentication-method rules as the local agent resource holds them: the
// text is parsed as one rule, its method names read both ways (the names
// written for the bits read back to the same bits), and a method list built
// from it answers for the loopback addresses and is freed. Host names resolve
// only when numeric or "localhost", so no run waits on a name server.
#include "bxr/lib/authmethods.h"

#include "fuzz/fuzzinput.h"
#include "liblocal/kp_inet.h"

#include <arpa/inet.h>
#include <string.h>

static int numeric_only(const char *name, const char *service, const struct addrinfo *hints,
                        struct addrinfo **res)
{
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    if (hints != nullptr) h = *hints;
    if (name == nullptr || strcmp(name, "localhost") != 0) h.ai_flags |= AI_NUMERICHOST;
    return getaddrinfo(name, service, &h, res);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const kp_resolver_methods resolver = {numeric_only, nullptr, nullptr};
    kp_resolver_config(&resolver);
    kp_inet_cache_flush();
    kpfuzz::input in(data, size);
    std::string rule = in.text();

    char *host = nullptr;
    kp_inet_addr mask;
    memset(&mask, 0, sizeof mask);
    int bits = -1;
    errinfo *e = parse_auth_methods(rule.c_str(), &host, &mask, &bits);
    kpfuzz::check(e == nullptr || host == nullptr, "a refused rule hands out no host");
    free(host);

    const char *comma = strchr(rule.c_str(), ',');
    int named = 0;
    auth_methods_to_number(comma != nullptr ? comma + 1 : rule.c_str(), &named);
    kpfuzz::check(named >= 0 && named <= AUTH_METHOD_ALL, "method bits stay within the five");
    char names[128];
    if (named != 0 && number_to_auth_methods(named, names, sizeof names) == nullptr) {
        int again = -1;
        kpfuzz::check(auth_methods_to_number(names, &again) == nullptr && again == named,
                      "the names written for the bits read back to them");
    }

    attr *a = attr_new("auth methods", rule.c_str());
    auth_method_list *list = nullptr;
    if (create_auth_methods_attrs(&list, a, 0) == nullptr && list != nullptr) {
        struct sockaddr_in v4;
        memset(&v4, 0, sizeof v4);
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        struct sockaddr_in6 v6;
        memset(&v6, 0, sizeof v6);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        int b4 = -1, b6 = -1;
        auth_methods_lookup(list, (struct sockaddr *)&v4, &b4);
        auth_methods_lookup(list, (struct sockaddr *)&v6, &b6);
        kpfuzz::check(b4 >= 0 && b4 <= AUTH_METHOD_ALL && b6 >= 0 && b6 <= AUTH_METHOD_ALL,
                      "look-ups give bits");
        auth_methods_free(list);
    }
    attr_elem_free(a);
    return 0;
}
