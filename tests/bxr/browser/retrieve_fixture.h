// Shared by the retrieval tests: a small tree of every kind of file, saved by
// the walker into a memory save stream, and a browse tree built from that
// stream's own records (each entry with its save-stream offset and length, a
// second name of a hard-linked file with the link text naming its holder), as
// the client-file index of that save would give it.
#pragma once

#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "rpc/lib/xdr_untyped.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace retrieve
{

inline std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline bool run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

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

// Files, folders, modes, an owner, old times, links of both kinds, a pipe, an ACL and an extended attribute.
// *acl: the ACLs could be set on this file system.
inline void make_tree(const std::string &root, bool *acl)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0700), 0);
    std::string big;
    for (int i = 0; i < 70000; i++)
        big += (char)(i * 7 + i / 251);
    put(root + "/regular", big, 0604);
    put(root + "/empty", "");
    put(root + "/setuid", "special bits\n", 04755);
    put(root + "/sub/deeper/leaf", "deep\n");
    put(root + "/victim", "a file that may fail\n");
    put(root + "/sub/linked", "one file, two names\n");
    ASSERT_EQ(link((root + "/sub/linked").c_str(), (root + "/second_name").c_str()), 0);
    ASSERT_EQ(symlink("sub/linked", (root + "/symlink").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0620), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((root + "/regular").c_str(), 65534, 65534), 0);
        ASSERT_EQ(lchown((root + "/symlink").c_str(), 65534, 65534), 0);
    }
    put(root + "/attrs", "attributes\n");
    ASSERT_EQ(setxattr((root + "/attrs").c_str(), "user.note", "kept", 4, 0), 0);
    *acl = run("setfacl -m u:nobody:rw '" + root + "/attrs' 2>/dev/null") &&
           run("setfacl -d -m u:nobody:rx '" + root + "/sub' 2>/dev/null");
    struct timespec old[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/regular").c_str(), old, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/sub/deeper").c_str(), old, 0), 0);
}

// The save time the fixture's records carry.
constexpr int64_t SAVETIME = 1700000000;

// Walks root with the section writer into a memory save stream ended by its end header.
inline std::vector<char> save(const std::string &root)
{
    get_bxr_t_varp()->bxr_sc.savetime = SAVETIME;
    std::vector<char> stream(8 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = 1;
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
    EXPECT_LE(asm_walk(&sv), 3);
    EXPECT_EQ(chdir(old), 0);
    asm_sv_free_entries(&sv);
    int32_t end = 0;
    EXPECT_TRUE(__krzm_xdr_int32_t(&x, &end));
    stream.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    t->mode = 'r';
    get_bxr_t_varp()->bxr_sc.savetime = 0;
    return stream;
}

// One record of a stream: its name, save-stream range and whether it holds a hard link's second name.
struct record {
    std::string name;
    uint64_t offset = 0, length = 0;
    std::string hardlink; // the holder's name, for a second name
    bool fileid = false;  // its attributes carry a file id (device and inode)
};

// The browse tree of a stream's records, owned by the tree-wide Root while it lives.
struct tree {
    std::vector<record> recs;
    std::map<std::string, entry *> at; // by browse path without trailing "/"

    explicit tree(std::vector<char> &stream)
    {
        set_client_namespace(NS_UNIX);
        Root = newentry();
        Root->e_name = strdup("/");
        Root->e_type = ET_DIR;
        XDR x;
        __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_DECODE);
        for (;;) {
            uint64_t start = xdr_getpos(&x);
            sfhead h = {};
            if (!xdr_sfhead(&x, &h) || !h.sf_more) {
                sfhead_free(&h);
                break;
            }
            uca *u = CA(alloc)();
            EXPECT_EQ(CA(get)(&h.sf_saverec, u), 1);
            record r;
            r.name = h.sf_saverec.sr_filename;
            if (CA(is_hardlink)(u)) r.hardlink = CA(hardlink_path)(u);
            r.fileid = CA(has_fileid)(u) != 0;
            EXPECT_EQ(skip_save_file(&x, 1, (h.sf_magic & ~4ul) != SF_MAGIC1), 1);
            r.offset = start;
            r.length = xdr_getpos(&x) - start;
            entry *ep = place(r.name);
            indexbr_fillentry(&h.sf_saverec, u, ep);
            ep->e_offset = r.offset;
            ep->e_length = r.length;
            ep->e_flags &= ~(uint32_t)E_PARTIAL;
            if (!r.hardlink.empty()) {
                free(ep->e_link);
                ep->e_link = strdup(r.hardlink.c_str());
            }
            recs.push_back(r);
            CA(free)(u);
            sfhead_free(&h);
        }
        xdr_destroy(&x);
    }
    ~tree()
    {
        if (Root == nullptr) return;
        free_entries(&Root->e_child);
        freeentry(Root);
        Root = nullptr;
    }
    // The entry of path, with its missing folders made (each unfilled, save time 1).
    entry *place(std::string path)
    {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        entry *dir = Root;
        std::string sofar;
        size_t pos = 1;
        while (pos <= path.size()) {
            size_t slash = path.find('/', pos);
            std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            sofar += "/" + name;
            auto it = at.find(sofar);
            entry *ep;
            if (it != at.end()) {
                ep = it->second;
            } else {
                ep = newentry();
                ep->e_name = strdup(name.c_str());
                ep->e_type = ET_DIR;
                ep->e_savetime = 1;
                ep = dirsortadd(dir, ep);
                at[sofar] = ep;
            }
            dir = ep;
            if (slash == std::string::npos) break;
            pos = slash + 1;
        }
        return dir;
    }
    entry *operator[](std::string path)
    {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return at.at(path);
    }
    // Marks ep and its whole subtree, and flags the way up as holding marks.
    static void mark(entry *ep)
    {
        ep->e_flags |= E_MARKED;
        for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
            mark(c);
        for (entry *p = ep->e_parent; p != nullptr; p = p->e_parent)
            p->e_flags |= E_HASMARKS;
    }
};

// A copy of stream in which the record of from is named to instead (header re-encoded, data kept):
// a name the walker never writes, as a damaged or hostile save set may hold.
inline std::vector<char> rename_record(const std::vector<char> &stream, const std::vector<record> &recs,
                                       const std::string &from, const std::string &to)
{
    const record *r = nullptr;
    for (const record &c : recs)
        if (c.name == from) r = &c;
    EXPECT_NE(r, nullptr) << from;
    if (r == nullptr) return stream;
    XDR x;
    __krzm_xdrmem_create(&x, const_cast<char *>(stream.data()) + r->offset, (unsigned)r->length, XDR_DECODE);
    sfhead h = {};
    EXPECT_TRUE(xdr_sfhead(&x, &h));
    size_t header = xdr_getpos(&x);
    xdr_destroy(&x);
    free(h.sf_saverec.sr_filename);
    h.sf_saverec.sr_filename = strdup(to.c_str());
    std::vector<char> head(header + to.size() + 256);
    __krzm_xdrmem_create(&x, head.data(), (unsigned)head.size(), XDR_ENCODE);
    EXPECT_TRUE(xdr_sfhead(&x, &h));
    head.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    sfhead_free(&h);
    std::vector<char> out(stream.begin(), stream.begin() + r->offset);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), stream.begin() + r->offset + header, stream.end());
    return out;
}

// Clears the recover state between cases.
inline void reset_recover_state()
{
    free_recover_list();
    free(Recover.common_path);
    Recover = recover_state{};
    Recover.catch_signals = 1;
    Dest[0] = '\0';
}

// Kind, mode, owner, size, links and (but for symbolic links) modification time of every entry below dir.
inline std::string listing(const std::string &dir)
{
    return sh("cd '" + dir +
              "' && find . -mindepth 1 | sort | while read f; do "
              "if [ -L \"$f\" ]; then stat -c '%n %F %a %u %g %s %h' \"$f\"; readlink \"$f\"; "
              "elif [ -d \"$f\" ]; then stat -c '%n %F %a %u %g %Y' \"$f\"; "
              "else stat -c '%n %F %a %u %g %s %h %Y' \"$f\"; fi; done");
}

} // namespace retrieve
