// Parameter lists of the module library: built from definitions in reverse
// order, set by name with aliases, states, the set-once mode and the names
// other modules know; filled from attribute lists and turned back into them;
// put into the environment; help texts, copies and the dump.
#include "agentbase/qvb/qvb_logger.h"
#include "agentbase/qvb/qvb_parms_list.h"
#include "tests/support/fdcapture.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

struct outcome {
    uint64_t code = 0;
    int msgnum = 0;
    uint64_t component = 0;
    std::string text;
    bool ok() const { return code == 0 && msgnum == 0; }
};

// Takes over err and frees it, after copying what the checks need. A null err gives the all-zero
// outcome that counts as success; a record without a message gets msgnum -1, so it cannot pass for
// one.
outcome of(qvb_err_t *err)
{
    outcome o;
    if (err == nullptr) return o;
    o.code = err->code;
    o.component = err->component;
    o.msgnum = err->message != nullptr ? err->message->stx.msgnum : -1;
    char *t = qvb_err_text(err);
    o.text = t != nullptr ? t : "";
    free(t);
    qvb_err_free(err);
    return o;
}

const qvb_parms_list_def A = {"A", QVB_PARM_STRING, "a", 0};
const qvb_parms_list_def B = {"B", QVB_PARM_LONG, "2:1-9", 0};
const qvb_parms_list_def C = {"C", QVB_PARM_BOOL, "no", 0};
const qvb_parms_list_def LIST = {"LIST", QVB_PARM_VALLIST, nullptr, 0};
// An alias has its target's name as its default, so setting or reading OLD acts on B.
const qvb_parms_list_def OLD = {"OLD", QVB_PARM_ALIAS, "B", 0};
// The three states differ in what a set does. An unsupported name is refused for a set and for a
// get, an ignored one gives a warning and stores nothing, and a deprecated one gives a warning and
// stores the value.
const qvb_parms_list_def GONE = {"GONE", QVB_PARM_STRING, nullptr, QVB_PARM_UNSUPPORTED};
const qvb_parms_list_def QUIET = {"QUIET", QVB_PARM_STRING, nullptr, QVB_PARM_IGNORED};
const qvb_parms_list_def AGED = {"AGED", QVB_PARM_STRING, nullptr, QVB_PARM_DEPRECATED};
const qvb_parms_list_def EMPTY = {"EMPTY", QVB_PARM_STRING, nullptr, 0};
// The tables end with a null pointer, not with a count. The order matters to
// AttributeListsBothWays, which expects the names back in this order.
const qvb_parms_list_def *const DEFS[] = {&A, &B, &C, &LIST, &OLD, &GONE, &QUIET, &AGED, &EMPTY, nullptr};

// A module of another kind whose names this list only recognises.
const qvb_parms_list_def FOREIGN = {"FOREIGN", QVB_PARM_STRING, nullptr, 0};
const qvb_parms_list_def *const OTHER_MODULE[] = {&FOREIGN, nullptr};
const qvb_parms_list_def *const *const RECOGNISED[] = {OTHER_MODULE, nullptr};

struct list {
    qvb_parms_list_t *l;
    explicit list(int mode = 0) : l(qvb_parms_list_create(nullptr, mode))
    {
        // EXPECT and not ASSERT, because a fatal assertion returns from a void function and cannot
        // be used in a constructor.
        EXPECT_TRUE(of(qvb_parms_list_init(l, DEFS)).ok());
    }
    ~list() { qvb_parms_list_free(l); }
    std::string text(const char *name)
    {
        char *t = nullptr;
        outcome o = of(qvb_parms_list_get_string(l, name, &t));
        std::string s = o.ok() ? (t != nullptr ? t : "(null)") : "error " + std::to_string(o.msgnum);
        free(t);
        return s;
    }
    // n points at the entry inside the list and is not freed here. An entry counts as set by
    // having been given a value, not by having a default.
    bool is_set(const char *name)
    {
        qvb_parms_list_t *n = nullptr;
        EXPECT_TRUE(of(qvb_parms_list_get_param(l, name, &n)).ok());
        return n != nullptr && n->is_set;
    }
};

std::vector<std::string> names(attrlist a)
{
    std::vector<std::string> out;
    for (; a != nullptr; a = a->next)
        out.emplace_back(a->name);
    return out;
}

} // namespace

TEST(QvbParmsList, DefinitionsAreHeldInReverseOrder)
{
    const qvb_parms_list_def *const abc[] = {&A, &B, &C, nullptr};
    qvb_parms_list_t *l = qvb_parms_list_create(nullptr, 0);
    ASSERT_TRUE(of(qvb_parms_list_init(l, abc)).ok());
    std::vector<std::string> order;
    // The walk starts at l->next because the head entry belongs to the list itself and is not one
    // of the definitions.
    for (qvb_parms_list_t *n = l->next; n != nullptr; n = n->next)
        order.emplace_back(n->parm->name);
    EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_EQ(of(qvb_parms_list_init(l, abc)).msgnum, 23784);
    // Added definitions follow the existing ones.
    const qvb_parms_list_def *const more[] = {&LIST, nullptr};
    ASSERT_TRUE(of(qvb_parms_list_add(l, more)).ok());
    qvb_parms_list_t *last = l;
    while (last->next != nullptr)
        last = last->next;
    EXPECT_STREQ(last->parm->name, "LIST");
    // A bad definition leaves the list as it was.
    const qvb_parms_list_def bad = {"", QVB_PARM_STRING, nullptr, 0};
    // EMPTY is valid and stands before the bad definition, so it would stay behind if the add put
    // entries in one by one. Type 0 for its name shows that nothing was added.
    const qvb_parms_list_def *const broken[] = {&EMPTY, &bad, nullptr};
    EXPECT_EQ(of(qvb_parms_list_add(l, broken)).msgnum, 23799);
    EXPECT_EQ(qvb_parms_list_get_type(l, "EMPTY"), 0);
    // This list is already initialised, yet the answer is 23783 for the null table and not 23784
    // as above: the null check comes first.
    EXPECT_EQ(of(qvb_parms_list_init(l, nullptr)).msgnum, 23783);
    EXPECT_EQ(of(qvb_parms_list_init(nullptr, abc)).msgnum, 23820);
    qvb_parms_list_free(l);
}

TEST(QvbParmsList, NamedSetsAndTheirOutcomes)
{
    // One list serves the whole table, so the rows depend on their order. B goes from 7 to the
    // refused 10, which makes it read its default 2, and then OLD sets it to 4; the checks after
    // the loop count on that 4.
    list p;
    kptest::tempdir dir;
    // Descriptor 2 is redirected from here until finish(), because the warnings about QUIET and
    // AGED go to standard error and are not part of the returned errors.
    kptest::fdcapture err(2, dir.file("stderr"));
    vallist two = vallist_build("x", "y", (char *)nullptr);
    struct {
        const char *name;
        const void *value;
        uint64_t code;
        int msgnum;
        const char *read; // the text read back afterwards (null: not read)
    } cases[] = {
        {"A", "given", 0, 0, "given"},      {"B", "7", 0, 0, "7"},
        {"B", "10", 15, 112886, "2"}, // refused: the old value is gone, the default reads again
        {"C", "yes", 0, 0, "TRUE"},         {"OLD", "4", 0, 0, "4"},
        {"LIST", two, 0, 0, nullptr},       {"GONE", "x", 3, 125906, nullptr},
        {"QUIET", "x", 0, 0, "(null)"},     {"AGED", "old", 0, 0, "old"},
        {"NOSUCH", "x", 9, 23786, nullptr}, {"FOREIGN", "x", 9, 23786, nullptr}, // no recognised tables yet
        {nullptr, "x", 13, 23790, nullptr}, {"A", nullptr, 13, 23794, nullptr},
    };
    for (const auto &c : cases) {
        outcome o = of(qvb_parms_list_set_plain(p.l, c.name, c.value));
        EXPECT_EQ(o.code, c.code) << (c.name ? c.name : "(null)") << ": " << o.text;
        EXPECT_EQ(o.msgnum, c.msgnum) << (c.name ? c.name : "(null)");
        if (c.read != nullptr) {
            EXPECT_EQ(p.text(c.name), c.read) << c.name;
        }
    }
    vallist_free(two);
    std::string said = err.finish();
    EXPECT_NE(said.find("The parameter 'QUIET' is being ignored. Check the administration guide"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("The parameter 'AGED' has been deprecated."), std::string::npos) << said;
    // Setting the alias set its target; both count as set.
    EXPECT_EQ(p.text("B"), "4");
    EXPECT_TRUE(p.is_set("OLD"));
    EXPECT_TRUE(p.is_set("B"));
    EXPECT_FALSE(p.is_set("QUIET"));
    EXPECT_FALSE(p.is_set("EMPTY"));
    EXPECT_EQ(of(qvb_parms_list_get_string(p.l, "GONE", nullptr)).msgnum, 23791);
    int64_t v = 0;
    EXPECT_EQ(of(qvb_parms_list_get(p.l, "GONE", &v)).msgnum, 125906);
    EXPECT_TRUE(of(qvb_parms_list_get(p.l, "OLD", &v)).ok()); // an alias reads its target
    EXPECT_EQ(v, 4);
    char *target = nullptr;
    // The resolved name is a new string that the caller frees, also when the name is no alias and
    // comes back as it was.
    EXPECT_TRUE(of(qvb_parms_list_resolve_alias(p.l, "OLD", &target)).ok());
    EXPECT_STREQ(target, "B");
    free(target);
    EXPECT_TRUE(of(qvb_parms_list_resolve_alias(p.l, "A", &target)).ok());
    EXPECT_STREQ(target, "A");
    free(target);
}

TEST(QvbParmsList, SetOnceModeAndRecognisedNames)
{
    list p(QVB_PARMS_LIST_SET_ONCE);
    EXPECT_TRUE(of(qvb_parms_list_set_plain(p.l, "A", "first")).ok());
    outcome o = of(qvb_parms_list_set_plain(p.l, "A", "second"));
    EXPECT_EQ(o.code, 20u);
    EXPECT_EQ(o.text, "The parameter 'A' has already been set.");
    EXPECT_EQ(p.text("A"), "first");
    // From an attribute list the second value passes over silently.
    attrlist attrs =
        attrlist_build("A", "third", (char *)nullptr, "C", "on", (char *)nullptr, (char *)nullptr);
    // Where a plain set of A is refused with code 20, the attribute list skips it without an error
    // and goes on: C, which stands after A, still has to be set.
    EXPECT_TRUE(of(qvb_parms_list_set_from_attrlist(p.l, attrs)).ok());
    attrlist_free(attrs);
    EXPECT_EQ(p.text("A"), "first");
    EXPECT_EQ(p.text("C"), "TRUE");

    // Without the tables FOREIGN is unknown and a set gives code 9. With them the set succeeds
    // with a warning on standard error, and the value is dropped.
    EXPECT_TRUE(of(qvb_parms_list_set_recognized(p.l, RECOGNISED)).ok());
    EXPECT_EQ(qvb_parms_list_check_recognized(p.l, "FOREIGN"), 1);
    EXPECT_EQ(qvb_parms_list_check_recognized(p.l, "NOSUCH"), 0);
    // The row with hint 0 ends in a line break right after the word ignored, so it matches only if
    // the advice about the guide is left out.
    struct {
        int hint;
        const char *said;
    } cases[] = {
        {1, "The parameter 'FOREIGN' is being ignored. Check the administration guide"},
        {0, "The parameter 'FOREIGN' is being ignored.\n"},
    };
    kptest::tempdir dir;
    for (const auto &c : cases) {
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_TRUE(of(qvb_parms_list_set(p.l, "FOREIGN", "x", c.hint)).ok());
        std::string said = err.finish();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
    }
    EXPECT_EQ(qvb_parms_list_get_type(p.l, "FOREIGN"), 0); // nothing stored
    EXPECT_EQ(of(qvb_parms_list_set_plain(p.l, "NOSUCH", "x")).code, 9u);
    EXPECT_TRUE(of(qvb_parms_list_set_recognized(p.l, nullptr)).ok());
    EXPECT_EQ(of(qvb_parms_list_set_plain(p.l, "FOREIGN", "x")).code, 9u);
    EXPECT_EQ(of(qvb_parms_list_set_mode(p.l, 2)).msgnum, 23785);
    EXPECT_TRUE(of(qvb_parms_list_set_mode(p.l, 0)).ok());
    EXPECT_TRUE(of(qvb_parms_list_set_plain(p.l, "A", "again")).ok());
}

TEST(QvbParmsList, AttributeListsBothWays)
{
    // The attribute lists are built with the table and freed one by one in the loop. A name
    // without values passes even when it is unknown, while the same name with a value is refused
    // with 72422, not with the 23786 of a plain set.
    struct {
        const char *what;
        attrlist attrs;
        uint64_t code;
        int msgnum;
    } cases[] = {
        {"values",
         attrlist_build("A", "va", (char *)nullptr, "LIST", "1", "2", (char *)nullptr, (char *)nullptr), 0,
         0},
        {"two values for a string", attrlist_build("A", "x", "y", (char *)nullptr, (char *)nullptr), 13,
         28723},
        {"not a parameter", attrlist_build("NOSUCH", "x", (char *)nullptr, (char *)nullptr), 9, 72422},
        {"a bad value", attrlist_build("B", "99", (char *)nullptr, (char *)nullptr), 15, 112886},
        {"no values", attrlist_build("NOSUCH", (char *)nullptr, (char *)nullptr), 0, 0},
    };
    for (auto &c : cases) {
        list p;
        outcome o = of(qvb_parms_list_set_from_attrlist(p.l, c.attrs));
        EXPECT_EQ(o.code, c.code) << c.what << ": " << o.text;
        EXPECT_EQ(o.msgnum, c.msgnum) << c.what;
        if (c.msgnum == 72422) {
            EXPECT_EQ(o.text, "The parameter 'NOSUCH' is not supported.");
        }
        attrlist_free(c.attrs);
    }

    list p;
    attrlist in =
        attrlist_build("A", "va", (char *)nullptr, "LIST", "1", "2", (char *)nullptr, (char *)nullptr);
    ASSERT_TRUE(of(qvb_parms_list_set_from_attrlist(p.l, in)).ok());
    attrlist_free(in);
    attrlist only = nullptr;
    // The last argument 1 picks the parameters that were set, and 0 further down takes those that
    // merely have a default as well.
    ASSERT_TRUE(of(qvb_parms_list_to_attrlist(p.l, &only, 1)).ok());
    EXPECT_EQ(names(only), (std::vector<std::string>{"A", "LIST"}));
    EXPECT_EQ(vallist_count(attrlist_find(only, "LIST")->values), 2);
    attrlist_free(only);
    attrlist all = nullptr;
    ASSERT_TRUE(of(qvb_parms_list_to_attrlist(p.l, &all, 0)).ok());
    // Empty strings and never-set lists are left out; an alias carries its target's value.
    EXPECT_EQ(names(all), (std::vector<std::string>{"A", "B", "C", "LIST", "OLD"}));
    // OLD was never set; its 2 is the default of B, taken from 2:1-9. C likewise goes out as the
    // text FALSE and not as the no of its definition.
    EXPECT_STREQ(attrlist_getvalue(all, "OLD"), "2");
    EXPECT_STREQ(attrlist_getvalue(all, "C"), "FALSE");
    attrlist_free(all);
    EXPECT_EQ(of(qvb_parms_list_to_attrlist(p.l, nullptr, 0)).msgnum, 30416);
}

TEST(QvbParmsList, ValuesGoIntoTheEnvironment)
{
    list p;
    ASSERT_TRUE(of(qvb_parms_list_set_plain(p.l, "A", "from list")).ok());
    unsetenv("A");
    unsetenv("EMPTY");
    EXPECT_TRUE(of(qvb_parms_list_putenv(p.l, "A")).ok());
    EXPECT_STREQ(getenv("A"), "from list");
    // A parameter without a value still creates the variable, with an empty text; it is not left
    // undefined.
    EXPECT_TRUE(of(qvb_parms_list_putenv(p.l, "EMPTY")).ok());
    EXPECT_STREQ(getenv("EMPTY"), "");
    EXPECT_EQ(of(qvb_parms_list_putenv(p.l, "NOSUCH")).msgnum, 23792);
    EXPECT_EQ(of(qvb_parms_list_putenv(p.l, nullptr)).msgnum, 18293);

    // Static because the callback is a lambda without captures and so cannot reach a local
    // variable. The clear matters when the test runs more than once in a process, as the contents
    // outlive the test.
    static std::vector<std::string> seen;
    seen.clear();
    qvb_parms_list_set_putenv_callback([](const char *name, const char *value) -> qvb_err_t * {
        seen.push_back(std::string(name) + "=" + (value ? value : "(null)"));
        return nullptr;
    });
    EXPECT_TRUE(of(qvb_parms_list_putenv(p.l, "OLD")).ok());
    // The callback is set without naming a list, so it has to be removed here or it would stay in
    // force for later tests.
    qvb_parms_list_set_putenv_callback(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"OLD=2"}));
    unsetenv("A");
    unsetenv("EMPTY");
}

TEST(QvbParmsList, AnAliasThatLeadsToItselfIsRefused)
{
    const qvb_parms_list_def x = {"X", QVB_PARM_ALIAS, "Y", 0};
    const qvb_parms_list_def y = {"Y", QVB_PARM_ALIAS, "X", 0};
    const qvb_parms_list_def *const loop[] = {&x, &y, nullptr};
    qvb_parms_list_t *l = qvb_parms_list_create(nullptr, 0);
    // Initialisation does not follow aliases and accepts the loop from X to Y and back to X. The
    // calls that do follow them have to notice it instead, or they would never end.
    ASSERT_TRUE(of(qvb_parms_list_init(l, loop)).ok());
    char *t = nullptr;
    int64_t v = 0;
    EXPECT_EQ(of(qvb_parms_list_get_string(l, "X", &t)).code, 3u);
    EXPECT_EQ(of(qvb_parms_list_get(l, "X", &v)).code, 3u);
    EXPECT_EQ(of(qvb_parms_list_set_plain(l, "X", "1")).code, 3u);
    EXPECT_EQ(t, nullptr);
    qvb_parms_list_free(l);
}

TEST(QvbParmsList, HelpCopiesAndTheDump)
{
    list p;
    EXPECT_EQ(of(qvb_parms_list_set_help(p.l, "A", nullptr)).msgnum, 62318);
    EXPECT_TRUE(of(qvb_parms_list_set_help(p.l, "A", msg_create(1, 2, "the A parameter"))).ok());
    EXPECT_EQ(of(qvb_parms_list_set_help(p.l, "A", msg_create(1, 2, "again"))).msgnum, 62319);
    // Many messages later the help is still the list's own.
    for (int i = 0; i < 40; i++)
        err_free(msg_create(2, 2, "filler"));
    errinfo *help = nullptr;
    ASSERT_TRUE(of(qvb_parms_list_get_help(p.l, "A", &help)).ok());
    ASSERT_NE(help, nullptr);
    EXPECT_STREQ(help->text, "the A parameter");
    EXPECT_EQ(of(qvb_parms_list_get_help(p.l, "B", &help)).msgnum, 23789);
    EXPECT_EQ(of(qvb_parms_list_get_help(p.l, "A", nullptr)).msgnum, 23788);
    EXPECT_EQ(qvb_parms_list_get_type(p.l, "B"), QVB_PARM_LONG);
    // An unknown name has no error path here: its state reads as unsupported, and its type, where
    // asked for, as 0.
    EXPECT_EQ(qvb_parms_list_get_state(p.l, "NOSUCH"), QVB_PARM_UNSUPPORTED);
    EXPECT_EQ(qvb_parms_list_get_state(p.l, "AGED"), QVB_PARM_DEPRECATED);

    // B gets 3 rather than its default 2, so the copy shows whether it took the value; it also
    // supplies the is_set: TRUE line looked for in the dump.
    ASSERT_TRUE(of(qvb_parms_list_set_plain(p.l, "B", "3")).ok());
    qvb_parms_list_t *copy = qvb_parms_list_dup(p.l);
    qvb_parms_list_t *b = nullptr;
    ASSERT_TRUE(of(qvb_parms_list_get_param(copy, "B", &b)).ok());
    EXPECT_STREQ((const char *)b->parm->value, "3");
    EXPECT_EQ(b->is_set, 1);
    qvb_parms_list_t *a = nullptr;
    ASSERT_TRUE(of(qvb_parms_list_get_param(copy, "A", &a)).ok());
    ASSERT_NE(a->help, nullptr);
    EXPECT_NE(a->help, p.l->next->help);

    kptest::tempdir dir;
    std::string log = dir.file("dump.log");
    qvb_logger_t *logger = qvb_logger_create(log.c_str(), QVB_LOG_NEWLINE, 9);
    qvb_parms_list_dump(copy, logger, nullptr);
    qvb_parms_list_dump(nullptr, logger, nullptr);
    qvb_logger_free(logger);
    qvb_parms_list_free(copy);
    std::string text = kptest::filetext(log);
    for (const char *line : {"\tmode: 0\n", "\t\tparm_name: B\n", "\tis_set: TRUE\n", "the A parameter",
                             "</qvb_parms_list_t>\n", "\tNULL\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}
