// The raw device module: length texts and "-L" arguments, the skip list, and
// a regular file standing for a device saved up to its length and recovered
// onto an existing target (both data forms), short devices, missing targets,
// streams longer than the length, and the reserved region left untouched.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmsave.h"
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
        s[i] = (char)(seed >> 16);
    }
    return s;
}

// Saves base/name through the raw module into buf; the result.
int save_raw(const std::string &base, const std::string &name, int asdf, std::vector<char> &buf,
             unsigned *end)
{
    buf.assign(4 << 20, 0);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = asdf;
    sv.vec.save_routine = rawasm_save;
    asm_t *t = get_asm_t_varp();
    t->cwd[0] = '\0';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(base.c_str()), 0);
    std::string path = name;
    char *paths[] = {&path[0], nullptr};
    int r = asm_save(&sv, paths);
    EXPECT_EQ(chdir(old), 0);
    t->cwd[0] = '\0';
    *end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    Quit = 0;
    return r;
}

// Recovers the first file of the stream onto target with args; the result, -1 when the stream does not parse.
int recover_raw(const std::vector<char> &buf, unsigned end, const std::string &target, int asdf,
                std::vector<std::string> args = {})
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)buf.data(), end, XDR_DECODE);
    sfhead h = {};
    int r = -1;
    if (xdr_sfhead(&x, &h)) {
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        r = rawasm_recover(&x, target.c_str(), nullptr, asdf, argv.data());
        uint32_t sum = 0;
        if (r < 5 && !xdr_checksum(&x, &sum)) r = -1; // the data was read past in every case
    }
    sfhead_free(&h);
    xdr_destroy(&x);
    return r;
}

TEST(RawAsm, LengthTextsAndArguments)
{
    struct {
        std::vector<std::string> args;
        uint64_t before, after;
    } cases[] = {
        {{"-L", "2G"}, 0, 2ull * 1024000000},
        {{"-L10KB"}, 0, 10 * 512},
        {{"-L100"}, 7, 100},
        {{"-L5k"}, 0, 5 * 1024},
        {{"-L3M"}, 0, 3 * 1024000},
        {{"-Lx"}, 7, 7},      // invalid: unchanged
        {{"-L0"}, 7, 7},      // zero: invalid
        {{"-x", "-y"}, 7, 7}, // no -L
        {{"-a", "-L"}, 7, 0}, // -L without a value clears the length
        {{"-L99999999999999999999"}, 7, 7},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<char *> argv;
        for (std::string &a : c.args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        Rawasm_length = c.before;
        rawasm_parse_length(argv.data(), "/dev/x");
        EXPECT_EQ(Rawasm_length, c.after);
    }
    uint64_t v = 1;
    EXPECT_EQ(rawasm_parse_len_str("", &v), 0);
    EXPECT_EQ(rawasm_parse_len_str("K", &v), 0);
    EXPECT_EQ(v, 1u);
    Rawasm_length = 0;

    setenv("BXR_RAW_DEVICE_SKIP_BYTES", "/dev/a=1K:/dev/b=2M:/dev/c:/dev/d=zz", 1);
    EXPECT_EQ(getskipvalue("/dev/a"), 1024u);
    EXPECT_EQ(getskipvalue("/dev/b"), 2u * 1024000);
    EXPECT_EQ(getskipvalue("/dev/c"), 0u);
    EXPECT_EQ(getskipvalue("/dev/d"), 0u);
    EXPECT_EQ(getskipvalue("/dev/e"), 0u);
    EXPECT_EQ(getskipvalue(""), 0u);
    unsetenv("BXR_RAW_DEVICE_SKIP_BYTES");
    EXPECT_EQ(getskipvalue("/dev/a"), 0u);
}

TEST(RawAsm, SaveAndRecoverOntoExistingTarget)
{
    kptest::tempdir d;
    std::string src = pattern(300000, 1);
    put(d.path() + "/dev", src);
    for (int asdf : {0, 1}) {
        SCOPED_TRACE(asdf);
        std::vector<char> buf;
        unsigned end = 0;
        // a length shorter than the device: only that much is saved
        Rawasm_length = 0;
        std::string l = "-L100000";
        char *args[] = {&l[0], nullptr};
        rawasm_parse_length(args, "dev");
        EXPECT_EQ(save_raw(d.path(), "dev", asdf, buf, &end), 3);
        EXPECT_EQ(rawasm_bytes_saved(), 100000u);
        std::string target = d.path() + "/target";
        std::string old = std::string(400000, 'Z');
        put(target, old);
        EXPECT_EQ(recover_raw(buf, end, target, asdf, {"-L", "100000"}), 3);
        std::string got = slurp(target);
        ASSERT_EQ(got.size(), old.size()); // never truncated
        EXPECT_EQ(got.substr(0, 100000), src.substr(0, 100000));
        EXPECT_EQ(got.substr(100000), old.substr(100000));

        // a target that does not exist is not created, and the data is read past
        std::string none = d.path() + "/none";
        EXPECT_EQ(recover_raw(buf, end, none, asdf), 4);
        EXPECT_NE(access(none.c_str(), F_OK), 0);

        // a device shorter than its length: the save reports it
        Rawasm_length = 400000;
        EXPECT_EQ(save_raw(d.path(), "dev", asdf, buf, &end), 4);

        // no length: the whole device
        Rawasm_length = 0;
        EXPECT_EQ(save_raw(d.path(), "dev", asdf, buf, &end), 3);
        put(target, old);
        EXPECT_EQ(recover_raw(buf, end, target, asdf), 3);
        EXPECT_EQ(slurp(target).substr(0, src.size()), src);
        Rawasm_length = 0;
    }
}

TEST(RawAsm, StreamLongerThanLengthAndReservedRegion)
{
    kptest::tempdir d;
    std::string src = pattern(200000, 2);
    put(d.path() + "/dev", src);
    std::vector<char> buf;
    unsigned end = 0;
    Rawasm_length = 0;
    ASSERT_EQ(save_raw(d.path(), "dev", 0, buf, &end), 3);
    std::string target = d.path() + "/target";
    std::string old(300000, 'Z');
    put(target, old);
    // the length cuts the recover: exactly that much is written, the rest read past
    EXPECT_EQ(recover_raw(buf, end, target, 0, {"-L50000"}), 4);
    std::string got = slurp(target);
    EXPECT_EQ(got.substr(0, 50000), src.substr(0, 50000));
    EXPECT_EQ(got.substr(50000), old.substr(50000));
    // a stream shorter than the length
    put(target, old);
    EXPECT_EQ(recover_raw(buf, end, target, 0, {"-L250000"}), 4);
    EXPECT_EQ(slurp(target).substr(0, src.size()), src);
    Rawasm_length = 0;

    // the reserved region at the start of the target stays as it was
    ASSERT_EQ(save_raw(d.path(), "dev", 1, buf, &end), 3);
    for (const char *skip : {"1K", "70000", "200000", "300000"}) {
        SCOPED_TRACE(skip);
        put(target, old);
        setenv("BXR_RAW_DEVICE_SKIP_BYTES", (target + "=" + skip).c_str(), 1);
        uint64_t n = getskipvalue(target.c_str());
        EXPECT_EQ(recover_raw(buf, end, target, 1), 3);
        got = slurp(target);
        ASSERT_EQ(got.size(), old.size());
        size_t keep = n < src.size() ? (size_t)n : src.size();
        EXPECT_EQ(got.substr(0, (size_t)n), old.substr(0, (size_t)n));
        EXPECT_EQ(got.substr(keep, src.size() - keep), src.substr(keep));
    }
    unsetenv("BXR_RAW_DEVICE_SKIP_BYTES");
}

} // namespace
