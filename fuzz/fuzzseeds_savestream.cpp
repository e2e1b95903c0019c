// Seeds of the save-stream target, made by our own section and header writers.
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/lib/idlist.h"
#include "bxr/lib/storage/unixattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmsv.h"
#include "bxr/libasm/asmwalk.h"
#include "tests/rpc/tirpc/savestream_ntours.h"
#include "tests/rpc/tirpc/savestream_objours.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Builds inputs in memory by encoding sections, headers, attributes and a walked folder tree
// through XDR streams, and returns them as pairs of name and bytes. The static helpers each make
// one body, and the public functions put one or two selector bytes in front of it. Encoders write
// into a fixed buffer, and the stream position then tells how much of it to keep. The tree helper
// also changes the working directory and the library's save state for the length of a call, so it
// should not run beside code that depends on either.
static std::string savestream_sections(int direct)
{
    std::vector<char> buf(65536);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asmfile f = asmfile_init(direct);
    asdf_wrapper w = Asdf_posixcrc_wrapper;
    std::vector<char> room(12000);
    for (uint32_t len : {0u, 5u, 9000u}) {
        // Starting 128 bytes in leaves writable room before the body. The longest body ends at 128
        // + 9000 = 9128, within the 12000 bytes.
        char *body = room.data() + 128;
        for (uint32_t i = 0; i < len; i++)
            body[i] = (char)i;
        asdf_output_section(&x, body, len, ASDF_TYPEVERS(BXR_ASDF_FILE_DATA_TYPE, 0), &f, nullptr);
        // The same body again under another type, this time through the checksum wrapper, so each
        // length appears both plain and wrapped.
        asdf_output_section(&x, body, len, ASDF_TYPEVERS(0x3a, 0), &f, &w);
    }
    // The closing call works on the same stream, so the position is read only after it.
    savefile_fini(&x, direct, 0);
    return std::string(buf.data(), xdr_getpos(&x));
}

static std::string savestream_header(unsigned long magic, int tail_only)
{
    sfhead h;
    memset(&h, 0, sizeof h);
    h.sf_magic = magic;
    saverec &r = h.sf_saverec;
    r.sr_id = 0x100000001ull;
    r.sr_size = 4096;
    r.sr_savetime = 1700000000;
    r.sr_appid = 1;
    r.sr_filename = (char *)"/data/file";
    r.fileid_val = (char *)"fid";
    r.fileid_len = 3;
    r.clientattr_val = (char *)"cattr";
    r.clientattr_len = 5;
    // The record only points at these locals, so they have to stay in scope until the encoding
    // below is done.
    idlist ids = {(char *)"compressasm", nullptr};
    asmrec ar = {&ids, (char *)"/data", &Default_ar};
    r.sr_ar = &ar;
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    // With tail_only just the record inside the header is encoded, so the magic number passed in
    // does not reach the coder.
    if (tail_only)
        xdr_saverec(&x, &r);
    else
        xdr_sfhead(&x, &h);
    return std::string(buf.data(), xdr_getpos(&x));
}

static std::string savestream_unixattr(int exttype)
{
    fsattr a;
    memset(&a, 0, sizeof a);
    a.ua.type = 1;
    a.ua.mode = 0100644;
    // The 32-bit size is at its maximum, while size64 below holds 5 GiB, or 5368709120, which 32
    // bits cannot hold.
    a.ua.size = 0xffffffffu;
    a.ua.ext.exttype = exttype;
    ndirentry n2 = {(char *)"b", 2, nullptr}, n1 = {(char *)"a", 1, &n2};
    // Type 4 carries the list of names and type 2 a target path; with any other type, such as 6,
    // both stay null from the memset.
    if (exttype == 4) a.ua.ext.ndir = &n1;
    if (exttype == 2) a.ua.ext.path = (char *)"/target";
    a.ua.ext.size64 = 5ull << 30;
    a.fs.fstype = 3;
    std::vector<char> buf(4096);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    xdr_fsattr(&x, &a);
    return std::string(buf.data(), xdr_getpos(&x));
}

// Makes a one-byte string from a number. It works for 0 too, where a string built from the literal
// "\0" would be empty.
static std::string kind(int b)
{
    return std::string(1, (char)b);
}

std::vector<std::pair<std::string, std::string>> savestream_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    out.push_back({"direct", kind(0) + savestream_sections(1)});
    out.push_back({"framed", kind(1) + savestream_sections(0)});
    const unsigned long magics[] = {SF_MAGIC1, SF_MAGIC2, SF_MAGIC3, SF_MAGIC4};
    for (int i = 0; i < 4; i++)
        out.push_back({"header-" + std::to_string(i + 1), kind(2) + savestream_header(magics[i], 0)});
    out.push_back({"saverec", kind(3) + savestream_header(SF_MAGIC3, 1)});
    for (int e : {2, 4, 6})
        out.push_back({"unixattr-" + std::to_string(e), kind(4) + savestream_unixattr(e)});
    return out;
}

// Seeds of the client-attribute target: the interoperability fixtures in our encoding.
std::vector<std::pair<std::string, std::string>> clientattr_seed_inputs()
{
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<char> buf(1 << 16);
    XDR x;
    for (int k = 0; k < ntours::count; k++) {
        _ntattr nt;
        memset(&nt, 0, sizeof nt);
        ntours::build(k, &nt);
        // Creating the stream anew puts its position back to the start of the shared buffer, so
        // each round must copy its bytes out before the next begins.
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        // Fixture 13 has its own encoder and the selector 2; all the others use the common one and
        // the selector 1.
        if (k == 13 ? xdr_odosattr(&x, &nt) : xdr__ntattr(&x, &nt)) {
            std::string bytes(buf.data(), xdr_getpos(&x));
            out.push_back({"nt-" + std::to_string(k), kind(k == 13 ? 2 : 1) + bytes});
            /* The same bytes under the NT tag of a save record (index 6 of the target's tags). */
            if (k == 5 || k == 9 || k == 11)
                out.push_back({"tag-nt-" + std::to_string(k), kind(0) + kind(6) + bytes});
        }
        // Runs whether or not the encoding succeeded. The memset before the build makes sure that
        // fields left unset are null here.
        __krzm_xdr_free(xdr__ntattr_proc, &nt);
    }
    for (int k = 0; k < objours::count; k++) {
        void *held = nullptr;
        __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
        if (objours::code(&x, k, &held)) {
            std::string bytes(buf.data(), xdr_getpos(&x));
            // Selectors 0 to 2 are taken above, so object k gets 3 + k: object 0 is 3 and object 1
            // is 4.
            out.push_back({"obj-" + std::to_string(k), kind(3 + k) + bytes});
            if (k == 0) out.push_back({"tag-bsa", kind(0) + kind(10) + bytes});
            if (k == 1) out.push_back({"tag-appmeta", kind(0) + kind(9) + bytes});
        }
        XDR f;
        // A freeing stream moves no data and so needs no buffer. The walk releases what the object
        // points to, and the free after it releases the outer block.
        __krzm_xdrmem_create(&f, nullptr, 0, XDR_FREE);
        objours::proc(&f, k, held);
        free(held);
    }
    out.push_back({"tag-unix", kind(0) + kind(1) + savestream_unixattr(6)});
    out.push_back({"tag-fsattr", kind(0) + kind(2) + savestream_unixattr(2)});
    return out;
}

// A small tree (file, sparse file, folder, hard link, symbolic link, FIFO) walked by the save side as "./",
// or with absolute names and a save time.
static std::string recoverstream_tree(bool sparse_only, bool absolute = false)
{
    char tmpl[] = "/tmp/kpseed-recover.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return "";
    std::string root = tmpl;
    char old[4096];
    // The old directory is kept because chdir acts on the whole process; it is restored before the
    // tree is removed.
    if (getcwd(old, sizeof old) == nullptr || chdir(root.c_str()) != 0) return "";
    bool ok = true;
    int fd = open("sparse", O_WRONLY | O_CREAT | O_TRUNC, 0640);
    // Eight bytes of data in a file of 300000: holes run from 4 to 200000 and from 200004 to the
    // end.
    ok = fd >= 0 && pwrite(fd, "head", 4, 0) == 4 && pwrite(fd, "tail", 4, 200000) == 4 &&
         ftruncate(fd, 300000) == 0;
    if (fd >= 0) close(fd);
    if (ok && !sparse_only) {
        mkdir("sub", 0750);
        fd = open("sub/file", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ok = fd >= 0 && write(fd, "some data\n", 10) == 10;
        if (fd >= 0) close(fd);
        // A failed step only clears ok, so the walk and the clean-up still run and the empty
        // result is decided at the end.
        ok = ok && link("sub/file", "second") == 0 && symlink("sub/file", "symlink") == 0 &&
             mkfifo("fifo", 0600) == 0;
    }
    std::vector<char> buf(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = 1;
    asm_t *t = get_asm_t_varp();
    t->mode = 's';
    snprintf(t->pathbuf, sizeof t->pathbuf, "%s", absolute ? root.c_str() : ".");
    sv.sv_name = t->pathbuf;
    // Points at the ending NUL of the path just written: for "." that is pathbuf + 1.
    sv.sv_fname = t->pathbuf + strlen(t->pathbuf);
    if (absolute) get_bxr_t_varp()->bxr_sc.savetime = 1700000000;
    struct stat st;
    // The working directory is the root of the tree in both modes, so "." gives the right device
    // even with absolute names.
    if (lstat(".", &st) == 0) sv.root_dev = st.st_dev;
    asm_walk(&sv);
    asm_sv_free_entries(&sv);
    // The save time lives in shared state, so it is cleared here; otherwise a later walk with
    // relative names would inherit it.
    get_bxr_t_varp()->bxr_sc.savetime = 0;
    // A zero word of four bytes follows the walked tree and ends the stream.
    int32_t end = 0;
    __krzm_xdr_int32_t(&x, &end);
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    std::string rm = "rm -rf '" + root + "'";
    // The process leaves the tree before it is deleted, and if going back fails the removal is not
    // tried. Any failure gives an empty string.
    if (chdir(old) != 0 || system(rm.c_str()) != 0 || !ok) return "";
    return out;
}

// Seeds of the retrieval's reader: a walked tree with absolute names, recovered, flattened, verified and
// under stop-on-error.
std::vector<std::pair<std::string, std::string>> retrievestream_seed_inputs()
{
    // One walk serves all four seeds, which differ only in the selector byte.
    std::string tree = recoverstream_tree(false, true);
    return {{"tree", kind(0) + tree},
            {"tree-flatten", kind(1) + tree},
            {"tree-stop", kind(2) + tree},
            {"tree-verify", kind(4) + tree}};
}

// Seeds of the recover driver: recover and verify of a walked tree, and a lone sparse file.
std::vector<std::pair<std::string, std::string>> recoverstream_seed_inputs()
{
    // Two separate walks, each in its own temporary folder; the second holds nothing but the
    // sparse file.
    std::string tree = recoverstream_tree(false), sparse = recoverstream_tree(true);
    return {{"tree", kind(0) + tree}, {"tree-verify", kind(1) + tree}, {"sparse", kind(2) + sparse}};
}
