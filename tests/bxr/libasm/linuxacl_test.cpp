// ACL and extended-attribute sections: a small tree with access and default
// ACLs and several attributes saved through the section writer, recovered by
// the section loop and finisher into a fresh folder, and compared with
// getfacl and getfattr; damaged and foreign sections; the copy between paths.
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/asmwalk.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"
#include "liblocal/kp_dbgintr.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/support/freshprocess.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

// Replaces what the file held. The temporary stream closes at the end of the statement, so
// commands started afterwards see the full text.
void put(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Returns what the command printed and drops its exit status. A failed command can thus look like
// empty output, which is why the round trip first looks for a known entry before it compares two
// outputs.
std::string run(const std::string &cmd)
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

bool sh(const std::string &cmd)
{
    return std::system(cmd.c_str()) == 0;
}

// Saves root with the section writer into buf; the walk's result and the stream's length.
int save(const std::string &root, std::vector<char> &buf, unsigned *end)
{
    // The memory stream cannot grow, so the 8 MiB must hold the whole saved tree.
    buf.assign(8 << 20, 0);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = 1;
    // The path buffer is shared state reached through asm_t, and sv points into it. sv_name starts
    // at the root's full path and sv_fname at its terminating zero: with "/tmp/x/tree" that is
    // offset 11, an empty relative name that fits the chdir to the root.
    asm_t *t = get_asm_t_varp();
    // The working directory belongs to the whole process, so it is kept here and restored after
    // the walk.
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof old), nullptr);
    EXPECT_EQ(chdir(root.c_str()), 0);
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", root.c_str());
    sv.sv_name = t->pathbuf;
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    struct stat st;
    EXPECT_EQ(lstat(root.c_str(), &st), 0);
    sv.root_dev = st.st_dev;
    int r = asm_walk(&sv);
    EXPECT_EQ(chdir(old), 0);
    *end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    // Quit is global; clearing it keeps one walk from influencing the next save in the same
    // process.
    Quit = 0;
    return r;
}

// Keeps two kinds of outcome apart: ok tells whether the stream could be parsed, worst how well
// the files were recovered. Names are relative to the root and start with a slash, as in "/acl";
// the root itself is the empty string.
struct recovered {
    bool ok = true;
    // Starts at 3 and only rises, so a single file at 4 decides the result.
    int worst = 3;                                      // highest file status
    std::map<std::string, std::vector<uint32_t>> types; // section types by relative name
    std::map<std::string, uint32_t> ua_type;            // type words of the records
};

// Recovers the stream of root into dest: every record's target made, its sections run, then finished.
recovered recover(const std::vector<char> &buf, unsigned end, const std::string &root,
                  const std::string &dest)
{
    recovered out;
    XDR x;
    // The decoder is limited to the bytes written, not to the buffer, whose rest is zero padding.
    __krzm_xdrmem_create(&x, (char *)buf.data(), end, XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    // One pass handles one record in stream order: header, attributes, sections up to the end
    // marker, then the checksum. A parse failure ends the loop, as the position of the next record
    // is then unknown.
    while (out.ok && xdr_getpos(&x) < end) {
        sfhead h = {};
        if (!xdr_sfhead(&x, &h)) {
            out.ok = false;
            break;
        }
        std::string name = h.sf_saverec.sr_filename != nullptr ? h.sf_saverec.sr_filename : "";
        uca u = {};
        out.ok = uca_get(&h.sf_saverec, &u) == 1;
        sfhead_free(&h);
        // Names must begin with root. With root "/t/tree", the name "/t/tree/dflt/" becomes
        // "/dflt"; the trailing slash has to go so that lookups by "/dflt" find a folder's entry.
        std::string rel = name.substr(root.size());
        while (!rel.empty() && rel.back() == '/')
            rel.pop_back();
        std::string target = dest + rel;
        // This is a shallow copy: its pointers, such as ext.path, still belong to u. They must
        // stay valid until the finisher has run, and are released once, through u, at the end of
        // the pass.
        unixattr ua = u.u.ux.ua;
        out.ua_type[rel] = ua.type;
        int fd = -1;
        // A child's record may come before its folder's, so the parent is made here. For the same
        // reason the mkdir below ignores its result: the folder may exist already.
        sh("mkdir -p \"$(dirname '" + target + "')\"");
        // Folders and files start with owner-only modes; the saved mode is put on by
        // asm_recover_finish. Folders and links keep fd at -1, so their metadata has to be applied
        // by path.
        if (S_ISDIR(ua.mode)) {
            mkdir(target.c_str(), 0700);
        } else if (S_ISREG(ua.mode)) {
            fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_GE(fd, 0) << target;
        } else if (S_ISLNK(ua.mode) && ua.ext.path != nullptr) {
            EXPECT_EQ(symlink(ua.ext.path, target.c_str()), 0);
        }
        asm_rcvfile rf = asm_rcvfile_init(target.c_str(), fd);
        rf.is_symlink = S_ISLNK(ua.mode);
        for (;;) {
            asdf_hdr *hdr = nullptr;
            char *body = nullptr;
            uint32_t size = 0;
            if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size)) {
                out.ok = false;
                break;
            }
            // A section with typevers 0 ends the list. It is tested before unwrapping and is not
            // recorded in types.
            if (hdr->typevers == 0) break;
            // Unwrapping may put another header and body in place of those read, so the type is
            // recorded afterwards, from the header that is really recovered.
            hdr = asdf_unwrap_section(hdr, &rf.f, &body, t);
            if (hdr == nullptr) {
                out.ok = false;
                break;
            }
            out.types[rel].push_back(hdr->typevers);
            asdf_recover_section(&rf, hdr, body);
        }
        // The checksum follows the end marker and must be consumed, or the next header would be
        // read from the wrong position. After a failed section it is not read at all.
        uint32_t sum = 0;
        out.ok = out.ok && xdr_checksum(&x, &sum);
        // The finisher runs while the descriptor is still open, and the status is read after it,
        // so a failure to set owner, mode or times counts as well.
        asm_recover_finish(&rf, &ua);
        if (fd >= 0) close(fd);
        if (rf.f.status > out.worst) out.worst = rf.f.status;
        asm_rcvfile_free(&rf);
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
    }
    xdr_destroy(&x);
    return out;
}

int count(const std::vector<uint32_t> &v, uint32_t type)
{
    int n = 0;
    for (uint32_t t : v)
        n += t == type;
    return n;
}

// The v2 file capability with cap_net_raw effective and permitted.
const char Cap_hex[] = "0x0100000200200000000000000000000000000000";

// The folder that is saved in the tests, with a case for each kind of metadata. d must stay
// declared before r, because r is built from its path; the recovered copies are put beside the
// tree, inside the same temporary folder.
struct tree {
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    bool acl = false;
    tree()
    {
        EXPECT_EQ(mkdir(r.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((r + "/dflt").c_str(), 0750), 0);
        EXPECT_EQ(mkdir((r + "/donly").c_str(), 0755), 0);
        put(r + "/acl", "with an access ACL\n");
        put(r + "/plain", "no ACL\n");
        put(r + "/dflt/inner", "inside\n");
        put(r + "/attrs", "attributes\n");
        EXPECT_EQ(symlink("plain", (r + "/ln").c_str()), 0);
        // acl becomes true only when every setfacl succeeds, so a file system without ACLs is
        // reported by the test's own assertion. The cases differ: /acl has access entries only,
        // /dflt both lists, /donly just a default list, and /dflt/inner an ACL below a folder that
        // has one.
        acl = sh("setfacl -m u:nobody:rw,g:nogroup:r " + r + "/acl") &&
              sh("setfacl -m u:nobody:rwx " + r + "/dflt") &&
              sh("setfacl -d -m u:nobody:rx,g::r " + r + "/dflt") &&
              sh("setfacl -d -m o::r " + r + "/donly") && sh("setfacl -m u:nobody:r " + r + "/dflt/inner");
        EXPECT_EQ(setxattr((r + "/attrs").c_str(), "user.a", "x", 1, 0), 0);
        // An empty value is legal and must come back as an attribute of length 0, not vanish.
        EXPECT_EQ(setxattr((r + "/attrs").c_str(), "user.bb", "", 0, 0), 0);
        // The explicit length 7 keeps the leading zero byte, which would otherwise end the string
        // at once. In hex the value reads 000102ff62696e, the text searched for in the round trip.
        std::string bin("\0\1\2\377bin", 7);
        // Giving /acl an attribute too puts both kinds of section in one record, which the check
        // of their order needs.
        EXPECT_EQ(setxattr((r + "/acl").c_str(), "user.bin", bin.data(), bin.size(), 0), 0);
        EXPECT_EQ(setxattr((r + "/dflt").c_str(), "user.folder", "f", 1, 0), 0);
        // Setting security.capability and trusted attributes takes privileges, so an ordinary user
        // runs the tests without them.
        if (geteuid() == 0) {
            EXPECT_TRUE(
                sh("setfattr -n security.capability -v " + std::string(Cap_hex) + " " + r + "/attrs"));
            EXPECT_TRUE(sh("setfattr -n trusted.note -v hello " + r + "/plain"));
            EXPECT_EQ(chown((r + "/attrs").c_str(), 65534, 65534), 0); // a chown clears the capability
            EXPECT_TRUE(
                sh("setfattr -n security.capability -v " + std::string(Cap_hex) + " " + r + "/attrs"));
        }
    }
};

// Checks the round trip at two levels: the sections found in the stream, then the recovered tree
// as the system's own tools show it. The second check does not depend on the code under test to
// read ACLs and attributes back.
TEST(LinuxAcl, TreeRoundTripKeepsAclsAndAttributes)
{
    tree t;
    ASSERT_TRUE(t.acl) << "setfacl failed: ACLs not supported here";
    ASSERT_EQ(acl_avail(), 1);
    std::vector<char> buf;
    unsigned end = 0;
    EXPECT_EQ(save(t.r, buf, &end), 3);
    std::string back = t.d.path() + "/back";
    recovered rc = recover(buf, end, t.r, back);
    ASSERT_TRUE(rc.ok);
    EXPECT_EQ(rc.worst, 3);

    // the sections each file carries
    EXPECT_EQ(count(rc.types["/acl"], ASDF_ACL_ACCESS_TYPEVERS), 1);
    EXPECT_EQ(count(rc.types["/acl"], ASDF_ACL_DEFAULT_TYPEVERS), 0); // opened by descriptor
    EXPECT_EQ(count(rc.types["/plain"], ASDF_ACL_ACCESS_TYPEVERS), 0);
    // The record's type word announces an ACL before any section is read, and it must agree with
    // the sections that follow.
    EXPECT_EQ(rc.ua_type["/plain"] & UCA_TYPE_ACL, 0u);
    EXPECT_NE(rc.ua_type["/acl"] & UCA_TYPE_ACL, 0u);
    EXPECT_EQ(count(rc.types["/dflt"], ASDF_ACL_ACCESS_TYPEVERS), 1);
    EXPECT_EQ(count(rc.types["/dflt"], ASDF_ACL_DEFAULT_TYPEVERS), 1);
    EXPECT_EQ(count(rc.types["/donly"], ASDF_ACL_DEFAULT_TYPEVERS), 1);
    EXPECT_TRUE(rc.types["/ln"].empty()); // links carry no metadata sections
    EXPECT_EQ(count(rc.types["/attrs"], ASDF_XATTR_TYPEVERS), 1);
    // extended attributes come before the ACLs, and both before the data
    const std::vector<uint32_t> &acl = rc.types["/acl"];
    // Guards the three indexed reads below.
    ASSERT_GE(acl.size(), 3u);
    EXPECT_EQ(acl[0], ASDF_XATTR_TYPEVERS);
    EXPECT_EQ(acl[1], ASDF_ACL_ACCESS_TYPEVERS);
    // Only the type part is compared, so the data section may have any version.
    EXPECT_EQ(ASDF_TYPE(acl[2]), (uint32_t)BXR_ASDF_FILE_DATA_TYPE);

    EXPECT_TRUE(sh("diff -r " + t.r + " " + back));
    // Both commands run on "." from inside the tree, so the printed paths match although the two
    // roots differ.
    std::string facl = "getfacl -R -P . 2>/dev/null";
    // "-m -" takes in all attribute namespaces rather than just user, and -h reads links
    // themselves. The ACLs also appear as system attributes; they are filtered out because getfacl
    // has already compared them.
    std::string fattr = "getfattr -R -h -d -m - -e hex . 2>/dev/null | grep -v '^system.posix_acl'";
    std::string want_acl = run("cd " + t.r + " && " + facl);
    // Proves that the output has real content: two empty outputs would be equal too.
    EXPECT_NE(want_acl.find("default:user:nobody:r-x"), std::string::npos);
    EXPECT_EQ(run("cd " + back + " && " + facl), want_acl);
    std::string want_attr = run("cd " + t.r + " && " + fattr);
    EXPECT_NE(want_attr.find("user.bin=0x000102ff62696e"), std::string::npos);
    EXPECT_EQ(run("cd " + back + " && " + fattr), want_attr);
    if (geteuid() == 0) {
        // the capability survives the finisher's chown: it was set again afterwards
        EXPECT_NE(want_attr.find("security.capability="), std::string::npos);
        EXPECT_NE(want_attr.find("trusted.note="), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat((back + "/attrs").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
    // Compares mode, owner, group and modification time in seconds. The time also shows that
    // nothing touched the file or folder after its time was set.
    for (const char *n : {"/acl", "/dflt", "/donly", "/plain"}) {
        std::string a = run("stat -c '%a %u %g %Y' " + t.r + n), b = run("stat -c '%a %u %g %Y' " + back + n);
        EXPECT_EQ(a, b) << n;
    }

    // the estimate counts the ACL sections of the file that has them
    asm_sv sv;
    asm_sv_init(&sv);
    std::string p = t.r + "/acl";
    sv.sv_name = sv.sv_fname = (char *)p.c_str();
    acl_linux_count(&sv, nullptr, nullptr);
    EXPECT_GT(sv.est_data, 16u);
    uint64_t with = sv.est_data;
    // The new text may move the string's buffer, so both pointers are taken again after the
    // assignment.
    p = t.r + "/plain";
    sv.sv_name = sv.sv_fname = (char *)p.c_str();
    acl_linux_count(&sv, nullptr, nullptr);
    // est_data adds up over calls. If /acl had added 60, the sum after /plain must lie from 61 to
    // 119: the plain file counts for something, but for less than the one with extra entries.
    EXPECT_GT(sv.est_data, with); // the base entries are counted too
    EXPECT_LT(sv.est_data, 2 * with);
}

// Without the libraries, a save must report 4 when metadata is lost and 3 when there was none, and
// the data must be stored either way. The two variables have to be set before the first call that
// looks for a library.
TEST(LinuxAcl, MissingLibrariesGiveResultFour)
{
    if (!kptest::in_fresh_process()) return; // the libraries are looked for once per process
    setenv("BXR_LIBACL_DIR", "/nonexistent/acl", 1);
    setenv("BXR_LIBATTR_DIR", "/nonexistent/attr", 1);
    ASSERT_EQ(acl_avail(), 0);
    ASSERT_EQ(xattr_avail(), 0);
    kptest::tempdir d;
    std::string r = d.path() + "/tree";
    ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    put(r + "/plain", "p");
    std::vector<char> buf;
    unsigned end = 0;
    EXPECT_EQ(save(r, buf, &end), 3); // nothing to lose: success
    put(r + "/acl", "a");
    ASSERT_TRUE(sh("setfacl -m u:nobody:r " + r + "/acl"));
    EXPECT_EQ(save(r, buf, &end), 4);
    // The ACL file is removed first, so that the next 4 can come from the attribute alone.
    ASSERT_EQ(unlink((r + "/acl").c_str()), 0);
    put(r + "/attr", "x");
    ASSERT_EQ(setxattr((r + "/attr").c_str(), "user.k", "v", 1, 0), 0);
    EXPECT_EQ(save(r, buf, &end), 4);
    // the data is saved all the same
    std::string back = d.path() + "/back";
    recovered rc = recover(buf, end, r, back);
    EXPECT_TRUE(rc.ok);
    EXPECT_TRUE(sh("diff -r " + r + " " + back));

    // sections that cannot be applied leave the file at 4
    std::string f = back + "/plain";
    char body[16] = {};
    asm_rcvfile rf = asm_rcvfile_init(f.c_str(), -1);
    recoveracl_access(&rf, body, sizeof body);
    EXPECT_EQ(rf.f.status, 4);
    rf = asm_rcvfile_init(f.c_str(), -1);
    recover_xattr_section(&rf, body, sizeof body);
    EXPECT_EQ(rf.f.status, 4);
    // Copying from a file without an ACL counts as success (1) even when the library is not
    // available.
    EXPECT_EQ(set_file_acls(f.c_str(), f.c_str(), 0), 1);
}

// An ACL section body made by libacl from text: the length word (claim when not -1) and the external form.
std::string acl_body(const char *text, int64_t claim = -1, int64_t own = -1)
{
    // Uses libacl directly, so the bodies do not come from the save code under test. An empty
    // string is returned when the library is absent or refuses the text.
    void *h = dlopen("libacl.so.1", RTLD_LAZY);
    if (h == nullptr) return std::string();
    auto from_text = (void *(*)(const char *))dlsym(h, "acl_from_text");
    auto size = (ssize_t(*)(void *))dlsym(h, "acl_size");
    auto copy_ext = (ssize_t(*)(void *, void *, ssize_t))dlsym(h, "acl_copy_ext");
    auto acl_free = (int (*)(void *))dlsym(h, "acl_free");
    void *acl = from_text(text);
    if (acl == nullptr) return std::string();
    std::string ext((size_t)size(acl), '\0');
    copy_ext(&ext[0], acl, (ssize_t)ext.size());
    acl_free(acl);
    // Overwrites the size that the external form carries in its own first word, leaving the length
    // word in front correct. The two lengths can thus be falsified separately.
    if (own >= 0) memcpy(&ext[0], &own, sizeof(size_t));
    // The length word is 8 bytes, most significant first. A claim of 4096 (0x1000) gives six zero
    // bytes, then 0x10 and 0x00.
    uint64_t n = claim >= 0 ? (uint64_t)claim : ext.size();
    std::string body(8, '\0');
    for (int i = 7; i >= 0; i--, n >>= 8)
        body[i] = (char)(n & 0xff);
    return body + ext;
}

TEST(LinuxAcl, RecoverDamagedAndForeignSections)
{
    ASSERT_EQ(acl_avail(), 1);
    kptest::tempdir d;
    std::string f = d.path() + "/f";
    put(f, "x");
    const char *good = "u::rw,u:nobody:r,g::r,m::r,o::-";
    // A body is refused for bad lengths as well as for bad content: an ACL with a named user needs
    // a mask entry, so the second text can be built but not applied. In the refused rows
    // acl_applied stays 0.
    struct {
        const char *what;
        std::string body;
        int status, applied;
    } cases[] = {
        {"valid", acl_body(good), 3, 1},
        {"invalid: no mask", acl_body("u::rw,u:nobody:r,g::r,o::-"), 4, 0},
        {"length beyond the body", acl_body(good, 4096), 4, 0},
        {"own size beyond the copy", acl_body(good, -1, 4096), 4, 0},
        {"shorter than its length word", std::string(5, '\0'), 4, 0},
        {"empty", std::string(), 4, 0},
    };
    // The descriptor is -1, so the ACL is set by path. The valid row runs first, and the getfacl
    // after the loop shows that the refused rows did not disturb what it set.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        asm_rcvfile rf = asm_rcvfile_init(f.c_str(), -1);
        recoveracl_access(&rf, c.body.data(), (uint32_t)c.body.size());
        EXPECT_EQ(rf.f.status, c.status);
        EXPECT_EQ(rf.acl_applied, c.applied);
    }
    EXPECT_NE(run("getfacl -c " + f).find("user:nobody:r--"), std::string::npos);
    // an ACL that cannot be set leaves the file at 4 but its data is written all the same
    {
        int fd = open(f.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        asm_rcvfile rf = asm_rcvfile_init(f.c_str(), fd);
        std::string bad = acl_body("u::rw,u:nobody:r,g::r,o::-");
        recoveracl_access(&rf, bad.data(), (uint32_t)bad.size());
        // The body is 12 bytes, but the four zero bytes in front are not file content: the file
        // ends up with the 8 bytes of "the data". The status stays at 4 although this later
        // section succeeds.
        std::string data = std::string(4, '\0') + "the data";
        asdf_hdr h = {ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), (uint32_t)data.size()};
        asdf_recover_section(&rf, &h, data.data());
        close(fd);
        EXPECT_EQ(rf.f.status, 4);
        EXPECT_EQ(run("cat " + f), "the data");
    }
    // a symbolic link gets no ACL
    asm_rcvfile ln = asm_rcvfile_init(f.c_str(), -1);
    // The body is valid, so the link flag alone is what keeps it from being applied.
    ln.is_symlink = 1;
    std::string b = acl_body(good);
    recoveracl_access(&ln, b.data(), (uint32_t)b.size());
    EXPECT_EQ(ln.acl_applied, 0);

    // other systems' sections and an unknown type
    struct {
        uint32_t typevers;
        int symlink, status;
    } foreign[] = {
        {0x6400, 0, 3}, {0x0C00, 0, 4}, {0x5100, 0, 4}, {0x0F00, 0, 4}, {0x2600, 1, 3}, {0x2600, 0, 4},
        {0x0D00, 1, 3}, {0x2000, 0, 4}, {0x3300, 0, 4}, {0x6300, 0, 4}, {0x7700, 0, 4},
    };
    // Each row gets a fresh rcvfile, since a status of 4 would stay and hide the next result.
    // 0x2600 appears twice to show that the result depends on the link flag: 3 for a link, 4 for a
    // file.
    for (const auto &c : foreign) {
        SCOPED_TRACE(c.typevers);
        asm_rcvfile rf = asm_rcvfile_init(f.c_str(), -1);
        rf.is_symlink = c.symlink;
        asdf_hdr h = {c.typevers, 0};
        asdf_recover_section(&rf, &h, "");
        EXPECT_EQ(rf.f.status, c.status);
    }

    // damaged attribute sections stop without reading past the body
    std::string count2("\0\0\0\0\0\0\0\2user.a\0\0\0\0\0\0\0\0\1x", 24);
    // A body holds an 8-byte count, then per entry a zero-terminated name, an 8-byte value length
    // and the value. The first one is 8 + 7 + 8 + 1 = 24 bytes and promises a second entry that is
    // not there. The second claims 9 value bytes with 1 left, and the third stops after 8 + 6
    // bytes, before the name's terminator. Explicit lengths are needed because the text contains
    // zero bytes.
    struct {
        const char *what;
        std::string body;
        int status;
    } xcases[] = {
        {"one good entry, count 2", count2, 4},
        {"value length beyond the body", std::string("\0\0\0\0\0\0\0\1user.a\0\0\0\0\0\0\0\0\x09x", 24), 4},
        {"name without its end", std::string("\0\0\0\0\0\0\0\1user.a", 14), 4},
        {"no entries", std::string(8, '\0'), 3},
    };
    for (const auto &c : xcases) {
        SCOPED_TRACE(c.what);
        asm_rcvfile rf = asm_rcvfile_init(f.c_str(), -1);
        recover_xattr_section(&rf, c.body.data(), (uint32_t)c.body.size());
        EXPECT_EQ(rf.f.status, c.status);
        asm_rcvfile_free(&rf);
    }
    char v[4] = {};
    // Entries are applied as they are read, so one that precedes the damage stays set although the
    // section ends with status 4.
    EXPECT_EQ(getxattr(f.c_str(), "user.a", v, sizeof v), 1); // the good entry was set
}

// Copies directly from path to path, with no stream between. The targets are made first; the last
// argument is 1 for the folder, whose default ACL must come along, and 0 for the file. These
// functions return 1 for success and 0 for failure, not the 3 and 4 of a file status.
TEST(LinuxAcl, CopyBetweenPaths)
{
    tree t;
    ASSERT_TRUE(t.acl);
    std::string dst = t.d.path() + "/copy";
    ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
    put(dst + "/acl", "");
    EXPECT_EQ(set_file_attributes((t.r + "/acl").c_str(), (dst + "/acl").c_str()), 1);
    EXPECT_EQ(set_file_acls((t.r + "/acl").c_str(), (dst + "/acl").c_str(), 0), 1);
    EXPECT_EQ(set_file_acls((t.r + "/dflt").c_str(), dst.c_str(), 1), 1);
    EXPECT_EQ(run("getfacl -c " + dst + "/acl"), run("getfacl -c " + t.r + "/acl"));
    EXPECT_EQ(run("getfacl -c " + dst), run("getfacl -c " + t.r + "/dflt"));
    // The first line of getfattr's output names the file and so differs between the two; tail
    // drops it. For getfacl, -c leaves out the header.
    EXPECT_EQ(run("getfattr -d -e hex " + dst + "/acl | tail -n +2"),
              run("getfattr -d -e hex " + t.r + "/acl | tail -n +2"));
    // a missing source fails
    EXPECT_EQ(set_file_acls((t.r + "/none").c_str(), dst.c_str(), 0), 0);
    EXPECT_EQ(set_file_attributes((t.r + "/none").c_str(), dst.c_str()), 0);
}

} // namespace

// The new capacity is the larger of the need and twice the old one, and it changes only when the
// need exceeds the old one. From 16, a need of 20 gives 32, while 100 is more than 32 and is taken
// as it is.
TEST(LinuxXattr, GrowBufferDoublesOrTakesTheNeed)
{
    struct {
        size_t cap, need, want;
    } cases[] = {
        {0, 10, 10},   // first allocation: the need
        {16, 10, 16},  // room enough: unchanged
        {16, 20, 32},  // twice the old capacity
        {16, 100, 100} // the need when larger
    };
    for (const auto &c : cases) {
        // Capacity 0 goes with a null pointer, the state before the first allocation. Otherwise
        // the block comes from malloc, and the caller frees the result.
        char *buf = c.cap != 0 ? (char *)malloc(c.cap) : nullptr;
        size_t cap = c.cap;
        ASSERT_TRUE(xattr_grow_buffer(&buf, &cap, c.need));
        EXPECT_EQ(cap, c.want) << c.cap << " " << c.need;
        ASSERT_NE(buf, nullptr);
        // Writes to the full reported capacity, so a value larger than the real block would
        // overrun it here.
        memset(buf, 0, cap);
        free(buf);
    }
}
