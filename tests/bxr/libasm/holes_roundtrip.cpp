// Saves one file with the section data writer (holes skipped where the file
// system reports them) into a memory stream and recovers it with the section
// loop into a new file, holes by seeking. Usage: holes_roundtrip FILE COPY
#include "bxr/lib/savestream.h"
#include "bxr/lib/sfhead.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrecover.h"
#include "bxr/libasm/asmsave.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) return 2;
    std::string src = argv[1];
    size_t slash = src.rfind('/');
    std::string dir = slash == std::string::npos ? "." : src.substr(0, slash);
    std::string name = src.substr(slash + 1);
    std::vector<char> buf(64 << 20);
    XDR x;
    __krzm_xdrmem_create(&x, buf.data(), (unsigned)buf.size(), XDR_ENCODE);
    asm_sv sv;
    asm_sv_init(&sv);
    asm_save_ctx ctx{};
    ctx.xdrs = &x;
    sv.ctx = &ctx;
    sv.vec.asdf = 1;
    sv.vec.holey_count = 1;
    if (chdir(dir.c_str()) != 0) return 2;
    char *paths[] = {&name[0], nullptr};
    int r = asm_save(&sv, paths);
    unsigned end = xdr_getpos(&x);
    xdr_destroy(&x);
    asm_sv_free_entries(&sv);
    if (r != 3) {
        fprintf(stderr, "save result %d\n", r);
        return 1;
    }
    __krzm_xdrmem_create(&x, buf.data(), end, XDR_DECODE);
    sfhead h = {};
    if (!xdr_sfhead(&x, &h)) return 1;
    sfhead_free(&h);
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 2;
    asm_rcvfile rf = asm_rcvfile_init(argv[2], fd);
    uint32_t sum = 0;
    bool ok = asdf_recover(&x, &rf) && xdr_checksum(&x, &sum) && rf.f.status == 3;
    printf("recovered %llu bytes, status %d\n", (unsigned long long)rf.end, rf.f.status);
    xdr_destroy(&x);
    asm_rcvfile_free(&rf);
    return close(fd) == 0 && ok ? 0 : 1;
}
