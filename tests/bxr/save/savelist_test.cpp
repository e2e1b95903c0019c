// Save lists: "-t" times from the list file and the arguments group paths
// into nodes, a path the check refuses is dropped (or fails the list in
// strict mode), no input at all gives ".", a node grows past 1024 paths;
// the backup name is the common leading folder; a host list copies without
// its save lists; per-path states are found by
// their absolute path; each thread has its own save state.
#include "bxr/libasm/asmfops.h"
#include "bxr/save/savelist.h"
#include "liblocal/kp_getdate.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The nodes of a list as "asof:path,path;asof:path".
std::string shape(const savelist_node *n)
{
    // The text is built front to back, so node order and path order both count in a comparison.
    // Two nodes with times 0 and 7 holding /a and /b,/c read "0:/a;7:/b,/c", and a null list gives
    // an empty string.
    std::string s;
    for (; n != nullptr; n = n->next) {
        if (!s.empty()) s += ";";
        s += std::to_string(n->asof) + ":";
        for (uint32_t i = 0; i < n->count; i++) {
            s += (i ? "," : "") + std::string(n->items[i]);
            // The checks here are non-fatal, so a wrong task id is reported against the calling
            // test while the text is still built and compared.
            EXPECT_STREQ(n->task_ids[i], "");
        }
        // The items end with a null pointer after the last path, so a node needs room for count +
        // 1 pointers.
        EXPECT_EQ(n->items[n->count], nullptr);
    }
    return s;
}

// A check accepts a path by returning non-zero. This one refuses a path with "bad" anywhere in it.
int refuse_bad(const char *path)
{
    return strstr(path, "bad") == nullptr;
}

class SaveList : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    // The check outlives the test that set it, so it is taken away after each one. Otherwise
    // refuse_bad would still filter the paths of later tests.
    void TearDown() override { save_list_set_path_check(nullptr); }
};

TEST_F(SaveList, TimesGroupPathsIntoNodes)
{
    const std::string file = dir.path() + "/list";
    // The file shows both spellings of a time: "-t" with its value on the next line, and the two
    // on one line.
    std::ofstream(file) << "/a\n-t\n1/2/2020\n/b\n-t 1/3/2020\n/c\n";
    // "/d" stands before any "-t" of the arguments and so takes the last time of the file.
    // "-t1/4/2020" carries its value in the same argument, and the final "-t" has no value and
    // adds no node.
    std::vector<const char *> args = {"/d", "-t", "1/2/2020", "/e", "-t1/4/2020", "/f", "-t", nullptr};
    savelist_node *l = read_save_list_file(file.c_str(), const_cast<char *const *>(args.data()), 0, 1, 0);
    ASSERT_NE(l, nullptr);
    const std::string t2 = std::to_string(bxr_getdate("1/2/2020")),
                      t3 = std::to_string(bxr_getdate("1/3/2020")),
                      t4 = std::to_string(bxr_getdate("1/4/2020"));
    // Guards the expected text itself: with unreadable dates the times would all be "-1" and the
    // grouping below would prove nothing.
    ASSERT_NE(t2, "-1");
    // A time seen before gets its old node back: "/e" from the arguments joins "/b" from the file
    // under 1/2/2020, and "/d" joins "/c" under 1/3/2020.
    EXPECT_EQ(shape(l), "0:/a;" + t2 + ":/b,/e;" + t3 + ":/c,/d;" + t4 + ":/f");
    free_save_list(l);

    // Without time values "-t" is a path like any other.
    std::vector<const char *> plain = {"-t", "/x", nullptr};
    l = read_save_list_file(nullptr, const_cast<char *const *>(plain.data()), 7, 0, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(shape(l), "7:-t,/x");
    free_save_list(l);
}

TEST_F(SaveList, RefusedPathsAndEmptyInput)
{
    save_list_set_path_check(refuse_bad);
    struct row {
        std::vector<const char *> args;
        int strict;
        const char *result; // null: no list
        int dropped;
    } rows[] = {
        {{nullptr}, 0, "0:.", 0},
        {{"/ok", "/bad", "/ok2", nullptr}, 0, "0:/ok,/ok2", 1},
        {{"/ok", "/bad", nullptr}, 1, nullptr, 1},
        {{"/bad", nullptr}, 0, nullptr, 1},
        {{"-t", "not a time at all", "/ok", nullptr}, 0, nullptr, 0},
    };
    for (row &r : rows) {
        // The counter starts at 5, a value no row expects, so each row also shows that the call
        // sets it afresh instead of adding to it.
        Pseudo_saveset_dropped = 5;
        savelist_node *l =
            read_save_list_file(nullptr, const_cast<char *const *>(r.args.data()), 0, 1, r.strict);
        if (r.result == nullptr) {
            EXPECT_EQ(l, nullptr);
        } else {
            EXPECT_EQ(shape(l), r.result);
        }
        EXPECT_EQ(Pseudo_saveset_dropped, r.dropped);
        free_save_list(l);
    }
    // A list file that cannot be opened gives no list at all, unlike missing input, which gives
    // ".".
    EXPECT_EQ(read_save_list_file((dir.path() + "/missing").c_str(), nullptr, 0, 1, 0), nullptr);
}

TEST_F(SaveList, NodesGrowAndItemsAreReplaced)
{
    savelist_node *l = nullptr;
    // The error is handed back to the caller, who releases it with err_free; a null result means
    // the path was added.
    errinfo *e = save_list_add(nullptr, "/x", 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->text, "Invalid parameter 'headp' when adding to linked list");
    err_free(e);
    // 1025 paths are one more than 1024, so the last one forces the node to grow. Each path is a
    // temporary string that is gone after its statement, so the list has to hold its own copy.
    for (int i = 0; i < 1025; i++)
        ASSERT_EQ(save_list_add(&l, ("/p" + std::to_string(i)).c_str(), 0, 0), nullptr);
    EXPECT_EQ(l->count, 1025u);
    EXPECT_EQ(l->capacity, 2048u);
    EXPECT_STREQ(l->items[1024], "/p1024");
    EXPECT_STREQ(l->task_ids[1024], "");
    save_list_replace_item(l, 3, "/new");
    // A null replacement leaves the item as it was, which the check of "/p4" below confirms.
    save_list_replace_item(l, 4, nullptr);
    EXPECT_STREQ(l->items[3], "/new");
    EXPECT_STREQ(l->items[4], "/p4");
    free_save_list(l);
}

TEST(BackupName, CommonLeadingFolder)
{
    struct row {
        std::vector<std::vector<const char *>> nodes;
        // Paths that differ give the shared part up to and including its last slash: "/home/a/x"
        // and "/home/b" share "/home/". A single path is its own name, and a relative path beside
        // an absolute one falls back to "/".
        const char *name;
    } rows[] = {
        {{{"/home/a/x", "/home/b"}}, "/home/"},    {{{"/data", "/usr"}}, "/"}, {{{"/home/a"}}, "/home/a"},
        {{{"/srv/x/1"}, {"/srv/x/2"}}, "/srv/x/"}, {{{"rel/a", "/abs"}}, "/"},
    };
    for (const row &r : rows) {
        savelist_node *l = nullptr;
        int64_t asof = 0;
        for (const auto &n : r.nodes) {
            for (const char *p : n)
                ASSERT_EQ(save_list_add(&l, p, asof, 0), nullptr);
            // A new time for each row node makes save_list_add open a new list node, so the name
            // is also derived across nodes.
            asof++;
        }
        char *name = derive_backup_name(l);
        EXPECT_STREQ(name, r.name);
        free(name);
        free_save_list(l);
    }
}

TEST(HostList, CopiedWithoutSaveLists)
{
    // The two nodes live on the stack and their strings on the heap, so the strings are freed one
    // by one at the end and free_host_list is kept for the copy.
    split_host b = {nullptr, strdup("host-b"), 0, nullptr, nullptr};
    split_host a = {&b, strdup("host-a"), 7, strdup("note"), nullptr};
    ASSERT_EQ(save_list_add(&a.savelist, "/data", 0, 0), nullptr);
    split_host *copy = copy_host_list(&a);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->host, "host-a");
    EXPECT_EQ(copy->value, 7);
    EXPECT_STREQ(copy->text, "note");
    EXPECT_EQ(copy->savelist, nullptr);
    ASSERT_NE(copy->next, nullptr);
    EXPECT_STREQ(copy->next->host, "host-b");
    EXPECT_EQ(copy->next->text, nullptr);
    EXPECT_EQ(copy->next->next, nullptr);
    free_host_list(copy);
    free(a.host);
    free(a.text);
    free(b.host);
    free_save_list(a.savelist);
    EXPECT_EQ(copy_host_list(nullptr), nullptr);
}

TEST(SavepathStates, FoundByAbsolutePath)
{
    kptest::tempdir dir;
    char real[4096];
    // The lookup compares absolute paths, so the folder's name is resolved first, in case the
    // temporary folder is reached through a symbolic link.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    ASSERT_EQ(mkdir((std::string(real) + "/sub").c_str(), 0755), 0);
    char *was = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(real), 0);
    const char *argv[] = {"kelsave", "-s", "srv", "sub", "/etc", nullptr};
    // 3 is the index of the first path and 5 the end of the arguments. The later path comes out at
    // the head of the list, "/etc" before "sub".
    Savepath_states = make_savepath_states(3, 5, const_cast<char *const *>(argv));
    ASSERT_NE(Savepath_states, nullptr);
    EXPECT_STREQ(Savepath_states->name, "/etc");
    ASSERT_NE(Savepath_states->next, nullptr);
    EXPECT_STREQ(Savepath_states->next->name, "sub");
    EXPECT_EQ(Savepath_states->next->next, nullptr);
    EXPECT_EQ(find_savepath_state((std::string(real) + "/sub").c_str()), &Savepath_states->next->stats);
    EXPECT_EQ(find_savepath_state("/nowhere"), nullptr);
    // A path in the file-operation table's own buffer, as the save session hands it over, finds its
    // own state, not the first one the lookup's reuse of that buffer would match.
    EXPECT_EQ(find_savepath_state_entry(asm_fullpath("sub")), Savepath_states->next);
    EXPECT_EQ(find_savepath_state_entry(asm_fullpath("/etc")), Savepath_states);
    EXPECT_EQ(Savepath_states->next->status, 0);
    ASSERT_EQ(chdir(was), 0);
    free(was);
    free_savepath_states(Savepath_states);
    Savepath_states = nullptr;
}

TEST(SaveState, OnePerThread)
{
    save_t *mine = get_save_t_varp();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(get_save_t_varp(), mine);
    mine->server = strdup("srv");
    save_t *other = nullptr;
    std::thread([&] {
        // The state belongs to the thread and is freed at its exit, so after the join only the
        // pointer's value is compared and nothing is read through it.
        other = get_save_t_varp();
        other->backup_name = strdup("freed at the thread's exit");
    }).join();
    EXPECT_NE(other, mine);
    EXPECT_EQ(mine->walk_complete, 0);
}

TEST(SaveState, FreedWithItsSaveListAndForgottenAsTheLatest)
{
    save_t *s = save_t_init();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(save_t_latest(), s);
    ASSERT_EQ(save_list_add(&s->savelist, "/data", 0, 1024), nullptr);
    s->directive_file = strdup("/etc/directives");
    std::thread([&] {
        // The first call makes this thread's state, which takes the place of s as the latest. The
        // null after the join therefore shows that the latest is cleared and does not go back to
        // s.
        get_save_t_varp()->savelist = nullptr;
        ASSERT_EQ(save_list_add(&get_save_t_varp()->savelist, "/home", 0, 1024), nullptr);
    }).join();
    // the thread's state, the latest, was freed with its list at its exit
    EXPECT_EQ(save_t_latest(), nullptr);
    save_t_free(s);
    save_t_free(nullptr);
}

} // namespace
