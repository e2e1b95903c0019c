// Shared by the hard-link and checkpoint tests: walks a tree into a memory save
// stream and reads the stream's records back (name, attributes, data).
#pragma once

#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "rpc/lib/xdr_untyped.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace savetree
{

struct record {
    std::string name;                 // path as saved
    int32_t exttype;                  // extension kind (3: hard link)
    std::string target;               // hard-link target
    std::string data;                 // file data
    std::vector<std::string> entries; // a folder's entry names, in record order
};

// Walks root (or saves the list paths from base with asm_save when paths is given) into a stream.
inline int save(asm_sv &sv, const std::string &root, std::vector<char> &stream,
                std::vector<std::string> *paths = nullptr)
{
    stream.assign(8 << 20, 0);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    static asm_save_ctx ctx;
    ctx = {};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    asm_t *t = get_asm_t_varp();
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    int r;
    if (paths != nullptr) {
        t->cwd[0] = '\0';
        std::vector<char *> list;
        for (std::string &p : *paths)
            list.push_back(&p[0]);
        list.push_back(nullptr);
        r = asm_save(&sv, list.data());
        t->cwd[0] = '\0';
    } else {
        snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
        sv.sv_name = t->pathbuf;
        sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
        sv.sv_ep = nullptr;
        struct stat st;
        EXPECT_EQ(lstat(root.c_str(), &st), 0);
        sv.root_dev = st.st_dev;
        r = asm_walk(&sv);
    }
    EXPECT_EQ(chdir(old), 0);
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    sv.ctx = nullptr;
    return r;
}

// Every record of the stream; false when it does not parse to its end.
inline bool read(const std::vector<char> &bytes, std::vector<record> &out)
{
    XDR x;
    __krzm_xdrmem_create(&x, (char *)bytes.data(), (unsigned)bytes.size(), XDR_DECODE);
    bool ok = true;
    while (ok && xdr_getpos(&x) < bytes.size()) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) {
            ok = false;
            break;
        }
        record rec{};
        rec.name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        uca u = {};
        ok = uca_get(&h.sf_saverec, &u) == 1;
        rec.exttype = u.u.ux.ua.ext.exttype;
        if (rec.exttype == 3 && u.u.ux.ua.ext.path != nullptr) rec.target = u.u.ux.ua.ext.path;
        if (rec.exttype == 4)
            for (const ndirentry *e = u.u.ux.ua.ext.ndir; e != nullptr; e = e->next)
                rec.entries.push_back(e->name);
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
        for (bool_t more = 1; ok;) {
            ok = __krzm_xdr_bool(&x, &more);
            if (!ok || !more) break;
            char *p = nullptr;
            unsigned n = 0;
            ok = __krzm_xdr_bytes(&x, &p, &n, ASM_COPY_PIECE);
            if (ok) rec.data.append(p, n);
            free(p);
        }
        uint32_t sum = 0;
        ok = ok && xdr_checksum(&x, &sum);
        if (ok) out.push_back(rec);
    }
    xdr_destroy(&x);
    return ok;
}

} // namespace savetree
