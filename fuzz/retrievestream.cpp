// The retrieval's reader over one recover stream: the stream's own records
// (at most 200) make a browse tree as an index would, every entry is marked,
// and the stream is read into a scratch folder emptied before each run; the
// first byte chooses flatten (1), stop-on-error (2) and verify (4). The
// reader keeps within the input, answers 0 or 1, and leaves no received
// entry still requested; nothing leaks.
#include "bxr/browser/browsetree.h"
#include "bxr/browser/indexbrowse.h"
#include "bxr/browser/recoverdest.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/ssread.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmdispatch.h"
#include "fuzz/fuzzscratch_meta.h"
#include "liblocal/kp_dbgintr.h"
#include "liblocal/kp_string.h"

#include <ftw.h>
#include <map>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static int remove_below(const char *path, const struct stat *, int, struct FTW *ftw)
{
    if (ftw->level > 0) remove(path);
    return 0;
}

/* The entry of an absolute browse path, its missing folders made; null for a name the tree cannot hold. */
static entry *place(std::map<std::string, entry *> &at, std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.size() < 2 || path[0] != '/' || path.size() >= 1024) return nullptr;
    entry *dir = Root;
    std::string sofar;
    size_t pos = 1;
    for (int depth = 0; depth < 32; depth++) {
        size_t slash = path.find('/', pos);
        std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (name.empty()) return nullptr;
        sofar += "/" + name;
        auto it = at.find(sofar);
        entry *ep;
        if (it != at.end()) {
            ep = it->second;
        } else {
            ep = newentry();
            if (ep == nullptr) return nullptr;
            ep->e_name = strdup(name.c_str());
            ep->e_type = ET_DIR;
            ep->e_savetime = 1;
            ep = dirsortadd(dir, ep);
            at[sofar] = ep;
        }
        dir = ep;
        if (slash == std::string::npos) return dir;
        pos = slash + 1;
    }
    return nullptr;
}

static void mark(entry *ep)
{
    ep->e_flags |= E_MARKED;
    for (entry *c = ep->e_child; c != nullptr; c = c->e_next)
        mark(c);
}

/* No entry may still be requested after its record was received. */
static void check_flags(const entry *ep)
{
    kpfuzz::check((ep->e_flags & (E_REQUESTED | E_RECEIVED)) != (E_REQUESTED | E_RECEIVED),
                  "a received entry is no longer requested");
    for (const entry *c = ep->e_child; c != nullptr; c = c->e_next)
        check_flags(c);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    uint8_t mode = in.byte();
    std::string stream = in.rest();
    kpfuzz::scratch_file();
    static const std::string root = kpfuzz::scratch_dir() + "/r";
    static char home[4096];
    if (home[0] == '\0') kpfuzz::check(getcwd(home, sizeof home) != nullptr, "the working folder is known");
    nftw(root.c_str(), remove_below, 16, FTW_DEPTH | FTW_PHYS);
    mkdir(root.c_str(), 0700);

    set_client_namespace(NS_UNIX);
    asm_t *t = get_asm_t_varp();
    t->mode = (mode & 4) != 0 ? 'v' : 'r';
    t->reply = 'N';
    t->reply_ptr = &t->reply;
    Browsetime = 2000000000;
    Root = newentry();
    Root->e_name = strdup("/");
    Root->e_type = ET_DIR;
    std::map<std::string, entry *> at;
    XDR x;
    __krzm_xdrmem_create(&x, &stream[0], (unsigned)stream.size(), XDR_DECODE);
    for (int n = 0; n < 200; n++) {
        uint64_t start = xdr_getpos(&x);
        sfhead h = {};
        if (!xdr_sfhead(&x, &h) || !h.sf_more) {
            sfhead_free(&h);
            break;
        }
        uca *u = CA(alloc)();
        bool got = CA(get)(&h.sf_saverec, u) == 1;
        bool skipped = skip_save_file(&x, 1, (h.sf_magic & ~4ul) != SF_MAGIC1) == 1;
        if (got && h.sf_saverec.sr_filename != nullptr) {
            entry *ep = place(at, h.sf_saverec.sr_filename);
            if (ep != nullptr) {
                indexbr_fillentry(&h.sf_saverec, u, ep);
                ep->e_offset = start;
                ep->e_length = xdr_getpos(&x) - start;
                if (ep->e_savetime == 0) ep->e_savetime = 1;
                if (CA(is_hardlink)(u)) {
                    free(ep->e_link);
                    ep->e_link = strdup(CA(hardlink_path)(u));
                }
            }
        }
        CA(free)(u);
        sfhead_free(&h);
        if (!skipped) break;
    }
    xdr_destroy(&x);
    mark(Root);

    Recover.flatten = (mode & 1) != 0;
    kp_strlcpy(Dest, root.c_str(), sizeof Dest);
    build_recover_list(nullptr);
    Recover.n.remaining_files = Recover.n.total_files;
    if (enter_destination(Dest) == 0) {
        __krzm_xdrmem_create(&x, &stream[0], (unsigned)stream.size(), XDR_DECODE);
        int r = readsavestream(&x, nullptr, (mode & 2) != 0 ? 1 : 0);
        kpfuzz::check(r == 0 || r == 1, "a result of 0 or 1");
        kpfuzz::check(xdr_getpos(&x) <= stream.size(), "the stream is read within the input");
        xdr_destroy(&x);
        /* flatten names folders as received before their record comes */
        if ((mode & 1) == 0) check_flags(Root);
    }
    kpfuzz::check(chdir(home) == 0, "back in the working folder");
    free_recover_list();
    free(Recover.common_path);
    Recover = recover_state{};
    Recover.catch_signals = 1;
    Dest[0] = '\0';
    free_entries(&Root->e_child);
    freeentry(Root);
    Root = nullptr;
    return 0;
}
