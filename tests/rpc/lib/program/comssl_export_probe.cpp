// A program that exports the OpenSSL wrapper by name as the client programs
// do, and runs a library loaded by path that was built without the wrapper:
// its calls bind to this program's exports. Exit 0 when the library's checks pass.
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: comssl_export_probe <library>\n");
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    auto run = reinterpret_cast<int (*)(void)>(dlsym(lib, "comssl_client_probe_run"));
    if (run == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 4;
    }
    int failed = run();
    dlclose(lib);
    printf("%s\n", failed == 0 ? "ok" : "failed");
    return failed;
}
