// Entry filling, asset look-up and crawl-row decoding shared by the walkers
// over crawl databases, change lists and NAS shares.
#include "quillet/fbb/walkentry.h"

#include "quillet/base/debug.h"
#include "quillet/base/fsinfo.h"
#include "quillet/base/output.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/savesetinfo.h"

#include <stddef.h>
#include <string.h>

bool walkentry_fill(DIRELEM &out, const upath &directory, const ustring &name, file_system_info *fsinfo,
                    const char *prefix, const char *debugline, const char *noticeform)
{
    // The entry may be reused from an earlier row, so old state is cleared before the new name and
    // path go in.
    out.reset();
    out.known_unchanged = 0;
    out.setname(name);
    // A name with several components is joined as text: directory "/a" and name "b/c" give
    // "/a/b/c".
    if (name.find("/") >= 0)
        out.setpath(upath(ustring::concat(ustring::concat(directory.image('/'), ustring("/")), name)));
    else
        out.setpath(upath(directory, name));
    // fsinfo serves only as a switch, since the avoid list is static. Name and path are already
    // set when this returns false.
    if (fsinfo == nullptr) return false;
    ustring image = out.getpath().image('/');
    std::map<ustring, bool> &avoid = file_system_info::avoidmounts();
    if (avoid.find(image) == avoid.end()) return false;
    debug::print(debugline, prefix, image.c_str());
    if (output *o = output::global()) o->printlevel(3, 3, noticeform, prefix, image.c_str());
    out.set_dont_stat();
    return true;
}

savesetinfo *walkentry_asset(context *ctx, const ustring &name)
{
    if (ctx == nullptr) return nullptr;
    // The exact spelling wins. Only when it finds nothing does the scan take the first name in map
    // order that matches without case.
    if (savesetinfo *a = ctx->asset(name)) return a;
    for (auto &kv : ctx->assets)
        if (kv.first.equalnocase(name)) return kv.second;
    return nullptr;
}

const char *walkentry_badname(const ustring &name)
{
    const char *p = name.c_str();
    size_t n = strlen(p);
    if (n == 0) return "the name is empty";
    if (n != (size_t)name.length()) return "the name holds a NUL";
    if (p[0] == '/') return "the name is absolute";
    // Must come before the loop, which would refuse "." as a component.
    if (strcmp(p, ".") == 0) return nullptr;
    for (const char *c = p;;) {
        const char *e = strchr(c, '/');
        size_t len = e != nullptr ? (size_t)(e - c) : strlen(c);
        // Catches doubled and trailing slashes: in "a/" the component after the slash has length
        // 0.
        if (len == 0) return "the name has an empty component";
        if ((len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.'))
            return "the name has a \".\" or \"..\" component";
        if (e == nullptr) break;
        c = e + 1;
    }
    return nullptr;
}

const char *walkentry_decode_row(const file_index_crawl_entry &row, ustring &name, struct stat &st)
{
    const size_t nameat = 19; // offsetof(struct dirent64, d_name) on Linux
    int dlen = row.bloblen[0], slen = row.bloblen[1];
    if (dlen < 0 || dlen > 4096 || slen < 0 || slen > 4096) return "a blob length is out of range";
    // Guarantees that the subtraction below stays above zero; unsigned, it would otherwise wrap to
    // a huge search length.
    if ((size_t)dlen <= nameat) return "the directory entry image is too short";
    const char *text = (const char *)row.blobs + nameat;
    const void *end = memchr(text, 0, (size_t)dlen - nameat);
    if (end == nullptr) return "the directory entry image's name does not end within it";
    if ((size_t)slen < sizeof(struct stat)) return "the stat image is shorter than a stat record";
    ustring n(text);
    if (const char *why = walkentry_badname(n)) return why;
    // Outputs are written only after the last check, which keeps them untouched on failure. The
    // stat image starts at byte 4096 of the blobs, past the largest directory entry accepted
    // above.
    name = n;
    memcpy(&st, row.blobs + 4096, sizeof(struct stat));
    return nullptr;
}
