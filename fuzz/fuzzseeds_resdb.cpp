// Seeds of the resource text target, written by the resource file writer.
#include "bxr/lib/resdb/restext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace
{

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

std::string stored(const resource *r)
{
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    if (f == nullptr || res_store(f, r) != 0) {
        fprintf(stderr, "fuzzseeds: a resource cannot be written\n");
        exit(1);
    }
    fclose(f);
    std::string s(mem, len);
    free(mem);
    return s;
}

} // namespace

void resdbseeds(putfn put)
{
    resource r = {};
    // A fixed identifier, so the seeds stay the same.
    string_resid("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16(7)", &r.res_id);
    r.res_attrs =
        attrlist_build("type", "NSR client", nullptr, "name", "host one", nullptr, "aliases", "a", "b, c",
                       " lead", "", nullptr, "comment", "line\nbreak # not a comment", nullptr, "long",
                       std::string(90, 'v').c_str(), "w", nullptr, "empty", nullptr, nullptr);
    std::string one = stored(&r);
    put("corpus", "restext", "file", std::string(1, '\0') + one);
    put("corpus", "restext", "file-lines-7", std::string(1, '\7') + one + "\n" + one);
    char buf[4096];
    res_storebuf(buf, sizeof buf, &r);
    put("corpus", "restext", "oneline", std::string(1, '\0') + buf);
    put("corpus", "restext", "comment", std::string(1, '\0') + "# head\na: 1, # c\n 2;\nb: \\\n  x;\n\n");
    put("regressions", "restext", "unterminated", std::string(1, '\0') + "a: \"open");
    put("regressions", "restext", "colon-after-value", std::string(1, '\3') + "a: 1: 2;\n\nb: 3;\n");
    attrlist_free(r.res_attrs);
}
