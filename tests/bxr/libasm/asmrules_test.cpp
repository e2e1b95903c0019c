// The directive parser and the prototype registry: directive lines as a
// table of texts and the lists they leave, the section order of linked
// nodes, prototype blocks and their lookups, and the per-folder file's
// refusal of blocks outside its folder.
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdirective.h"
#include "bxr/libasm/asmrules.h"
#include "liblocal/kp_dbgintr.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The separator goes in only once s holds text, so a null list gives an empty string and a single
// id comes back bare.
std::string ids(const idlist *l, const char *sep)
{
    std::string s;
    for (; l != nullptr; l = l->next)
        s += std::string(s.empty() ? "" : sep) + l->id_str;
    return s;
}

// Each node as its section letter, its module list and its names: " skip:a,b".
std::string render(const Dap &d)
{
    std::string out;
    // The letter carries over from node to node: plus and inherited each point at the first node
    // of their section, and nodes before both are the folder's own, shown as a blank. The test for
    // a blank section keeps a node past the inherited start from being shown as '+'.
    char section = ' ';
    for (const asm_dirent *n = d.entries; n != nullptr; n = n->next) {
        if (n == d.inherited)
            section = 'I';
        else if (n == d.plus && section == ' ')
            section = '+';
        out += std::string(out.empty() ? "" : "|") + section + ids(n->ids, " ") + ":" + ids(n->patterns, ",");
    }
    return out;
}

// Parses text into d as a folder's own directives; standard error comes back in err.
int parse_into(Dap &d, const std::string &text, std::string &err)
{
    // The parser's messages quote this source name, so it has to be set before the parse; the
    // cases below look for 'test.bxr' in them.
    snprintf(asm_rule_state_get()->source, ASM_PATHBUF_SIZE, "%s", "test.bxr");
    // The line reader gets the address of cursor as its state, so text has to outlive the parse.
    const char *cursor = text.c_str();
    testing::internal::CaptureStderr();
    // Nodes are linked into whichever Dap is selected, so d is selected before the parse and
    // deselected right after it. The caller still owns d and clears it with dap_clear.
    dap_select(&d);
    int ok = parse_directives(asm_text_line_reader, &cursor);
    dap_select(nullptr);
    err = testing::internal::GetCapturedStderr();
    return ok;
}

TEST(AsmSpec, DirectiveLines)
{
    // The line comes to 6 + 7000 * 2 + 1 = 14007 characters and holds 7000 one-letter names.
    std::string wide = "skip :";
    for (int i = 0; i < 7000; i++)
        wide += " w";
    wide += "\n";
    // Each text is parsed into an empty Dap. Quotes and backslashes keep blanks and colons inside
    // a name, while a backslash before a newline joins two lines. Most faulty rows carry a good
    // line after the bad one, which shows that the fault costs only its own line. In "a/b .. c"
    // both a/b and .. are dropped and c stays.
    struct {
        std::string text;
        const char *want;    // the list left
        const char *message; // a text standard error must hold, or "" for silence
    } cases[] = {
        {"skip : *.o\n", " skip:*.o", ""},
        {"+skip : *.o\n", "+skip:*.o", ""},
        {"skip\n", "", ""},
        {"skip :\n", "", ""},
        {"skip : x\n+null : y\nalways : z\n", " skip:x| always:z|+null:y", ""},
        {"compressasm -x fast : a\n", " compressasm -x:a",
         "Ignored incorrect ASM argument 'fast' in file 'test.bxr'"},
        {"skip : 'a b:c' \"d'e\"\n", " skip:a b:c,d'e", ""},
        {"skip : a \\\n b\n", " skip:a,b", ""},
        {"skip : a\\ b c\\:d\n", " skip:a b,c:d", ""},
        {"skip : a/b .. c\n", " skip:c", "Ignored incorrect file name 'a/b' in 'test.bxr'"},
        {"skip : a # b c\n", " skip:a", ""},
        {"skip : last", " skip:last", ""},
        {"bogus : x\n", "", "Ignoring illegal external ASM name 'bogus' in 'test.bxr'"},
        {"'__trace__' : x\n", "", "Ignoring illegal external ASM name '__trace__'"},
        {"nosuchasm : x\n", "", "Ignoring ASM directive for 'nosuchasm' in 'test.bxr'"},
        {"skip : \"open\nskip : ok\n", " skip:ok", "Incorrectly quoted string on line 1 of 'test.bxr'"},
        {"\n\n: x\nskip : y\n", " skip:y", "test.bxr line 3: syntax error"},
        {"skip : a\x01\n", "", "Non printable character on line 1 of 'test.bxr'"},
        {"+\nskip : b\n", " skip:b", "syntax error"},
        {"<<broken\nskip : c\n", " skip:c", "Incorrect directory directive on line 1 of 'test.bxr'"},
        {"__TRACE__\nskip : a\n__trace__\nnull : b\n", " skip:a| null:b", "(skip) : (a) "},
    };
    for (const auto &c : cases) {
        Dap d{};
        std::string err;
        // The result is 1 even for rows with a fault: a bad line is reported and passed over, and
        // does not fail the parse.
        EXPECT_EQ(parse_into(d, c.text, err), 1) << c.text;
        EXPECT_EQ(render(d), c.want) << c.text;
        if (*c.message == '\0') {
            EXPECT_EQ(err, "") << c.text;
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << c.text << "\n" << err;
        }
        // Tracing has to be off again after each text; the last row turns it on for one directive
        // and off before the next.
        EXPECT_EQ(asm_rule_state_get()->trace, 0) << c.text;
        dap_clear(&d);
    }
    // a line longer than the line buffer is read in pieces and stays one line
    Dap d{};
    std::string err;
    EXPECT_EQ(parse_into(d, wide, err), 1);
    EXPECT_EQ(err, "");
    ASSERT_NE(d.entries, nullptr);
    int n = 0;
    // Counting the names of the first node proves that no name was cut in two or lost where one
    // buffer piece ends and the next begins: a split would change the 7000.
    for (const idlist *p = d.entries->patterns; p != nullptr; p = p->next)
        n++;
    EXPECT_EQ(n, 7000);
    dap_clear(&d);
}

TEST(AsmSpec, SyntaxErrorAtTheEndAbortsTheParse)
{
    Dap d{};
    std::string err;
    // The backslash promises a further line that never comes, so the parse returns 0. The node of
    // the first line was linked by then and stays in d, while "null : b" leaves none, so a failed
    // parse still needs dap_clear.
    EXPECT_EQ(parse_into(d, "skip : a\nnull : b \\", err), 0);
    EXPECT_EQ(render(d), " skip:a");
    EXPECT_NE(err.find("syntax error"), std::string::npos) << err;
    dap_clear(&d);
}

TEST(AsmSpec, CommandsRunAndReportTheirExtras)
{
    asm_t *t = get_asm_t_varp();
    struct {
        const char *text;
        int ignored;         // the switch afterwards
        const char *message; // the report
    } cases[] = {
        {"ignore : a\n", 1, "Ignoring file list for 'ignore' in 'test.bxr'"},
        {"ignore\n+allow\n", 0, "Ignoring '+' inheritance for 'allow' in 'test.bxr'"},
    };
    for (const auto &c : cases) {
        // The switch lives in the state from get_asm_t_varp and outlasts a parse, so each row
        // starts it from 0. The second row then goes from 0 to 1 with "ignore" and back to 0 with
        // "+allow".
        t->ignore_dirfiles = 0;
        Dap d{};
        std::string err;
        EXPECT_EQ(parse_into(d, c.text, err), 1);
        EXPECT_EQ(t->ignore_dirfiles, c.ignored) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(d.entries, nullptr) << "commands outside a prototype leave no node";
        EXPECT_NE(d.worklist, nullptr) << "the fix-up waits for the folder's end";
        dap_clear(&d);
    }
    t->ignore_dirfiles = 0;
}

TEST(AsmSpec, LinkedNodesKeepTheirSections)
{
    // Whatever the link order, the list runs own nodes first, then '+', then inherited. For "I +"
    // the nodes 0, 1 and 2 are linked as inherited, own and '+', which renders as " 1:|+2:|I0:"
    // and gives the letters " +I".
    struct {
        const char *letters; // link order
        const char *want;    // section letters in list order
    } cases[] = {
        {"I +", " +I"}, {"+ I +", "  ++I"}, {"II  ", "  II"}, {"+I", "+I"},     {"I+", "+I"},
        {" ", " "},     {"I", "I"},         {"+", "+"},       {"I I+", " +II"},
    };
    for (const auto &c : cases) {
        Dap d{};
        dap_select(&d);
        int k = 0;
        for (const char *l = c.letters; *l; l++) {
            asm_dirent *n = (asm_dirent *)calloc(1, sizeof *n);
            // The running number gives each node an id that holds neither '+' nor 'I', so the
            // searches for those letters below can hit only section letters.
            n->ids = idalloc(std::to_string(k++).c_str());
            dap_link(*l, n);
        }
        dap_select(nullptr);
        std::string rendered = render(d), sections;
        // A section letter is the first character of the text or the one right after a '|'.
        for (size_t i = 0; i < rendered.size(); i++)
            if (i == 0 || rendered[i - 1] == '|') sections += rendered[i];
        EXPECT_EQ(sections, c.want) << c.letters;
        // the marks the table printer reads follow the section starts
        std::vector<int> marks;
        // The marks left by dap_link are copied first, then dap_marks works them out anew; both
        // ways have to agree for each node.
        for (asm_dirent *e = d.entries; e != nullptr; e = e->next)
            marks.push_back(e->marks);
        dap_marks(&d);
        size_t i = 0;
        for (asm_dirent *e = d.entries; e != nullptr; e = e->next, i++) {
            EXPECT_EQ(e->marks, marks[i]) << c.letters << " node " << i;
        }
        // reselecting finds the same tails: one more local node lands before the inherit section
        dap_select(&d);
        asm_dirent *n = (asm_dirent *)calloc(1, sizeof *n);
        n->ids = idalloc("new");
        dap_link(' ', n);
        dap_select(nullptr);
        std::string after = render(d);
        // The blank before the id is the section letter, so this match also proves that the node
        // was taken as an own one.
        size_t at = after.find(" new:");
        ASSERT_NE(at, std::string::npos);
        // Both searches give the same place only if no '+' or 'I' stands before the new node. With
        // own nodes alone both give npos, which is equal too.
        EXPECT_EQ(after.find_first_of("+I"), after.find_first_of("+I", at)) << after;
        dap_clear(&d);
    }
}

TEST(AsmSpec, PrototypeBlocksAndLookups)
{
    asm_t *t = get_asm_t_varp();
    // /p/a is opened twice with /p/b between, the second time as /p/a/./, which has to land on the
    // same record. /p/c is opened twice in a row, which is reported and goes on filling the same
    // Dap.
    const char *text = "skip : early\n"
                       "<</p/a>>\nskip : x\n"
                       "<</p/b/>>\nnull : y\n"
                       "<</p/a/./>>\n+skip : z\n"
                       "<</p/c>>\nskip : c1\n<</p/c>>\nnull : c2\n"
                       "<<*dir>>\nskip : nowild\n"
                       "<<*/home/*>>\nskip : wild\n";
    // Vflag is a global, so it is raised for this parse only and then put back.
    int v = Vflag;
    Vflag = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_prototype_text_canonical(text, "proto"), 1);
    std::string err = testing::internal::GetCapturedStderr();
    Vflag = v;
    EXPECT_NE(err.find("duplicate directory spec for /p/c/"), std::string::npos) << err;

    asm_proto *a = asm_pslookup("/p/a/", nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->proto_dir, "/p/a/");
    // In "/p/a/" offset 4 is the closing slash, so dir_last points at the last character and not
    // past it.
    EXPECT_EQ(a->dir_last, a->proto_dir + 4) << "the record knows where its folder text ends";
    ASSERT_NE(a->groups, nullptr);
    ASSERT_NE(a->groups->next, nullptr) << "a block reopened later gets a second Dap, the later first";
    EXPECT_EQ(render(*a->groups), "+skip:z");
    EXPECT_EQ(render(*a->groups->next), " skip:x");
    asm_proto *c = asm_pslookup("/p/c/", nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->groups->next, nullptr);
    EXPECT_EQ(render(*c->groups), " skip:c1| null:c2");
    // The end pointer is inclusive: path + 4 is the slash after b, so the lookup sees "/p/b/" and
    // not "more". A null end takes the whole string.
    const char *path = "/p/b/more";
    EXPECT_EQ(asm_pslookup(path, path + 4), asm_pslookup("/p/b/", nullptr));
    EXPECT_EQ(asm_pslookup("/p/", nullptr), nullptr);
    ASSERT_NE(t->proto_wildcards, nullptr);
    EXPECT_STREQ(t->proto_wildcards->proto_dir, "/home/*/");
    EXPECT_EQ(t->proto_wildcards->next, nullptr) << "*dir has no wildcard and is ignored";
    EXPECT_EQ(asm_pslookup("/home/joe/", nullptr), t->proto_wildcards);
    // The '*' stands for one folder level, so it matches joe but not joe/x.
    EXPECT_EQ(asm_pslookup("/home/joe/x/", nullptr), nullptr);
    EXPECT_EQ(asm_rule_state_get()->dap, nullptr) << "every parse ends with no Dap current";
    asm_t_free_current();
}

// The folder as the parser sees it: links resolved.
std::string real(const std::string &path)
{
    // A path that cannot be resolved comes back as it was given.
    char buf[4096];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

TEST(AsmSpec, PrototypeFiles)
{
    kptest::tempdir dir;
    std::string file = dir.path() + "/protos";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The block names the resolved folder, the form in which the lookup below asks for it, with
    // the closing slash added there.
    fprintf(f, "<<%s>>\nskip : *.o\n", real(dir.path()).c_str());
    fclose(f);
    // A null name means there is no prototype file, which counts as success; a named file that
    // cannot be opened gives 0 and a message.
    EXPECT_EQ(open_directive_file(nullptr), 1);
    EXPECT_EQ(open_directive_file(file.c_str()), 1);
    asm_proto *p = asm_pslookup((real(dir.path()) + "/").c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(render(*p->groups), " skip:*.o");
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_directive_file((dir.path() + "/none").c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot open bxr directive prototype file"), std::string::npos) << err;
    asm_t_free_current();
}

TEST(AsmSpec, PrototypesFromStandardInput)
{
    kptest::tempdir dir;
    std::string file = dir.path() + "/in";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("<</from/stdin>>\nnull : core\n", f);
    fclose(f);
    // This redirects standard input for the whole process, and "-" then reads the blocks from it.
    ASSERT_NE(freopen(file.c_str(), "r", stdin), nullptr);
    EXPECT_EQ(open_directive_file_canonical("-"), 1);
    asm_proto *p = asm_pslookup("/from/stdin/", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(render(*p->groups), " null:core");
    EXPECT_EQ(asm_rule_state_get()->canonical, 0) << "the flag holds for the call only";
    EXPECT_EQ(fgetc(stdin), EOF) << "standard input is left on /dev/null";
    asm_t_free_current();
}

TEST(AsmSpec, FolderFileRefusesBlocksOutsideItsFolder)
{
    kptest::tempdir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working folder is made the one that holds the file, and blocks are accepted only for
    // folders inside it.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::string file = dir.path() + "/.bxr";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
    // There are three parts: a line before any block, which belongs to the folder itself; a block
    // for /etc, which is refused; and a block for sub, which is accepted.
    fprintf(f, "skip : own\n<</etc>>\nskip : etc\n<<%s/sub>>\nnull : sub\n", real(dir.path()).c_str());
    fclose(f);
    f = fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    Dap d{};
    // parse_directory_file gets only an open stream, so the path quoted in its message has to be
    // set here.
    snprintf(asm_rule_state_get()->source, ASM_PATHBUF_SIZE, "%s", file.c_str());
    dap_select(&d);
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_directory_file(f), 1);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(f);
    EXPECT_NE(err.find("Ignoring directory directive for '/etc/' in\n'" + file +
                       "' - not contained within directory"),
              std::string::npos)
        << err;
    EXPECT_EQ(render(d), " skip:own") << "lines after a refused block are dropped";
    EXPECT_EQ(asm_pslookup("/etc/", nullptr), nullptr);
    // The block for sub goes to the prototype registry and not into d, so a refused block does not
    // stop a later good one.
    asm_proto *p = asm_pslookup((real(dir.path()) + "/sub/").c_str(), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(render(*p->groups), " null:sub");
    dap_select(nullptr); // the next walk of this thread must not find this case's Dap in force
    dap_clear(&d);
    asm_t_free_current();
    // The working folder belongs to the whole process, so it is put back for the cases that
    // follow.
    ASSERT_EQ(chdir(old), 0);
}

} // namespace
