// The module library's typed parameters set from text, as a module's
// configuration and command line reach them. The first byte picks the way.
// 0: one parameter of the type, state and default-and-limits text of the next
// byte and text, set from each following text and read back; 1: a parameter
// list of every type, with an alias, filled from a comma text and turned back
// into an attribute list.
#include "agentbase/qvb/qvb_parms_list.h"
#include "agentbase/qvb/qvb_text.h"
#include "fuzz/fuzzinput.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

qvb_err_t *set(qvb_parm_t *p, const char *text)
{
    void *v = (void *)text;
    switch (p->type) {
    case QVB_PARM_CHAR:
        return qvb_parm_char(p, QVB_PARM_SET, v);
    case QVB_PARM_BOOL:
        return qvb_parm_bool(p, QVB_PARM_SET, v);
    case QVB_PARM_LONG:
        return qvb_parm_long(p, QVB_PARM_SET, v);
    case QVB_PARM_STRING:
        return qvb_parm_string(p, QVB_PARM_SET, v);
    case QVB_PARM_LEVEL:
        return qvb_parm_level(p, QVB_PARM_SET, v);
    case QVB_PARM_TIME:
        return qvb_parm_time(p, QVB_PARM_SET, v);
    case QVB_PARM_VALLIST: {
        vallist l = vallist_new_from_csv(text);
        qvb_err_t *e = qvb_parm_vallist(p, QVB_PARM_SET, l);
        vallist_free(l);
        return e;
    }
    default:
        return qvb_parm_alias(p, QVB_PARM_SET);
    }
}

void single(kpfuzz::input &in)
{
    uint8_t b = in.byte();
    std::string spec = in.text();
    qvb_parms_list_def def = {"P", b % 8 + 1, spec.c_str(), (b >> 3) % 4};
    qvb_parm_t *p = qvb_parm_new();
    qvb_err_t *e = qvb_parm_init(p, &def);
    bool ready = e == nullptr;
    qvb_err_free(e);
    for (int i = 0; ready && i < 4 && in.left() > 0; i++) {
        std::string value = in.text();
        e = set(p, value.c_str());
        bool ok = e == nullptr;
        qvb_err_free(e);
        kpfuzz::check(spec.empty() ? p->value_spec == nullptr : strcmp(p->value_spec, spec.c_str()) == 0,
                      "a set leaves the default-and-limits text as it was");
        if (p->type == QVB_PARM_LONG && ok && p->value != nullptr) {
            const char *t = (const char *)p->value;
            kpfuzz::check(strspn(t, "0123456789") == strlen(t), "a stored long is digits only");
        }
        char *text = nullptr;
        e = qvb_parm_get_string(p, &text);
        kpfuzz::check(e == nullptr || text == nullptr, "a refused text form gives none");
        kpfuzz::check(text == nullptr || p->type == QVB_PARM_STRING || strlen(text) < QVB_PARM_TEXT_SIZE,
                      "the text form fits its buffer");
        qvb_err_free(e);
        free(text);
    }
    qvb_parm_free(p);
}

qvb_err_t *no_putenv(const char *, const char *)
{
    return nullptr;
}

void listed(kpfuzz::input &in)
{
    static const qvb_parms_list_def c = {"C", QVB_PARM_CHAR, "y:yn", 0};
    static const qvb_parms_list_def b = {"B", QVB_PARM_BOOL, "no", 0};
    static const qvb_parms_list_def l = {"L", QVB_PARM_LONG, "8443:1-65535", 0};
    static const qvb_parms_list_def s = {"S", QVB_PARM_STRING, nullptr, 0};
    static const qvb_parms_list_def v = {"V", QVB_PARM_LEVEL, nullptr, 1};
    static const qvb_parms_list_def t = {"T", QVB_PARM_TIME, nullptr, 0};
    static const qvb_parms_list_def vl = {"VL", QVB_PARM_VALLIST, nullptr, 0};
    static const qvb_parms_list_def a = {"A", QVB_PARM_ALIAS, "L", 0};
    static const qvb_parms_list_def g = {"G", QVB_PARM_STRING, nullptr, 2};
    static const qvb_parms_list_def i = {"I", QVB_PARM_STRING, nullptr, 3};
    static const qvb_parms_list_def *const defs[] = {&c, &b, &l, &s, &v, &t, &vl, &a, &g, &i, nullptr};
    int mode = in.byte() & 1;
    qvb_parms_list_t *list = qvb_parms_list_create(nullptr, mode);
    qvb_err_t *e = qvb_parms_list_init(list, defs);
    kpfuzz::check(e == nullptr, "the definitions make a list");
    attrlist attrs = nullptr;
    qvb_err_free(qvb_comma_str_to_attrlist(&attrs, in.rest().c_str()));
    qvb_err_free(qvb_parms_list_set_from_attrlist(list, attrs));
    attrlist_free(attrs);
    attrlist out = nullptr;
    qvb_err_free(qvb_parms_list_to_attrlist(list, &out, 1));
    attrlist_free(out);
    qvb_parms_list_set_putenv_callback(no_putenv);
    qvb_err_free(qvb_parms_list_putenv(list, "A"));
    qvb_parms_list_set_putenv_callback(nullptr);
    qvb_parms_list_free(list);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    if (in.byte() % 2 == 0)
        single(in);
    else
        listed(in);
    return 0;
}
