// A work order's NAS parameters and the paths a walker hands to the NFS
// version 3 backend: the input is a mount point, a NUL, a path, a NUL and a
// JSON text. The text is read as "naslibParams" is (extraction failures are
// expected); the path is translated below the mount point, and an accepted
// one must name the export or a place below it, never a ".." component.
#include "agent/backup/nas/fwdNasLibConn.h"
#include "bxr/nasfs/nasfsnfsv3.h"
#include "fuzz/fuzzinput.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string mnt = in.text();
    std::string path = in.text();
    std::string text = in.rest();

    static nasfslib::nasfsnfsv3 backend;
    static bool ready = [] {
        std::string err;
        return backend.initializeContext("filer1", "/", "/vol/a", "", "", err);
    }();
    if (!ready) return 0;
    std::string err;
    if (backend.initializeContext("filer1", mnt, "/vol/a", "", "", err)) {
        std::string nfspath;
        if (backend.translatePath(path, nfspath, err)) {
            kpfuzz::check(nfspath.compare(0, 13, "filer1:/vol/a") == 0, "outside the export");
            std::string rest = nfspath.substr(13);
            kpfuzz::check(rest.empty() || rest[0] == '/', "not at a component boundary");
            kpfuzz::check((rest + "/").find("/../") == std::string::npos, "a .. component");
        }
    }

    json_error_t jerr;
    json_t *root = json_loadb(text.data(), text.size(), 0, &jerr);
    if (root == nullptr) return 0;
    try {
        fwdNasLibConn conn(root);
        NasLibParams p = conn.getArgs();
        kpfuzz::check(!conn.isNasLibEnabled() || conn.getProtocol() != nasfslib::UNKNOWN, "enabled unknown");
        if (conn.getProtocol() != nasfslib::CIFS)
            kpfuzz::check(conn.connArgs().password == p.password, "password changed");
    } catch (const std::exception &) {
        // A value of the wrong type is refused by the extractor.
    }
    json_decref(root);
    return 0;
}
