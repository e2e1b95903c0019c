/*
** Typed parameters of the module library: defaults, the checks of a value
** given as text, typed reads and the text form.
*/
#include "agentbase/qvb/qvb_parm.h"

#include "agentbase/qvb/qvb_logger.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_format.h"
#include "liblocal/kp_getdate.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>

namespace
{

// Numbers reach msg_create as text beside a kind such as STX_KIND_INT, so they are turned into
// text here. Callers keep the string in a named variable so that its c_str() stays valid during
// the call.
std::string num(long long v)
{
    return std::to_string(v);
}

// A record of component 10 wrapping message msgid with up to three text arguments.
qvb_err_t *parm_error(const char *fn, uint64_t code, int msgid, int msgcode, const char *form,
                      const char *a = "", const char *b = "", const char *c = "", const char *d = "")
{
    // The four arguments are passed whatever the form uses; those a caller leaves out are empty
    // texts behind the last placeholder.
    errinfo *info = msg_create(msgid, msgcode, form, STX_KIND_TEXT, a, STX_KIND_TEXT, b, STX_KIND_TEXT, c,
                               STX_KIND_TEXT, d);
    qvb_err_t *err = qvb_err_create_with_info(fn, QVB_COMP_PARAM, code, info);
    err_free(info);
    return err;
}

// Same as parm_error for a form with a single number; the value crosses as decimal text tagged
// STX_KIND_INT.
qvb_err_t *parm_error_int(const char *fn, uint64_t code, int msgid, int msgcode, const char *form,
                          long long v)
{
    std::string t = num(v);
    errinfo *info = msg_create(msgid, msgcode, form, STX_KIND_INT, t.c_str());
    qvb_err_t *err = qvb_err_create_with_info(fn, QVB_COMP_PARAM, code, info);
    err_free(info);
    return err;
}

// Gives null for a value list, so that a list pointer is never read as characters, and null also
// when no value is stored. The pointer still belongs to the parm and ends with the next
// drop_value.
const char *text_of(const qvb_parm_t *p)
{
    return p->type != QVB_PARM_VALLIST ? (const char *)p->value : nullptr;
}

// The type decides how the value is released, so type must not change while a value is held. The
// pointer is cleared afterwards, which makes a second call do nothing.
void drop_value(qvb_parm_t *p)
{
    if (p->value == nullptr) return;
    if (p->type == QVB_PARM_VALLIST)
        vallist_free((vallist)p->value);
    else
        free(p->value);
    p->value = nullptr;
}

// Keeps a copy of text and does not release an old value: callers run drop_value first, or know
// that there is none.
void store(qvb_parm_t *p, const char *text)
{
    p->value = xstrdup(text);
}

// One row per parameter type: the function name reported in errors, and the message for a parm of
// another type.
struct typeinfo {
    int type;
    const char *fn;
    int msgid;
    int msgcode;
    // common_checks fills this form with the parameter name as text and then the actual type as a
    // number, so a new form needs its placeholders in that order.
    const char *form;
};

// Rows are found by their type field and not by position; the first row also serves as the
// fallback of info_of.
const typeinfo Types[] = {
    {QVB_PARM_CHAR, "qvb_parm_char", 23811, 2,
     "The qvb_parm_char() function was called for qvb_parm_t '%s' that is not of the character type: %d"},
    {QVB_PARM_BOOL, "qvb_parm_bool", 23803, 2,
     "The qvb_parm_bool() function was called for qvb_parm_t '%s' that is not of the boolean type: %d"},
    {QVB_PARM_LONG, "qvb_parm_long", 112882, 2,
     "The qvb_parm_long() function was called for qvb_parm_t '%s' that is not of the long type: %d"},
    {QVB_PARM_STRING, "qvb_parm_string", 23814, 2,
     "The qvb_parm_string() function was called for qvb_parm_t '%s' that is not of the string type: %d"},
    {QVB_PARM_LEVEL, "qvb_parm_level", 23815, 2,
     "The qvb_parm_level() function was called for qvb_parm_t '%s' that is not of the level type: %d"},
    {QVB_PARM_TIME, "qvb_parm_time", 23817, 2,
     "The qvb_parm_time() function was called for qvb_parm_t '%s' that is not of the time type: %d"},
    {QVB_PARM_VALLIST, "qvb_parm_vallist", 23819, 2,
     "The qvb_parm_vallist() function was called for qvb_parm_t '%s' that is not of the vallist type: %d"},
    {QVB_PARM_ALIAS, "qvb_parm_alias", 125909, 53000,
     "The qvb_parm_alias() function was called for qvb_parm_t '%s' that is not of the alias type: %d"},
};

// Returns a reference into the static table, so callers need no null check. The typed functions
// pass constants that have a row, and the fallback covers a type without one.
const typeinfo &info_of(int type)
{
    for (const typeinfo &t : Types)
        if (t.type == type) return t;
    return Types[0];
}

// The checks every typed function makes first; null when the call may go on.
qvb_err_t *common_checks(const typeinfo &t, qvb_parm_t *p, unsigned int op, void *value)
{
    // The handle is tested first because the type check below reads through it.
    if (p == nullptr) return parm_error(t.fn, QVB_ERR_MISSING, 23800, 2, "The QVB parm handle is NULL.");
    // A null value is refused for a get alone; for a set it asks for the default.
    if (op == QVB_PARM_GET && value == nullptr)
        return parm_error(t.fn, QVB_ERR_MISSING, 23801, 2, "The pointer to the value was NULL.");
    if (op != QVB_PARM_SET && op != QVB_PARM_GET)
        return parm_error_int(t.fn, QVB_ERR_MISSING, 23802, 2,
                              "An invalid QVB parm operation was specified '%d'.", op);
    // The stored value is untyped memory, so this check keeps a typed function from reading a list
    // as text or taking one type's text for another's. A parm fresh from qvb_parm_new has type 0
    // and is refused here too.
    if (p->type != t.type) {
        std::string type = num(p->type);
        errinfo *info = msg_create(t.msgid, t.msgcode, t.form, STX_KIND_TEXT, p->name ? p->name : "",
                                   STX_KIND_INT, type.c_str());
        qvb_err_t *err = qvb_err_create_with_info(t.fn, QVB_COMP_PARAM, QVB_ERR_INVALID, info);
        err_free(info);
        return err;
    }
    return nullptr;
}

// Message arguments need a text, so a missing name becomes an empty one.
const char *pname(const qvb_parm_t *p)
{
    return p->name != nullptr ? p->name : "";
}

// ---- boolean

bool bool_word(const char *t)
{
    // These are the words a set accepts, in any case; "1" or "true " with a trailing blank is
    // refused. qvb_parm_bool lists the words that mean true separately, so a new true word has to
    // be added there as well, or it would read as 0.
    static const char *const words[] = {"TRUE", "FALSE", "YES", "NO", "ON", "OFF"};
    for (const char *w : words)
        if (strcasecmp(t, w) == 0) return true;
    return false;
}

qvb_err_t *bool_set(qvb_parm_t *p, const char *text)
{
    // The old value goes before the new one is checked. A refused text therefore leaves the parm
    // without a value, and the next get applies the default again.
    drop_value(p);
    const char *t = text != nullptr ? text : p->value_spec;
    // Without a default a boolean cannot have a value; the library has only code 1 for it.
    if (t == nullptr) return qvb_err_create("qvb_parm_bool", QVB_COMP_PARAM, QVB_ERR_NOMEM);
    if (!bool_word(t))
        return parm_error("qvb_parm_bool", QVB_ERR_BADVALUE, 23804, 2,
                          "The parameter '%s' can only be set to 'TRUE' or 'FALSE'.", pname(p));
    store(p, t);
    return nullptr;
}

// ---- long

struct range {
    // Without limits the minimum is 0, which excludes nothing because long_set accepts digits and
    // no sign.
    long long min = 0;
    // A separate flag is needed since 0 is a valid maximum: "0-0" allows just 0, while "5" and
    // "5-" have no upper limit.
    bool has_max = false;
    long long max = 0;
};

// Signs and blanks fail, so "-5" and "+5" are refused although strtol would take them. An empty
// text passes, as there is no character to object to.
bool all_digits(const char *t)
{
    for (; *t != 0; t++)
        if (*t < '0' || *t > '9') return false;
    return true;
}

// Advances the caller's pointer to the first character that is not a digit, so parsing continues
// there.
long long digits_value(const char *&p)
{
    long long v = 0;
    // Stops at LLONG_MAX instead of overflowing. The test comes before the multiplication: the
    // largest v let through is 922337203685477579, and ten times that plus 9 still fits. Once v is
    // LLONG_MAX, further digits keep it there.
    for (; *p >= '0' && *p <= '9'; p++)
        v = v > (LLONG_MAX - 9) / 10 ? LLONG_MAX : v * 10 + (*p - '0');
    return v;
}

// The limits after the colon of a parameter's default-and-limits text, read from a private copy.
qvb_err_t *parse_range(const qvb_parm_t *p, const char *spec, range &r)
{
    const char *fn = "qvb_parm_long_get_range";
    std::string copy(spec);
    const char *s = copy.c_str();
    // The cast is needed because isspace is undefined for negative char values other than EOF.
    // Blanks may stand around both numbers and the dash, so " 1 - 100 " gives min 1 and max 100.
    while (isspace((unsigned char)*s))
        s++;
    // Nothing after the colon means no limits: r keeps min 0 and no maximum.
    if (*s == 0) return nullptr;
    if (!isdigit((unsigned char)*s))
        return parm_error(fn, QVB_ERR_MISSING, 23826, 2,
                          "The range minimum can only contain the digits '0' to '9': %s", s);
    // Kept so that the message can show the text from the minimum on, since digits_value moves s
    // past the number.
    const char *minstart = s;
    r.min = digits_value(s);
    while (isspace((unsigned char)*s))
        s++;
    if (*s == 0) return nullptr;
    if (*s != '-')
        return parm_error(fn, QVB_ERR_MISSING, 23826, 2,
                          "The range minimum can only contain the digits '0' to '9': %s", minstart);
    s++;
    while (isspace((unsigned char)*s))
        s++;
    // A dash without a number, as in "5-", leaves the upper end open, just like "5".
    if (*s == 0) return nullptr;
    if (!isdigit((unsigned char)*s))
        return parm_error(fn, QVB_ERR_MISSING, 23827, 2,
                          "The range maximum can only contain the digits '0' to '9': %s", s);
    const char *maxstart = s;
    r.max = digits_value(s);
    r.has_max = true;
    // Blanks may follow the maximum, but other text may not: "1-100 " is accepted and "1-100x" is
    // an error.
    for (; *s != 0; s++)
        if (!isspace((unsigned char)*s))
            return parm_error(fn, QVB_ERR_INVALID, 112891, 2,
                              "The QVB long maximum for '%s' must not contain any spaces: %s", pname(p),
                              maxstart);
    return nullptr;
}

// Stores the digits as given, after checking them as a number. A given text is also held against
// the limits in value_spec; a null text takes the default instead, which is the part of value_spec
// before the colon.
qvb_err_t *long_set(qvb_parm_t *p, const char *text)
{
    drop_value(p);
    std::string candidate;
    if (text != nullptr) {
        candidate = text;
    } else {
        const char *spec = p->value_spec != nullptr ? p->value_spec : "";
        const char *colon = strchr(spec, ':');
        // For "10:1-100" the default is "10" and for "10" it is the whole text. For ":1-100" or no
        // value_spec the candidate is empty and becomes "0" on the next line.
        candidate = colon != nullptr ? std::string(spec, (size_t)(colon - spec)) : std::string(spec);
        if (candidate.empty()) candidate = "0";
        errno = 0;
        char *end = nullptr;
        (void)strtol(candidate.c_str(), &end, 10);
        // A default that is no number, such as "abc", gets its own message, naming the definition
        // as the cause and not a value somebody gave. One like "-5" passes here and is refused by
        // the digit check below.
        if (errno != 0 || end == candidate.c_str() || *end != 0)
            return parm_error("qvb_parm_long_get_default", QVB_ERR_INVALID, 112888, 2,
                              "The QVB long parameter default value for '%s' is invalid.", pname(p));
    }
    const char *c = candidate.c_str();
    if (!all_digits(c))
        return parm_error(
            "qvb_parm_long", QVB_ERR_BADVALUE, 112883, 2,
            "The QVB parameter '%s' value '%s' was specified but QVB long can only contain the digits "
            "'0' to '9'.",
            pname(p), c);
    // strtol sets errno on overflow but does not clear it on success, so it has to be zeroed
    // first. On overflow the result is LONG_MAX, and errno alone tells that from a real LONG_MAX.
    errno = 0;
    char *end = nullptr;
    long v = strtol(c, &end, 10);
    if (errno == ERANGE) {
        std::string lo = num(LONG_MIN), hi = num(LONG_MAX);
        errinfo *info = msg_create(
            112885, 2,
            "The QVB long parameter '%s' is out of the range of valid values (MIN %ld, MAX "
            "%ld): %s",
            STX_KIND_TEXT, pname(p), STX_KIND_LONG, lo.c_str(), STX_KIND_LONG, hi.c_str(), STX_KIND_TEXT, c);
        qvb_err_t *err = qvb_err_create_with_info("qvb_parm_long", QVB_COMP_PARAM, QVB_ERR_BADVALUE, info);
        err_free(info);
        return err;
    }
    if (*end != 0)
        return parm_error("qvb_parm_long", QVB_ERR_BADVALUE, 112884, 2,
                          "The QVB long parameter '%s' can only contain the digits '0' to '9': %s", pname(p),
                          c);
    // Limits apply to a given text; the default is stored without this test. With "10:1-100" the
    // text "150" fails because 150 > 100 and "0" fails because 0 < 1, while "100" is stored. An
    // empty text counts as 0 here.
    if (text != nullptr && p->value_spec != nullptr) {
        const char *colon = strchr(p->value_spec, ':');
        if (colon != nullptr) {
            range r;
            if (qvb_err_t *e = parse_range(p, colon + 1, r)) return e;
            std::string bound;
            if (r.has_max && v > r.max) {
                bound = num(r.max);
                errinfo *info = msg_create(112886, 2, "The QVB long parameter '%s' must not exceed %ld",
                                           STX_KIND_TEXT, pname(p), STX_KIND_LONG, bound.c_str());
                qvb_err_t *err =
                    qvb_err_create_with_info("qvb_parm_long", QVB_COMP_PARAM, QVB_ERR_BADVALUE, info);
                err_free(info);
                return err;
            }
            if (v < r.min) {
                bound = num(r.min);
                errinfo *info = msg_create(112887, 2, "The QVB long parameter '%s' must not be below %ld.",
                                           STX_KIND_TEXT, pname(p), STX_KIND_LONG, bound.c_str());
                qvb_err_t *err =
                    qvb_err_create_with_info("qvb_parm_long", QVB_COMP_PARAM, QVB_ERR_BADVALUE, info);
                err_free(info);
                return err;
            }
        }
    }
    store(p, c);
    return nullptr;
}

// ---- character

qvb_err_t *char_set(qvb_parm_t *p, const char *text)
{
    drop_value(p);
    const char *spec = p->value_spec != nullptr ? p->value_spec : "";
    // A colon in second place marks a default: "a:abc" means default a, allowed a, b and c. "abc"
    // has no default and allows the same three. The first test keeps spec[1] from being read
    // behind the end of an empty text.
    bool has_default = spec[0] != 0 && spec[1] == ':';
    const char *allowed = has_default ? spec + 2 : spec;
    // An empty text gives no character: the default, as without a text.
    if (text != nullptr && *text != 0) {
        if (strlen(text) > 1)
            return parm_error(
                "qvb_parm_char", QVB_ERR_BADVALUE, 23812, 2,
                "The QVB character parameter '%s' can only accept single characters, not strings: %s",
                pname(p), text);
        // An empty allowed set, from "a:" or no value_spec, accepts any single character.
        if (*allowed != 0 && strchr(allowed, text[0]) == nullptr)
            return parm_error("qvb_parm_char", QVB_ERR_BADVALUE, 23813, 2,
                              "The QVB character specified was not one of '%s'", allowed);
        store(p, text);
        return nullptr;
    }
    // Without a default this is an empty text, not a null value, so a later get reads character 0
    // and does not come back here. The default is not compared with the allowed set.
    char d[2] = {has_default ? spec[0] : (char)0, 0};
    store(p, d);
    return nullptr;
}

// ---- level

qvb_err_t *level_set(qvb_parm_t *p, const char *text)
{
    drop_value(p);
    // The given text comes first, then value_spec, then "Full".
    const char *t = text != nullptr ? text : p->value_spec != nullptr ? p->value_spec : "Full";
    // The name is checked here but kept as text; qvb_parm_level converts it to the number anew on
    // each get.
    if (nametolevel(t) == -2)
        return parm_error("qvb_parm_level", QVB_ERR_BADVALUE, 93974, 55000,
                          "Specified backup level, '%s', is invalid. Specify a valid backup level.", t);
    store(p, t);
    return nullptr;
}

// ---- time

qvb_err_t *time_set(qvb_parm_t *p, const char *text)
{
    drop_value(p);
    // No text leaves the time unset, which is a valid state and not an error. value_spec is not
    // consulted, so a time has no default.
    if (text == nullptr || *text == 0) return nullptr;
    // "0" is let through before the date parser sees it, and time_value returns it as 0 in the
    // same way. The expression itself is stored and parsed again on each get.
    if (strcmp(text, "0") != 0 && bxr_getdate(text) == -1)
        return parm_error("qvb_parm_time", QVB_ERR_BADVALUE, 33710, 2,
                          "The time specified for parameter '%s' is invalid: %s", pname(p), text);
    store(p, text);
    return nullptr;
}

// An unset time reads as UINT64_MAX, the same number a -1 from bxr_getdate converts to, so that 0
// stays free for the explicit "0".
uint64_t time_value(const char *t)
{
    if (t == nullptr) return UINT64_MAX;
    if (strcmp(t, "0") == 0) return 0;
    return (uint64_t)bxr_getdate(t);
}

} // namespace

// The memory is zeroed, so the type is 0, which is none of the QVB_PARM_ types: the typed
// functions refuse the parm until qvb_parm_init has filled it.
qvb_parm_t *qvb_parm_new(void)
{
    return (qvb_parm_t *)xcalloc(1, sizeof(qvb_parm_t));
}

qvb_err_t *qvb_parm_init(qvb_parm_t *parm, const qvb_parms_list_def *def)
{
    const char *fn = "qvb_parm_init";
    if (parm == nullptr) return parm_error(fn, QVB_ERR_MISSING, 23796, 2, "The QVB parameter is NULL.");
    if (def == nullptr)
        return parm_error(fn, QVB_ERR_MISSING, 23797, 2, "The QVB parameter definition is NULL.");
    // A repeated call succeeds without looking at def, so a value set since the first call
    // survives.
    if (parm->initialized) return nullptr;
    if (def->type < QVB_PARM_CHAR || def->type > QVB_PARM_ALIAS)
        return parm_error_int(fn, QVB_ERR_INVALID, 23798, 2,
                              "The parameter type in the QVB parameter definition is invalid '%d'.",
                              def->type);
    if (def->name == nullptr || *def->name == 0)
        return parm_error(fn, QVB_ERR_INVALID, 23799, 2,
                          "The parameter name is not set in the QVB parameter definition.");
    // An earlier init that failed may have left texts here. drop_value has to run before the new
    // type is assigned, because it picks the release by the old one.
    free(parm->name);
    free(parm->value_spec);
    drop_value(parm);
    parm->name = xstrdup(def->name);
    parm->type = def->type;
    // An empty text is stored as null, so the setters can treat null as "no default".
    parm->value_spec =
        def->value_spec != nullptr && *def->value_spec != 0 ? xstrdup(def->value_spec) : nullptr;
    parm->state = def->state;
    qvb_err_t *e = nullptr;
    // The default goes through the same public setters as a given value, with null for the text. A
    // bad default, such as "maybe" for a boolean, therefore fails here and not at the first read.
    switch (parm->type) {
    case QVB_PARM_CHAR:
        e = qvb_parm_char(parm, QVB_PARM_SET, nullptr);
        break;
    case QVB_PARM_BOOL:
        e = qvb_parm_bool(parm, QVB_PARM_SET, nullptr);
        break;
    case QVB_PARM_LONG:
        e = qvb_parm_long(parm, QVB_PARM_SET, nullptr);
        break;
    case QVB_PARM_STRING:
        e = qvb_parm_string(parm, QVB_PARM_SET, nullptr);
        break;
    case QVB_PARM_LEVEL:
        e = qvb_parm_level(parm, QVB_PARM_SET, nullptr);
        break;
    case QVB_PARM_TIME:
        e = qvb_parm_time(parm, QVB_PARM_SET, nullptr);
        break;
    case QVB_PARM_VALLIST:
        e = qvb_parm_vallist(parm, QVB_PARM_SET, nullptr);
        break;
    // Reached for QVB_PARM_ALIAS alone, as the range check above lets no other type through.
    default:
        e = qvb_parm_alias(parm, QVB_PARM_SET);
        break;
    }
    if (e != nullptr) return e;
    // Set last for two reasons: qvb_parm_alias refuses a parm that is already initialized, and a
    // parm whose default failed must stay open for another init.
    parm->initialized = 1;
    return nullptr;
}

void qvb_parm_free(qvb_parm_t *parm)
{
    if (parm == nullptr) return;
    // Comes before the parm itself is freed, since it reads type and value.
    drop_value(parm);
    free(parm->name);
    free(parm->value_spec);
    free(parm);
}

qvb_parm_t *qvb_parm_dup(const qvb_parm_t *parm)
{
    if (parm == nullptr) return nullptr;
    qvb_parm_t *c = qvb_parm_new();
    c->name = xstrdup(parm->name);
    c->type = parm->type;
    c->value_spec = xstrdup(parm->value_spec);
    // The copy has to match the type, since drop_value will later release it by that type.
    if (parm->value != nullptr)
        c->value = parm->type == QVB_PARM_VALLIST ? (void *)vallist_dup((vallist)parm->value)
                                                  : (void *)xstrdup((const char *)parm->value);
    c->initialized = parm->initialized;
    c->state = 0;
    return c;
}

qvb_err_t *qvb_parm_bool(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_BOOL), parm, op, value)) return e;
    if (op == QVB_PARM_SET) return bool_set(parm, (const char *)value);
    // A get on a parm without a value stores the default first, so reading can change the parm and
    // can fail with the setter's error. The long, char and level functions do the same.
    if (parm->value == nullptr)
        if (qvb_err_t *e = bool_set(parm, nullptr)) return e;
    const char *t = text_of(parm);
    *(int *)value = strcasecmp(t, "TRUE") == 0 || strcasecmp(t, "YES") == 0 || strcasecmp(t, "ON") == 0;
    return nullptr;
}

qvb_err_t *qvb_parm_long(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_LONG), parm, op, value)) return e;
    if (op == QVB_PARM_SET) return long_set(parm, (const char *)value);
    if (parm->value == nullptr)
        if (qvb_err_t *e = long_set(parm, nullptr)) return e;
    if (parm->value == nullptr)
        return parm_error("qvb_parm_long", QVB_ERR_INVALID, 3, 2, "The QVB parameter '%s' has no value.",
                          pname(parm));
    *(int64_t *)value = (int64_t)strtol(text_of(parm), nullptr, 10);
    return nullptr;
}

qvb_err_t *qvb_parm_char(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_CHAR), parm, op, value)) return e;
    if (op == QVB_PARM_SET) return char_set(parm, (const char *)value);
    if (parm->value == nullptr)
        if (qvb_err_t *e = char_set(parm, nullptr)) return e;
    *(char *)value = text_of(parm)[0];
    return nullptr;
}

// A set with null or an empty text falls back to value_spec: with the default "abc", setting ""
// stores "abc"; without a default it stores "". The whole of value_spec is the default here, as
// strings have no limits.
qvb_err_t *qvb_parm_string(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_STRING), parm, op, value)) return e;
    if (op == QVB_PARM_SET || parm->value == nullptr) {
        const char *t = op == QVB_PARM_SET ? (const char *)value : nullptr;
        drop_value(parm);
        store(parm, t != nullptr && *t != 0 ? t : parm->value_spec != nullptr ? parm->value_spec : "");
        // A get that found no value goes on from here and reads the default just stored.
        if (op == QVB_PARM_SET) return nullptr;
    }
    const char *t = text_of(parm);
    *(char **)value = *t != 0 ? xstrdup(t) : nullptr;
    return nullptr;
}

qvb_err_t *qvb_parm_level(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_LEVEL), parm, op, value)) return e;
    if (op == QVB_PARM_SET) return level_set(parm, (const char *)value);
    if (parm->value == nullptr)
        if (qvb_err_t *e = level_set(parm, nullptr)) return e;
    *(int *)value = nametolevel(text_of(parm));
    return nullptr;
}

// An unset time is not an error on a get: the caller receives UINT64_MAX and has to test for it.
qvb_err_t *qvb_parm_time(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_TIME), parm, op, value)) return e;
    if (op == QVB_PARM_SET) return time_set(parm, (const char *)value);
    *(uint64_t *)value = time_value(text_of(parm));
    return nullptr;
}

// Lists are copied both ways: the parm keeps its own copy on a set, and the caller of a get
// receives one to free. A null set just clears the value, as value_spec is not used.
qvb_err_t *qvb_parm_vallist(qvb_parm_t *parm, unsigned int op, void *value)
{
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_VALLIST), parm, op, value)) return e;
    if (op == QVB_PARM_SET) {
        drop_value(parm);
        if (value != nullptr) parm->value = vallist_dup((vallist)value);
        return nullptr;
    }
    *(vallist *)value = vallist_dup((vallist)parm->value);
    return nullptr;
}

qvb_err_t *qvb_parm_alias(qvb_parm_t *parm, unsigned int op)
{
    const char *fn = "qvb_parm_alias";
    // The common checks with a stand-in for the value, which an alias has not.
    int dummy;
    // Passing QVB_PARM_SET instead of op makes the shared operation check succeed, so a wrong op
    // is reported by the alias message below.
    if (qvb_err_t *e = common_checks(info_of(QVB_PARM_ALIAS), parm, QVB_PARM_SET, &dummy)) return e;
    if (op != QVB_PARM_SET)
        return parm_error_int(fn, QVB_ERR_MISSING, 125910, 53000,
                              "An invalid parameter operation was specified '%d'.", op);
    // During qvb_parm_init the value is null and initialized is still 0, so the first set passes;
    // later ones are refused.
    if (parm->value != nullptr || parm->initialized)
        return parm_error(fn, QVB_ERR_MISSING, 125911, 53000,
                          "An alias parameter is not allowed to be redefined.");
    if (parm->value_spec == nullptr || *parm->value_spec == 0)
        return parm_error(fn, QVB_ERR_MISSING, 125912, 53000,
                          "An alias parameter requires a valid default value be set.");
    // The target's name is stored without looking it up, since a single parm knows no list; the
    // list functions follow it when the alias is used.
    store(parm, parm->value_spec);
    return nullptr;
}

// Reads through the typed get and formats the result, so the text is a normal form and not the
// stored one: "yes" comes back as "TRUE" and "007" as "7". The caller frees the result.
qvb_err_t *qvb_parm_get_string(qvb_parm_t *parm, char **result)
{
    const char *fn = "qvb_parm_get_string";
    if (parm == nullptr) return parm_error(fn, QVB_ERR_MISSING, 23800, 2, "The QVB parm handle is NULL.");
    if (result == nullptr)
        return parm_error(fn, QVB_ERR_MISSING, 23801, 2, "The pointer to the value was NULL.");
    *result = nullptr;
    char buf[QVB_PARM_TEXT_SIZE];
    qvb_err_t *e = nullptr;
    switch (parm->type) {
    case QVB_PARM_CHAR: {
        char c = 0;
        e = qvb_parm_char(parm, QVB_PARM_GET, &c);
        kp_snprintf(buf, sizeof buf, "%c", c);
        break;
    }
    case QVB_PARM_BOOL: {
        int b = 0;
        e = qvb_parm_bool(parm, QVB_PARM_GET, &b);
        kp_snprintf(buf, sizeof buf, "%s", b ? "TRUE" : "FALSE");
        break;
    }
    case QVB_PARM_LONG: {
        int64_t v = 0;
        e = qvb_parm_long(parm, QVB_PARM_GET, &v);
        kp_snprintf(buf, sizeof buf, "%ld", (long)v);
        break;
    }
    case QVB_PARM_STRING:
        // Returned directly and not through buf, so a string is not bound to QVB_PARM_TEXT_SIZE.
        return qvb_parm_string(parm, QVB_PARM_GET, result);
    case QVB_PARM_LEVEL: {
        int level = 0;
        e = qvb_parm_level(parm, QVB_PARM_GET, &level);
        kp_snprintf(buf, sizeof buf, "%s", leveltoname(level));
        break;
    }
    case QVB_PARM_TIME: {
        uint64_t t = 0;
        e = qvb_parm_time(parm, QVB_PARM_GET, &t);
        kp_snprintf(buf, sizeof buf, "%lu", (unsigned long)t);
        break;
    }
    case QVB_PARM_ALIAS:
        // Gives the name of the target, not its value; following the alias is left to
        // qvb_parms_list_get_string.
        kp_snprintf(buf, sizeof buf, "%s", text_of(parm) != nullptr ? text_of(parm) : "");
        break;
    case QVB_PARM_VALLIST:
        return parm_error(fn, QVB_ERR_CONVERT, 62968, 0,
                          "QVB_PARM_VALLIST parameters cannot be converted to a string.");
    default:
        return parm_error(fn, QVB_ERR_INVALID, 23793, 0,
                          "The parameter '%s' does not have recognized handler type.", pname(parm));
    }
    // The branches above format before the error is looked at. That works because their variables
    // start at 0, and the text is thrown away here, leaving *result null.
    if (e != nullptr) return e;
    *result = xstrdup(buf);
    return nullptr;
}

// Prints the stored fields without a typed get, so no default is applied and the parm stays
// unchanged.
void qvb_parm_dump(const qvb_parm_t *parm, qvb_logger_t *logger, const char *dest)
{
    qvb_logger_printf_indented(logger, dest, "<qvb_parm_t> (0x%p)", (const void *)parm);
    qvb_logger_indent(logger);
    if (parm == nullptr) {
        qvb_logger_printf_indented(logger, dest, "NULL");
    } else {
        qvb_logger_printf_indented(logger, dest, "parm_name: %s", parm->name ? parm->name : "NULL");
        qvb_logger_printf_indented(logger, dest, "parm_type: %d", parm->type);
        qvb_logger_printf_indented(logger, dest, "value_spec: %s",
                                   parm->value_spec ? parm->value_spec : "NULL");
        if (parm->type == QVB_PARM_VALLIST && parm->value != nullptr) {
            // The values joined, as the attribute lists show them.
            char *csv = vallist_to_csv((vallist)parm->value, 0);
            qvb_logger_printf_indented(logger, dest, "parm_value: %s", csv);
            free(csv);
        } else {
            const char *t = text_of(parm);
            qvb_logger_printf_indented(logger, dest, "parm_value: %s", t ? t : "NULL");
        }
        qvb_logger_printf_indented(logger, dest, "initialized: %s",
                                   parm->initialized == 1 ? "TRUE" : "FALSE");
    }
    qvb_logger_outdent(logger);
    qvb_logger_printf_indented(logger, dest, "</qvb_parm_t> (0x%p)", (const void *)parm);
}
