// Resource text as the resource databases read it: the first byte is the
// size of the lines a stream reader is handed (0: 4096), the rest is the text
// of a resource file. The text reader and the stream reader must agree, and
// every resource read must come back unchanged through the file form and the
// one-line form (but for values or names ending in a line feed, which the
// writer's quoting drops).
#include "bxr/lib/resdb/restext.h"

#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <string>

namespace
{

std::string flat(const attrlist list)
{
    std::string out;
    for (const attr *a = list; a != nullptr; a = a->next) {
        out += a->name;
        out += '\0';
        for (const val *v = a->values; v != nullptr; v = v->next) {
            out += v->text;
            out += '\1';
        }
        out += '\2';
    }
    return out;
}

bool ends_in_newline(const attrlist list)
{
    for (const attr *a = list; a != nullptr; a = a->next) {
        std::string n = a->name;
        if (!n.empty() && n.back() == '\n') return true;
        for (const val *v = a->values; v != nullptr; v = v->next) {
            std::string t = v->text;
            if (!t.empty() && t.back() == '\n') return true;
        }
    }
    return false;
}

void check_round_trip(const reslist *node)
{
    if (ends_in_newline(node->rl_attrs)) return;
    resource r = {node->rl_attrs, node->rl_id};
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    kpfuzz::check(f != nullptr, "memory stream opens");
    kpfuzz::check(res_store(f, &r) == 0, "file form is written");
    fclose(f);
    resource back = {};
    const char *cursor = mem;
    int line = 0, column = 0;
    errinfo *err = res_parsebuf(&cursor, &line, &column, &back);
    kpfuzz::check(err == nullptr, "file form reads back");
    kpfuzz::check(flat(back.res_attrs) == flat(r.res_attrs), "file form keeps the attributes");
    kpfuzz::check(resid_cmp(&back.res_id, &r.res_id) == 0, "file form keeps the identifier");
    free(mem);

    size_t need = res_storebuf(nullptr, 0, &r);
    std::string one(need + 1, '\0');
    kpfuzz::check(res_storebuf(&one[0], one.size(), &r) == need, "one-line form length");
    cursor = one.c_str();
    err = res_parsebuf(&cursor, &line, &column, &back);
    kpfuzz::check(err == nullptr, "one-line form reads back");
    kpfuzz::check(flat(back.res_attrs) == flat(r.res_attrs), "one-line form keeps the attributes");
    attrlist_free(back.res_attrs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536) return 0;
    int piece = data[0] < 2 ? 4096 : data[0];
    std::string text((const char *)data + 1, size - 1);
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));

    reslist *list = nullptr;
    const char *cursor = text.c_str();
    int line = 0, column = 0;
    errinfo *err = reslist_parsebuf(&cursor, &line, &column, &list);
    kpfuzz::check(err == nullptr || list == nullptr, "no partial list with an error");
    err_free(err);

    FILE *f = fmemopen((void *)text.data(), text.size() ? text.size() : 1, "r");
    if (f != nullptr && !text.empty()) {
        std::string buf((size_t)piece, '\0');
        reslist *fromfp = nullptr;
        line = column = 0;
        errinfo *fperr = reslist_parsefp(f, &buf[0], piece, &line, &column, &fromfp);
        kpfuzz::check((fperr == nullptr) == (err == nullptr), "stream and text readers agree on errors");
        kpfuzz::check(reslist_count(fromfp) == reslist_count(list), "stream and text readers agree");
        err_free(fperr);
        reslist_free(fromfp);
    }
    if (f != nullptr) fclose(f);

    for (const reslist *n = list; n != nullptr; n = n->next)
        check_round_trip(n);
    reslist_free(list);
    return 0;
}
