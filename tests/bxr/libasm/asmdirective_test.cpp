// The directives ignore, allow and forget: the ignore switch through a table
// of directive sequences, the fixup work entries, the argument refusal, and
// the cut of inherited folder rules.
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdirective.h"
#include "bxr/libasm/asmrules.h"
#include "liblocal/kp_dbgintr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

// Builds a node zeroed by calloc, so next is null and the node alone is a list of one. patterns
// stays null unless arg is given. The caller must free it with asm_dirent_list_free or hand it to
// dap_link.
asm_dirent *entry(const char *name, const char *arg = nullptr)
{
    asm_dirent *e = (asm_dirent *)calloc(1, sizeof *e);
    e->ids = idalloc(name);
    if (arg != nullptr) e->patterns = idalloc(arg);
    return e;
}

// A null entry or one without patterns gives an empty vector, so callers need no check of their
// own.
std::vector<std::string> args_of(const asm_dirent *w)
{
    std::vector<std::string> out;
    for (const idlist *i = w != nullptr ? w->patterns : nullptr; i != nullptr; i = i->next)
        out.push_back(i->id_str);
    return out;
}

TEST(AsmDirective, IgnoreAndAllowSequences)
{
    // A fix-up entry is queued only when a first application changes the switch. In "ii" the
    // second i finds it at 1 already and adds nothing. In "iAi" the re-applied A turns it off
    // without an entry, so the last i changes it again: two ignore entries, no allow entry.
    struct {
        const char *seq; // i = ignore, a = allow, I / A = re-application
        int want;        // switch after the sequence
        size_t ignore_fixups, allow_fixups;
    } cases[] = {
        {"i", 1, 1, 0},   {"ii", 1, 1, 0}, {"a", 0, 0, 0},   {"ia", 0, 1, 1},
        {"iai", 1, 2, 1}, {"I", 1, 0, 0},  {"iaA", 0, 1, 1}, {"iAi", 1, 2, 0},
    };
    for (const auto &c : cases) {
        // The switch is process-wide and a row such as "i" leaves it at 1, so each row has to
        // start by clearing it.
        get_asm_t_varp()->ignore_dirfiles = 0;
        Dap rules{};
        asm_dirent *ign = entry("ignore"), *alw = entry("allow");
        for (const char *p = c.seq; *p; p++) {
            int again = *p == 'I' || *p == 'A';
            bool ig = *p == 'i' || *p == 'I';
            EXPECT_EQ(ig ? asm_directive_ignore(ign, &rules, again) : asm_directive_allow(alw, &rules, again),
                      1);
        }
        EXPECT_EQ(asm_dirfiles_ignored(), c.want) << c.seq;
        size_t ni = 0, na = 0;
        for (asm_dirent *w = rules.worklist; w != nullptr; w = w->next) {
            // each fix-up runs the opposite command when the folder is done
            std::string n = w->ids->id_str;
            for (const std::string &a : args_of(w)) {
                // The argument tells which directive queued the entry, while the entry's name is
                // the directive that undoes it.
                EXPECT_EQ(n, a == "/<ignore fixup>/" ? "allow" : "ignore") << a;
                (a == "/<ignore fixup>/" ? ni : na)++;
            }
        }
        EXPECT_EQ(ni, c.ignore_fixups) << c.seq;
        EXPECT_EQ(na, c.allow_fixups) << c.seq;
        // The work entries are a list apart from ign and alw, which the test made and still owns.
        asm_dirent_list_free(rules.worklist);
        asm_dirent_list_free(ign);
        asm_dirent_list_free(alw);
    }
    get_asm_t_varp()->ignore_dirfiles = 0;
}

TEST(AsmDirective, ArgumentsAreRefusedButTheDirectiveActs)
{
    get_asm_t_varp()->ignore_dirfiles = 0;
    asm_dirent *e = entry("ignore", "junk");
    Dap rules{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(asm_directive_ignore(e, &rules, 0), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("`ignore' directive takes no arguments, ignored"), std::string::npos) << err;
    // The refused argument costs a message only; the switch is turned on as if the line had been
    // plain.
    EXPECT_EQ(asm_dirfiles_ignored(), 1);
    asm_dirent_list_free(rules.worklist);
    asm_dirent_list_free(e);
    get_asm_t_varp()->ignore_dirfiles = 0;
}

TEST(AsmDirective, ForgetDropsTheInheritedSection)
{
    // sections: local, inherit (+), inherited (I); forget keeps the first two
    struct {
        // In " +I" the local and the plus node stay and the inherited one goes, so kept is " +"
        // and the returned node is plus. With "II" nothing is left and the result is null, shown
        // as "".
        const char *layout; // one letter per node
        const char *kept;   // the letters left
        const char *last;   // the last kept node, or ""
    } cases[] = {
        {"  II", "  ", "local"}, {"II", "", ""}, {"+I", "+", "plus"},
        {" +", " +", "plus"},    {"", "", ""},   {" +I", " +", "plus"},
    };
    for (const auto &c : cases) {
        Dap rules{};
        // dap_link takes no list argument, so rules has to be selected before the nodes are linked
        // and deselected afterwards.
        dap_select(&rules);
        for (const char *l = c.layout; *l; l++)
            dap_link(*l, entry(*l == ' ' ? "local" : *l == '+' ? "plus" : "inherited"));
        dap_select(nullptr);
        asm_dirent *last = asm_directive_forget(nullptr, &rules);
        EXPECT_EQ(last != nullptr ? last->ids->id_str : "", std::string(c.last)) << "'" << c.layout << "'";
        std::string kept;
        for (asm_dirent *e = rules.entries; e != nullptr; e = e->next)
            kept += std::string(e->ids->id_str) == "plus" ? '+' : ' ';
        EXPECT_EQ(kept, c.kept) << "'" << c.layout << "'";
        EXPECT_EQ(rules.inherited, nullptr);
        dap_clear(&rules);
    }
}

} // namespace
