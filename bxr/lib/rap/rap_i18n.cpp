/*
** Localised RAP vocabulary: two fixed tables of words and message numbers,
** rendered through the message catalogue, and the boolean reading of values.
*/
#include "bxr/lib/rap/rap_i18n.h"

#include "liblocal/kp_structext.h"

#include <string.h>
#include <strings.h>

namespace
{

struct rap_word {
    const char *word; /* the protocol's own word */
    int msgid;        /* its message */
};

const rap_word rap_attr_words[] = {
    {"access", 2350},
    {"modtime", 2357},
    {"administrator", 2344},
    {"name", 2335},
    {"all types", 2358},
    {"Option", 2334},
    {"arch", 2507},
    {"product", 2368},
    {"RAP area", 2352},
    {"ONC program number", 2338},
    {"type attributes", 2361},
    {"ONC version number", 2339},
    {"ONC authentication type", 2340},
    {"protocol", 2433},
    {"bitmap", 2367},
    {"RAP create access", 2349},
    {"command", 2437},
    {"RAP read access", 2348},
    {"types created", 2364},
    {"refresh", 2359},
    {"default area", 2355},
    {"resource identifier", 2356},
    {"default RAP expire time", 2508},
    {"role", 2512},
    {"RAP expire time", 2365},
    {"server", 2353},
    {"file", 2436},
    {"statistics", 2342},
    {"first problem", 2509},
    {"status", 2343},
    {"type help", 2362},
    {"test attribute", 2513},
    {"hostname", 2337},
    {"ONC transport", 2341},
    {"icon", 2366},
    {"type", 2336},
    {"last problem", 2510},
    {"type name", 2360},
    {"locale", 2369},
    {"type registered", 2363},
    {"machine type", 2511},
    {"user", 2434},
    {"master", 2354},
    {"version", 2351},
    {"wait", 2435},
    {"encrypt", 2373},
};

const rap_word rap_value_words[] = {
    {"All", 2388},      {"Master", 2514},    {"None", 2384},    {"No", 2393},      {"All Hosts", 2395},
    {"nocreate", 2424}, {"DES", 2385},       {"nullok", 2423},  {"NETWARE", 2387}, {"radio", 2427},
    {"UNIX", 2386},     {"Read only", 2515}, {"encrypt", 2373}, {"ro", 2417},      {"date", 2431},
    {"single", 2422},   {"Down", 2391},      {"Slave", 2516},   {"dynamic", 2420}, {"template", 2429},
    {"False", 2382},    {"True", 2383},      {"fixed", 2426},   {"type", 2336},    {"help", 2389},
    {"Up", 2390},       {"hidden", 2421},    {"Yes", 2392},     {"Info", 2394},    {"echombt", 2432},
    {"key", 2425},
};

template <size_t N> const char *localise(const rap_word (&table)[N], const char *word)
{
    if (word == nullptr) return word;
    for (const rap_word &w : table)
        if (strcmp(w.word, word) == 0) return render_literal_var(w.msgid, nullptr, w.word, nullptr);
    return word;
}

} // namespace

const char *i18n_rapattr(const char *name)
{
    return localise(rap_attr_words, name);
}

const char *i18n_rapval(const char *value)
{
    return localise(rap_value_words, value);
}

int attr_to_bool(const attr *a, int dflt)
{
    if (a == nullptr || a->values == nullptr) return dflt;
    const char *v = a->values->text;
    if (strcasecmp(v, "False") == 0 || strcasecmp(v, "No") == 0 || strcmp(v, "0") == 0) return 0;
    return 1;
}
