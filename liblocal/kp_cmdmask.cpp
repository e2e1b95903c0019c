/* The masking rule of logged command lines. */
#include "liblocal/kp_cmdmask.h"

#include <string.h>
#include <strings.h>

static bool contains_nocase(const char *text, size_t n, const char *key)
{
    size_t k = strlen(key);
    for (size_t i = 0; i + k <= n; i++)
        if (strncasecmp(text + i, key, k) == 0) return true;
    return false;
}

bool kp_secret_key(const char *arg, const char *equals)
{
    if (arg == nullptr || equals == nullptr) return false;
    // The appliance password's key is looked for in the whole argument.
    if (contains_nocase(arg, strlen(arg), "DFA_SI_ZQ_PASSWORD")) return true;
    size_t n = (size_t)(equals - arg);
    static const char *const parts[] = {"PASSWORD", "SECRET", "CREDENTIAL", "DFA_SI_CLOUD_BUFFER", "PROXYCERT"};
    for (const char *part : parts)
        if (contains_nocase(arg, n, part)) return true;
    const char *cert = "DFA_SI_ZQ_CERT";
    size_t c = strlen(cert);
    return n >= c && strncasecmp(equals - c, cert, c) == 0;
}

size_t kp_masked_from(const char *previous, const char *arg)
{
    if (arg == nullptr) return KP_MASK_NONE;
    // -p takes a pass phrase, separate or joined.
    if (previous != nullptr && strcmp(previous, "-p") == 0) return 0;
    if (strncmp(arg, "-p", 2) == 0 && arg[2] != 0) return 2;
    // An option named for a secret and given without '=' takes the next argument as its value.
    if (previous != nullptr && previous[0] == '-' && strchr(previous, '=') == nullptr &&
        kp_secret_key(previous, previous + strlen(previous)))
        return 0;
    const char *equals = strchr(arg, '=');
    if (equals != nullptr && kp_secret_key(arg, equals)) return (size_t)(equals - arg + 1);
    return KP_MASK_NONE;
}

std::string mask_command_argument(const char *previous, const char *arg)
{
    if (arg == nullptr) return "";
    size_t from = kp_masked_from(previous, arg);
    if (from == KP_MASK_NONE) return arg;
    return std::string(arg, from) + "********";
}
