// The GLR offset map: a tree saved with a map, the map read back from disk and
// from the save stream, every file with data named in save order with the
// stream offsets of its data sections, one file read back from the save
// stream at those offsets alone;
// batches of records, AES records, a map with no file, a failed or cut-short
// save that leaves no map behind; and a scout that names every entry on its
// pipe instead of saving it.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/media/objrec.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmfops.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/glrom.h"
#include "bxr/libasm/mbsitem.h"
#include "bxr/libasm/mbsnote.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_kpui.h"
#include "rpc/lib/xdr_fr.h"
#include "rpc/lib/xdr_liblocal.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <set>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// The save stream: every byte lands in `bytes`; the save-list driver makes the
// session's byte count follow it.
struct stream {
    XDR x = {};
    std::vector<char> bytes;
    char chunk[4096];
    static char *sink(XDR *xdrs, char *c, unsigned int *countp, const char *, unsigned int)
    {
        stream *s = (stream *)xdrs->x_public;
        if (c != nullptr) s->bytes.insert(s->bytes.end(), c, c + *countp);
        *countp = sizeof s->chunk;
        return s->chunk;
    }
    stream()
    {
        EXPECT_TRUE(xdrfr_create(&x, nullptr, sink, 0));
        x.x_public = this;
        bxr_getsc()->ss_size = 0;
    }
    void finish()
    {
        EXPECT_TRUE(x.x_ops->x_control(&x, XDR_CTL_FLUSH, nullptr));
        EXPECT_EQ(bytes.size(), bxr_getsc()->ss_size);
    }
    ~stream() { xdr_destroy(&x); }
};

// One saved file as the stream holds it.
struct record {
    std::vector<uint64_t> data_at; // stream offsets of its data sections
    std::string data;
};

// Every record of the stream by name, in order; false when it does not parse.
bool read_stream(const std::vector<char> &bytes, std::vector<std::string> &order,
                 std::map<std::string, record> &out)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    bool ok = true;
    while (ok && xdr_getpos(&x) < bytes.size()) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) {
            ok = false;
            break;
        }
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        sfhead_free(&h);
        order.push_back(name);
        record &r = out[name];
        for (;;) {
            uint64_t at = xdr_getpos(&x);
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size)) {
                ok = false;
                break;
            }
            if (hdr->typevers == 0) break;
            if (ASDF_TYPE(hdr->typevers) != BXR_ASDF_FILE_DATA_TYPE) continue;
            r.data_at.push_back(at);
            r.data.append(body + 4, hdr->length - 4);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
    }
    xdr_destroy(&x);
    return ok;
}

// A map file's bytes decoded with the map's own record types; false when they do not decode whole.
bool decode_map(const std::string &bytes, savefile_offset_map &m)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    bool_t present = 0;
    memset(&m, 0, sizeof m);
    bool ok = __krzm_xdr_bool(&x, &present) && present && xdr_savefile_offset_map(&x, &m) &&
              xdr_getpos(&x) == bytes.size();
    xdr_destroy(&x);
    return ok;
}

void free_map(savefile_offset_map &m)
{
    XDR f;
    f.x_op = XDR_FREE;
    xdr_savefile_offset_map(&f, &m);
}

struct GlrOffsetMap : ::testing::Test {
    kptest::tempdir d;
    std::string app = d.path() + "/app";
    glr_om_state om;
    void SetUp() override
    {
        ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((app + "/tmp").c_str(), 0755), 0);
        set_appdir(app.c_str());
        kpui_create(&bxr_getsc()->bxr_ssid, KPUI_TYPE_SAVESET, 7);
        glr_om_init(&om);
        om.requested = 1;
    }
    void TearDown() override
    {
        glr_om_abandon(&om);
        glr_om_free_names(&om.name, nullptr);
    }
    // Saves the list paths with the map; the walker's result.
    int save(const std::vector<std::string> &paths, stream &s, int error_mode = 0)
    {
        asm_sv sv;
        asm_sv_init(&sv);
        asm_save_ctx ctx{};
        ctx.xdrs = &s.x;
        ctx.error_mode = error_mode;
        sv.ctx = &ctx;
        sv.vec.asdf = 1;
        sv.sv_glr_om = &om;
        std::vector<std::string> copy = paths;
        std::vector<char *> list;
        for (std::string &p : copy)
            list.push_back(&p[0]);
        list.push_back(nullptr);
        asm_t *t = get_asm_t_varp();
        t->cwd[0] = '\0';
        char old[4096];
        EXPECT_NE(getcwd(old, sizeof old), nullptr);
        int r = asm_save(&sv, list.data());
        EXPECT_EQ(chdir(old), 0);
        t->cwd[0] = '\0';
        asm_sv_free_entries(&sv);
        s.finish();
        return r;
    }
    // Map files left in the installation's temporary folder (where the map is made).
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        DIR *dir = opendir((app + "/tmp").c_str());
        if (dir == nullptr) return names;
        for (struct dirent *e; (e = readdir(dir)) != nullptr;)
            if (strstr(e->d_name, "_om.bin") != nullptr) names.push_back(e->d_name);
        closedir(dir);
        return names;
    }
};

// A small tree: a file of several sections, small, empty and nested files, a link.
std::string make_tree(const std::string &r, std::string &big)
{
    EXPECT_EQ(mkdir(r.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((r + "/sub").c_str(), 0755), 0);
    for (int i = 0; i < 300000; i++)
        big += (char)('a' + i % 23);
    put(r + "/big", big); // several sections at the default read size
    put(r + "/small", "small file");
    put(r + "/empty", "");
    put(r + "/sub/inner", "inner");
    EXPECT_EQ(symlink("small", (r + "/ln").c_str()), 0);
    return r;
}

TEST_F(GlrOffsetMap, SavedTreeMapsEveryFileWithItsSectionOffsets)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    std::string big;
    std::string r = make_tree(d.path() + "/tree", big);

    stream s;
    EXPECT_EQ(save({r}, s), ASM_WALK_SAVED);
    ASSERT_NE(om.name, nullptr);
    EXPECT_EQ(om.good, 1);
    EXPECT_EQ(om.fd, -1);

    std::vector<std::string> order;
    std::map<std::string, record> recs;
    ASSERT_TRUE(read_stream(s.bytes, order, recs));
    // The map is saved last, inside the save set, under its own name.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), om.name);
    std::string on_disk = slurp(om.name);
    EXPECT_EQ(recs[om.name].data, on_disk);

    savefile_offset_map m;
    ASSERT_TRUE(decode_map(recs[om.name].data, m));
    EXPECT_EQ(m.version, 1);
    std::vector<std::string> mapped;
    for (savefile_offset_map_v1 *f = m.files; f != nullptr; f = f->next) {
        mapped.push_back(f->name);
        EXPECT_FALSE(f->encrypted) << f->name;
        ASSERT_NE(f->section, nullptr);
        EXPECT_EQ(f->section->type, 0);
        ASSERT_NE(f->section->map, nullptr);
        EXPECT_EQ(f->section->map->version, 1);
        std::vector<uint64_t> at;
        for (asdf_offset_map_v1 *o = f->section->map->recs; o != nullptr; o = o->next)
            at.push_back(o->save_stream_offset);
        ASSERT_TRUE(recs.count(f->name)) << f->name;
        // one record per data section, at the section's place in the stream
        EXPECT_EQ(at, recs[f->name].data_at) << f->name;
    }
    // Every file with data, in save order; folders and links carry no data and are not mapped.
    std::vector<std::string> expected;
    // Whole names: a part of one could also lie in the folder above the tree.
    const std::set<std::string> with_data = {r + "/big", r + "/small", r + "/empty", r + "/sub/inner"};
    for (const std::string &n : order)
        if (n != om.name && with_data.count(n) != 0) expected.push_back(n);
    EXPECT_EQ(expected.size(), 4u);
    EXPECT_EQ(mapped, expected);
    EXPECT_GT(recs[r + "/big"].data_at.size(), 1u);
    EXPECT_TRUE(recs[r + "/empty"].data_at.empty());
    // The map is the writer's own: new, and for the owner only.
    struct stat st;
    ASSERT_EQ(lstat(om.name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    free_map(m);
}

// A restore that knows only the map: the file's data comes from the save stream
// at the offsets recorded for it, section by section, and equals the file.
TEST_F(GlrOffsetMap, OneFileReadsBackFromTheSaveStreamAtTheMappedOffsets)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    std::string big;
    std::string r = make_tree(d.path() + "/tree", big);
    stream s;
    ASSERT_EQ(save({r}, s), ASM_WALK_SAVED);
    savefile_offset_map m;
    ASSERT_TRUE(decode_map(slurp(om.name), m));
    const savefile_offset_map_v1 *f = m.files;
    while (f != nullptr && std::string(f->name) != r + "/big")
        f = f->next;
    ASSERT_NE(f, nullptr);

    std::string back;
    asm_t *t = get_asm_t_varp();
    int n = 0;
    for (asdf_offset_map_v1 *o = f->section->map->recs; o != nullptr; o = o->next, n++) {
        ASSERT_LT(o->save_stream_offset, s.bytes.size());
        XDR x;
        __krzm_xdrmem_create(&x, s.bytes.data(), (unsigned)s.bytes.size(), XDR_DECODE);
        ASSERT_TRUE(xdr_setpos(&x, (unsigned)o->save_stream_offset));
        asdf_hdr *hdr = nullptr;
        char *body = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(asdf_read_section(&x, 1, 0, &hdr, t, &body, &size));
        ASSERT_EQ(ASDF_TYPE(hdr->typevers), (uint32_t)BXR_ASDF_FILE_DATA_TYPE);
        ASSERT_EQ(hdr->length - 4, o->w);
        EXPECT_EQ(o->v[0], back.size()); // the data's place in the file
        back.append(body + 4, o->w);
        xdr_destroy(&x);
    }
    EXPECT_GT(n, 1);
    EXPECT_EQ(back, big);
    free_map(m);
}

TEST_F(GlrOffsetMap, BatchesJoinIntoOneListAndAesRecordsCarryTheirBytes)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    char *name = nullptr;
    ASSERT_EQ(glr_om_create(&om, &name, nullptr), 1);
    EXPECT_EQ(name, om.name);
    // The name: temporary folder, the folder separator, the save-set id, 8 characters of a fresh id.
    char sstext[KPUI_STRING_SIZE];
    kpui_to_string(&bxr_getsc()->bxr_ssid, sstext, 0);
    std::string prefix = app + "/tmp/" + sstext + "_";
    EXPECT_EQ(std::string(name).compare(0, prefix.size(), prefix), 0) << name;
    EXPECT_EQ(strlen(name), prefix.size() + 8 + strlen("_om.bin"));
    ASSERT_EQ(glr_om_write_top(&om), 1);

    ASSERT_EQ(glr_om_add_file("/data/plain", &om, 0), 1);
    asdf_offset_map_v1 **head, **tail;
    ASSERT_EQ(glr_om_pending(&om, &head, &tail), 1);
    for (uint64_t i = 0; i < 2500; i++) {
        asdf_offset_map_v1 *r = glr_om_new_section(&om, head, tail);
        ASSERT_NE(r, nullptr);
        r->save_stream_offset = 1000 + i;
        r->w = (uint32_t)i;
        r->v[2] = i * 3;
        // batches of 1002 are written as they fill
        if (i == 1002 || i == 2004) {
            EXPECT_EQ(om.batch_written, 1);
        }
    }
    EXPECT_EQ(om.batch_count, 2500u - 2004u);
    ASSERT_EQ(glr_om_end_file(&om), 1);

    ASSERT_EQ(glr_om_add_file("", &om, 1), 1);
    EXPECT_EQ(om.batch_written, 0);
    ASSERT_EQ(glr_om_pending(&om, &head, &tail), 1);
    for (int i = 0; i < 3; i++) {
        asdf_offset_map_v1 *r = glr_om_new_aes_section(&om, head, tail);
        ASSERT_NE(r, nullptr);
        r->save_stream_offset = 77 + i;
        for (int b = 0; b < AES_OM_BYTES; b++)
            r->aes[b] = (char)(0x7a + b * 9 + i); // crosses 0x80: sign extension on the wire
    }
    ASSERT_EQ(glr_om_end_file(&om), 1);
    ASSERT_EQ(finalize_glr_om_file(&om), 1);
    EXPECT_EQ(om.fd, -1);

    std::string bytes = slurp(om.name);
    savefile_offset_map m;
    ASSERT_TRUE(decode_map(bytes, m));
    savefile_offset_map_v1 *f = m.files;
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "/data/plain");
    uint64_t n = 0;
    for (asdf_offset_map_v1 *r = f->section->map->recs; r != nullptr; r = r->next, n++) {
        EXPECT_EQ(r->save_stream_offset, 1000 + n);
        EXPECT_EQ(r->w, (uint32_t)n);
        EXPECT_EQ(r->v[2], n * 3);
    }
    EXPECT_EQ(n, 2500u);
    f = f->next;
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "./");
    EXPECT_TRUE(f->encrypted);
    EXPECT_EQ(f->section->type, 1);
    int i = 0;
    for (asdf_offset_map_v1 *r = f->section->map->recs; r != nullptr; r = r->next, i++) {
        EXPECT_EQ(r->save_stream_offset, 77u + i);
        for (int b = 0; b < AES_OM_BYTES; b++)
            EXPECT_EQ(r->aes[b], (char)(0x7a + b * 9 + i));
    }
    EXPECT_EQ(i, 3);
    EXPECT_EQ(f->next, nullptr);
    // plain record 48 bytes (with flag), AES record 16 words more
    EXPECT_EQ(bytes.size(),
              8u + (4 + 16 + 4 + 8 + 8) + 2500u * 40 + 4 + (4 + 8 + 4 + 8 + 8) + 3u * 104 + 4 + 4);
    free_map(m);
}

TEST_F(GlrOffsetMap, MapWithoutFilesKeepsOnlyItsTopRecord)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    ASSERT_EQ(glr_om_create(&om, nullptr, nullptr), 1);
    ASSERT_EQ(glr_om_write_top(&om), 1);
    EXPECT_EQ(finalize_glr_om_file(&om), 0);
    EXPECT_EQ(om.fd, -1);
    EXPECT_EQ(slurp(om.name), std::string("\0\0\0\1\0\0\0\1", 8));
}

TEST_F(GlrOffsetMap, EmptyListMakesNoMap)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    char **empty = (char **)calloc(1, sizeof(char *));
    EXPECT_EQ(glr_om_create(&om, nullptr, &empty), 0);
    EXPECT_EQ(empty[0], nullptr);
    EXPECT_EQ(om.name, nullptr);
    EXPECT_EQ(om.fd, -1);
    free(empty);
    EXPECT_TRUE(left().empty());
}

TEST_F(GlrOffsetMap, WritingWithoutFileOrRecordFails)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    // nothing open: every writer refuses
    EXPECT_EQ(glr_om_write_top(&om), 0);
    EXPECT_EQ(glr_om_add_file("/x", &om, 0), 0);
    EXPECT_EQ(glr_om_end_file(&om), 0);
    ASSERT_EQ(glr_om_create(&om, nullptr, nullptr), 1);
    EXPECT_EQ(glr_om_add_file("/x", &om, 0), 0); // no top record yet
    EXPECT_EQ(write_asdf_section_list(&om, nullptr), 0);
    // a descriptor that cannot be written: the flush of the first batch fails
    ASSERT_EQ(glr_om_write_top(&om), 1);
    ASSERT_EQ(glr_om_add_file("/x", &om, 0), 1);
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_GE(dup2(fd, om.fd), 0);
    close(fd);
    asdf_offset_map_v1 **head, **tail;
    ASSERT_EQ(glr_om_pending(&om, &head, &tail), 1);
    ASSERT_NE(glr_om_new_section(&om, head, tail), nullptr);
    EXPECT_EQ(glr_om_end_file(&om), 0);
}

// A save whose map cannot be completed leaves no map file and does not save one.
TEST_F(GlrOffsetMap, FailedOrCutShortSaveLeavesNoMap)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    put(r + "/a", "alpha");
    struct {
        const char *what;
        bool no_ssid; // the stream offset cannot be read: the map is abandoned
        std::vector<std::string> paths;
        int error_mode;
    } cases[] = {
        {"offset lookup fails", true, {r}, 0},
        {"list stops before the map", false, {r, d.path() + "/missing", r + "/a"}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        glr_om_abandon(&om);
        glr_om_free_names(&om.name, nullptr);
        glr_om_init(&om);
        om.requested = 1;
        if (c.no_ssid)
            bxr_getsc()->bxr_ssid = Not_kpui;
        else
            kpui_create(&bxr_getsc()->bxr_ssid, KPUI_TYPE_SAVESET, 8);
        stream s;
        int res = save(c.paths, s, c.error_mode);
        EXPECT_EQ(res, c.error_mode == 1 ? ASM_WALK_FATAL : ASM_WALK_SAVED);
        EXPECT_EQ(om.good, 0);
        EXPECT_EQ(om.fd, -1);
        EXPECT_TRUE(left().empty());
        std::vector<std::string> order;
        std::map<std::string, record> recs;
        ASSERT_TRUE(read_stream(s.bytes, order, recs));
        ASSERT_FALSE(order.empty());
        EXPECT_NE(order.back(), om.name);
        EXPECT_EQ(recs[r + "/a"].data, "alpha"); // the save itself goes on
    }
}

TEST_F(GlrOffsetMap, EstimateMakesNoMap)
{
    if (!kptest::in_fresh_process()) return; // the installation's tmp folder is found once per process
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    put(r + "/a", "alpha");
    asm_sv sv;
    asm_sv_init(&sv);
    sv.vec.asdf = 1;
    sv.sv_glr_om = &om;
    std::string path = r;
    char *list[] = {&path[0], nullptr};
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    get_asm_t_varp()->cwd[0] = '\0';
    EXPECT_EQ(estimate_paths(&sv, list), ASM_WALK_SAVED);
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    EXPECT_GT(sv.est_data, 0u);
    EXPECT_EQ(om.name, nullptr);
    EXPECT_EQ(om.good, 1);
    EXPECT_TRUE(left().empty());
}

// A scout writes nothing to the save stream and names every entry on its pipe.
TEST(ScoutNames, EveryEntryGoesToTheSaveParent)
{
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    const char *odd[] = {"with space", "new\nline", "tab\there"};
    for (const char *n : odd)
        put(r + "/" + n, "x");
    ASSERT_EQ(mkdir((r + "/dir two").c_str(), 0755), 0);
    put(r + "/dir two/linked", "y");
    ASSERT_EQ(link((r + "/dir two/linked").c_str(), (r + "/second name").c_str()), 0);
    struct stat lst;
    ASSERT_EQ(stat((r + "/second name").c_str(), &lst), 0);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    asm_t *t = get_asm_t_varp();
    int was_cc = t->CCflag, was_fd = t->mbs_out_fd;
    t->CCflag = 1;
    t->mbs_out_fd = p[1];
    std::vector<char> buf(1 << 16);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    asm_wrapper w = {"gzip", nullptr, nullptr};
    sv.vec.wrappers = &w;
    std::string path = r;
    char *list[] = {&path[0], nullptr};
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    t->cwd[0] = '\0';
    EXPECT_EQ(asm_save(&sv, list), ASM_WALK_SAVED);
    EXPECT_EQ(chdir(old), 0);
    EXPECT_EQ(note_file_stdout(nullptr, MBS_FNAME, 0, nullptr), 1); // the end of the names
    EXPECT_EQ(xdr_getpos(&x), 0u);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    close(p[1]);
    t->CCflag = was_cc; // scouting and the closed descriptor belong to this case only
    t->mbs_out_fd = was_fd;

    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(p[0], chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, (size_t)n);
    close(p[0]);
    struct named {
        uint32_t kind, hash;
        std::vector<std::string> asms;
    };
    std::map<std::string, named> got;
    XDR in;
    __krzm_xdrmem_create(&in, &bytes[0], (unsigned)bytes.size(), XDR_DECODE);
    for (;;) {
        bool_t more = 0;
        ASSERT_TRUE(__krzm_xdr_bool(&in, &more));
        if (!more) break;
        uint32_t kind = 0, value = 0;
        char *name = nullptr;
        vallist l = nullptr;
        uint64_t total = 0;
        ASSERT_TRUE(__krzm_xdr_uint32_t(&in, &kind));
        ASSERT_TRUE(__krzm_xdr_string(&in, &name, ~0u));
        ASSERT_TRUE(__krzm_xdr_uint32_t(&in, &value));
        ASSERT_TRUE(xdr_vallist_p(&in, &l));
        ASSERT_TRUE(__krzm_xdr_uint64_t(&in, &total));
        named &e = got[name];
        e.kind = kind;
        e.hash = value;
        for (val *v = l; v != nullptr; v = v->next)
            e.asms.push_back(v->text);
        free(name);
        vallist_free(l);
    }
    mbs_item closing = {}; // the end mark carries the closing record behind it
    ASSERT_TRUE(xdr_mbs_item(&in, &closing));
    EXPECT_EQ(closing.kind, (uint32_t)MBS_NONE);
    mbs_item_free(&closing);
    EXPECT_EQ(xdr_getpos(&in), bytes.size());
    xdr_destroy(&in);

    for (const char *n : odd) {
        std::string full = r + "/" + n;
        ASSERT_TRUE(got.count(full)) << full;
        EXPECT_EQ(got[full].kind, (uint32_t)MBS_FNAME);
        EXPECT_EQ(got[full].hash, 0u);
        EXPECT_EQ(got[full].asms, std::vector<std::string>{"gzip"});
    }
    for (const char *n : {"/dir two/linked", "/second name"}) {
        ASSERT_TRUE(got.count(r + n)) << n;
        EXPECT_EQ(got[r + n].kind, (uint32_t)MBS_LINKED_FNAME);
        EXPECT_EQ(got[r + n].hash, (uint32_t)lst.st_ino);
    }
    // folders end in a slash: their own listing is saved
    for (const std::string &dir : {r + "/dir two/", r + "/"}) {
        ASSERT_TRUE(got.count(dir)) << dir;
        EXPECT_EQ(got[dir].kind, (uint32_t)MBS_FNAME);
        EXPECT_TRUE(got[dir].asms.empty());
    }
    EXPECT_EQ(got.size(), 3u + 2u + 2u);
}

TEST(ScoutNames, NoteWithoutNameEndsAndKeepAliveHasNoBody)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    get_asm_t_varp()->mbs_out_fd = p[1];
    EXPECT_EQ(note_file_stdout(nullptr, MBS_FNAME, 9, nullptr), 1);
    EXPECT_EQ(note_file_stdout(nullptr, MBS_KEEPALIVE, 9, nullptr), 1);
    close(p[1]);
    char b[64];
    ssize_t n = read(p[0], b, sizeof b);
    close(p[0]);
    // the end mark, the closing record (kind 0, empty name, value 0, no list, byte total 0), the keep-alive
    EXPECT_EQ(std::string(b, n > 0 ? (size_t)n : 0),
              std::string(4, '\0') + std::string(24, '\0') + std::string("\0\0\0\1\0\0\0\5", 8));
    get_asm_t_varp()->mbs_out_fd = -1;
    EXPECT_EQ(note_file_stdout("x", MBS_FNAME, 0, nullptr), 0); // no pipe
}

TEST(ScoutNames, PendingHiddenFolderIsNamedOnceAsKindFour)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    asm_t *t = get_asm_t_varp();
    t->mbs_out_fd = p[1];
    t->hidden_pending = 1;
    asm_sv sv;
    asm_sv_init(&sv);
    char name[] = "/h/";
    sv.sv_name = name;
    void *st = asm_stat_alloc();
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(asm_lstat("/", st), 0);
    EXPECT_EQ(emit_another_name(&sv, st), 1);
    EXPECT_EQ(t->hidden_pending, 0);
    EXPECT_EQ(emit_another_name(&sv, st), 1);
    asm_stat_free(st);
    close(p[1]);
    t->mbs_out_fd = -1;
    char b[256];
    ssize_t n = read(p[0], b, sizeof b);
    close(p[0]);
    // true, kind, "/h/", value 0, no list, total: 32 bytes a note
    ASSERT_EQ(n, 64);
    EXPECT_EQ(ntohl(*(uint32_t *)(b + 4)), (uint32_t)MBS_MOUNTPOINT);
    EXPECT_EQ(ntohl(*(uint32_t *)(b + 32 + 4)), (uint32_t)MBS_FNAME);
}

} // namespace
