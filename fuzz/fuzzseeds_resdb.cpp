// Seeds of the resource text target, written by the resource file writer.
#include "bxr/lib/media/sessattr.h"
#include "bxr/lib/resdb/restext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace
{

using putfn = void (*)(const char *kind, const char *target, const std::string &name,
                       const std::string &bytes);

// Writes one resource through the library's own writer into a memory stream and returns the text.
// A failed write ends the whole program with status 1, so callers never have to test for an empty
// result.
std::string stored(const resource *r)
{
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    if (f == nullptr || res_store(f, r) != 0) {
        fprintf(stderr, "fuzzseeds: a resource cannot be written\n");
        exit(1);
    }
    // The stream brings mem and len up to date when it is flushed or closed, so the close has to
    // come before the string is built. The buffer then belongs to this function and is released
    // with free.
    fclose(f);
    std::string s(mem, len);
    free(mem);
    return s;
}

// A session list as the fuzz target reads it: name, value pairs of NUL-ended texts.
std::string pairs(attrlist l)
{
    std::string out;
    for (attr *a = l; a != nullptr; a = a->next) {
        // An attribute without values still gives a pair, its name and an empty text. One with the
        // values x and y gives two pairs, its name repeated before each value.
        if (a->values == nullptr) out += std::string(a->name) + '\0' + '\0';
        for (val *v = a->values; v != nullptr; v = v->next)
            out += std::string(a->name) + '\0' + v->text + '\0';
    }
    return out;
}

void sessattrseeds(putfn put)
{
    std::string longname = "/";
    // Grows two bytes at a time from the single slash, so it stops at 1101 bytes and never cuts
    // the two-byte UTF-8 character in half.
    while (longname.size() < 1100)
        longname += "\xc3\xa9";
    struct {
        const char *name;
        int kind, ns, level;
        const char *ssname;
        time64_t sstime, expiry;
        uint64_t esize;
        int idxkind;
    } sessions[] = {{"save", 0, 1, 0, "/data", 1700000000, 1800000000, 4096, 2},
                    {"browse", 1, 0, -2, nullptr, 0, 0, 0, 0},
                    {"clone", 2, 7, 9, longname.c_str(), 5000000000ll, 0, 0, 1},
                    {"consolidation", 3, 68, 12, "/y", 1, 1, 1, 0}};
    for (const auto &s : sessions) {
        attrlist l = nullptr;
        if (bxr_info2attrs(s.kind, s.ns, "client1", s.ssname, s.sstime, s.level, s.expiry, s.esize, s.idxkind,
                           "server1", "00112233", 1750000000, &l) != nullptr) {
            fprintf(stderr, "fuzzseeds: a session list cannot be written\n");
            exit(1);
        }
        put("corpus", "sessattr", s.name, pairs(l));
        attrlist_free(l);
    }
    // The length is given because the text holds NULs, at which a plain C string would end. The
    // literal is split before 42 and 7 because a digit right after \0 would be read as part of the
    // octal escape.
    put("corpus", "sessattr", "older",
        std::string("auth mode\0recover\0auth ssname\0/old\0auth expiry\0"
                    "42\0auth index name space\0"
                    "no such space\0auth index name space\0"
                    "7\0",
                    110));
}

} // namespace

void resdbseeds(putfn put)
{
    sessattrseeds(put);
    resource r = {};
    // A fixed identifier, so the seeds stay the same.
    string_resid("1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16(7)", &r.res_id);
    // A null ends the values of one attribute and a further null ends the list, so "empty" is an
    // attribute with no values at all. The other values hold a comma, a leading blank, an empty
    // text, a line break and a hash sign.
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

    // A folder of the directory database: flags, then "sub-folder/name\0content\0" pairs.
    char hex[RESID_HEX_SIZE];
    char sub[4];
    // The sub-folder comes from the identifier: bytes 5 and 9 would give 12, then 2 modulo 10,
    // hence "02". The valid entries below use this path.
    snprintf(sub, sizeof sub, "%02d", (r.res_id.rid_bytes[0] ^ r.res_id.rid_bytes[1]) % 10);
    std::string file = std::string(sub) + "/" + resid_to_hexstring(&r.res_id, hex);
    std::string entry = file + '\0' + one + "\n" + '\0';
    put("corpus", "resdb_dirload", "valid", std::string(1, '\1') + entry);
    put("corpus", "resdb_dirload", "valid-readonly", std::string(1, '\0') + entry);
    // Four entries follow the flag byte: the valid one, the same name with a tilde, a name that is
    // no full identifier, and a file holding two records with no blank line added between them.
    put("corpus", "resdb_dirload", "invalid-and-temporary",
        std::string(1, '\5') + entry + file + "~" + '\0' + one + "\n" + '\0' + "03/zz" + '\0' + one + '\0' +
            "04/0102" + '\0' + one + one + '\0');
    put("corpus", "resdb_dirload", "old-format",
        std::string(1, '\1') + "00/nsr.res" + '\0' + one + "\n" + "type: NSR pool;\nname: gold;\n\n" + '\0');
    put("corpus", "resdb_dirload", "parse-error-tolerant",
        std::string(1, '\3') + file + '\0' + "a: 1: 2;\n\n" + '\0');
    attrlist_free(r.res_attrs);
}
