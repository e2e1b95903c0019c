// The current folder of a save-module state, the printing and freeing of its
// ASM folder-rule table, and module records from argument vectors.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmproto.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

// Walks the sources from weakest to strongest: the real working folder, then use_dot, then
// saved_cwd. The state is not reset between steps, so each new setting must win over those already
// made.
TEST(AsmGetpwd, SavedFolderDotAndWorkingFolder)
{
    std::thread([] {
        asm_t *t = get_asm_t_varp();
        char buf[ASM_CWD_SIZE];
        char cwd[ASM_CWD_SIZE];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        set_client_namespace(1);
        EXPECT_EQ(std::string(asm_getpwd(buf)), std::string(cwd) + "/");
        t->use_dot = 1;
        EXPECT_STREQ(asm_getpwd(buf), "./");
        set_client_namespace(2);
        EXPECT_STREQ(asm_getpwd(buf), ".\\");
        // Returned exactly as saved, without a separator, even though use_dot is still on.
        strcpy(t->saved_cwd, "/saved/no/separator");
        EXPECT_STREQ(asm_getpwd(buf), "/saved/no/separator");
        // A saved folder filling the whole buffer stays inside it.
        memset(t->saved_cwd, 'x', sizeof t->saved_cwd);
        // saved_cwd now holds no terminating zero, so the copy must stop by size and end the
        // string itself, which leaves room for one character fewer than the buffer.
        asm_getpwd(buf);
        EXPECT_EQ(strlen(buf), (size_t)ASM_CWD_SIZE - 1);
    }).join();
}

TEST(AsmGetpwdDeathTest, AWorkingFolderTooLongForTheBufferEndsTheProcess)
{
    kptest::tempdir dir;
    // The statement runs in a child process, so its chdir calls leave the test's own working
    // folder alone. Exit code 3 means the tree could not be built and 0 that asm_getpwd returned;
    // only 1 with the message passes. Moving down one relative level at a time keeps each mkdir
    // and chdir argument short, however long the whole path gets.
    EXPECT_EXIT(
        {
            // Levels of 200 characters until the path is beyond the buffer with
            // its separator, wherever the temporary folder lies.
            if (chdir(dir.path().c_str()) != 0) _exit(3);
            std::string name(200, 'd');
            for (size_t length = dir.path().size(); length + 1 < ASM_CWD_SIZE; length += name.size() + 1)
                if (mkdir(name.c_str(), 0700) != 0 || chdir(name.c_str()) != 0) _exit(3);
            char buf[ASM_CWD_SIZE];
            asm_getpwd(buf);
            _exit(0);
        },
        testing::ExitedWithCode(1), "Unable to get current working directory");
    // The tree is deeper than the temporary folder's own clean-up can walk; rm goes down it by handles.
    std::string rm = "rm -rf '" + dir.path() + "/" + std::string(200, 'd') + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
}

// tail always points at the link to fill next, so the first text needs no special case and an
// empty list gives null. The result belongs to the caller.
idlist *ids(std::initializer_list<const char *> texts)
{
    idlist *head = nullptr, **tail = &head;
    for (const char *s : texts) {
        *tail = idalloc(s);
        tail = &(*tail)->next;
    }
    return head;
}

// Entries are chained through the last argument, so nested calls read in list order. calloc leaves
// the fields not set here at zero.
asm_dirent *entry(std::initializer_list<const char *> asms, std::initializer_list<const char *> pats,
                  int marks, asm_dirent *next)
{
    asm_dirent *e = (asm_dirent *)calloc(1, sizeof *e);
    e->ids = ids(asms);
    e->patterns = ids(pats);
    e->marks = marks;
    e->next = next;
    return e;
}

// Built on the heap throughout, because the tests hang these records in the thread's table and
// asm_t_free_current later releases them.
asm_proto *proto(const char *dir, asm_dirgroup *groups, asm_proto *next)
{
    asm_proto *p = (asm_proto *)calloc(1, sizeof *p);
    asm_proto_set_dir(p, strdup(dir));
    p->groups = groups;
    p->next = next;
    return p;
}

// printproto writes to stderr, so its text has to be captured there.
std::string printed()
{
    testing::internal::CaptureStderr();
    printproto();
    return testing::internal::GetCapturedStderr();
}

/* Checks that the lines appear in out in this order. */
void in_order(const std::string &out, std::initializer_list<const char *> lines)
{
    // Each search begins where the last match ended, so a line found only before that point counts
    // as missing. Other text may stand between the lines.
    size_t at = 0;
    for (const char *l : lines) {
        size_t found = out.find(l, at);
        // Leaves only this helper on failure; the calling test goes on.
        ASSERT_NE(found, std::string::npos) << "missing or out of order: [" << l << "] in\n" << out;
        at = found + strlen(l);
    }
}

TEST(Printproto, EmptyTablePrintsOnlyTheHeadings)
{
    // A new thread starts with an empty table, whatever other tests have put in theirs.
    std::thread([] {
        std::string out = printed();
        in_order(out,
                 {"current prototype asm directives:\n", "current prototype asm wildcard directives:\n"});
        // Every folder heading starts with these characters, so their absence means no folder was
        // printed.
        EXPECT_EQ(out.find("<<"), std::string::npos);
    }).join();
}

TEST(Printproto, FolderRulesWithInheritanceMarksAndWorkLists)
{
    std::thread([] {
        asm_t *t = get_asm_t_varp();
        asm_dirgroup *g = (asm_dirgroup *)calloc(1, sizeof *g);
        // The marks 0, 1, 1 print as blank, + and I. The same value 1 gives two different signs,
        // which fits a running total of 0, 1 and 2 along the list.
        g->entries = entry({"skip"}, {"*.o", "core"}, 0,
                           entry({"compressasm", "-x"}, {"*"}, 1, entry({"null"}, {"tmp"}, 1, nullptr)));
        g->worklist = entry({"ignore"}, {"/<ignore fixup>/"}, 0, nullptr);
        // Two records share one bucket, so /home is reached only by following next. It has no
        // groups and prints just its heading.
        t->proto_hash[3] = proto("/data", g, proto("/home", nullptr, nullptr));
        t->proto_wildcards = proto("*", nullptr, nullptr);
        // Set by hand to match the three records, as they were hung in the table directly.
        t->rule_count = 3;
        std::string out = printed();
        in_order(out, {"current prototype asm directives:\n", "<< /data >>\n", "  skip : *.o core \n",
                       "+ compressasm -x : * \n", "I null : tmp \n", "--- work list ---\n",
                       "ignore : /<ignore fixup>/ \n", "--- end work list ---\n", "<< /home >>\n",
                       "current prototype asm wildcard directives:\n", "<< * >>\n"});
        asm_t_free_current(); // leaves nothing behind (the leak checker sees the rest)
        EXPECT_EQ(t->rule_count, 0);
        EXPECT_EQ(t->proto_hash[3], nullptr);
        EXPECT_EQ(t->proto_wildcards, nullptr);
        EXPECT_EQ(printed().find("<<"), std::string::npos);
        // A table left at the thread's end goes with its state.
        t->proto_hash[0] = proto("/left", nullptr, nullptr);
    }).join();
}

TEST(PrintprotoDeathTest, MarksBeyondTwoAbort)
{
    // Marks of 2 and then 1 go past what the two signs can show, and printing stops the process.
    // The table is built inside the statement, so it exists only in the child.
    EXPECT_DEATH(
        {
            asm_t *t = get_asm_t_varp();
            asm_dirgroup *g = (asm_dirgroup *)calloc(1, sizeof *g);
            g->entries = entry({"a"}, {"x"}, 2, entry({"b"}, {"y"}, 1, nullptr));
            t->proto_wildcards = proto("*", g, nullptr);
            printproto();
        },
        "Incorrect inheritance list for printing all the ASM for the dirasm");
}

// Only the first word of each argument is kept: "compressasm -9" loses its option, "  aes" loses
// its leading blanks, and an empty argument still yields an empty entry, so three arguments give
// three ids.
TEST(AsmIdlistFromArgv, FirstWordsInOrderLinkedToNext)
{
    asmrec next = {};
    asmrec rec = {};
    char a0[] = "compressasm -9", a1[] = "  aes", a2[] = "";
    char *argv[] = {a0, a1, a2, nullptr};
    ASSERT_EQ(asm_idlist_from_argv(&rec, argv, &next), &rec);
    EXPECT_EQ(rec.next, &next);
    idlist *want = ids({"compressasm", "aes", ""});
    EXPECT_TRUE(ideq(rec.ar_info, want));
    idlistfree(want);
    // The record is on the stack, but its list was allocated by the call and is the caller's to
    // free.
    idlistfree(rec.ar_info);

    // With no arguments the call returns null and leaves the record unlinked, so a caller must not
    // expect next to be set.
    asmrec untouched = {};
    char *empty[] = {nullptr};
    EXPECT_EQ(asm_idlist_from_argv(&untouched, empty, &next), nullptr);
    EXPECT_EQ(untouched.next, nullptr);
    EXPECT_EQ(asm_idlist_from_argv(&untouched, nullptr, &next), nullptr);
}

} // namespace
