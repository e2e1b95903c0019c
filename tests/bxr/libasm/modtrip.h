// Shared by the module tests: walks a tree (its ".bxr" files choosing the
// modules) into a memory save stream, recovers such a stream through the
// recover driver with the saved names moved to another folder, and small
// file helpers, so that what comes back can be compared with cmp and diff.
#pragma once

#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "rpc/lib/xdr_untyped.h"

#include <fstream>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace modtrip
{

inline void put(const std::string &p, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
}

inline std::string get(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Bytes that differ from position to position, so a shifted or repeated piece shows.
inline std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 131 + i / 4093 + seed) & 0xff);
    return s;
}

inline bool run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

// Walks root into a memory save stream (sections when asdf) and ends it; *result the walk's result.
inline std::vector<char> save(const std::string &root, int *result = nullptr, int asdf = 1,
                              int error_mode = 0)
{
    std::vector<char> stream(32 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    ctx.error_mode = error_mode;
    sv.ctx = &ctx;
    sv.vec.asdf = asdf;
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    const asm_vector *outer = asm_sv_read_in_force(&sv.vec);
    int r = asm_walk(&sv);
    asm_sv_read_in_force(outer);
    if (result != nullptr) *result = r;
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return stream;
}

// Recovers (mode 'r') or verifies (mode 'v') stream with the names under from moved to to; the run's status.
inline int recover(std::vector<char> &stream, const std::string &from, const std::string &to, char mode = 'r')
{
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    t->mode = mode;
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    EXPECT_EQ(asm_set_map_path(from.c_str(), to.c_str()), 1);
    asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
    int r = asm_recover_stream(&c, nullptr);
    EXPECT_EQ(xdr_getpos(&x), stream.size()) << "the run stops at the stream's end";
    xdr_destroy(&x);
    asm_set_map_path(nullptr, nullptr);
    t->mode = 0;
    return r;
}

} // namespace modtrip
