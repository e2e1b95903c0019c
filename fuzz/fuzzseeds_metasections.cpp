// Seeds of the metadata-section targets, made by our own writers: the ACL and
// attribute sections of a scratch file with an ACL and attributes, and the
// raw module's save of a small file in both data forms; the old holey form
// (no longer written) by hand.
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asdf.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrawdev.h"
#include "bxr/libasm/asmsave.h"
#include "bxr/libasm/linuxacl.h"
#include "bxr/libasm/linuxxattr.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Produces named inputs for three targets by saving a scratch file or folder with the ASM save,
// cutting away the save-file header and, for ACLs and attributes, picking out single section
// bodies. Each pair holds a seed name and its bytes, and the first byte selects the variant the
// target runs. The steps nest as saved, then after_header, then bodies, and a failure in an early
// one passes on as an empty string, which yields no bodies. Forms that are not taken from a save
// are put together from big-endian words and literal bytes.
typedef std::vector<std::pair<std::string, std::string>> seedlist;

namespace
{

// Saves folder/name (a file, or the folder itself when name is ".") with the ASM save, through save when
// given.
std::string saved(const std::string &folder, const std::string &name, int asdf, asm_file_routine save)
{
    // The memory stream has a fixed size of 1 MiB, which the header and all data of the saved file
    // must fit.
    std::vector<char> buf(1 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = asdf;
    sv.vec.save_routine = save;
    asm_t *t = get_asm_t_varp();
    t->cwd[0] = '\0'; /* the save names its files from the folder it starts in */
    char old[4096];
    if (getcwd(old, sizeof old) == nullptr || chdir(folder.c_str()) != 0) return std::string();
    std::string n = name;
    // The save takes a null-terminated array of writable strings, hence the copy of name.
    char *paths[] = {&n[0], nullptr};
    asm_save(&sv, paths);
    t->cwd[0] = '\0';
    if (chdir(old) != 0) return std::string();
    // Only the bytes up to the stream position were written; the rest of the buffer is filler. The
    // position must be read before the stream is destroyed.
    std::string out(buf.data(), xdr_getpos(&x));
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    return out;
}

// The stream after the first save-file header.
std::string after_header(const std::string &stream)
{
    std::string s = stream;
    XDR x;
    __krzm_xdrmem_create(&x, &s[0], (unsigned)s.size(), XDR_DECODE);
    // Zeroed first so that sfhead_free can run even when decoding stops early.
    sfhead h = {};
    std::string out;
    if (xdr_sfhead(&x, &h)) out = s.substr(xdr_getpos(&x));
    sfhead_free(&h);
    xdr_destroy(&x);
    return out;
}

// The bodies of the sections of type typevers in a direct-form section stream.
std::vector<std::string> bodies(const std::string &sections, uint32_t typevers)
{
    std::vector<std::string> out;
    std::string s = sections;
    XDR x;
    __krzm_xdrmem_create(&x, &s[0], (unsigned)s.size(), XDR_DECODE);
    asm_t *t = get_asm_t_varp();
    for (;;) {
        asdf_hdr *hdr = nullptr;
        char *body = nullptr;
        uint32_t size = 0;
        // Ends on a failed read, which includes running out of bytes, or on a header of type 0.
        // The header is looked at only after a successful read. Sections of other types are read
        // and passed over, which keeps the stream in step.
        if (!asdf_read_section(&x, 1, 0, &hdr, t, &body, &size) || hdr->typevers == 0) break;
        if (hdr->typevers == typevers) out.emplace_back(body, hdr->length);
    }
    xdr_destroy(&x);
    return out;
}

// Gives the four bytes in network order, as XDR writes a word: 10 becomes 00 00 00 0A.
std::string be32(uint32_t v)
{
    uint32_t b = htonl(v);
    return std::string((const char *)&b, 4);
}

// Writes each piece as a word 1, a length, the offset with its data, and padding to four bytes; a
// word 0 ends the list.
std::string holey(const std::vector<std::pair<uint32_t, std::string>> &pieces)
{
    std::string out;
    for (const auto &p : pieces) {
        std::string b = be32(p.first) + p.second;
        // The length includes the 4-byte offset but not the padding. For "tail00" it is 4 + 6 =
        // 10, with 2 bytes of padding. The outer % 4 turns a padding of 4 into 0 when the size
        // already fits, as for "head" with 8.
        out += be32(1) + be32((uint32_t)b.size()) + b + std::string((4 - b.size() % 4) % 4, '\0');
    }
    return out + be32(0);
}

} // namespace

// Returns an empty list for an unknown target or when no scratch folder can be made.
seedlist metasection_seed_inputs(const char *target)
{
    seedlist out;
    /* user attributes need a file system that keeps them: TMPDIR when set */
    const char *base = getenv("TMPDIR");
    std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kpseeds-meta.XXXXXX";
    // mkdtemp rewrites the X's in place, so the file and folder paths can be built only
    // afterwards.
    if (mkdtemp(&dir[0]) == nullptr) return out;
    std::string file = dir + "/f", folder = dir + "/d";
    FILE *f = fopen(file.c_str(), "w");
    if (f != nullptr) {
        fputs("some data\n", f);
        fclose(f);
    }
    mkdir(folder.c_str(), 0755);
    std::string t = target;
    // When either setfacl call fails, the whole block is skipped, including the two short
    // hand-made seeds.
    if (t == "aclsection" && system(("setfacl -m u:nobody:rw " + file +
                                     " && setfacl -m u:nobody:rx -d -m u:nobody:r " + folder + " 2>/dev/null")
                                        .c_str()) == 0) {
        for (const std::string &b :
             bodies(after_header(saved(dir, "f", 1, nullptr)), ASDF_ACL_ACCESS_TYPEVERS))
            out.emplace_back("access", std::string(1, '\0') + b);
        // Default ACLs exist only on folders, so the folder is saved once and both section types
        // are taken from that stream.
        std::string d = after_header(saved(dir, "d", 1, nullptr));
        for (const std::string &b : bodies(d, ASDF_ACL_DEFAULT_TYPEVERS))
            out.emplace_back("default", std::string(1, '\1') + b);
        for (const std::string &b : bodies(d, ASDF_ACL_ACCESS_TYPEVERS))
            out.emplace_back("link", std::string(1, '\2') + b);
        out.emplace_back("zfs", std::string("\4\x00\x64", 3));
        out.emplace_back("hpux", std::string("\4\x00\x0c", 3));
    }
    if (t == "xattrsection") {
        setxattr(file.c_str(), "user.a", "x", 1, 0);
        setxattr(file.c_str(), "user.bb", "", 0, 0);
        // The value begins with a zero byte, so its length is given explicitly; the attribute
        // before it covers an empty value.
        setxattr(file.c_str(), "user.bin", "\0\1\2\3", 4, 0);
        for (const std::string &b : bodies(after_header(saved(dir, "f", 1, nullptr)), ASDF_XATTR_TYPEVERS)) {
            out.emplace_back("by-path", std::string(1, '\0') + b);
            out.emplace_back("by-descriptor", std::string(1, '\1') + b);
        }
        // Built by hand, with 8-byte big-endian numbers: a count of 1, the name with its
        // terminator (19 + 1 = 20 bytes), the value length 0x14, and a value of 8 + 12 = 20 bytes.
        // The length byte must follow any change to the value.
        std::string cap = std::string(8, '\0');
        cap[7] = 1;
        cap += std::string("security.capability\0", 20) + std::string(7, '\0') + "\x14" +
               std::string("\1\0\0\2\0\x20\0\0", 8) + std::string(12, '\0');
        out.emplace_back("capability", std::string(1, '\0') + cap);
    }
    if (t == "rawrecover") {
        Rawasm_length = 0;
        std::string chunks = after_header(saved(dir, "f", 0, rawasm_save));
        std::string sections = after_header(saved(dir, "f", 1, rawasm_save));
        out.emplace_back("chunks", std::string(1, '\0') + chunks);
        out.emplace_back("sections", std::string(1, '\1') + sections);
        out.emplace_back("sections-skip", std::string(1, '\2') + be32(3) + sections);
        // The leading word 20000 lies well past the end of the last piece, 8192 + 6 = 8198. In the
        // next seed it is 10, exactly where the only piece ends, 4 + 6.
        out.emplace_back("holey",
                         std::string(1, '\3') + be32(20000) + holey({{0, "head"}, {8192, "middle"}}));
        out.emplace_back("holey-exact", std::string(1, '\3') + be32(10) + holey({{4, "tail00"}}));
    }
    system(("rm -rf '" + dir + "'").c_str());
    return out;
}
