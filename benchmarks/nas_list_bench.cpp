// Listing speed of one NAS backend: nas_list_bench PROTOCOL SERVER EXPORT USER
// PASSWORD LIBDIR [RUNS] lists the share's root (mounted at /mnt/bench) RUNS
// times (default 2) over a fresh connection each and prints the entries and
// the best entries per second. LIBDIR is the folder of lib/libnfs.so for
// "nasfs_nfsv4" and the multiarch library folder of Samba for "nasfs_cifs".
#include "bxr/nasfs/cifs/nasfs_cifs_lib.h"
#include "bxr/nasfs/nasfsbase.h"
#include "bxr/nasfs/nasfsv4.h"

#include <chrono>
#include <stdio.h>
#include <stdlib.h>

using namespace nasfslib;

int main(int argc, char **argv)
{
    if (argc < 7) {
        fprintf(stderr, "usage: nas_list_bench PROTOCOL SERVER EXPORT USER PASSWORD LIBDIR [RUNS]\n");
        return 2;
    }
    nasfsProtocol proto = nasfsProtocolByName(argv[1]);
    if (proto == NFSV4) nasfsv4SetLibraryFolder(std::string(argv[6]) + "/");
    if (proto == CIFS) nasfs_cifs_use_library_folder(argv[6]);
    int runs = argc > 7 ? atoi(argv[7]) : 2;
    double best = 0;
    long entries = 0;
    std::shared_ptr<Nasfsbase> last;
    for (int r = 0; r < runs; r++) {
        std::shared_ptr<Nasfsbase> b = createBackend(proto);
        std::string err;
        if (!b || !b->initializeContext(argv[2], "/mnt/bench", argv[3], argv[4], argv[5], err) ||
            !b->createConnection(err)) {
            fprintf(stderr, "nas_list_bench: no connection: %s\n", err.c_str());
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        void *dir = nullptr;
        errinfo *e = b->nasfs_opendir("/mnt/bench", dir);
        long n = 0;
        while (e == nullptr) {
            nasfs_dirent d;
            kpstat st;
            bool eof = false;
            e = b->nasfs_readdir(d, st, eof, dir);
            if (e != nullptr || eof) break;
            n++;
        }
        if (e != nullptr) {
            fprintf(stderr, "nas_list_bench: %s\n", e->text != nullptr ? e->text : "");
            err_free(e);
            return 1;
        }
        e = b->nasfs_closedir(dir);
        if (e != nullptr) err_free(e);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        entries = n;
        if (n / s > best) best = n / s;
        e = b->nasfs_disconnect();
        if (e != nullptr) err_free(e);
        last = b;
    }
    if (last) last->shutdownLibrary();
    printf("%-12s %8ld entries %10.0f entries/s\n", argv[1], entries, best);
    return 0;
}
