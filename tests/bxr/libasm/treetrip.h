// Shared by the codec and save-side tests: walks a tree into a memory save
// stream in the direct section form, and recovers every file of such a stream
// below another folder, so that the two trees can be compared.
#pragma once

#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmwalk.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace treetrip
{

// Walks root with sv's vector (asdf on) into buf; the walk's result, *end the stream's length.
// attrs: the save's attribute list, or null.
inline int save(asm_sv &sv, const std::string &root, std::vector<char> &buf, unsigned *end,
                void *attrs = nullptr)
{
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    static asm_save_ctx ctx;
    ctx = {};
    ctx.xdrs = &x;
    ctx.attrs = attrs;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    asm_t *t = get_asm_t_varp();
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
    EXPECT_EQ(chdir(old), 0);
    *end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    sv.ctx = nullptr;
    return r;
}

// Recovers the regular files of the first end bytes of buf (saved from root) below dst; the worst status.
inline int recover(const std::string &root, const std::string &dst, std::vector<char> &buf, unsigned end)
{
    EXPECT_EQ(mkdir(dst.c_str(), 0755), 0);
    XDR r;
    __krzm_xdrmem_create(&r, buf.data(), end, XDR_DECODE);
    int worst = 3;
    while (xdr_getpos(&r) < end) {
        sfhead h = {};
        if (!xdr_sfhead(&r, &h)) return 5;
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        sfhead_free(&h);
        std::string target = dst + name.substr(root.size());
        int fd = name == root ? -1 : open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        asm_rcvfile rf = asm_rcvfile_init(target.c_str(), fd);
        uint32_t sum = 0;
        if (!asdf_recover(&r, &rf) || !xdr_checksum(&r, &sum)) asmfile_raise(&rf.f, ASMFILE_FAILED);
        worst = std::max(worst, rf.f.status);
        asm_rcvfile_free(&rf);
        if (fd >= 0) close(fd);
        if (worst == 5) break;
    }
    xdr_destroy(&r);
    return worst;
}

// Runs cmd in a shell; its standard output.
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, p)) > 0;)
        out.append(b, n);
    pclose(p);
    return out;
}

} // namespace treetrip
