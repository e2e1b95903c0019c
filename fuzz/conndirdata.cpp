// What a snapshot save reads from the data file its client's savers share:
// the input is the file's content. The process takes the guard, appends
// nothing, builds its simulated folders from the file into a memory stream,
// and ends as the last saver (both files removed). Nothing may crash, leak
// or hang; every folder written is a made-up rwxr-xr-x folder.
#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/lib/storage/clientattr.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/save/simconnect.h"
#include "fuzz/fuzzinput.h"
#include "rpc/lib/xdr_untyped.h"

#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string &folder()
{
    static std::string dir;
    return dir;
}

void remove_folder()
{
    std::string cmd = "rm -rf '" + folder() + "'";
    if (!folder().empty() && system(cmd.c_str()) != 0) return;
}

// The data file's path; the product's folders are made once under TMPDIR.
const std::string &data_file()
{
    static std::string file;
    if (file.empty()) {
        const char *base = getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kpfuzz-cdir.XXXXXX";
        kpfuzz::check(mkdtemp(&tmpl[0]) != nullptr, "scratch folder can be made");
        folder() = tmpl;
        atexit(remove_folder);
        setenv("BXR_DIR_PATH", tmpl.c_str(), 1);
        mkdir((tmpl + "/tmp").c_str(), 0755);
        file = tmpl + "/tmp/fz-save_cdir_ents.dat";
    }
    return file;
}

// Every record of the stream is a made-up folder.
void check_records(std::vector<char> &bytes, unsigned end)
{
    XDR x;
    __krzm_xdrmem_create(&x, bytes.data(), end, XDR_DECODE);
    while (xdr_getpos(&x) < end) {
        sfhead h = {};
        kpfuzz::check(xdr_sfhead(&x, &h), "a written header reads back");
        uca u = {};
        kpfuzz::check(uca_get(&h.sf_saverec, &u) == 1, "written attributes read back");
        kpfuzz::check(u.u.ux.ua.mode == 040755, "a simulated folder is rwxr-xr-x");
        __krzm_xdr_free(xdr_unixattr_proc, &u.u.ux.ua);
        sfhead_free(&h);
        bool_t more = 1;
        kpfuzz::check(__krzm_xdr_bool(&x, &more) && !more, "a folder carries no data");
        uint32_t sum = 0;
        kpfuzz::check(xdr_checksum(&x, &sum), "its checksum word follows");
    }
    xdr_destroy(&x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1 << 16)) return 0;
    const std::string &file = data_file();
    kpfuzz::writefile(file, std::string((const char *)data, size));
    int guard = simulated_conndir_lock_guard_file("fz");
    kpfuzz::check(guard >= 0, "the guard can be taken");
    kpfuzz::check(simulated_conndir_update("fz", nullptr) == 0, "nothing to append succeeds");

    std::vector<char> stream(8 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, stream.data(), (unsigned)stream.size(), XDR_ENCODE);
    asm_save_ctx ctx = {};
    ctx.xdrs = &x;
    asm_sv sv;
    asm_sv_init(&sv);
    sv.ctx = &ctx;
    char path[] = "/snap/own/path";
    get_asm_t_varp()->mode = 's';
    int r = open_conn_dir_data_file(path, &sv);
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    if (r == 1) check_records(stream, end);
    asm_sv_free_entries(&sv);

    simulated_conndir_cleanup(guard, "fz");
    kpfuzz::check(access(file.c_str(), F_OK) != 0, "the last saver removes the data file");
    return 0;
}
