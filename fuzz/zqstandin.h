// The appliance stand-in under a scratch folder with one device path, and
// connections to it, for the record-file target and its seed writer: the
// record file of save time 100 lies at Rec on the appliance, at local() on disk.
#pragma once

#include "bxr/lib/bxrdirs.h"
#include "bxr/lib/media/zqconn.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_rapcrypt.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>

namespace kpfuzz
{

inline const char *const Zq_rec = "/su1/dev/h/0/2.0/meta_rec/_ts10k_0/100.rec";

inline std::string &zq_root()
{
    static std::string root;
    return root;
}

inline void zq_remove_root()
{
    std::string cmd = "rm -rf '" + zq_root() + "'";
    if (!zq_root().empty() && system(cmd.c_str()) != 0) return;
}

// Makes the stand-in's folders once (removed at exit); the path of the record file on disk.
inline const std::string &zq_local()
{
    static std::string local;
    if (local.empty()) {
        const char *base = getenv("TMPDIR");
        std::string root =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kpfuzz-zqrec.XXXXXX";
        check(mkdtemp(&root[0]) != nullptr, "scratch folder");
        zq_root() = root;
        atexit(zq_remove_root);
        std::string folder = root + "/zq1/su1/dev/h/0/2.0/meta_rec/_ts10k_0";
        check(system(("mkdir -p '" + folder + "'").c_str()) == 0, "the stand-in's device folder");
        local = folder + "/100.rec";
        setenv("ZQPSTUB_ROOT", root.c_str(), 1);
        // A stand-in already loaded (the seed writer links it) reads its root again.
        if (auto reset = (void (*)(void))dlsym(RTLD_DEFAULT, "zqpstub_reset")) reset();
        set_zq_process_libs(KP_PLATFORM_LIBDIR);
    }
    return local;
}

// A connection with the index cache setting given ("True": reads are buffered).
inline CLIENT *zq_connect(const char *cache)
{
    zq_local();
    std::string pw = "pw";
    rap_crypt_keyed(&pw[0], rap_default_key());
    attrlist a = nullptr;
    attrlist_set(&a, "Server independent device path", "/su1/dev");
    attrlist_set(&a, "hosts", "zq1");
    attrlist_set(&a, "username", "backup");
    attrlist_set(&a, "password", pw.c_str());
    attrlist_set(&a, "Disable DFA-ZQ", "False");
    attrlist_set(&a, "auth index", "h");
    attrlist_set(&a, "index cache enabled", cache);
    CLIENT *c = nullptr;
    errinfo *e = zq_pconn(a, &c);
    attrlist_free(a);
    if (e != nullptr) fprintf(stderr, "%s\n", e->text != nullptr ? e->text : "");
    check(e == nullptr, "a connection to the appliance stand-in");
    return c;
}

} // namespace kpfuzz
