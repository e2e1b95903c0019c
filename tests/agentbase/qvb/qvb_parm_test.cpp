// Typed parameters of the module library: each type's default, the checks of
// a value given as text with their exact messages (a long's digits and range,
// a boolean's six words, a character's allowed set, a level's name, a time's
// expression), reads back as typed values and as text, the alias that can be
// defined once, copies, and the debug dump.
#include "agentbase/qvb/qvb_logger.h"
#include "agentbase/qvb/qvb_parm.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "liblocal/kp_getdate.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

namespace
{

// What a call gave: code, message number and text; the record is freed.
struct outcome {
    uint64_t code = 0;
    int msgnum = 0;
    std::string text;
    // A record that carries no message counts as a failure even with code 0, because of() then
    // gives msgnum -1.
    bool ok() const { return code == 0 && msgnum == 0; }
};

// Takes over err and destroys it, so a record can be read here once and the caller must not touch
// it afterwards. A null err means success and leaves the zeros of the outcome as they are.
outcome of(qvb_err_t *err)
{
    outcome o;
    if (err == nullptr) return o;
    o.code = err->code;
    o.msgnum = err->message != nullptr ? err->message->stx.msgnum : -1;
    char *t = qvb_err_text(err);
    o.text = t != nullptr ? t : "";
    free(t);
    // A soft check in passing: whichever test calls of(), an error from another component marks
    // that test as failed, and the outcome is still returned.
    EXPECT_EQ(err->component, (uint64_t)QVB_COMP_PARAM) << o.text;
    qvb_err_free(err);
    return o;
}

// A parameter made from a definition; freed with the object.
struct parm {
    qvb_parm_t *p = qvb_parm_new();
    outcome init;
    parm(const char *name, int type, const char *spec, int state = QVB_PARM_SUPPORTED)
    {
        qvb_parms_list_def d = {name, type, spec, state};
        // d ends with this constructor while p is used long after it, so nothing read later from p
        // may point back into d. The result is kept rather than asserted, which lets a test print
        // it with its own row.
        init = of(qvb_parm_init(p, &d));
    }
    ~parm() { qvb_parm_free(p); }
    // Folds three results into one comparable string: the value's text, "(null)" when the read
    // succeeds with no value, and "error " plus the message number when it is refused. A mismatch
    // in a test therefore names the refusal.
    std::string text()
    {
        char *t = nullptr;
        outcome o = of(qvb_parm_get_string(p, &t));
        std::string s = o.ok() ? (t != nullptr ? t : "(null)") : "error " + std::to_string(o.msgnum);
        free(t);
        return s;
    }
};

} // namespace

TEST(QvbParm, LongValuesAreCheckedAgainstDigitsAndTheirRange)
{
    // A spec reads as default, colon, minimum, dash, maximum, and both limits count as valid: with
    // 8443:1-65535 the value 65535 passes, 70000 is over the maximum and 0 under the minimum. An
    // open end sets no limit, so 0:1- takes 1000000. The digit check comes before the range check:
    // -1 is refused for its minus sign, not for being below 1.
    struct {
        const char *spec;
        const char *value; // null: the default
        int msgnum;        // 0: accepted
        const char *text;  // the message, or the value read back
    } cases[] = {
        {"8443:1-65535", nullptr, 0, "8443"},
        {"8443:1-65535", "443", 0, "443"},
        {"8443:1-65535", "65535", 0, "65535"},
        {"8443:1-65535", "70000", 112886, "The QVB long parameter 'port' must not exceed 65535"},
        {"8443:1-65535", "0", 112887, "The QVB long parameter 'port' must not be below 1."},
        {"8443:1-65535", "-1", 112883,
         "The QVB parameter 'port' value '-1' was specified but QVB long can only contain the digits '0' to "
         "'9'."},
        {"8443:1-65535", " 5", 112883, nullptr},
        {"8443:1-65535", "", 112887, nullptr}, // an empty text reads 0, which the range refuses
        {"4:", "", 0, "0"},
        {"8443:1-65535", "99999999999999999999", 112885,
         "The QVB long parameter 'port' is out of the range of valid values (MIN -9223372036854775808, MAX "
         "9223372036854775807): 99999999999999999999"},
        {"0:1-", "1000000", 0, "1000000"},
        {"0:1-", "0", 112887, nullptr},
        {"0:1-", nullptr, 0, "0"}, // the default needs no range check
        {"4: 1 - 255 ", "255", 0, "255"},
        {"4:", "0", 0, "0"},
        {"4", "123456", 0, "123456"}, // no colon, no range
        {nullptr, nullptr, 0, "0"},
        {"4:x-9", "5", 23826, "The range minimum can only contain the digits '0' to '9': x-9"},
        {"4:1x9", "5", 23826, "The range minimum can only contain the digits '0' to '9': 1x9"},
        {"4:1-x", "5", 23827, "The range maximum can only contain the digits '0' to '9': x"},
        {"4:1-9 9", "5", 112891, "The QVB long maximum for 'port' must not contain any spaces: 9 9"},
    };
    for (const auto &c : cases) {
        parm p("port", QVB_PARM_LONG, c.spec);
        // A faulty range such as 4:x-9 must still initialise; it is refused when a value is set. A
        // faulty default is refused at initialisation instead, as InitialisationRefusals shows
        // with x1:1-9.
        ASSERT_TRUE(p.init.ok()) << p.init.text;
        outcome o = of(qvb_parm_long(p.p, QVB_PARM_SET, (void *)c.value));
        EXPECT_EQ(o.msgnum, c.msgnum) << c.spec << " " << (c.value ? c.value : "(default)") << ": " << o.text;
        if (c.msgnum != 0) {
            // Message and code go together: 23826 and 23827, a limit that is not a number, carry
            // code 13, a maximum with a space in it carries 3, and the refusals of the value
            // itself carry 15.
            EXPECT_EQ(o.code, c.msgnum >= 23826 && c.msgnum <= 23827 ? 13u : c.msgnum == 112891 ? 3u : 15u);
            if (c.text != nullptr) {
                EXPECT_EQ(o.text, c.text);
            }
        } else {
            EXPECT_EQ(p.text(), c.text);
        }
    }
}

TEST(QvbParm, ARefusedLongSetLeavesTheDefaultAndLimitsAsTheyWere)
{
    parm p("port", QVB_PARM_LONG, "8443:1-65535");
    // The second round would fail if the first had cut up or changed the spec while taking the
    // limits from it: the same 65535 has to be found again.
    for (int i = 0; i < 2; i++) {
        outcome o = of(qvb_parm_long(p.p, QVB_PARM_SET, (void *)"70000"));
        EXPECT_EQ(o.text, "The QVB long parameter 'port' must not exceed 65535");
    }
    EXPECT_STREQ(p.p->value_spec, "8443:1-65535");
    // The old value went with the refused set; a read gives the default again.
    EXPECT_EQ(p.p->value, nullptr);
    int64_t v = 0;
    // With value null, the get works out 8443 from the part of value_spec before the colon. v
    // starts at 0, so the number cannot be a leftover.
    EXPECT_TRUE(of(qvb_parm_long(p.p, QVB_PARM_GET, &v)).ok());
    EXPECT_EQ(v, 8443);
}

TEST(QvbParm, DefaultsOfEachType)
{
    // The text read is a normal form, not the spec: yes gives TRUE, Off gives FALSE, and y:yn
    // gives just the y before its colon. Without a spec a level reads full and a time reads
    // 18446744073709551615, which is UINT64_MAX.
    struct {
        int type;
        const char *spec;
        const char *text; // qvb_parm_get_string of the fresh parameter
    } cases[] = {
        {QVB_PARM_CHAR, "y:yn", "y"},
        {QVB_PARM_BOOL, "yes", "TRUE"},
        {QVB_PARM_BOOL, "Off", "FALSE"},
        {QVB_PARM_LONG, "0:1-", "0"},
        {QVB_PARM_STRING, "abc", "abc"},
        {QVB_PARM_STRING, nullptr, "(null)"},
        {QVB_PARM_LEVEL, nullptr, "full"},
        {QVB_PARM_LEVEL, "incr", "incr"},
        {QVB_PARM_TIME, nullptr, "18446744073709551615"},
        {QVB_PARM_ALIAS, "target", "target"},
    };
    for (const auto &c : cases) {
        parm p("x", c.type, c.spec);
        ASSERT_TRUE(p.init.ok()) << c.type << ": " << p.init.text;
        EXPECT_EQ(p.p->initialized, 1);
        EXPECT_EQ(p.text(), c.text) << c.type << " " << (c.spec ? c.spec : "");
    }
    int level = -9;
    parm l("lvl", QVB_PARM_LEVEL, nullptr);
    EXPECT_TRUE(of(qvb_parm_level(l.p, QVB_PARM_GET, &level)).ok());
    EXPECT_EQ(level, nametolevel("Full"));
}

TEST(QvbParm, InitialisationRefusals)
{
    qvb_parms_list_def good = {"n", QVB_PARM_STRING, nullptr, 0};
    EXPECT_EQ(of(qvb_parm_init(nullptr, &good)).msgnum, 23796);
    qvb_parm_t *p = qvb_parm_new();
    EXPECT_EQ(of(qvb_parm_init(p, nullptr)).msgnum, 23797);
    qvb_parm_free(p);
    struct {
        qvb_parms_list_def def;
        uint64_t code;
        int msgnum;
        const char *text;
    } cases[] = {
        {{"n", 9, nullptr, 0},
         3,
         23798,
         "The parameter type in the QVB parameter definition is invalid '9'."},
        {{"n", 0, nullptr, 0}, 3, 23798, nullptr},
        {{"", QVB_PARM_STRING, nullptr, 0}, 3, 23799, nullptr},
        {{nullptr, QVB_PARM_STRING, nullptr, 0}, 3, 23799, nullptr},
        // A boolean has no value without a default; the library knows only code 1 for it.
        {{"b", QVB_PARM_BOOL, nullptr, 0}, 1, -1, nullptr},
        {{"b", QVB_PARM_BOOL, "maybe", 0},
         15,
         23804,
         "The parameter 'b' can only be set to 'TRUE' or 'FALSE'."},
        {{"l", QVB_PARM_LONG, "x1:1-9", 0},
         3,
         112888,
         "The QVB long parameter default value for 'l' is invalid."},
        {{"l", QVB_PARM_LEVEL, "sometimes", 0},
         15,
         93974,
         "Specified backup level, 'sometimes', is invalid. Specify a valid backup level."},
        {{"a", QVB_PARM_ALIAS, nullptr, 0},
         13,
         125912,
         "An alias parameter requires a valid default value be set."},
    };
    for (const auto &c : cases) {
        // The parm helper is not used here since it passes the error straight to of(), which frees
        // it; this loop needs the pointer itself to compare it with No_mem_err.
        qvb_parm_t *q = qvb_parm_new();
        qvb_err_t *err = qvb_parm_init(q, &c.def);
        ASSERT_NE(err, nullptr) << c.msgnum;
        EXPECT_EQ(err->code, c.code) << c.msgnum;
        // In this table -1 is the mark for the row that expects the library's No_mem_err record,
        // recognised by its address. It goes through the same qvb_err_free as other records, so a
        // caller needs no special case.
        if (c.msgnum == -1) {
            EXPECT_EQ(err, &No_mem_err);
            qvb_err_free(err);
        } else {
            outcome o = of(err);
            EXPECT_EQ(o.msgnum, c.msgnum);
            if (c.text != nullptr) {
                EXPECT_EQ(o.text, c.text);
            }
        }
        // A refused initialisation leaves the parameter unmarked, yet the memory from qvb_parm_new
        // is still the caller's to free.
        EXPECT_EQ(q->initialized, 0);
        qvb_parm_free(q);
    }
    // A second initialisation changes nothing.
    parm s("s", QVB_PARM_STRING, "one");
    // Name, type and default all differ from those of s, so a second initialisation that took over
    // the name or the default would show. The call reports success all the same.
    qvb_parms_list_def other = {"t", QVB_PARM_LONG, "5", 0};
    EXPECT_TRUE(of(qvb_parm_init(s.p, &other)).ok());
    EXPECT_STREQ(s.p->name, "s");
    EXPECT_EQ(s.text(), "one");
}

TEST(QvbParm, BooleansCharactersAndStrings)
{
    // The character specs have three forms. In a:abc the a is the default and abc the allowed set,
    // so b passes and z does not. In a: the set is empty and z passes. Without a colon, as in xyz,
    // the whole text is the set: y passes, a does not.
    struct {
        int type;
        const char *spec;
        const char *value;
        int msgnum;
        const char *text;
    } cases[] = {
        {QVB_PARM_BOOL, "no", "yes", 0, "TRUE"},
        {QVB_PARM_BOOL, "no", "oN", 0, "TRUE"},
        {QVB_PARM_BOOL, "no", "TRUE", 0, "TRUE"},
        {QVB_PARM_BOOL, "yes", "off", 0, "FALSE"},
        {QVB_PARM_BOOL, "yes", "No", 0, "FALSE"},
        {QVB_PARM_BOOL, "yes", "1", 23804, "The parameter 'x' can only be set to 'TRUE' or 'FALSE'."},
        {QVB_PARM_BOOL, "yes", "yess", 23804, nullptr},
        {QVB_PARM_CHAR, "a:abc", "b", 0, "b"},
        {QVB_PARM_CHAR, "a:abc", "z", 23813, "The QVB character specified was not one of 'abc'"},
        {QVB_PARM_CHAR, "a:abc", "ab", 23812,
         "The QVB character parameter 'x' can only accept single characters, not strings: ab"},
        {QVB_PARM_CHAR, "a:", "z", 0, "z"},
        {QVB_PARM_CHAR, "xyz", "y", 0, "y"},
        {QVB_PARM_CHAR, "xyz", "a", 23813, nullptr},
        {QVB_PARM_CHAR, "a:abc", "", 0, "a"}, // an empty text is no character: the default
        {QVB_PARM_STRING, "def", "given", 0, "given"},
        {QVB_PARM_STRING, "def", "", 0, "def"},
        {QVB_PARM_STRING, nullptr, "", 0, "(null)"},
        {QVB_PARM_LEVEL, nullptr, "incr", 0, "incr"},
        {QVB_PARM_LEVEL, nullptr, "5", 0, "5"},
        {QVB_PARM_LEVEL, nullptr, "never", 93974, nullptr},
    };
    for (const auto &c : cases) {
        parm p("x", c.type, c.spec);
        ASSERT_TRUE(p.init.ok()) << p.init.text;
        qvb_err_t *err = nullptr;
        void *v = (void *)c.value;
        switch (c.type) {
        case QVB_PARM_BOOL:
            err = qvb_parm_bool(p.p, QVB_PARM_SET, v);
            break;
        case QVB_PARM_CHAR:
            err = qvb_parm_char(p.p, QVB_PARM_SET, v);
            break;
        case QVB_PARM_STRING:
            err = qvb_parm_string(p.p, QVB_PARM_SET, v);
            break;
        default:
            err = qvb_parm_level(p.p, QVB_PARM_SET, v);
        }
        outcome o = of(err);
        EXPECT_EQ(o.msgnum, c.msgnum) << c.type << " " << c.value << ": " << o.text;
        if (c.msgnum != 0) {
            EXPECT_EQ(o.code, 15u);
            if (c.text != nullptr) {
                EXPECT_EQ(o.text, c.text);
            }
        } else {
            EXPECT_EQ(p.text(), c.text) << c.type << " " << c.value;
        }
    }
    parm b("b", QVB_PARM_BOOL, "no");
    ASSERT_TRUE(of(qvb_parm_bool(b.p, QVB_PARM_SET, (void *)"yes")).ok());
    int on = 0;
    EXPECT_TRUE(of(qvb_parm_bool(b.p, QVB_PARM_GET, &on)).ok());
    EXPECT_EQ(on, 1);
    EXPECT_STREQ((const char *)b.p->value, "yes"); // stored unchanged
    parm s("s", QVB_PARM_STRING, nullptr);
    // A non-null marker that must be neither read nor freed: the get has to overwrite it with
    // null, since a string without spec or value succeeds with no text.
    char *got = (char *)1;
    EXPECT_TRUE(of(qvb_parm_string(s.p, QVB_PARM_GET, &got)).ok());
    EXPECT_EQ(got, nullptr);
}

TEST(QvbParm, TimesReadAtTheirGet)
{
    parm t("when", QVB_PARM_TIME, nullptr);
    uint64_t v = 0;
    EXPECT_TRUE(of(qvb_parm_time(t.p, QVB_PARM_GET, &v)).ok());
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_TRUE(of(qvb_parm_time(t.p, QVB_PARM_SET, (void *)"0")).ok());
    EXPECT_TRUE(of(qvb_parm_time(t.p, QVB_PARM_GET, &v)).ok());
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(of(qvb_parm_time(t.p, QVB_PARM_SET, (void *)"2/29/2024 03:04:05")).ok());
    EXPECT_TRUE(of(qvb_parm_time(t.p, QVB_PARM_GET, &v)).ok());
    EXPECT_EQ(v, (uint64_t)bxr_getdate("2/29/2024 03:04:05"));
    outcome o = of(qvb_parm_time(t.p, QVB_PARM_SET, (void *)"not a time at all"));
    EXPECT_EQ(o.msgnum, 33710);
    EXPECT_EQ(o.text, "The time specified for parameter 'when' is invalid: not a time at all");
    EXPECT_TRUE(of(qvb_parm_time(t.p, QVB_PARM_GET, &v)).ok());
    EXPECT_EQ(v, UINT64_MAX); // the refused set left no value
}

TEST(QvbParm, ValueListsAreCopiedAndHaveNoText)
{
    parm l("list", QVB_PARM_VALLIST, nullptr);
    vallist in = vallist_build("a", "b", (char *)nullptr);
    EXPECT_TRUE(of(qvb_parm_vallist(l.p, QVB_PARM_SET, in)).ok());
    // The input is freed before the first read, so the get below can be relied on only if the set
    // made its own copy.
    vallist_free(in);
    vallist out = nullptr;
    EXPECT_TRUE(of(qvb_parm_vallist(l.p, QVB_PARM_GET, &out)).ok());
    ASSERT_EQ(vallist_count(out), 2);
    EXPECT_STREQ(out->text, "a");
    vallist_free(out);
    char *t = (char *)1;
    outcome o = of(qvb_parm_get_string(l.p, &t));
    EXPECT_EQ(o.msgnum, 62968);
    EXPECT_EQ(o.code, 17u);
    // A refused read still clears the target: the marker 1 must be gone, so a caller that frees t
    // after an error does no harm.
    EXPECT_EQ(t, nullptr);
    qvb_parm_t *copy = qvb_parm_dup(l.p);
    EXPECT_EQ(vallist_count((vallist)copy->value), 2);
    EXPECT_NE(copy->value, l.p->value);
    qvb_parm_free(copy);
}

TEST(QvbParm, CallsOnTheWrongTypeOrWithoutTargetsAreRefused)
{
    parm s("name", QVB_PARM_STRING, nullptr);
    // Every call below that gets &i is expected to be refused, so i is just a non-null target and
    // its type need not fit what the getter would store.
    int i = 0;
    // The calls run while the table is being filled, in the order of the rows, and the loop
    // afterwards only examines the records. A wrong type gives code 3; a null handle, a null
    // target or an unknown operation gives 13.
    struct {
        qvb_err_t *err;
        uint64_t code;
        int msgnum;
        const char *text;
    } cases[] = {
        {qvb_parm_bool(s.p, QVB_PARM_GET, &i), 3, 23803,
         "The qvb_parm_bool() function was called for qvb_parm_t 'name' that is not of the boolean type: 4"},
        {qvb_parm_long(s.p, QVB_PARM_GET, &i), 3, 112882, nullptr},
        {qvb_parm_char(s.p, QVB_PARM_GET, &i), 3, 23811, nullptr},
        {qvb_parm_level(s.p, QVB_PARM_GET, &i), 3, 23815, nullptr},
        {qvb_parm_time(s.p, QVB_PARM_GET, &i), 3, 23817, nullptr},
        {qvb_parm_vallist(s.p, QVB_PARM_GET, &i), 3, 23819, nullptr},
        {qvb_parm_alias(s.p, QVB_PARM_SET), 3, 125909,
         "The qvb_parm_alias() function was called for qvb_parm_t 'name' that is not of the alias type: 4"},
        {qvb_parm_string(nullptr, QVB_PARM_GET, &i), 13, 23800, "The QVB parm handle is NULL."},
        {qvb_parm_string(s.p, QVB_PARM_GET, nullptr), 13, 23801, "The pointer to the value was NULL."},
        {qvb_parm_string(s.p, 7, &i), 13, 23802, "An invalid QVB parm operation was specified '7'."},
    };
    for (auto &c : cases) {
        outcome o = of(c.err);
        EXPECT_EQ(o.code, c.code) << c.msgnum;
        EXPECT_EQ(o.msgnum, c.msgnum);
        if (c.text != nullptr) {
            EXPECT_EQ(o.text, c.text);
        }
    }
}

TEST(QvbParm, AnAliasIsDefinedOnce)
{
    parm a("old", QVB_PARM_ALIAS, "new");
    ASSERT_TRUE(a.init.ok());
    // The initialisation has already defined the alias with its spec new, so even the first
    // explicit set is a redefinition. The call has no value argument.
    outcome o = of(qvb_parm_alias(a.p, QVB_PARM_SET));
    EXPECT_EQ(o.msgnum, 125911);
    EXPECT_EQ(o.text, "An alias parameter is not allowed to be redefined.");
    o = of(qvb_parm_alias(a.p, QVB_PARM_GET));
    EXPECT_EQ(o.msgnum, 125910);
    EXPECT_EQ(o.text, "An invalid parameter operation was specified '2'.");
    EXPECT_EQ(a.text(), "new");
}

TEST(QvbParm, CopiesKeepTheValueAndDropTheState)
{
    // The state and the value are both chosen to show what a copy takes: 5 is not the default 8,
    // and a deprecated state would be noticed if it were carried over.
    parm p("port", QVB_PARM_LONG, "8:1-9", QVB_PARM_DEPRECATED);
    ASSERT_TRUE(of(qvb_parm_long(p.p, QVB_PARM_SET, (void *)"5")).ok());
    qvb_parm_t *c = qvb_parm_dup(p.p);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "port");
    EXPECT_STREQ(c->value_spec, "8:1-9");
    EXPECT_STREQ((const char *)c->value, "5");
    EXPECT_EQ(c->initialized, 1);
    EXPECT_EQ(c->state, 0);
    qvb_parm_free(c);
    EXPECT_EQ(qvb_parm_dup(nullptr), nullptr);
}

TEST(QvbParm, TheDumpShowsEveryField)
{
    kptest::tempdir dir;
    std::string log = dir.file("dump.log");
    qvb_logger_t *logger = qvb_logger_create(log.c_str(), QVB_LOG_NEWLINE, 9);
    ASSERT_NE(logger, nullptr);
    parm p("port", QVB_PARM_LONG, "8443:1-65535");
    qvb_parm_dump(p.p, logger, nullptr);
    qvb_parm_dump(nullptr, logger, nullptr);
    qvb_logger_free(logger);
    // The log is read after the logger is freed; before that, lines might not have reached the
    // file yet.
    std::string text = kptest::filetext(log);
    for (const char *line : {"\tparm_name: port\n", "\tparm_type: 3\n", "\tvalue_spec: 8443:1-65535\n",
                             "\tparm_value: 8443\n", "\tinitialized: TRUE\n", "\tNULL\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("<qvb_parm_t> (0x"), std::string::npos);
    EXPECT_NE(text.find("</qvb_parm_t> (0x"), std::string::npos);
}
