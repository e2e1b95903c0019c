// Oracle database files on raw devices: the "-o" parameters of the raw
// module's record and the switches of the environment, and the recover
// order through the raw module's recover entry: the reserved start left as
// it was, the header written last, and a body that does not come back whole
// leaving the header area zeroed.
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/idlist.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmsave.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (char)((seed >> 16) | 1); // never zero: a zeroed byte shows
    }
    return s;
}

// A module record "rawasm" with the arguments args.
asmrec *record(const std::vector<std::string> &args)
{
    asmrec *ar = (asmrec *)calloc(1, sizeof *ar);
    ar->ar_info = idalloc("rawasm");
    idlist **tail = &ar->ar_info->next;
    for (const std::string &a : args) {
        *tail = idalloc(a.c_str());
        tail = &(*tail)->next;
    }
    return ar;
}

// Saves base/name through the raw module in sections into buf; the stream's length.
unsigned save_raw(const std::string &base, const std::string &name, std::vector<char> &buf)
{
    buf.assign(4 << 20, 0);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.save_routine = rawasm_save;
    asm_t *t = get_asm_t_varp();
    t->cwd[0] = '\0';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(base.c_str()), 0);
    std::string path = name;
    char *paths[] = {&path[0], nullptr};
    EXPECT_EQ(asm_save(&sv, paths), 3);
    EXPECT_EQ(chdir(old), 0);
    t->cwd[0] = '\0';
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    return end;
}

// The first file of the stream recovered onto target through the recover entry with args.
int recover_entry(const std::vector<char> &buf, unsigned end, const std::string &target,
                  const std::vector<std::string> &args, bool *stream_after_file = nullptr)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)buf.data(), end, XDR_DECODE);
    sfhead h = {};
    int r = -1;
    if (xdr_sfhead(&x, &h)) {
        ar_free(h.sf_saverec.sr_ar);
        h.sf_saverec.sr_ar = record(args);
        free(h.sf_saverec.sr_filename);
        h.sf_saverec.sr_filename = strdup(target.c_str());
        uca u{};
        u.catype = UCA_UNIX;
        u.u.ux.ua.type = UCA_TYPE_ASDF | 1;
        asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
        get_asm_t_varp()->mode = 'r';
        r = rawasm_recover_entry(&c, &h, &u);
        if (stream_after_file != nullptr) *stream_after_file = xdr_getpos(&x) == end;
    }
    sfhead_free(&h);
    xdr_destroy(&x);
    return r;
}

class OracleRaw : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    void TearDown() override
    {
        unsetenv("BXR_ORACLEASM_OFF");
        unsetenv("BXR_STARTSIZE");
        get_asm_t_varp()->mode = 0;
    }
};

TEST_F(OracleRaw, ParametersOfTheModuleRecord)
{
    struct {
        std::vector<std::string> args;
        const char *startsize; // BXR_STARTSIZE, or null
        int made;              // 0 none, 1 readable, -1 unreadable
        uint64_t start, h1, h2;
    } rows[] = {
        {{"-L1M", "-o8192|512|1024"}, nullptr, 1, 8192, 512, 1024},
        {{"-o8192|512|1024"}, "0", 1, 0, 512, 1024},
        {{"-o0|0|0", "-o9|9|9"}, nullptr, 1, 0, 0, 0}, // the first -o decides
        {{"-o|512|1024"}, nullptr, -1, 0, 0, 0},
        {{"-o1|2"}, nullptr, -1, 0, 0, 0},
        {{"-o1|2|3|4"}, nullptr, -1, 0, 0, 0},
        {{"-o|1|2|"}, nullptr, -1, 0, 0, 0},
        {{"-o1|x|3"}, nullptr, -1, 0, 0, 0},
        {{"-o1|2|99999999999999999999999"}, nullptr, -1, 0, 0, 0},
        {{"-o1|2|" + std::string(1020, '3')}, nullptr, -1, 0, 0, 0}, // longer than 1023
        {{"-L1M"}, nullptr, 0, 0, 0, 0},
        {{}, nullptr, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        std::string shown = r.args.empty() ? "(none)" : r.args.back().substr(0, 40);
        if (r.startsize != nullptr)
            setenv("BXR_STARTSIZE", r.startsize, 1);
        else
            unsetenv("BXR_STARTSIZE");
        asmrec *ar = record(r.args);
        kptest::fdcapture err(2, dir.file("err"));
        rawasm_oracle *p = rawasm_oracle_params(ar);
        std::string text = err.finish();
        ar_free(ar);
        if (r.made == 0) {
            EXPECT_EQ(p, nullptr) << shown;
            continue;
        }
        ASSERT_NE(p, nullptr) << shown;
        EXPECT_EQ(p->valid, r.made == 1 ? 0 : -1) << shown;
        if (r.made == 1) {
            EXPECT_EQ(p->start_size, r.start) << shown;
            EXPECT_EQ(p->header_size1, r.h1) << shown;
            EXPECT_EQ(p->header_size2, r.h2) << shown;
        } else {
            EXPECT_NE(text.find("Can not recover: bad oracle rawasm parameters - -o"), std::string::npos)
                << text;
        }
        free(p);
    }
    EXPECT_EQ(rawasm_oracle_params(nullptr), nullptr);
    setenv("BXR_ORACLEASM_OFF", "", 1);
    asmrec *ar = record({"-o8192|512|1024"});
    EXPECT_EQ(rawasm_oracle_params(ar), nullptr) << "switched off by the environment";
    ar_free(ar);
}

TEST_F(OracleRaw, TheReservedStartStaysAndTheRestComesBackWhole)
{
    std::string base = dir.file("");
    std::string data = pattern(300000, 7);
    put(base + "/dev", data);
    std::vector<char> buf;
    unsigned end = save_raw(base, "dev", buf);
    struct {
        std::vector<std::string> args;
        uint64_t reserved; // bytes of the target left as they were
        bool off;          // BXR_ORACLEASM_OFF set
    } rows[] = {
        {{"-o8192|512|1024"}, 8192, false},
        {{"-o0|512|1024"}, 0, false},
        {{"-o100000|4096|4096"}, 100000, false}, // the reserved bytes span several sections
        {{"-o8192|512|1024"}, 0, true},          // handled as any raw device
    };
    for (const auto &r : rows) {
        if (r.off) setenv("BXR_ORACLEASM_OFF", "1", 1);
        std::string target = base + "/target";
        put(target, std::string(data.size(), 'R'));
        bool aligned = false;
        EXPECT_EQ(recover_entry(buf, end, target, r.args, &aligned), ASMFILE_GOOD) << r.args[0];
        EXPECT_TRUE(aligned) << "the stream stands after the file";
        std::string got = slurp(target);
        ASSERT_EQ(got.size(), data.size());
        EXPECT_EQ(got.substr(0, r.reserved), std::string(r.reserved, 'R')) << r.args[0];
        EXPECT_TRUE(got.substr(r.reserved) == data.substr(r.reserved)) << r.args[0];
        unsetenv("BXR_ORACLEASM_OFF");
    }
}

TEST_F(OracleRaw, ABodyCutShortLeavesTheHeaderAreaZeroed)
{
    std::string base = dir.file("");
    std::string data = pattern(300000, 9);
    put(base + "/dev", data);
    std::vector<char> buf;
    unsigned end = save_raw(base, "dev", buf);
    std::string target = base + "/target";
    // cut inside the body: the header area is read, the rest of the sections is missing
    put(target, std::string(data.size(), 'R'));
    kptest::fdcapture err(2, dir.file("err"));
    EXPECT_EQ(recover_entry(buf, 150000, target, {"-o8192|512|1024"}), ASMFILE_FAILED);
    err.finish();
    std::string got = slurp(target);
    EXPECT_EQ(got.substr(0, 8192), std::string(8192, 'R'));
    EXPECT_EQ(got.substr(8192, 1536), std::string(1536, '\0')) << "no header over a partial body";
    // cut inside the header area: message 4513 or a decode failure, and nothing good
    put(target, std::string(data.size(), 'R'));
    kptest::fdcapture err2(2, dir.file("err2"));
    EXPECT_EQ(recover_entry(buf, end, target, {"-o8192|400000|0"}), ASMFILE_FAILED);
    EXPECT_NE(err2.finish().find("End of ASDF sections before Oracle header read."), std::string::npos);
    // unreadable parameters: the device is left as it was and the file is not good
    put(target, std::string(data.size(), 'R'));
    bool aligned = false;
    EXPECT_EQ(recover_entry(buf, end, target, {"-o1|2"}, &aligned), ASMFILE_WARNING);
    EXPECT_TRUE(aligned);
    EXPECT_EQ(slurp(target), std::string(data.size(), 'R'));
}

} // namespace
