// A program that reaches the appliance library only through dlopen, as the
// system's programs do: it links neither the library nor libcrypt.
//   ql_dlopen_probe connect <library> <appliance folder> <user> <password>
//     prints the code of a connect to storage unit "su" through the loaded library;
//   ql_dlopen_probe shim
//     loads the object shim and the core by bare name and prints whether they
//     share zqp_stat and keep their own zqp_connect_with_config.
// Exit status 0 when it ran, 2 when a library or a name could not be loaded.
#include "platform/quoralink/quoralink.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

namespace {

template <typename F> bool bind(void *lib, const char *name, F *fn)
{
    *fn = (F)dlsym(lib, name);
    if (!*fn) fprintf(stderr, "no %s: %s\n", name, dlerror());
    return *fn != nullptr;
}

int probe_connect(const char *library, const char *host, const char *user, const char *password)
{
    void *lib = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        fprintf(stderr, "load: %s\n", dlerror());
        return 2;
    }
    int (*init)(const char *);
    int (*create)(int, const zqp_client_info_t *, int *);
    int (*connect)(int, const char *, int, int, const void *, int *);
    int (*disconnect)(int);
    int (*destroy)(int);
    int (*shutdown)(void);
    if (!bind(lib, "zqp_init", &init) || !bind(lib, "zqp_instance_create", &create) ||
        !bind(lib, "zqp_connect_with_config", &connect) || !bind(lib, "zqp_disconnect", &disconnect) ||
        !bind(lib, "zqp_instance_destroy", &destroy) || !bind(lib, "zqp_shutdown", &shutdown))
        return 2;
    int inst = -1, cd = -1;
    if (init("probe") != 0 || create(0, nullptr, &inst) != 0) return 2;
    zqp_connect_config_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    snprintf(cfg.user, sizeof(cfg.user), "%s", user);
    snprintf(cfg.password, sizeof(cfg.password), "%s", password);
    snprintf(cfg.storage_unit, sizeof(cfg.storage_unit), "su");
    int rc = connect(inst, host, 0, 4, &cfg, &cd);
    printf("%d\n", rc);
    if (rc == 0) disconnect(cd);
    destroy(inst);
    shutdown();
    return 0;
}

int probe_shim()
{
    void *obj = dlopen("libQuoralinkObj.so", RTLD_NOW | RTLD_GLOBAL);
    void *core = dlopen("libQuoralink.so", RTLD_NOW | RTLD_GLOBAL);
    if (!obj || !core) {
        fprintf(stderr, "load: %s\n", dlerror());
        return 2;
    }
    bool shared = dlsym(obj, "zqp_stat") && dlsym(obj, "zqp_stat") == dlsym(core, "zqp_stat");
    bool own = dlsym(obj, "zqp_connect_with_config") != dlsym(core, "zqp_connect_with_config");
    printf("zqp_stat %s, connect %s\n", shared ? "shared" : "apart", own ? "own" : "shared");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && strcmp(argv[1], "connect") == 0) return probe_connect(argv[2], argv[3], argv[4], argv[5]);
    if (argc == 2 && strcmp(argv[1], "shim") == 0) return probe_shim();
    fprintf(stderr, "usage: ql_dlopen_probe connect LIBRARY HOST USER PASSWORD | shim\n");
    return 2;
}
