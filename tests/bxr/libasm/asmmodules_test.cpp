// The module registry: list order and contents, lookups, defaults for missing
// handlers, wrapped section types, wrapper minimum lengths and the merge of
// behaviour words.
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmrules.h"
#include "bxr/libasm/asmwalk.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Serves every list in the registry, since it needs only a name and a next field in the record. A
// null head gives an empty vector, so a list that was never filled shows up as a mismatch rather
// than a crash. The walk ends only at a null next.
template <typename T> std::vector<std::string> names(const T *head)
{
    std::vector<std::string> out;
    for (const T *e = head; e != nullptr; e = (const T *)e->next)
        out.push_back(e->name);
    return out;
}

// Vector equality checks content, order and length at once, so adding, removing or moving a module
// means editing the matching list here. The lists are independent: rpcompasm is a wrapper without
// being a prototype, and avasm is a prototype but has no recover entry.
TEST(AsmModules, ListsHoldEveryNameInOrder)
{
    EXPECT_EQ(names(Asm_protos),
              (std::vector<std::string>{"uasm",     "ssdfasm",     "archivebitasm", "null",    "nullasm",
                                        "skip",     "posixcrcasm", "xlateasm",      "aes",     "oqasm",
                                        "avasm",    "compressasm", "logasm",        "mailasm", "holey",
                                        "mtimeasm", "atimeasm",    "swapasm",       "always",  "rawasm",
                                        "headasm",  "dmfasm",      "bigasm",        "mntasm",  "ocfsasm"}));
    // The walk from the head never touches the tail pointer, so one that lagged behind the last
    // record would go unnoticed without these two checks.
    EXPECT_STREQ(Asm_protos_tail->name, "ocfsasm");
    EXPECT_EQ(Asm_protos_tail->next, nullptr);
    EXPECT_EQ(names(Asm_wrappers),
              (std::vector<std::string>{"xlateasm", "posixcrcasm", "compressasm", "aes", "rpcompasm"}));
    EXPECT_EQ(names(Asm_recovers),
              (std::vector<std::string>{"uasm", "ssdfasm", "archivebitasm", "xlateasm", "compressasm",
                                        "logasm", "holey", "mailasm", "swapasm", "mtimeasm", "atimeasm",
                                        "rawasm", "headasm", "dmfasm", "bigasm", "ocfsasm"}));
    EXPECT_EQ(names(Asm_directives), (std::vector<std::string>{"ignore", "allow", "forget"}));
}

// Each row says which of the four lookups must find the name. "uas" and "uasmx" catch a comparison
// that stops at the shorter string, from either side, and "UASM" and "Ignore" catch one that folds
// case.
TEST(AsmModules, LookupIsExactAndCaseSensitive)
{
    struct {
        const char *name;
        bool proto, wrapper, recover, directive;
    } cases[] = {
        {"uasm", true, false, true, false},       {"compressasm", true, true, true, false},
        {"rpcompasm", false, true, false, false}, {"avasm", true, false, false, false},
        {"forget", false, false, false, true},    {"UASM", false, false, false, false},
        {"uas", false, false, false, false},      {"uasmx", false, false, false, false},
        {"", false, false, false, false},         {"Ignore", false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const asmproto *p = asm_find_proto(c.name);
        EXPECT_EQ(p != nullptr, c.proto);
        // A failed EXPECT does not stop the test, so this guard keeps a missing module from being
        // dereferenced. It also skips the rows where no prototype is expected.
        if (p != nullptr) {
            EXPECT_STREQ(p->name, c.name);
        }
        EXPECT_EQ(asm_find_wrapper(c.name) != nullptr, c.wrapper);
        EXPECT_EQ(asm_find_recover(c.name) != nullptr, c.recover);
        EXPECT_EQ(asm_find_directive(c.name) != nullptr, c.directive);
    }
    // A null name is a valid question for these two lookups and finds nothing.
    EXPECT_EQ(asm_find_proto(nullptr), nullptr);
    EXPECT_EQ(asm_find_directive(nullptr), nullptr);
}

// Pins the raw words before any merging, so -1 still stands here as stored. What -1, 0 and 1 do at
// each position is exercised in WordsMergeInRuleOrder. The comments there count the words from
// one, so w3 is index 2 of a row.
TEST(AsmModules, BehaviourWordsAsStored)
{
    struct {
        const char *name;
        std::vector<int> w;
    } cases[] = {
        {"uasm", {1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0}},
        {"ssdfasm", {1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0}},
        {"archivebitasm", {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, 1, 0}},
        {"null", {1, 1, 0, 0, 0, 0, 0, 1, -1, -1, -1, 0}},
        {"nullasm", {1, 1, 0, 0, 0, 0, 0, 1, -1, -1, -1, 0}},
        {"skip", {1, 1, 0, 0, 0, 0, 1, 1, -1, -1, -1, 0}},
        {"posixcrcasm", {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"xlateasm", {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"aes", {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"avasm", {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"compressasm", {1, 1, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"logasm", {1, 1, 0, 0, 1, 0, 0, 0, -1, -1, -1, 0}},
        {"mailasm", {0, 1, 0, 0, 0, 1, 0, 0, -1, -1, -1, 0}},
        {"holey", {1, 1, 0, 1, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"mtimeasm", {1, 1, 0, 0, 0, 0, 0, 0, -1, 1, -1, 0}},
        {"atimeasm", {1, 1, 0, 0, 0, 1, 0, 0, -1, -1, -1, 0}},
        {"swapasm", {0, 1, 0, 1, 1, 0, 0, 0, -1, -1, -1, 0}},
        {"always", {1, 1, 1, 0, 0, 0, 0, 0, -1, -1, -1, 0}},
        {"rawasm", {0, 1, 0, -1, 1, 0, 0, 0, -1, -1, -1, 0}},
        {"ocfsasm", {0, 1, 0, -1, 1, 0, 0, 0, -1, -1, -1, 0}},
        {"headasm", {1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"dmfasm", {0, 1, -1, -1, -1, 0, 0, 0, -1, 0, -1, 0}},
        {"bigasm", {0, 1, -1, -1, 1, -1, -1, -1, -1, -1, -1, 0}},
        {"mntasm", {1, 1, 0, 0, 0, 0, -1, -1, 1, -1, -1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const asmproto *p = asm_find_proto(c.name);
        // Must be an ASSERT, because the next line reads through p. A missing module therefore
        // ends the test, and the rows after it are not checked.
        ASSERT_NE(p, nullptr);
        // Copies all ASM_WORDS values, so a row with too few or too many numbers fails on size
        // even when the values it does have agree.
        EXPECT_EQ(std::vector<int>(p->w, p->w + ASM_WORDS), c.w);
    }
}

TEST(AsmModules, HandlersFiltersAndWrappers)
{
    const asmproto *uasm = asm_find_proto("uasm");
    const asmproto *mnt = asm_find_proto("mntasm");
    // Same handlers, different words.
    EXPECT_EQ(uasm->query, default_query);
    EXPECT_EQ(uasm->attributes, fill_unix_attrs);
    EXPECT_EQ(uasm->save, asm_save_file);
    // Pointer equality: mntasm uses the very same functions as uasm, so a change to one of these
    // handlers affects both modules.
    EXPECT_EQ(mnt->query, uasm->query);
    EXPECT_EQ(mnt->attributes, uasm->attributes);
    EXPECT_EQ(mnt->save, uasm->save);
    // The words are copied into vectors because comparing the arrays directly would compare their
    // addresses, which differ whatever they hold. The first difference is w3: 0 for mntasm, -1 for
    // uasm.
    EXPECT_NE(std::vector<int>(mnt->w, mnt->w + ASM_WORDS), std::vector<int>(uasm->w, uasm->w + ASM_WORDS));
    // A module without a handler gets the default module's.
    const asmproto *skip = asm_find_proto("skip");
    // The asm_proto_ functions are the way to ask for a handler, as they fill in the default when
    // the module has none. Even a null module gets the default save routine.
    EXPECT_EQ(asm_proto_query(skip), default_query);
    EXPECT_EQ(asm_proto_attributes(skip), fill_unix_attrs);
    EXPECT_EQ(asm_proto_save(skip), asm_save_file);
    EXPECT_EQ(asm_proto_save(nullptr), asm_save_file);
    // These numbers agree with the estimate_percent of the wrappers of the same names, checked in
    // the next test: 55 for compressasm, 100 for the other two. Change both together.
    EXPECT_EQ(asm_find_proto("compressasm")->filter_param, 55u);
    EXPECT_EQ(asm_find_proto("xlateasm")->filter_param, 100u);
    EXPECT_EQ(asm_find_proto("posixcrcasm")->filter_param, 100u);
    // Each prototype's wrapper is its own named descriptor.
    for (const char *n : {"posixcrcasm", "xlateasm", "aes", "compressasm"}) {
        SCOPED_TRACE(n);
        // Compares addresses, so a second descriptor with equal contents would not pass: the
        // prototype and the wrapper list must share one object.
        EXPECT_EQ(asm_find_proto(n)->wrapper, asm_find_wrapper(n));
    }
    EXPECT_EQ(asm_find_proto("uasm")->wrapper, nullptr);
    EXPECT_EQ(asm_find_wrapper("posixcrcasm")->wrap, posixcrc_wrap);
}

// The columns follow the struct above, not the field names: tuning is checked against
// estimate_percent, header against extra_header and extra against out_addend. compressasm and
// rpcompasm differ only in the last column, 512 against 128.
TEST(AsmModules, WrapperDescriptorsAndMinimumLengths)
{
    struct {
        const char *name;
        int in_place;
        uint32_t pct, min, tuning, header, extra;
    } cases[] = {
        {"xlateasm", 1, 0, 1, 100, 8, 0},         {"posixcrcasm", 1, 0, 0, 100, 12, 0},
        {"compressasm", 0, 100, 128, 55, 8, 512}, {"aes", 0, 100, 1, 100, 32, 48},
        {"rpcompasm", 0, 100, 128, 55, 8, 128},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const asdf_wrapper_desc *d = asm_find_wrapper(c.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->in_place, c.in_place);
        EXPECT_EQ(d->out_percent, c.pct);
        EXPECT_EQ(d->min_length, c.min);
        EXPECT_EQ(d->estimate_percent, c.tuning);
        EXPECT_EQ(d->extra_header, c.header);
        EXPECT_EQ(d->out_addend, c.extra);
    }
    // The minimum length is inclusive: with min_length 128, a section of 127 bytes is left
    // unwrapped and one of 128 is wrapped.
    const asdf_wrapper_desc *gz = asm_find_wrapper("compressasm");
    EXPECT_FALSE(asm_wrapper_applies(gz, 127));
    EXPECT_TRUE(asm_wrapper_applies(gz, 128));
    // A minimum of 1 excludes just the empty section.
    const asdf_wrapper_desc *aes = asm_find_wrapper("aes");
    EXPECT_FALSE(asm_wrapper_applies(aes, 0));
    EXPECT_TRUE(asm_wrapper_applies(aes, 1));
    // Without a descriptor the answer is no, however long the section.
    EXPECT_FALSE(asm_wrapper_applies(nullptr, 1000));
}

// Several types may lead to one module, and the whole number counts: 0x1600 is compressasm but
// 0x1601 is rpcompasm, while 0x1700 and 0x1701 are both posixcrcasm and 0x1702 belongs to nobody.
// A lookup that masked off the low digits would fail here.
TEST(AsmModules, SectionTypesFindTheirModule)
{
    struct {
        uint32_t type;
        const char *name;
    } cases[] = {
        {0xf000, "compressasm"}, {0xf100, "compressasm"}, {0x1600, "compressasm"}, {0x1300, "compressasm"},
        {0x1601, "rpcompasm"},   {0x1900, "aes"},         {0x1700, "posixcrcasm"}, {0x1701, "posixcrcasm"},
        {0x1400, "xlateasm"},    {0x0100, nullptr},       {0x1702, nullptr},       {0, nullptr},
    };
    for (const auto &c : cases) {
        // The trace prints the type in decimal, so a failure for 0xf000 is reported as 61440.
        SCOPED_TRACE(c.type);
        const char *got = asm_section_module_name(c.type);
        if (c.name == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_STREQ(got, c.name);
        }
    }
}

// One array is carried through all the merges, so each expected row depends on the calls before
// it, and moving or removing a call changes the later results. The last argument, 5, is the
// default that w3 falls back to.
TEST(AsmModules, WordsMergeInRuleOrder)
{
    // A start that differs from every outcome below.
    int eff[ASM_WORDS] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    // From all sevens, holey copies w1 and w2 as 1, adds its w4 of 1 to give 8, and its -1 in w10
    // and w11 turns those off. Its zeros leave 7 in place, and so does -1 in w9.
    asm_merge_words(eff, asm_find_proto("holey")->w, 5);
    EXPECT_EQ(std::vector<int>(eff, eff + ASM_WORDS), (std::vector<int>{1, 1, 7, 8, 7, 7, 7, 7, 7, 0, 0, 7}));
    asm_merge_words(eff, asm_find_proto("holey")->w, 5); // the counter adds up
    EXPECT_EQ(eff[3], 9);
    asm_merge_words(eff, asm_find_proto("always")->w, 5); // w3 = 1 clears
    EXPECT_EQ(eff[2], 0);
    // The cleared w3 becomes the default 5, and the counter in w4 drops from 9 to 0.
    asm_merge_words(eff, asm_find_proto("uasm")->w, 5); // -1: default, reset, off; w9 and w12 stay
    EXPECT_EQ(std::vector<int>(eff, eff + ASM_WORDS), (std::vector<int>{1, 1, 5, 0, 0, 0, 0, 0, 7, 0, 0, 7}));
    asm_merge_words(eff, asm_find_proto("skip")->w, 5); // 1 switches on, 0 leaves
    EXPECT_EQ(std::vector<int>(eff, eff + ASM_WORDS), (std::vector<int>{1, 1, 5, 0, 0, 0, 1, 1, 7, 0, 0, 7}));
    // The counter starts again from the 0 left by uasm, so swapasm's 1 gives 1, not 10.
    asm_merge_words(eff, asm_find_proto("swapasm")->w, 5); // w1 copied as 0
    EXPECT_EQ(eff[0], 0);
    EXPECT_EQ(eff[3], 1);
    EXPECT_EQ(eff[4], 1);
}

// Runs in a thread of its own because the ignore flag lives in the per-thread asm_t, so nothing
// set here reaches other tests.
TEST(AsmModules, DirectiveRoutinesActOnTheFolderRules)
{
    std::thread([] {
        asm_t *t = get_asm_t_varp();
        asm_dirent e = {};
        Dap rules = {};
        // Starts from a known 0, so the flag seen after "ignore" must have been set by the
        // routine.
        t->ignore_dirfiles = 0;
        EXPECT_EQ(asm_find_directive("ignore")->routine(&e, &rules, 0), 1);
        EXPECT_TRUE(asm_dirfiles_ignored());
        EXPECT_EQ(asm_find_directive("allow")->routine(&e, &rules, 0), 1);
        EXPECT_FALSE(asm_dirfiles_ignored());
        asm_dirent *inherited = (asm_dirent *)calloc(1, sizeof *inherited);
        asm_dirent *own = (asm_dirent *)calloc(1, sizeof *own);
        // Builds the chain own, then inherited, with rules.inherited and rules.plus both pointing
        // at the second entry.
        own->next = inherited;
        rules.entries = own;
        rules.inherited = rules.plus = inherited;
        EXPECT_EQ(asm_find_directive("forget")->routine(&e, &rules, 0), 1);
        // Clearing rules.inherited alone would not be enough: the folder's own entries would still
        // lead into the inherited ones through this link.
        EXPECT_EQ(own->next, nullptr);
        EXPECT_EQ(rules.inherited, nullptr);
        dap_clear(&rules);
    }).join();
}

} // namespace
