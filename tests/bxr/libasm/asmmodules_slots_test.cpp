// The count and read slots of the module table: what the record in force holds
// after modules are merged, an estimate that counts through the count routine
// in force, and a save whose file data comes through the read routine in force.
#include "bxr/libasm/asmcompress.h"
#include "bxr/libasm/asmcontent.h"
#include "bxr/libasm/dmfasm.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmmodules.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmselect.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/ocfsasm.h"
#include "tests/bxr/libasm/savetree.h"
#include "tests/support/tempdir.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

int Counted;

int test_count(asm_sv *, uca *, void *)
{
    Counted++;
    return 3;
}

int never_save(asm_sv *, uca *, void *)
{
    ADD_FAILURE() << "an estimate ran a save routine";
    return 5;
}

int Reads;

// Reads through the ordinary read and gives the bytes back in upper case.
ssize_t upper_read(void *ctx, char *buf, size_t len)
{
    Reads++;
    ssize_t n = asm_read(ctx, buf, len);
    for (ssize_t i = 0; i < n; i++)
        buf[i] = (char)toupper((unsigned char)buf[i]);
    return n;
}

ssize_t failing_read(void *, char *, size_t)
{
    errno = EIO;
    return -1;
}

ssize_t test_read(void *ctx, char *buf, size_t len)
{
    return asm_read(ctx, buf, len);
}

TEST(AsmModuleSlots, MergeKeepsReplacesAndResetsTheSlotsInForce)
{
    typedef int (*query_fn)(asm_sv *, void *);
    struct row {
        const char *name;
        asm_file_routine count0; // count routine in force before the merge
        asm_read_routine read0;  // read routine in force before the merge
        std::vector<const char *> modules;
        query_fn query;
        asm_file_routine count;
        asm_file_routine save;
        asm_read_routine read;
        int hole_level;
        int growing;
    } rows[] = {
        {"rawasm replaces query, save and read; count inherited",
         default_count,
         nullptr,
         {"rawasm"},
         rawasm_query,
         default_count,
         rawasm_save,
         rawasm_read,
         0,
         1},
        {"uasm after rawasm: its routines back, the reader inherited",
         default_count,
         nullptr,
         {"rawasm", "uasm"},
         default_query,
         default_count,
         asm_save_file,
         rawasm_read,
         0,
         0},
        {"modules without routines inherit every slot",
         test_count,
         test_read,
         {"holey", "skip", "logasm"},
         default_query,
         test_count,
         asm_save_file,
         test_read,
         1,
         1},
        {"mntasm puts the default count back",
         test_count,
         test_read,
         {"mntasm"},
         default_query,
         default_count,
         asm_save_file,
         test_read,
         0,
         0},
        {"ssdfasm counts by default",
         test_count,
         nullptr,
         {"ssdfasm"},
         ssdf_query,
         default_count,
         ssdf_save,
         nullptr,
         0,
         0},
        {"compressasm replaces only the query",
         test_count,
         rawasm_read,
         {"compressasm"},
         compressasm_query,
         test_count,
         asm_save_file,
         rawasm_read,
         0,
         0},
        {"ocfsasm: holes reset, growing set, its own query, save and reader",
         test_count,
         test_read,
         {"holey", "ocfsasm"},
         ocfsasm_query,
         test_count,
         ocfsasm_save,
         ocfsasm_read,
         0,
         1},
        {"a later reader replaces an earlier one",
         default_count,
         test_read,
         {"rawasm"},
         rawasm_query,
         default_count,
         rawasm_save,
         rawasm_read,
         0,
         1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        asm_sv sv;
        asm_sv_init(&sv);
        sv.vec.sv_queryfunc = default_query;
        sv.vec.size_routine = r.count0;
        sv.vec.save_routine = asm_save_file;
        sv.vec.read_routine = r.read0;
        asm_in_force parent = sv.vec;
        for (const char *m : r.modules) {
            const asmproto *p = asm_find_proto(m);
            ASSERT_NE(p, nullptr) << m;
            apply_module_attributes(&sv, p);
        }
        EXPECT_EQ(sv.vec.sv_queryfunc, r.query);
        EXPECT_EQ(sv.vec.size_routine, r.count);
        EXPECT_EQ(sv.vec.save_routine, r.save);
        EXPECT_EQ(sv.vec.read_routine, r.read);
        EXPECT_EQ(sv.vec.hole_level, r.hole_level);
        EXPECT_EQ(sv.vec.growing, r.growing);
        asm_in_force_release(&sv.vec, &parent);
    }
}

TEST(AsmModuleSlots, TableCarriesTheCountAndReadRoutines)
{
    for (const asmproto *p = Asm_protos; p != nullptr; p = p->next) {
        SCOPED_TRACE(p->name);
        std::string n = p->name;
        bool counts = n == "uasm" || n == "ssdfasm" || n == "mntasm";
        asm_file_routine own = n == "swapasm" ? swap_count : n == "dmfasm" ? dmf_count : nullptr;
        EXPECT_EQ(p->count, counts ? default_count : own);
        EXPECT_EQ(p->read, n == "rawasm" ? rawasm_read : n == "ocfsasm" ? ocfsasm_read : nullptr);
    }
}

// Estimates root with the record in force prepared by prepare; the walk state after it.
asm_sv estimate(const std::string &root, void (*prepare)(asm_sv &))
{
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{}; // no stream: an estimate writes nothing
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    if (prepare != nullptr) prepare(sv);
    get_asm_t_varp()->cwd[0] = '\0';
    std::string path = root;
    char *list[] = {&path[0], nullptr};
    // The walk ends inside the tree; the next case must not find itself in a removed folder.
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(estimate_paths(&sv, list), 3);
    EXPECT_EQ(chdir(old), 0);
    get_asm_t_varp()->cwd[0] = '\0';
    asm_sv_free_entries(&sv);
    return sv;
}

TEST(AsmModuleSlots, EstimateCountsThroughTheCountRoutineInForce)
{
    kptest::tempdir dir;
    std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/logs").c_str(), 0755), 0);
    put(root + "/plain", std::string(70000, 'p'));
    put(root + "/logs/a.log", std::string(5000, 'a'));
    put(root + "/logs/b.log", "");
    put(root + "/logs/c.txt", "c");

    // the default count: every entry counted, nothing written (the .bxr lines are of one length)
    put(root + "/logs/.bxr", "logasm : *.xyz\n");
    asm_sv plain = estimate(root, nullptr);
    EXPECT_EQ(plain.est_records, 7u);
    // at least each file's data and one 12-byte section header per 64 KiB read (.bxr, plain, a.log,
    // c.txt); the attribute sections the file system holds come on top
    EXPECT_GE(plain.est_data, (15u + 12) + (70000u + 2 * 12) + (5000u + 12) + (1u + 12));

    // growing files (logasm) are counted one 8192-byte block larger each
    put(root + "/logs/.bxr", "logasm : *.log\n");
    asm_sv grown = estimate(root, nullptr);
    EXPECT_EQ(grown.est_records, plain.est_records);
    EXPECT_EQ(grown.est_data - plain.est_data, 2u * 8192);
    EXPECT_EQ(grown.est_headers, plain.est_headers);

    // a count routine in force counts every entry in place of the save
    put(root + "/logs/.bxr", "holey : *\n");
    Counted = 0;
    asm_sv own = estimate(root, [](asm_sv &sv) {
        sv.vec.size_routine = test_count;
        sv.vec.save_routine = never_save;
    });
    EXPECT_EQ(Counted, 7);
    EXPECT_EQ(own.est_data, 0u);

    // uasm in force brings the default count back below it
    put(root + "/logs/.bxr", "+uasm : *\n");
    Counted = 0;
    asm_sv back = estimate(root, [](asm_sv &sv) { sv.vec.size_routine = test_count; });
    EXPECT_EQ(Counted, 4)
        << "the root, plain, and below only logs/ itself and its .bxr (* skips a leading dot)";
    EXPECT_GE(back.est_data, 5000u + 1);
}

TEST(AsmModuleSlots, TheReadRoutineInForceReadsTheData)
{
    kptest::tempdir dir;
    std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::string big;
    for (int i = 0; i < 200000; i++)
        big += (char)('a' + i % 26);
    put(root + "/big", big);
    put(root + "/small", "small text\n");

    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.read_routine = upper_read;
    std::vector<std::string> list = {root};
    std::vector<char> stream;
    Reads = 0;
    EXPECT_EQ(savetree::save(sv, root, stream, &list), 3);
    std::vector<savetree::record> recs;
    ASSERT_TRUE(savetree::read(stream, recs));
    std::map<std::string, std::string> data;
    for (const auto &r : recs)
        data[r.name] = r.data;
    std::string upper = big;
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_TRUE(data[root + "/big"] == upper);
    EXPECT_EQ(data[root + "/small"], "SMALL TEXT\n");
    EXPECT_GE(Reads, 2);

    // after the save the thread reads plainly again
    asmfile f = asmfile_init(0);
    f.fd = open((root + "/small").c_str(), O_RDONLY);
    ASSERT_GE(f.fd, 0);
    char buf[64];
    ASSERT_EQ(file_read(&f, buf, sizeof buf), 11);
    EXPECT_EQ(std::string(buf, 11), "small text\n");
    close(f.fd);
}

TEST(AsmModuleSlots, AFailingReadRoutineIsNotReportedAsSaved)
{
    kptest::tempdir dir;
    std::string root = dir.file("tree");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    put(root + "/data", "some data");
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.read_routine = failing_read;
    std::vector<std::string> list = {root + "/data"};
    std::vector<char> stream;
    testing::internal::CaptureStderr();
    int r = savetree::save(sv, root, stream, &list);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(r, 4) << err;
    EXPECT_NE(err.find("read failed"), std::string::npos) << err;
}

} // namespace
