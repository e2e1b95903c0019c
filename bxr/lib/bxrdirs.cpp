/*
** Install and data folders: each function works its folder out once and
** keeps it in a slot of its own; the texts live until the process ends.
*/
#include "bxr/lib/bxrdirs.h"

#include "bxr/lib/rap/bxr_keysettings.h"
#include "liblocal/debug.h"
#include "liblocal/kp_alloc.h"
#include "liblocal/kp_errinfo.h"
#include "liblocal/kp_file.h"
#include "liblocal/kp_string.h"
#include "liblocal/kp_structext.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int Inst_kind = BXR_INST_SERVER;
static char *Zq_libs_setting;

// Texts handed out are never freed; those replaced in a slot stay reachable here.
struct kept {
    char *text;
    kept *next;
};
static kept *Kept;

static const char *keep(char *text)
{
    kept *k = (kept *)xmalloc(sizeof *k);
    k->text = text;
    k->next = Kept;
    Kept = k;
    return text;
}

static const char *join(const char *dir, const char *leaf)
{
    if (dir == nullptr) return nullptr;
    return keep(path_concat(dir, leaf));
}

static const char *real_or_literal(const char *path)
{
    char buf[PATH_MAX];
    if (realpath(path, buf) != nullptr) return keep(xstrdup(buf));
    return keep(xstrdup(path));
}

// A slot filled once by expr.
#define SLOT(expr)                                                                                           \
    static const char *slot_;                                                                                \
    if (slot_ == nullptr) slot_ = (expr);                                                                    \
    return slot_

void bxr_backup_server_type_set(int kind)
{
    Inst_kind = kind;
    // The RPC runtime then leaves the TLS library's initialisation alone.
    if (kind != 0) setenv("COMSSL_NOOP", "1", 1);
}

int bxr_backup_server_type_get(void)
{
    return Inst_kind;
}

void set_zq_process_libs(const char *dir)
{
    if (Zq_libs_setting != nullptr) keep(Zq_libs_setting);
    Zq_libs_setting = dir != nullptr ? xstrdup(dir) : nullptr;
}

/* ---- agent families ---- */

const char *find_zqmoradir(void)
{
    SLOT(real_or_literal("/opt/quenapps/dbgarrison"));
}
const char *find_zqmorahomedir(void)
{
    SLOT(real_or_literal("/opt/quenapps/dbgarrison"));
}
const char *find_zqmoralibs(void)
{
    SLOT(join(real_or_literal("/opt/quenapps/dbgarrison/lib"), "lib64"));
}

const char *find_filewarddir(void)
{
    SLOT(keep(xstrdup("/opt/quenapps/vtfileward")));
}
const char *find_filewardkeycofferdir(void)
{
    return find_keycofferdir();
}

const char *find_msvmgarrisondir(void)
{
    SLOT(keep(xstrdup("")));
}
const char *find_msvmgarrisonlogfile(void)
{
    return nullptr;
}
const char *find_msvmgarrisonkeycofferdir(void)
{
    return nullptr;
}

const char *find_rmanagentdir(const char *root)
{
    static const char *slot_;
    if (slot_ == nullptr) {
        if (root != nullptr && *root != '\0') {
            slot_ = keep(xstrdup(root));
        } else {
            char buf[13824];
            slot_ = keep(xstrdup(getcwd(buf, sizeof buf) != nullptr ? buf : ""));
        }
    }
    return slot_;
}
const char *find_rmanagenttmpdir(void)
{
    return find_rmanagentlogsdir();
}
const char *find_app_agent_breadcrumb_dir(void)
{
    if (Inst_kind == BXR_INST_RMAN) return find_rmanagentbreadcrumbdir();
    SLOT(join(find_zqmoradir(), "breadcrumbs"));
}

const char *find_sarnowgarrisondir(void)
{
    SLOT(keep(xstrdup("")));
}

const char *find_fwdquoralinkdir(void)
{
    SLOT(real_or_literal("/opt/quenapps/fileward"));
}

const char *find_nasagentdir(void)
{
    SLOT(keep(xstrdup("/opt/quenapps/fileward")));
}

const char *find_keycofferdir(void)
{
    // The slot is consulted before the kind: once made, it holds whatever the kind.
    static const char *slot_;
    if (slot_ == nullptr)
        slot_ = Inst_kind == BXR_INST_FWDQUORALINK ? find_fwdquoralinkkeycofferdir()
                                                   : join("/opt/quenapps/common", "keycoffer");
    return slot_;
}
const char *find_keycofferdir_old(void)
{
    SLOT(join("/var/opt/zqmora", "keycoffer"));
}
const char *find_msagentkeycofferdir(void)
{
    SLOT(join("/opt/quenapps/common", "keycoffer"));
}

const char *find_zq_process_libs(void)
{
    if (Zq_libs_setting != nullptr) return Zq_libs_setting;
    switch (Inst_kind) {
    case BXR_INST_FILEWARD:
        return find_filewardlibs();
    case BXR_INST_FWDQUORALINK:
        return find_fwdquoralinklibs();
    case BXR_INST_NASAGENT:
        return find_nasagentlibs();
    default:
        return find_zqmoralibs();
    }
}

/* ---- general folders ---- */

static const char *dir_path_env(void)
{
    const char *v = getenv("BXR_DIR_PATH");
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The agent kinds' own folders.

static const char *rman_root(void)
{
    return find_rmanagentdir(nullptr);
}

typedef const char *(*dir_fn)(void);

// The purposes an agent kind may keep a folder of its own for.
enum dir_use { D_ROOT, D_LOGS, D_TMP, D_SETTINGS, D_CONFIG, D_SCRATCH, D_CORES, D_APPS, D_LOGFILE, D_USES };

struct kind_row {
    unsigned moved; // the uses BXR_DIR_PATH moves (bits 1 << use)
    dir_fn use[D_USES];
};

#define MOVED(u) (1u << (u))

// Per installation kind (1 to 7); a null entry takes the backup server's rule.
// The scratch (default tmp) and cores folders of the rman agent are its logs.
static const kind_row Kinds[8] = {
    {},
    {0,
     {find_zqmoradir, find_zqmoralogsdir, find_zqmoratmpdir, find_zqmorasettingsdir, find_zqmoraconfigdir,
      find_zqmoratmpdir, find_zqmoracoredir, find_zqmoralogsdir, find_zqmoralogfile}},
    {0,
     {find_filewarddir, find_filewardlogsdir, find_filewardtmpdir, find_filewardsettingsdir,
      find_filewardconfigdir, find_filewardtmpdir, find_filewardcoredir, find_filewardlogsdir,
      find_filewardlogfile}},
    {0,
     {find_msvmgarrisondir, find_msvmgarrisonlogsdir, find_msvmgarrisontmpdir, nullptr,
      find_msvmgarrisonconfigdir, find_msvmgarrisontmpdir, find_msvmgarrisoncoredir, find_msvmgarrisonlogsdir,
      find_msvmgarrisonlogfile}},
    {0,
     {rman_root, find_rmanagentlogsdir, find_rmanagenttmpdir, find_rmanagentsettingsdir,
      find_rmanagentconfigdir, find_rmanagentlogsdir, find_rmanagentlogsdir, find_rmanagentlogsdir, nullptr}},
    {0, {nullptr, nullptr, nullptr, find_zqmorasettingsdir, find_sarnowgarrisonconfigdir}},
    {MOVED(D_ROOT) | MOVED(D_LOGS) | MOVED(D_TMP),
     {find_fwdquoralinkdir, find_fwdquoralinklogsdir, find_fwdquoralinktmpdir, find_fwdquoralinksettingsdir,
      find_fwdquoralinkconfigdir, find_fwdquoralinktmpdir, find_fwdquoralinktmpdir, find_fwdquoralinkbindir,
      nullptr}},
    {MOVED(D_LOGS) | MOVED(D_TMP),
     {find_nasagentdir, find_nasagentlogsdir, find_nasagenttmpdir, find_nasagentsettingsdir,
      find_nasagentconfigdir, find_nasagenttmpdir, find_nasagenttmpdir, find_nasagentbindir,
      find_nasagentlogsdir}},
};

static const kind_row *kind_row_of(void)
{
    return Inst_kind >= 1 && Inst_kind <= 7 ? &Kinds[Inst_kind] : nullptr;
}

// The kind's own folder for use; null where the server's rule applies.
static dir_fn own_dir(dir_use use)
{
    const kind_row *k = kind_row_of();
    return k != nullptr ? k->use[use] : nullptr;
}

// The kind's own folder for use unless BXR_DIR_PATH (env) moves it.
static dir_fn own_unmoved(dir_use use, const char *env)
{
    const kind_row *k = kind_row_of();
    if (k == nullptr || ((k->moved & MOVED(use)) != 0 && env != nullptr)) return nullptr;
    return k->use[use];
}

// A slot for a text worked out on every call: the same text keeps its old copy.
static const char *refresh(const char **slot, const char *dir, const char *leaf)
{
    char *t = leaf != nullptr ? path_concat(dir, leaf) : xstrdup(dir);
    if (*slot != nullptr && strcmp(*slot, t) == 0) {
        free(t);
        return *slot;
    }
    *slot = keep(t);
    return *slot;
}

static const char *bxrdir_kind0(void)
{
    static const char *env_slot, *app_slot;
    const char *env = dir_path_env();
    if (env != nullptr) return refresh(&env_slot, env, nullptr);
    const char *app = find_appdir("bxr");
    return refresh(&app_slot, app != nullptr ? app : "/bxr", nullptr);
}

const char *find_bxrdir(void)
{
    dir_fn f = own_unmoved(D_ROOT, dir_path_env());
    return f != nullptr ? f() : bxrdir_kind0();
}

static char *instance_name(const char *marker)
{
    FILE *f = fopen(marker, "r");
    char *line = (char *)xmalloc(12288 + 1);
    line[0] = '\0';
    if (f != nullptr) {
        if (fgets(line, 12288 + 1, f) == nullptr) line[0] = '\0';
        fclose(f);
    }
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    const char *p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    char *name = xstrdup(*p != '\0' ? p : "bxr_instance_default");
    free(line);
    return name;
}

const char *find_bxrinstancedir(void)
{
    static const char *slot_;
    if (slot_ == nullptr) {
        const char *root = find_bxrdir();
        char *marker = path_concat(root, "use_bxr_instance_dir");
        if (access(marker, F_OK) != 0) {
            slot_ = keep(xstrdup(root));
        } else {
            char *name = instance_name(marker);
            slot_ = join(root, name);
            free(name);
        }
        free(marker);
    }
    return slot_;
}

// (BXR_DIR_PATH or the instance folder)/leaf, worked out on every call.
static const char *env_or_instance(const char **env_slot, const char **inst_slot, const char *leaf)
{
    const char *env = dir_path_env();
    if (env != nullptr) return refresh(env_slot, env, leaf);
    return refresh(inst_slot, find_bxrinstancedir(), leaf);
}

const char *find_bxrlogsdir(void)
{
    static const char *e, *i;
    dir_fn f = own_unmoved(D_LOGS, dir_path_env());
    return f != nullptr ? f() : env_or_instance(&e, &i, "logs");
}

const char *find_bxrtmpdir(void)
{
    static const char *e, *i;
    dir_fn f = own_unmoved(D_TMP, dir_path_env());
    return f != nullptr ? f() : env_or_instance(&e, &i, "tmp");
}

const char *find_bxrbindir(void)
{
    static const char *e, *i;
    if (Inst_kind == BXR_INST_FWDQUORALINK && dir_path_env() == nullptr) return find_fwdquoralinkbindir();
    return env_or_instance(&e, &i, "bin");
}

// The agent's logs folder of kinds 1 to 4, 6 and 7; null for the others.
static const char *agent_logs(void)
{
    dir_fn f = own_dir(D_LOGS);
    return f != nullptr ? f() : nullptr;
}

static bool kind0(void)
{
    return Inst_kind == BXR_INST_SERVER || Inst_kind == BXR_INST_SARNOW || Inst_kind < 0 || Inst_kind > 7;
}

// A kind-0 folder: its slot, filled once.
#define KIND0(expr)                                                                                          \
    do {                                                                                                     \
        static const char *slot0_;                                                                           \
        if (slot0_ == nullptr) slot0_ = (expr);                                                              \
        return slot0_;                                                                                       \
    } while (0)

const char *find_bxrsettingsdir(void)
{
    dir_fn f = own_dir(D_SETTINGS);
    if (f != nullptr) return f();
    KIND0(join(find_bxrdir(), "settings"));
}

const char *find_bxrdebugdir(void)
{
    if (!kind0()) return agent_logs();
    KIND0(join(find_bxrdir(), "debug"));
}

const char *find_bxrapplogsdir(void)
{
    if (!kind0()) return agent_logs();
    KIND0(join(find_bxrinstancedir(), "applogs"));
}

const char *find_bxrresdir(void)
{
    dir_fn f = own_dir(D_CONFIG);
    if (f != nullptr) return f();
    KIND0(join(find_bxrinstancedir(), "res"));
}

const char *find_bxrkeycofferdir(void)
{
    if (Inst_kind == BXR_INST_FWDQUORALINK) return find_fwdquoralinkkeycofferdir();
    if (!kind0()) return nullptr;
    KIND0(join(find_bxrinstancedir(), "keycoffer"));
}

// Folders that only a backup-server installation has: null for the agent kinds.
#define SERVER_ONLY(expr)                                                                                    \
    do {                                                                                                     \
        if (!kind0()) return nullptr;                                                                        \
        KIND0(expr);                                                                                         \
    } while (0)

/* ---- folders below another ---- */

// Each folder a leaf below another, worked out once: X(finder, parent finder, leaf).
#define JOINED_FOLDERS(X)                                                                                    \
    X(find_zqmoralogsdir, find_zqmoradir, "logs")                                                            \
    X(find_zqmoratmpdir, find_zqmoradir, "tmp")                                                              \
    X(find_zqmoraconfigdir, find_zqmorahomedir, "config")                                                    \
    X(find_zqmorasettingsdir, find_zqmorahomedir, "settings")                                                \
    X(find_zqmorabindir, find_zqmoradir, "bin")                                                              \
    X(find_zqmoracoredir, find_zqmoradir, "cores")                                                           \
    X(find_zqmoralogfile, find_zqmoralogsdir, "daemon.raw")                                                  \
    X(find_filewardlogsdir, find_filewarddir, "logs")                                                        \
    X(find_filewardtmpdir, find_filewarddir, "tmp")                                                          \
    X(find_filewardconfigdir, find_filewarddir, "config")                                                    \
    X(find_filewardsettingsdir, find_filewarddir, "settings")                                                \
    X(find_filewardlibs, find_filewarddir, "lib")                                                            \
    X(find_filewardbindir, find_filewarddir, "bin")                                                          \
    X(find_filewardscriptdir, find_filewarddir, "scripts")                                                   \
    X(find_filewardcoredir, find_filewarddir, "cores")                                                       \
    X(find_filewardlogfile, find_filewardlogsdir, "ambrisol.log")                                            \
    X(find_msvmgarrisonlogsdir, find_msvmgarrisondir, "logs")                                                \
    X(find_msvmgarrisontmpdir, find_msvmgarrisondir, "tmp")                                                  \
    X(find_msvmgarrisonconfigdir, find_msvmgarrisondir, "config")                                            \
    X(find_msvmgarrisoncoredir, find_msvmgarrisondir, "cores")                                               \
    X(find_msvmgarrisonlibs, find_msvmgarrisondir, "")                                                       \
    X(find_rmanagentlogsdir, rman_root, "logs")                                                              \
    X(find_rmanagentconfigdir, rman_root, "config")                                                          \
    X(find_rmanagentsettingsdir, rman_root, "settings")                                                      \
    X(find_rmanagentbindir, rman_root, "bin")                                                                \
    X(find_rmanagentlibs, rman_root, "lib")                                                                  \
    X(find_rmanagentbreadcrumbdir, rman_root, "breadcrumbs")                                                 \
    X(find_sarnowgarrisonconfigdir, find_sarnowgarrisondir, "config")                                        \
    X(find_fwdquoralinkbindir, find_fwdquoralinkdir, "bin")                                                  \
    X(find_fwdquoralinklibs, find_fwdquoralinkdir, "lib")                                                    \
    X(find_fwdquoralinklogsdir, find_fwdquoralinkdir, "logs")                                                \
    X(find_fwdquoralinktmpdir, find_fwdquoralinkdir, "tmp")                                                  \
    X(find_fwdquoralinkconfigdir, find_fwdquoralinkdir, "config")                                            \
    X(find_fwdquoralinkkeycofferdir, find_fwdquoralinkdir, "keycoffer")                                      \
    X(find_fwdquoralinksettingsdir, find_fwdquoralinkdir, "settings")                                        \
    X(find_nasagentbindir, find_nasagentdir, "bin")                                                          \
    X(find_nasagentlibs, find_nasagentdir, "lib")                                                            \
    X(find_nasagentlogsdir, find_nasagentdir, "logs")                                                        \
    X(find_nasagenttmpdir, find_nasagentdir, "tmp")                                                          \
    X(find_nasagentconfigdir, find_nasagentdir, "config")                                                    \
    X(find_nasagentsettingsdir, find_nasagentdir, "settings")                                                \
    X(find_bxrcachelocation, find_bxrinstancedir, "cache")                                                   \
    X(find_bxrnmcachelocation, find_bxrcachelocation, "nimbrel")                                             \
    X(find_bxrnmlogdir, find_bxrlogsdir, "nimbrel")                                                          \
    X(find_clsdir, find_bxrdir, "cls")                                                                       \
    X(find_bxradhoclogdir, find_bxrlogsdir, "adhoc")                                                         \
    X(find_bxrclientfixlogdir, find_bxrlogsdir, "client_fix")                                                \
    X(find_bxrclonelogdir, find_bxrlogsdir, "clone")                                                         \
    X(find_ngcd_resdir, find_bxrresdir, "resngcd")                                                           \
    X(find_bxrtempadhoclogdir, find_bxrtmpdir, "adhoc")                                                      \
    X(find_bxrsecdir, find_bxrinstancedir, "sec")                                                            \
    X(find_bxrcertsdir, find_bxrsecdir, "authcerts")

// The same for the folders only a backup-server installation has: null for the agent kinds.
#define SERVER_ONLY_FOLDERS(X)                                                                               \
    X(find_bxrsecuredir, find_bxrtmpdir, "sec")                                                              \
    X(find_bxrtokendir, find_bxrsecuredir, "tokens")                                                         \
    X(find_bxrindexdir, find_bxrinstancedir, "index")                                                        \
    X(find_bxrdedupdir, find_bxrinstancedir, "dedup")                                                        \
    X(find_bxrdeduplogsdir, find_bxrdedupdir, "logs")                                                        \
    X(find_bxrdedupcachedir, find_bxrdedupdir, "cache")                                                      \
    X(find_bxrRendLogFile, find_bxrlogsdir, "daemon.log")                                                    \
    X(find_bxrnetworkr, find_bxrlogsdir, "networkr.raw")                                                     \
    X(find_bxrraplogfile, find_bxrlogsdir, "rap.log")                                                        \
    X(find_bxrpolicylogdir, find_bxrlogsdir, "policy")                                                       \
    X(find_bxrpolicymigrationlogdir, find_bxrlogsdir, "migration")                                           \
    X(find_bxrrecoverlogdir, find_bxrlogsdir, "recover")                                                     \
    X(find_bxrlaresdb, find_bxrresdir, "bxrladb")                                                            \
    X(find_bxrresdb, find_bxrresdir, "bxrdb")                                                                \
    X(find_bxrresfile, find_bxrresdir, "bxr.res")                                                            \
    X(find_bxrjbresfile, find_bxrresdir, "bxrjb.res")                                                        \
    X(find_bxrlaresfile, find_bxrresdir, "bxrla.res")                                                        \
    X(find_bxrsgprgrss, find_bxrsecuredir, "sg")                                                             \
    X(find_bxrlockdir, find_bxrtmpdir, "lock")                                                               \
    X(find_bxrsgoutputdir, find_bxrtmpdir, "sg")                                                             \
    X(find_bxrpolicyoutputdir, find_bxrtmpdir, "policy")                                                     \
    X(find_bxrrapdir, find_bxrinstancedir, "rap")                                                            \
    X(find_bxrmmdir, find_bxrinstancedir, "mm")                                                              \
    X(find_jbconfigfile, find_bxrinstancedir, "jbconfig")                                                    \
    X(find_bxrguidir, find_bxrinstancedir, "gui")                                                            \
    X(find_bxrimcheck, find_bxrmmdir, "bxrim.prv")

#define DEFINE_JOINED(name, parent, leaf)                                                                    \
    const char *name(void)                                                                                   \
    {                                                                                                        \
        SLOT(join(parent(), leaf));                                                                          \
    }
#define DEFINE_SERVER_ONLY(name, parent, leaf)                                                               \
    const char *name(void)                                                                                   \
    {                                                                                                        \
        SERVER_ONLY(join(parent(), leaf));                                                                   \
    }
JOINED_FOLDERS(DEFINE_JOINED)
SERVER_ONLY_FOLDERS(DEFINE_SERVER_ONLY)

/* ---- further members ---- */

const char *clu_get_specified_bxrdir(void)
{
    return nullptr;
}
const char *find_bxrrundir(void)
{
    SERVER_ONLY(keep(xstrdup("/bxr/run")));
}

const char *find_bxrdefaulttmpdir(void)
{
    dir_fn f = own_dir(D_SCRATCH);
    if (f != nullptr) return f();
    KIND0(join(find_appdir("bxr") != nullptr ? find_appdir("bxr") : "/bxr", "tmp"));
}

const char *find_bxrcoresdir(void)
{
    dir_fn f = own_dir(D_CORES);
    if (f != nullptr) return f();
    KIND0(join(find_bxrdir(), "cores"));
}

const char *find_bxrappsdir(void)
{
    dir_fn f = own_dir(D_APPS);
    if (f != nullptr) return f();
    KIND0(join(find_bxrinstancedir(), "apps"));
}

// The agent's own folder for an apps leaf; null for the server kinds.
static const char *agent_leaf(dir_use use)
{
    dir_fn f = own_dir(use);
    return f != nullptr ? f() : nullptr;
}

const char *find_bxrapps_tmpdir(void)
{
    if (!kind0()) return agent_leaf(D_TMP);
    KIND0(join(find_bxrappsdir(), "tmp"));
}
const char *find_bxrapps_logsdir(void)
{
    if (!kind0()) return agent_leaf(D_LOGS);
    KIND0(join(find_bxrappsdir(), "logs"));
}
const char *find_bxrapps_resdir(void)
{
    if (!kind0()) return agent_leaf(D_CONFIG);
    KIND0(join(find_bxrappsdir(), "res"));
}

const char *find_bxrlogfile(void)
{
    if (!kind0()) {
        dir_fn f = own_dir(D_LOGFILE);
        return f != nullptr ? f() : nullptr;
    }
    KIND0(join(find_bxrlogsdir(), "daemon.raw"));
}

const char *find_bxrmmvolume_wiss(void)
{
    SERVER_ONLY(join(real_or_literal(find_bxrmmdir()), "mmvolume6"));
}
const char *find_bxrmmvolume_sqlite(void)
{
    SERVER_ONLY(join(real_or_literal(find_bxrmmdir()), "mmvolrel"));
}
const char *find_bxrmmvolumetemplate(void)
{
    SERVER_ONLY(join(real_or_literal(find_bxrmmdir()), "mmvolXXXXXX"));
}

int isWWN(const char *text)
{
    if (text == nullptr) return 0;
    size_t n = strlen(text);
    if (n != 8 && n != 16 && n != 32) return 0;
    for (size_t i = 0; i < n; i++)
        if (!isxdigit((unsigned char)text[i])) return 0;
    return 1;
}

int bxr_is_ngcd_enabled(void)
{
    return 0;
}

char *is_server_in_failover(char *buf, int size)
{
    if (buf != nullptr && size > 0) buf[0] = '\0';
    return buf;
}

int set_bxr_resdb_info(const char *arg, bxr_resdb_info *out)
{
    (void)arg;
    if (out == nullptr) return 0;
    static const char *slot_;
    if (slot_ == nullptr) slot_ = join(find_bxrresdir(), "bxrdb");
    out->path = slot_;
    out->location = 2;
    return 0;
}

// mkdir -p of folder: each missing part is made with mode; the last errno, 0 when it is a folder.
static int make_folder(const char *folder, mode_t mode)
{
    size_t n = strlen(folder);
    char *part = xstrdup(folder);
    int err = 0;
    for (size_t pos = 1; pos <= n; pos++) {
        if (pos != n && part[pos] != '/') continue;
        char keep_char = part[pos];
        part[pos] = '\0';
        struct stat st;
        if (stat(part, &st) != 0) {
            err = mkdir(part, pos == n ? mode : 0755) == 0 || errno == EEXIST ? 0 : errno;
        } else {
            err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
        }
        part[pos] = keep_char;
        if (err != 0) break;
    }
    free(part);
    return err;
}

errinfo *bxr_make_run_dirs(void)
{
    struct {
        const char *folder;
        mode_t mode;
    } want[] = {{find_bxrdir(), 0755}, {find_bxrlogsdir(), 0700}, {find_bxrtmpdir(), 0700},
                {find_bxrsettingsdir(), 0700}};
    const char *root = want[0].folder != nullptr ? want[0].folder : "";
    size_t rootlen = strlen(root);
    for (const auto &w : want) {
        if (w.folder == nullptr || *w.folder == '\0') continue;
        // BXR_DIR_PATH moves the root, logs and tmp but not the settings: a folder
        // outside the root in use is another installation's, not made here.
        if (strncmp(w.folder, root, rootlen) != 0 || (w.folder[rootlen] != '/' && w.folder[rootlen] != '\0'))
            continue;
        int err = make_folder(w.folder, w.mode);
        if (err != 0)
            return msg_create(207021, 10002, "The folder '%s' could not be made: %s.", STX_KIND_PATH, w.folder,
                              STX_KIND_ERRTEXT, strerror(err));
    }
    return nullptr;
}

int bxr_folder_refusal(const char *program, const char *folder, int mode, char *line, size_t size)
{
    if (folder == nullptr || *folder == '\0') return 0;
    char at[PATH_MAX];
    snprintf(at, sizeof at, "%s", folder);
    int want = mode;
    // A folder one cannot look into reads as missing: its parent refuses it.
    while (strcmp(at, "/") != 0 && strcmp(at, ".") != 0 && kp_access(at, F_OK) != 0) {
        want = errno == ENOENT ? W_OK | X_OK : X_OK;
        char *slash = strrchr(at, '/');
        if (slash == nullptr)
            snprintf(at, sizeof at, ".");
        else if (slash == at)
            at[1] = '\0';
        else
            *slash = '\0';
    }
    if (kp_access(at, want) == 0) return 0;
    int err = errno;
    if (geteuid() != 0)
        snprintf(line, size, "%s must run as root: the folder '%s' cannot be used by this user: %s.", program, at,
                 strerror(err));
    else
        snprintf(line, size, "The folder '%s' cannot be used: %s.", at, strerror(err));
    return 1;
}

// The coding keys' settings file lies in this configuration folder.
static const bool keys_config_dir_registered =
    (bxr_register_keys_config_dir(find_fwdquoralinkconfigdir), true);
