// The save session end to end without a backup server, on the local-folder
// appliance stand-in: a generated folder (hard links, a sparse file, long
// names, an ACL and an extended attribute) saved by run_save_session, its
// summary line, catalogue row, per-path state and index records checked,
// and the save set's data file read back through the recover dispatcher
// into a fresh folder that must equal the source. A save set whose data
// file cannot be written fails, and the next one in the same process runs;
// a quit request stays set. Then the start-retry rules and their waits.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxrsvr/bxrsession.h"
#include "bxr/lib/media/zqindex_lookup.h"
#include "bxr/lib/resdb/bxrtext.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmexternal.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmxlate.h"
#include "bxr/libasm/glrom.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/debug.h"
#include "tests/bxr/lib/media/zqindex_fixture.h"
#include "tests/support/loopback_names.h"
#include "tests/support/mountpoints.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

bool run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

// A folder with the shapes a save must carry.
void make_tree(const std::string &root)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
    std::ofstream(root + "/a") << "alpha\n";
    ASSERT_EQ(link((root + "/a").c_str(), (root + "/hard").c_str()), 0);
    ASSERT_EQ(link((root + "/a").c_str(), (root + "/sub/hard2").c_str()), 0);
    std::ofstream(root + "/sub/" + std::string(240, 'n')) << "a long name\n";
    std::string deep = root + "/sub/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::ofstream(deep + "/" + std::string(200, 'e')) << "deeper\n";
    int fd = open((root + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "start", 5, 0), 5);
    ASSERT_EQ(pwrite(fd, "end", 3, 3 << 20), 3);
    close(fd);
    ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
    std::ofstream(root + "/attrs") << "attributes\n";
    ASSERT_EQ(setxattr((root + "/attrs").c_str(), "user.note", "kept", 4, 0), 0);
    ASSERT_TRUE(run("setfacl -m u:nobody:rw '" + root + "/attrs'"));
}

std::string content(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Kind, mode, owner, size and links of every entry; the link targets; modification times of files.
std::string listing(const std::string &dir)
{
    return zqfix::sh("cd '" + dir +
                     "' && find . -mindepth 1 | sort | while read f; do "
                     "if [ -L \"$f\" ]; then stat -c '%n %F %a %u %g' \"$f\"; readlink \"$f\"; "
                     "elif [ -d \"$f\" ]; then stat -c '%n %F %a %u %g' \"$f\"; "
                     "else stat -c '%n %F %a %u %g %s %h %Y' \"$f\"; fi; done");
}

// Folders above path ("/" included): each is saved as a connecting folder.
// The folders above path, each a record of the save; a mount point among them is two.
uint64_t folders_above(const std::string &path)
{
    return (uint64_t)std::count(path.begin(), path.end(), '/') + (uint64_t)kptest::mount_points_above(path);
}

class SaveSessionOnAppliance : public zqfix::Appliance
{
  protected:
    std::string root;
    save_flags flags;
    saveset_state state{};
    asm_sv sv;
    asm_save_ctx ctx{};
    glr_om_state om;
    save_walk_ctx walk{};
    savelist_node *list = nullptr;
    int home = -1;
    void SetUp() override
    {
        appid = 1;
        ASSERT_NO_FATAL_FAILURE(Appliance::SetUp());
        home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char real[4096];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = std::string(real) + "/tree";
        get_bxr_t_varp()->si_mode = 1;
        Use_direct = 1;
        fwdb_set_local_catalog_path(dir.file("fwdb.rec"));
        save_flags_init(&flags);
        flags.client = const_cast<char *>("client-a");
        flags.server_independent = 1;
        flags.max_streams = 1;
        flags.level = 0;
        flags.level_name = const_cast<char *>("full");
        asm_sv_init(&sv);
        sv.ctx = &ctx;
        // the section form, which carries ACLs, extended attributes and holes
        sv.vec.asdf = 1;
        sv.vec.holey_count = 1;
        glr_om_init(&om);
        sv.sv_glr_om = &om;
        walk.sv = &sv;
        save_t *s = get_save_t_varp();
        s->svp = &sv;
        s->flags = &flags;
        s->walk_complete = 1;
        get_asm_t_varp()->cwd[0] = '\0';
    }
    void TearDown() override
    {
        free_save_list(list);
        list = nullptr;
        free(state.name);
        attrlist_free(state.attrs);
        free_savepath_states(Savepath_states);
        Savepath_states = nullptr;
        save_t *s = get_save_t_varp();
        s->savelist = nullptr;
        s->svp = nullptr;
        s->flags = nullptr;
        get_asm_t_varp()->direct_save = 0;
        bxr_exit();
        Use_direct = 0;
        get_bxr_t_varp()->si_mode = 0;
        Quit = 0;
        asm_set_map_path(nullptr, nullptr);
        get_asm_t_varp()->mode = 0;
        if (home >= 0) {
            EXPECT_EQ(fchdir(home), 0);
            close(home);
        }
        Appliance::TearDown();
    }
    // One save set of path (named name, else by its path) through run_save_session; its result, with what
    // it printed in *err.
    int save(const std::string &path, std::string *err = nullptr, const char *name = nullptr)
    {
        free_save_list(list);
        list = nullptr;
        EXPECT_EQ(save_list_add(&list, path.c_str(), 0, 0), nullptr);
        free(state.name);
        state.name = name != nullptr ? strdup(name) : nullptr;
        attrlist_free(state.attrs);
        state.attrs = attrlist_dup(attrs);
        attrlist_set(&state.attrs, "TASK_ID", "task-7");
        attrlist_set(&state.attrs, "JOB_ID", "job-3");
        // what the front end's work order names of the data target
        attrlist_set(&state.attrs, "BXR_DFA_SI_DEVICE_PATH", "su1/dev");
        attrlist_set(&state.attrs, "BXR_DFA_SI_ZQ_HOST", "zq1");
        attrlist_set(&state.attrs, "BXR_DFA_SI_ZQ_USER", "backup");
        attrlist_set(&state.attrs, "Server independent track files for tamrik", "Yes");
        free_savepath_states(Savepath_states);
        char *argv[] = {const_cast<char *>("kelsave"), const_cast<char *>(path.c_str()), nullptr};
        Savepath_states = make_savepath_states(1, 2, argv);
        get_save_t_varp()->walk_complete = 1;
        session_files = session_kbytes = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        int r = run_save_session("client-a", &state, list, 1, &walk, &flags);
        std::string out = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (err != nullptr) *err = out + e;
        EXPECT_EQ(fchdir(home), 0);
        return r;
    }
    // The data file of the save set of savetime on the appliance, or "".
    std::string data_file(int64_t savetime)
    {
        return zqfix::sh("find '" + dir.path() + "/zq1/su1/dev/client-a' -name '" + std::to_string(savetime) +
                         ".ss' | head -1 | tr -d '\\n'");
    }
    // Recovers the save stream in file with root's names moved under to; the run's status.
    int recover(const std::string &file, const std::string &to)
    {
        std::string bytes = content(file);
        // a direct save stream ends with the header whose more-flag is false
        XDR x;
        __krzm_xdrmem_create(&x, &bytes[0], (unsigned)bytes.size(), XDR_DECODE);
        asm_t *t = get_asm_t_varp();
        t->mode = 'r';
        t->reply = 'N';
        t->reply_ptr = &t->reply;
        EXPECT_EQ(asm_set_map_path(root.c_str(), to.c_str()), 1);
        asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
        int r = asm_recover_stream(&c, nullptr);
        xdr_destroy(&x);
        asm_set_map_path(nullptr, nullptr);
        t->mode = 0;
        return r;
    }
    // The index records of path in the save set of savetime.
    uint32_t index_records(const std::string &path, int64_t savetime)
    {
        index_handle *r = session(0);
        if (r == nullptr) return 0;
        bxrfx6_query q{};
        q.appid = 1;
        q.path = const_cast<char *>(path.c_str());
        q.qtime.match = BXRFX_TM_EQ;
        q.qtime.time = savetime;
        bxrfx_last *cur = nullptr;
        uint32_t n = 5;
        idxrec6p *arr = nullptr;
        errinfo *e = index_lookup_6(r, &cur, &q, &n, &arr);
        EXPECT_EQ(e, nullptr) << (e ? e->text : "");
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(arr[i]->sr_savetime, savetime);
            zq_free_idxrec6(arr[i]);
        }
        free(arr);
        free(cur);
        EXPECT_EQ(index_end(r, 1), nullptr);
        return n;
    }
};

TEST_F(SaveSessionOnAppliance, AFolderSavedWithoutServerRecoversEqualAndIsCatalogued)
{
    ASSERT_NO_FATAL_FAILURE(make_tree(root));
    std::string out;
    ASSERT_EQ(save(root, &out), 0) << out;
    const int64_t savetime = state.savetime;
    ASSERT_GT(savetime, 0);

    // tree, a, hard, sub, hard2, the long file, the deep folder and its file, sparse, link, attrs, and the
    // folders above tree
    const uint64_t files = 11 + folders_above(root);
    EXPECT_EQ(session_files, files) << out;
    EXPECT_GE(session_kbytes, 1u);
    EXPECT_NE(out.find(root), std::string::npos) << out;
    EXPECT_NE(out.find(" " + std::to_string(files) + " files"), std::string::npos) << out;
    char amount[BXR_AMOUNT_SIZE];
    EXPECT_NE(out.find(std::string(bxr_amount(session_kbytes, amount))), std::string::npos) << out;
    EXPECT_NE(out.find("Successfully inserted the backup record in the record database."), std::string::npos)
        << out;

    // the per-path state
    ASSERT_NE(Savepath_states, nullptr);
    EXPECT_EQ(Savepath_states->status, 1);
    EXPECT_EQ(Savepath_states->savetime, savetime);
    EXPECT_EQ(Savepath_states->size, session_kbytes * 1024);
    ASSERT_NE(Savepath_states->task_id, nullptr);
    EXPECT_STREQ(Savepath_states->task_id, "task-7");
    ASSERT_NE(Savepath_states->natural_id, nullptr);
    EXPECT_EQ(std::string(Savepath_states->natural_id).rfind("R01", 0), 0u) << Savepath_states->natural_id;

    // the catalogue row and the index on the appliance, both by the save time
    std::vector<uint64_t> ids;
    std::string error;
    ASSERT_TRUE(fwdb_backups_of(root, "su1/dev", "BBB", ids, error)) << error;
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], (uint64_t)savetime);
    EXPECT_EQ(index_records(root + "/a", savetime), 1u);
    EXPECT_EQ(index_records(root + "/sparse", savetime), 1u);

    // the save stream back into a fresh folder
    std::string file = data_file(savetime);
    ASSERT_FALSE(file.empty()) << zqfix::sh("find '" + dir.path() + "' -type f");
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(file, dest), ASMFILE_GOOD);
    EXPECT_TRUE(run("diff -r --no-dereference '" + root + "' '" + dest + "'"));
    EXPECT_EQ(listing(dest), listing(root));
    EXPECT_EQ(zqfix::sh("cd '" + dest + "' && getfacl -R -p . 2>/dev/null"),
              zqfix::sh("cd '" + root + "' && getfacl -R -p . 2>/dev/null"));
    EXPECT_EQ(zqfix::sh("cd '" + dest + "' && getfattr -R -d . 2>/dev/null"),
              zqfix::sh("cd '" + root + "' && getfattr -R -d . 2>/dev/null"));
    EXPECT_EQ(zqfix::sh("stat -c '%i' '" + dest + "/a' '" + dest + "/hard' '" + dest +
                        "/sub/hard2' | sort -u | wc -l"),
              "1\n")
        << "the hard links share one file";
    EXPECT_EQ(zqfix::sh("du -k '" + dest + "/sparse' | cut -f1").size() > 0, true);
    EXPECT_LT(std::stoul(zqfix::sh("du -k '" + dest + "/sparse' | cut -f1")), 1024u)
        << "the hole stays a hole";
}

TEST_F(SaveSessionOnAppliance, AFailedSaveSetDoesNotStopTheNextButAQuitRequestDoes)
{
    ASSERT_NO_FATAL_FAILURE(make_tree(root));
    std::string out;
    // a first save set loads the appliance library, whose faults are then set
    ASSERT_EQ(save(root, &out), 0) << out;
    const int64_t first = state.savetime;
    zqfix::faults("zqp_write(*.ss)=5040");
    EXPECT_NE(save(root, &out), 0) << out;
    zqfix::faults("");
    EXPECT_EQ(Quit, 0) << "the failure ended its own save set only";
    ASSERT_NE(Savepath_states, nullptr);
    EXPECT_EQ(Savepath_states->status, 0) << "a failed save set leaves its state pending";
    ASSERT_NE(Savepath_states->task_id, nullptr);
    EXPECT_STREQ(Savepath_states->task_id, "task-7");
    std::vector<uint64_t> ids;
    std::string error;
    EXPECT_TRUE(fwdb_backups_of(root, "su1/dev", "BBB", ids, error)) << error;
    ASSERT_EQ(ids.size(), 1u) << "no catalogue row for a failed save set";
    EXPECT_EQ(ids[0], (uint64_t)first);

    // the next save set of the same process runs whole
    ASSERT_EQ(save(root, &out), 0) << out;
    EXPECT_EQ(session_files, 11 + folders_above(root));
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(data_file(state.savetime), dest), ASMFILE_GOOD);
    EXPECT_TRUE(run("diff -r --no-dereference '" + root + "' '" + dest + "'"));

    // a quit request is not a save set's own failure: it stays
    EXPECT_EQ(get_bxr_t_varp()->block_failure, 0u);
    Quit = 1;
    EXPECT_EQ(save(root, &out), -1) << out;
    EXPECT_EQ(Quit, 1);
    EXPECT_EQ(get_bxr_t_varp()->block_failure, 1u) << "the stopped save is marked on the session";
    get_bxr_t_varp()->block_failure = 0;
}

// An index save set looks up no renamed folders in its walk; without job tracking the final step points to
// the savegroup log.
TEST_F(SaveSessionOnAppliance, IndexSaveSetsAndJobTrackingShapeTheWalkAndTheSteps)
{
    ASSERT_NO_FATAL_FAILURE(make_tree(root));
    struct row {
        const char *name;
        uint32_t job_tracking;
        int index;
        const char *step;
    } rows[] = {
        {nullptr, 1, 0, "Backup has succeeded. Save is exiting.\n"},
        {nullptr, 0, 0, "Backup has succeeded. Save is exiting. See the savegroup log."},
        {"index:client-a", 1, 1, "Backup has succeeded. Save is exiting.\n"},
        {"<1>index:client-a", 1, 1, "Backup has succeeded. Save is exiting.\n"},
        {"indexes of client-a", 1, 0, "Backup has succeeded. Save is exiting.\n"},
    };
    const int debug = Debug;
    Debug = 1;
    for (const row &r : rows) {
        const std::string what = std::string(r.name != nullptr ? r.name : "(derived)") + " tracking " +
                                 std::to_string(r.job_tracking);
        walk.index_saveset = 0;
        sv.sv_index_ss = 0;
        get_bxr_t_varp()->job_tracking = r.job_tracking;
        std::string out;
        EXPECT_EQ(save(root, &out, r.name), 0) << what << "\n" << out;
        EXPECT_EQ(walk.index_saveset, r.index) << what;
        EXPECT_EQ(sv.sv_index_ss, r.index) << what;
        EXPECT_NE(out.find(r.step), std::string::npos) << what << "\n" << out;
    }
    Debug = debug;
    get_bxr_t_varp()->job_tracking = 1;
}

TEST_F(SaveSessionOnAppliance, ExternalModulesTakeTheSessionsOptions)
{
    ASSERT_NO_FATAL_FAILURE(make_tree(root));
    asm_ext_options *o = asm_ext_opts();
    struct row {
        int stop_on_error, no_save;
    } rows[] = {{1, 0}, {0, 0}};
    for (const row &r : rows) {
        walk.stop_on_error = r.stop_on_error;
        flags.no_save = r.no_save;
        std::string out;
        save(root, &out);
        EXPECT_EQ(o->stop_on_warning, r.stop_on_error) << out;
        EXPECT_EQ(o->noaction, r.no_save);
        get_asm_t_varp()->mode = 's';
        char **argv = asm_ext_argv(nullptr, nullptr, "fooasm", nullptr);
        ASSERT_NE(argv, nullptr);
        bool u = false;
        for (char **p = argv; *p != nullptr; p++)
            u = u || std::string(*p) == "-u";
        EXPECT_EQ(u, r.stop_on_error == 1);
        asm_ext_argv_free(argv);
        get_asm_t_varp()->mode = 0;
    }
    walk.stop_on_error = 0;
}

TEST_F(SaveSessionOnAppliance, AnEmptySaveListFailsWithoutASession)
{
    savelist_node empty{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_save_session("client-a", &state, &empty, 1, &walk, &flags), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("The backup path is null."), std::string::npos) << err;
    EXPECT_EQ(state.savetime, 0);
}

// A volume child saves its volume through the file walker when the volume is not saved block by block: the
// totals are the session's (its file count and bytes, not zero), and the volume recovers equal.
TEST_F(SaveSessionOnAppliance, AVolumeChildSavesItsVolumeThroughTheFileWalker)
{
    ASSERT_NO_FATAL_FAILURE(make_tree(root));
    flags.max_streams = 2;
    flags.vss_emitter = 1;
    std::string out;
    ASSERT_EQ(save(root, &out), 0) << out;
    EXPECT_NE(out.find("The emit backup '" + root + "' succeeded."), std::string::npos) << out;
    const uint64_t files = 11 + folders_above(root);
    EXPECT_EQ(session_files, files) << out;
    EXPECT_GE(session_kbytes, 1u);
    EXPECT_NE(out.find(" " + std::to_string(files) + " files"), std::string::npos) << out;
    ASSERT_NE(Savepath_states, nullptr);
    EXPECT_EQ(Savepath_states->status, 1);
    EXPECT_EQ(Savepath_states->size, session_kbytes * 1024);
    std::vector<uint64_t> ids;
    std::string error;
    ASSERT_TRUE(fwdb_backups_of(root, "su1/dev", "BBB", ids, error)) << error;
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], (uint64_t)state.savetime);
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(data_file(state.savetime), dest), ASMFILE_GOOD);
    EXPECT_TRUE(run("diff -r --no-dereference '" + root + "' '" + dest + "'"));
    EXPECT_EQ(listing(dest), listing(root));
}

// A path saved without its parents still brings them along as connecting folders: each recovers with the
// source's mode and owner, holding only the entry on the way down; the saved path itself recovers equal.
// Both the session of one stream and a volume child save them.
TEST_F(SaveSessionOnAppliance, ANestedPathBringsItsParentsAsConnectingFolders)
{
    const std::string c = root + "/a/b/c";
    ASSERT_TRUE(run("mkdir -p '" + c + "/d'"));
    std::ofstream(c + "/file") << "inside the saved path\n";
    std::ofstream(c + "/d/deeper") << "deeper\n";
    std::ofstream(root + "/a/sibling") << "not saved: a is only a connecting folder\n";
    ASSERT_TRUE(run("mkdir '" + root + "/a/other'"));
    ASSERT_EQ(chmod((root + "/a").c_str(), 0750), 0);
    ASSERT_EQ(chmod((root + "/a/b").c_str(), 0711), 0);
    ASSERT_EQ(chown((root + "/a/b").c_str(), 1234, 2345), 0);
    ASSERT_EQ(chown((root + "/a").c_str(), 4321, 0), 0);
    struct row {
        int max_streams;
    } rows[] = {{1}, {2}};
    for (const row &r : rows) {
        flags.max_streams = r.max_streams;
        flags.vss_emitter = r.max_streams > 1;
        std::string out;
        ASSERT_EQ(save(c, &out), 0) << out;
        // c, file, d, deeper, and every folder above c
        EXPECT_EQ(session_files, 4 + folders_above(c)) << out;
        EXPECT_EQ(out.find("of connecting directories failed"), std::string::npos) << out;
        std::string dest = dir.file("dest" + std::to_string(r.max_streams));
        ASSERT_EQ(recover(data_file(state.savetime), dest), ASMFILE_GOOD) << r.max_streams;
        EXPECT_TRUE(run("diff -r --no-dereference '" + c + "' '" + dest + "/a/b/c'")) << r.max_streams;
        EXPECT_EQ(listing(dest + "/a/b/c"), listing(c));
        for (const char *parent : {"/a", "/a/b"})
            EXPECT_EQ(zqfix::sh("stat -c '%F %a %u %g' '" + dest + parent + "'"),
                      zqfix::sh("stat -c '%F %a %u %g' '" + root + parent + "'"))
                << parent << " with " << r.max_streams << " streams";
        EXPECT_EQ(zqfix::sh("ls -A '" + dest + "/a'"), "b\n")
            << "a connecting folder saves none of its contents";
        EXPECT_EQ(zqfix::sh("ls -A '" + dest + "/a/b'"), "c\n");
    }
}

// Whether the folders above a saved path are saved after the walk, in the session of one stream and in a
// volume child: the skip option stops them (a volume child clears it first), the caller's context can
// decline them, and saving all connecting folders overrides the context but not the skip option.
TEST_F(SaveSessionOnAppliance, TheConnectingFolderPassRunsAsTheOptionsAndTheContextAsk)
{
    const std::string c = root + "/a/b/c";
    ASSERT_TRUE(run("mkdir -p '" + c + "'"));
    std::ofstream(c + "/file") << "inside the saved path\n";
    ASSERT_EQ(chmod((root + "/a").c_str(), 0750), 0);
    struct row {
        int max_streams, skip, no_conndirs, all_conndirs;
        bool parents;
    } rows[] = {
        {1, 0, 0, 0, true}, {1, 1, 0, 0, false}, {1, 0, 1, 0, false}, {1, 0, 1, 1, true}, {1, 1, 0, 1, false},
        {2, 0, 0, 0, true}, {2, 1, 0, 0, true},  {2, 0, 1, 0, false}, {2, 0, 1, 1, true},
    };
    int n = 0;
    for (const row &r : rows) {
        flags.max_streams = r.max_streams;
        flags.vss_emitter = r.max_streams > 1;
        flags.skip_conndirs = r.skip;
        flags.all_conndirs = r.all_conndirs;
        walk.no_conndirs = r.no_conndirs;
        std::string out;
        const std::string what = std::to_string(r.max_streams) + " streams, skip " + std::to_string(r.skip) +
                                 ", declined " + std::to_string(r.no_conndirs) + ", all " +
                                 std::to_string(r.all_conndirs);
        ASSERT_EQ(save(c, &out), 0) << what << "\n" << out;
        // c and its file, and with the pass every folder above c
        EXPECT_EQ(session_files, 2 + (r.parents ? folders_above(c) : 0)) << what << "\n" << out;
        std::string dest = dir.file("dest" + std::to_string(n++));
        ASSERT_EQ(recover(data_file(state.savetime), dest), ASMFILE_GOOD) << what;
        EXPECT_TRUE(run("diff -r '" + c + "' '" + dest + "/a/b/c'")) << what;
        if (r.parents) {
            EXPECT_EQ(zqfix::sh("stat -c '%F %a' '" + dest + "/a'"),
                      zqfix::sh("stat -c '%F %a' '" + root + "/a'"))
                << what;
        }
    }
    flags.skip_conndirs = flags.all_conndirs = 0;
    walk.no_conndirs = 0;
}

// Another saver of the client from snapshots: holds a shared lock on the first byte of the guard file,
// prints "held", and after a line on its input tries an exclusive lock without waiting ("free" or "busy").
struct guard_holder {
    pid_t pid = -1;
    FILE *in = nullptr, *out = nullptr;
    explicit guard_holder(const std::string &file)
    {
        static const char *script = "import fcntl, sys\n"
                                    "f = open(sys.argv[1], 'a+')\n"
                                    "fcntl.lockf(f, fcntl.LOCK_SH, 1, 0)\n"
                                    "print('held', flush=True)\n"
                                    "sys.stdin.readline()\n"
                                    "try:\n"
                                    "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                                    "    print('free', flush=True)\n"
                                    "except OSError:\n"
                                    "    print('busy', flush=True)\n";
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(to[0], 0);
            dup2(from[1], 1);
            close(to[1]);
            close(from[0]);
            execlp("python3", "python3", "-c", script, file.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        in = fdopen(to[1], "w");
        out = fdopen(from[0], "r");
    }
    std::string line()
    {
        char buf[64] = "";
        if (out == nullptr || fgets(buf, sizeof buf, out) == nullptr) return "";
        std::string s = buf;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::string try_exclusive()
    {
        fputs("go\n", in);
        fflush(in);
        return line();
    }
    ~guard_holder()
    {
        if (in != nullptr) fclose(in);
        if (out != nullptr) fclose(out);
        int st;
        if (pid > 0) waitpid(pid, &st, 0);
    }
};

// A save from a snapshot shares its path with the client's other snapshot savers under the guard's shared
// lock, and lets the lock go when the session ends: the other saver still holding the guard then gets it
// alone, and the files stay for it. The path's parents are still saved and recovered.
TEST_F(SaveSessionOnAppliance, ASnapshotSaveSharesItsPathAndReleasesTheGuard)
{
    kptest::name_v6_loopback(); // the server session asks the resource database for its statistics
    const std::string c = root + "/a/b/c";
    ASSERT_TRUE(run("mkdir -p '" + c + "'"));
    std::ofstream(c + "/file") << "from the snapshot\n";
    ASSERT_EQ(chmod((root + "/a").c_str(), 0750), 0);
    const std::string bxrdir = dir.file("bxrdir");
    ASSERT_TRUE(run("mkdir -p '" + bxrdir + "/tmp'"));
    setenv("BXR_DIR_PATH", bxrdir.c_str(), 1);
    const std::string guard = bxrdir + "/tmp/client-a-save_cdir_guard.lck";
    const std::string data = bxrdir + "/tmp/client-a-save_cdir_ents.dat";
    guard_holder other(guard);
    ASSERT_EQ(other.line(), "held");

    flags.server_independent = 0;
    attrlist_set(&attrs, "BXR_SAVE_FROM_SNAPSAVE", "Yes");
    attrlist_set(&attrs, "De-duplication backup", "No");
    std::string out;
    const int r = save(c, &out);
    unsetenv("BXR_DIR_PATH");
    ASSERT_EQ(r, 0) << out;
    EXPECT_EQ(out.find("Couldn't update simulated connecting directories"), std::string::npos) << out;
    EXPECT_EQ(content(data), c + "\n") << "the path is shared with the other savers";
    EXPECT_EQ(access(guard.c_str(), F_OK), 0) << "another saver still holds the guard";
    EXPECT_EQ(other.try_exclusive(), "free") << "the session let its shared lock go";

    std::string dest = dir.file("dest");
    ASSERT_EQ(recover(data_file(state.savetime), dest), ASMFILE_GOOD);
    EXPECT_TRUE(run("diff -r '" + c + "' '" + dest + "/a/b/c'"));
    EXPECT_EQ(zqfix::sh("stat -c '%F %a %u %g' '" + dest + "/a'"),
              zqfix::sh("stat -c '%F %a %u %g' '" + root + "/a'"));
}

// A save from a snapshot (the thread translates paths) may build the folders above its path from the
// client's shared snapshot data instead of the live folders: with the force value of the connecting-folder
// passes. The session of one stream forces it unless the save set is an alias backup, where a folder scan
// this thread already made decides, and a snapshot save forces it again; a volume child always forces it.
// Built from the shared data, a folder carries made-up attributes; scanned live, the folder's own.
TEST_F(SaveSessionOnAppliance, TheConnectingFolderPassesForceTheSnapshotRoadAsAsked)
{
    kptest::name_v6_loopback(); // the server session asks the resource database for its statistics
    const std::string c = root + "/a/b/c";
    ASSERT_TRUE(run("mkdir -p '" + c + "'"));
    std::ofstream(c + "/file") << "from the snapshot\n";
    ASSERT_EQ(chmod((root + "/a").c_str(), 0750), 0);
    ASSERT_EQ(chown((root + "/a").c_str(), 4321, 0), 0);
    const std::string bxrdir = dir.file("bxrdir");
    ASSERT_TRUE(run("mkdir -p '" + bxrdir + "/tmp'"));
    setenv("BXR_DIR_PATH", bxrdir.c_str(), 1);
    flags.server_independent = 0;
    attrlist_set(&attrs, "De-duplication backup", "No");
    // a snapshot's translation that changes none of these paths
    ASSERT_EQ(asm_translate_add("/no-such-snapshot", "/no-such-volume"), 1);
    struct row {
        int max_streams;
        const char *alias, *snapshot;
        int scanned; // a folder scan was already made in this thread
        bool simulated;
    } rows[] = {
        {1, nullptr, nullptr, 0, true}, {1, "Yes", nullptr, 0, false}, {1, "Yes", nullptr, 1, true},
        {1, "Yes", "Yes", 0, true},     {2, "Yes", nullptr, 0, true},
    };
    int n = 0;
    for (const row &r : rows) {
        flags.max_streams = r.max_streams;
        flags.vss_emitter = r.max_streams > 1;
        attr_delete(&attrs, "BXR_FH_ALIAS_BACKUP");
        attr_delete(&attrs, "BXR_SAVE_FROM_SNAPSAVE");
        if (r.alias != nullptr) attrlist_set(&attrs, "BXR_FH_ALIAS_BACKUP", r.alias);
        if (r.snapshot != nullptr) attrlist_set(&attrs, "BXR_SAVE_FROM_SNAPSAVE", r.snapshot);
        asm_archive_list_get()->suppress = r.scanned;
        std::string out;
        const std::string what = std::to_string(n);
        ASSERT_EQ(save(c, &out), 0) << what << "\n" << out;
        std::string dest = dir.file("dest" + std::to_string(n++));
        ASSERT_EQ(recover(data_file(state.savetime), dest), ASMFILE_GOOD) << what;
        EXPECT_TRUE(run("diff -r '" + c + "' '" + dest + "/a/b/c'")) << what;
        const std::string live = zqfix::sh("stat -c '%a %u' '" + root + "/a'");
        const std::string got = zqfix::sh("stat -c '%a %u' '" + dest + "/a'");
        if (r.simulated)
            EXPECT_NE(got, live) << what << "\n" << out;
        else
            EXPECT_EQ(got, live) << what << "\n" << out;
    }
    asm_translate_free();
    asm_archive_list_get()->suppress = 0;
    unsetenv("BXR_DIR_PATH");
}

// A volume that cannot be shadowed is not saved file by file without a server: the save set fails, nothing
// is recorded, and the path stays pending with its task; the same holds for the session of one stream.
TEST_F(SaveSessionOnAppliance, AVolumeThatCannotBeShadowedFailsWithoutAServer)
{
    ASSERT_NO_FATAL_FAILURE(make_tree(root));
    walk.block_based = 1;
    struct row {
        int max_streams, result;
        const char *said;
    } rows[] = {{2, 5, "The emit backup '%s' failed."}, {1, -1, "does not support"}};
    for (const row &r : rows) {
        flags.max_streams = r.max_streams;
        flags.vss_emitter = r.max_streams > 1;
        std::string out;
        EXPECT_EQ(save(root, &out), r.result) << out;
        std::string said = r.said;
        if (said.find("%s") != std::string::npos) said.replace(said.find("%s"), 2, root);
        EXPECT_NE(out.find(r.max_streams > 1 ? said : "is not supported"), std::string::npos) << out;
        EXPECT_EQ(out.find("A file system backup will be performed"), std::string::npos) << out;
        EXPECT_STREQ(attrlist_getvalue(state.attrs, "*BlockBasedBackup"), "No");
        EXPECT_EQ(session_files, 0u);
        EXPECT_EQ(session_kbytes, 0u);
        ASSERT_NE(Savepath_states, nullptr);
        EXPECT_EQ(Savepath_states->status, 0);
        ASSERT_NE(Savepath_states->task_id, nullptr);
        EXPECT_STREQ(Savepath_states->task_id, "task-7");
        std::vector<uint64_t> ids;
        std::string error;
        EXPECT_TRUE(fwdb_backups_of(root, "su1/dev", "BBB", ids, error)) << error;
        EXPECT_TRUE(ids.empty());
        EXPECT_EQ(zqfix::sh("find '" + dir.path() + "/zq1/su1' -name '*.ss' | wc -l"), "0\n");
    }
}

TEST(SplitSaves, EveryPathGoesToItsHostInTheOrderOfItsFirstPath)
{
    savelist_node *list = nullptr;
    ASSERT_EQ(save_list_add(&list, "/data/a", 0, 0), nullptr);
    ASSERT_EQ(save_list_add(&list, "/data/b", 0, 0), nullptr);
    ASSERT_EQ(save_list_add(&list, "/home/c", 7, 0), nullptr);
    split_host *hosts = cluc_splitsaves(list, nullptr, nullptr, "client-x");
    ASSERT_NE(hosts, nullptr);
    EXPECT_STREQ(hosts->host, "client-x");
    EXPECT_EQ(hosts->next, nullptr);
    ASSERT_NE(hosts->savelist, nullptr);
    EXPECT_EQ(hosts->savelist->count, 2u);
    ASSERT_NE(hosts->savelist->next, nullptr) << "the asof of a path stays with it";
    EXPECT_EQ(hosts->savelist->next->asof, 7);
    EXPECT_STREQ(hosts->savelist->next->items[0], "/home/c");
    free_host_list(hosts);

    // without a client every path goes to its owner: outside a cluster, this host
    kptest::name_v6_loopback();
    hosts = cluc_splitsaves(list, nullptr, nullptr, nullptr);
    ASSERT_NE(hosts, nullptr);
    EXPECT_EQ(hosts->next, nullptr);
    EXPECT_NE(std::string(hosts->host), "");
    EXPECT_EQ(hosts->savelist->count + hosts->savelist->next->count, 3u);
    free_host_list(hosts);
    free_save_list(list);
}

TEST(SaveStartRetries, WhichStartErrorsAreRetried)
{
    struct row {
        int code, tries, retried;
    } rows[] = {
        {24010, 1, 1}, {24010, 3, 1},  {24010, 4, 0}, // busy: a few times
        {23000, 9, 1},                                // severity 3: every time
        {-13, 50, 1},  {22008, 50, 1},                // -13 and number 8
        {25010, 1, 0}, {98100, 1, 0},  {0, 1, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(save_start_retryable(r.code, r.tries, 4), r.retried) << r.code << " after " << r.tries;
    EXPECT_EQ(save_start_retryable(24010, 9, 10), 1);
    EXPECT_EQ(save_start_retryable(24010, 10, 10), 0);
}

TEST(SaveStartRetries, TheWaitGrowsUntilTenMinutes)
{
    unsigned wait = 30;
    for (int i = 0; i < 200; i++) {
        unsigned next = save_retry_next_wait(wait);
        if (wait < 600) {
            EXPECT_GE(next, wait);
            EXPECT_LE(next, wait + 29);
        } else {
            EXPECT_EQ(next, wait);
        }
        wait = next;
    }
    EXPECT_GE(wait, 600u);
}

} // namespace
