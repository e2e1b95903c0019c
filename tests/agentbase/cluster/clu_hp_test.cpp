// The Serviceguard back-end against a fake cmviewcl under a root prefix
// (with a blank in it, so the command line must quote): node status, the
// package list, the mapping file with its delimiter and the path owners.
#include "agentbase/cluster/clu.h"
#include "liblocal/kp_inet.h"
#include "liblocal/kp_mount.h"
#include "liblocal/kp_socket.h"
#include "tests/support/freshprocess.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <netdb.h>
#include <sstream>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace
{

// Package addresses resolve to fixed names; 10.9.9.9 resolves to nothing.
int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    struct row {
        const char *name, *addr, *canon;
    };
    // Addresses and names of one package lead to the same canonical name, so a lookup by either
    // ends at the same host. "PkgA.Example.Test" is in mixed case while the cases expect the
    // lower-case name.
    static const row rows[] = {
        {"10.1.2.3", "192.0.2.3", "PkgA.Example.Test"},
        {"pkga.example.test", "192.0.2.3", "pkga.example.test"},
        {"fd00::3", "192.0.2.4", "pkgv6.example.test"},
        {"pkgv6.example.test", "192.0.2.4", "pkgv6.example.test"},
        {"10.1.2.5", "192.0.2.5", "pkgb.example.test"},
        {"pkgb.example.test", "192.0.2.5", "pkgb.example.test"},
    };
    for (const row &r : rows) {
        if (strcasecmp(name, r.name) != 0) continue;
        // A table hit is answered by the real getaddrinfo with a numeric address, which needs no
        // name server and yields a genuine result list. The caller's hints are not used for it.
        struct addrinfo num = {};
        num.ai_flags = AI_NUMERICHOST;
        num.ai_socktype = SOCK_STREAM;
        int rc = getaddrinfo(r.addr, service, &num, res);
        // The name is a heap copy because it becomes part of the result list, which is released as
        // a whole.
        if (rc == 0) (*res)->ai_canonname = strdup(r.canon);
        return rc;
    }
    // Other 10.x addresses and example names fail at once instead of reaching a real name server.
    // The machine's own names still go to the system resolver.
    if (strncmp(name, "10.", 3) == 0 || strstr(name, "example") != nullptr) return EAI_NONAME;
    return getaddrinfo(name, service, hints, res);
}

using kptest::slurp;

// SetUp() builds a cluster tree under root and the paths it owns under data, then points the mount
// and cluster code at them. Returning early from SetUp() does not stop the test body, so each case
// tests fresh itself before it does anything.
struct Serviceguard : ::testing::Test {
    bool fresh = false;
    kptest::tempdir dir;
    std::string root, conf, bin, data;

    void SetUp() override
    {
        // The cluster state is set up once per process: each case in a process of its own.
        fresh = kptest::in_fresh_process();
        if (!fresh) return;
        // Values inherited from the calling shell would change the results; the cases that need
        // these switches set them themselves.
        unsetenv("NO_CLU_QUERY");
        unsetenv("KRZM_BYPASS_CMGETCONF");
        unsetenv("BXR_MCSG_DISABLE_MNTPT_CHECK");
        kptest::name_v6_loopback(fake_getaddrinfo);
        char real[PATH_MAX];
        // Expected paths are compared as text, so a temporary directory reached through a symbolic
        // link must be resolved first.
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        root = std::string(real) + "/root with blank";
        conf = root + "/opt/cmcluster/conf";
        bin = root + "/opt/cmcluster/bin";
        // The data folder stays outside root because blanks separate the fields of the mount
        // table, and root has blanks in its name.
        data = std::string(real) + "/data";
        // mkdir makes one level at a time, so parents stand before their children in the list.
        for (const std::string &d : {root, root + "/opt", root + "/opt/cmcluster", conf, bin, data})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        // /plain gets no line in the mount table below, which makes it an existing directory that
        // is not a mount point.
        for (const char *d : {"/db", "/db/log", "/app", "/plain"})
            mkdir((data + d).c_str(), 0755);
        std::ofstream(root + "/mtab") << "/dev/sda1 " << data << "/db ext4 rw 0 0\n"
                                      << "/dev/sda2 " << data << "/db/log ext4 rw 0 0\n"
                                      << "/dev/sda3 " << data << "/app xfs rw 0 0\n";
        // The configuration takes a plain pointer to this text, so the string is static to outlive
        // SetUp(). It is assigned in a separate statement because a static initialiser would run
        // just once.
        static std::string mtab;
        mtab = root + "/mtab";
        kp_mount_methods m = {};
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        clu_set_root(root.c_str());
    }
    void TearDown() override
    {
        kp_mount_config(nullptr);
        kp_resolver_config(nullptr);
    }

    // A fake cmviewcl that records its arguments one a line and prints the canned answer.
    void fake_cmviewcl(const std::string &node_status)
    {
        // The script prints the file named after its second argument: "-l node" gives node.out and
        // "-l package" gives package.out.
        std::ofstream(bin + "/node.out") << node_status;
        // The heading, the repeated pkga and the line of a single word must all be coped with: the
        // mapping case expects three hosts, with none repeated.
        std::ofstream(bin + "/package.out") << "PACKAGE STATUS STATE\n"
                                            << "pkga up running\n"
                                            << "pkgv6 up running\n"
                                            << "pkgb up running\n"
                                            << "pkga up running\n"
                                            << "single\n";
        // The script appends its arguments to argv beside it and closes a run with "--", so
        // several runs stay apart. Its own quotes are needed because the path has blanks.
        std::string script = bin + "/cmviewcl";
        std::ofstream(script)
            << "#!/bin/sh\n"
            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$(dirname \"$0\")/argv\"\n"
            << "echo -- >> \"$(dirname \"$0\")/argv\"\n"
            << "cat \"$(dirname \"$0\")/$2.out\"\n";
        // A fatal assertion leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the case as well.
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    // An empty file is enough, as the cases that need the marker write nothing into it.
    void marker() { std::ofstream(conf + "/Brellix.clucheck") << ""; }
    std::string argv() { return slurp(bin + "/argv"); }
};

TEST_F(Serviceguard, NodeStatusDecidesTheClusterType)
{
    if (!fresh) return;
    char host[64];
    ASSERT_EQ(kp_gethostname(host, sizeof host), 0);
    struct row {
        const char *output;
        int up;
    };
    // The second word of a line must be exactly "up". The first line is not skipped as a heading,
    // since "NODE up" alone gives 1, and "upper" does not count.
    const row rows[] = {
        {"NODE STATUS STATE\nnode1 up running\n", 1},
        {"NODE STATUS STATE\nnode1 down halted\n", 0},
        {"NODE STATUS STATE\n", 0},
        {"NODE up\n", 1},
        {"lonely\nnode1 upper running\n", 0},
    };
    marker();
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fake_cmviewcl(r.output));
        unsetenv("NO_CLU_QUERY"); // a plain host's initialisation sets it
        clu_init();
        EXPECT_EQ(Clu_cluster_type, r.up ? CLU_TYPE_NATIVE : CLU_TYPE_NONE) << r.output;
        EXPECT_EQ(clu_is_cluster_host(), r.up) << r.output;
    }
    // The node is asked for by name, the arguments arrive whole.
    EXPECT_NE(argv().find(std::string("-l\nnode\n-n\n") + host + "\n--\n"), std::string::npos) << argv();
}

TEST_F(Serviceguard, WithoutTheProductMarkerNoCommandRuns)
{
    if (!fresh) return;
    ASSERT_NO_FATAL_FAILURE(fake_cmviewcl("node1 up running\n"));
    // The command would answer that the node is up, so the absent marker alone explains the
    // result.
    clu_init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE);
    EXPECT_EQ(clu_is_localvirthost("pkga.example.test"), 0);
    EXPECT_EQ(argv(), "");
    // A host found to be in no cluster leaves this variable set, and a later clu_init() in the
    // same process needs it cleared first.
    EXPECT_STREQ(getenv("NO_CLU_QUERY"), "TRUE");
}

TEST_F(Serviceguard, MappingFileGivesPathsTheirPackageHosts)
{
    if (!fresh) return;
    marker();
    ASSERT_NO_FATAL_FAILURE(fake_cmviewcl("node1 up running\n"));
    // A line holds a package, its address and then its paths. The delimiter is changed to a
    // semicolon because the address fd00::3 contains colons. The last two lines are one entry
    // joined by the backslash, and its address does not resolve.
    std::ofstream(conf + "/.bxr_cluster") << "# packages\n"
                                          << "  BXR_CLUSTER_DELIMITER=\";\" # semicolons\n"
                                          << "pkga;10.1.2.3;" << data << "/db;" << data << "/plain\n"
                                          << "pkgb;10.1.2.5;" << data << "/db;" << data << "/db/log/\n"
                                          << "pkgv6;[fd00::3];" << data << "/app\n"
                                          << "unknown;10.1.2.3;" << data << "/app\n"
                                          << "pkgb;10.9.9.9;\\\n"
                                          << data << "/missing\n";
    clu_init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_NATIVE);
    struct row {
        std::string path;
        const char *owner;
    };
    // /db/log/x lies under both /db of pkga and /db/log of pkgb, and the longer path decides. /dbx
    // begins with the text "/db" but is not below that directory, so it has no owner. The slash at
    // the end of "/db/log/" in the file makes no difference.
    const row rows[] = {
        {data + "/db", "pkga.example.test"},       // the first line naming a path wins
        {data + "/db/log/x", "pkgb.example.test"}, // the longest covering path
        {data + "/db/log", "pkgb.example.test"},
        {data + "/app", "pkgv6.example.test"}, // bracketed address; unknown package ignored
        {data + "/plain", nullptr},            // no mount point: rejected
        {data + "/dbx", nullptr},
        {"", nullptr},
    };
    // These directories are made so that the lookups name existing paths; the null for /dbx then
    // comes from the lack of an owner and not from a missing directory.
    mkdir((data + "/db/log/x").c_str(), 0755);
    mkdir((data + "/dbx").c_str(), 0755);
    for (const row &r : rows) {
        char buf[64] = "unset";
        char *got = get_vhost_by_path_hp(r.path.c_str(), buf, sizeof buf);
        if (r.owner == nullptr) {
            EXPECT_EQ(got, nullptr) << r.path;
        } else {
            ASSERT_NE(got, nullptr) << r.path;
            EXPECT_STREQ(got, r.owner) << r.path;
        }
    }
    std::vector<std::string> walk;
    // The argument 1 starts the walk again and 0 goes on from a position kept inside the function,
    // so two walks cannot be mixed. The hosts come in the order of the mapping file, not of the
    // package list, where pkgv6 stands before pkgb.
    for (const char *n = clu_get_local_vhost_list(1); n != nullptr; n = clu_get_local_vhost_list(0))
        walk.push_back(n);
    EXPECT_EQ(walk,
              (std::vector<std::string>{"pkga.example.test", "pkgb.example.test", "pkgv6.example.test"}));
    // Host names compare without regard to case, and a package's address is accepted as well as
    // its name.
    EXPECT_EQ(clu_is_localvirthost("PKGA.example.test"), 1);
    EXPECT_EQ(clu_is_localvirthost("10.1.2.5"), 1);
    EXPECT_EQ(clu_is_localvirthost("nosuch.example.test"), 0);
    EXPECT_EQ(clu_is_localvirthost(""), 0);
    // Mounted file systems of packages, in table order.
    std::vector<std::string> mounts;
    void *handle = nullptr;
    // The handle starts as null, carries the position between calls and is null again at the end.
    // The directory is copied before the next call, so the entry need not outlive it.
    for (kp_mntent *e = clu_get_vhost_mntent(&handle); e != nullptr; e = clu_get_vhost_mntent(&handle))
        mounts.push_back(e->mnt_dir);
    EXPECT_EQ(mounts, (std::vector<std::string>{data + "/db", data + "/db/log", data + "/app"}));
    EXPECT_EQ(handle, nullptr);
}

TEST_F(Serviceguard, MountCheckSwitchAndBypass)
{
    if (!fresh) return;
    marker();
    ASSERT_NO_FATAL_FAILURE(fake_cmviewcl("node1 up running\n"));
    // Without a delimiter line the fields are separated by colons.
    std::ofstream(conf + "/.bxr_cluster") << "pkga:10.1.2.3:" << data << "/plain\n"
                                          << "pkgb:10.9.9.9:" << data << "/db\n";
    struct row {
        const char *env;
        const char *plain, *db;
    };
    const row rows[] = {
        {nullptr, nullptr, "10.9.9.9"},
        {"BXR_MCSG_DISABLE_MNTPT_CHECK", "pkga.example.test", "10.9.9.9"},
        {"KRZM_BYPASS_CMGETCONF", nullptr, nullptr},
    };
    for (const row &r : rows) {
        // The value is empty, so it is the presence of the variable that counts.
        if (r.env != nullptr) setenv(r.env, "", 1);
        // The back-end is set up again for each row, because the switches take effect during
        // initialisation.
        clu_init_hp();
        for (auto [path, owner] : {std::pair{data + "/plain", r.plain}, std::pair{data + "/db", r.db}}) {
            char buf[64];
            char *got = get_vhost_by_path_hp(path.c_str(), buf, sizeof buf);
            if (owner == nullptr)
                EXPECT_EQ(got, nullptr) << path;
            else
                EXPECT_STREQ(got, owner) << path;
        }
        // Cleared again so that the next row sees one switch at a time.
        if (r.env != nullptr) unsetenv(r.env);
    }
}

TEST_F(Serviceguard, PathOwnersOfTheSaveSetPaths)
{
    if (!fresh) return;
    marker();
    ASSERT_NO_FATAL_FAILURE(fake_cmviewcl("node1 up running\n"));
    // /db/data has no line in the mount table, so its entry would be rejected with the mount check
    // on.
    setenv("BXR_MCSG_DISABLE_MNTPT_CHECK", "", 1);
    mkdir((data + "/db/data").c_str(), 0755);
    mkdir((data + "/db/data/x").c_str(), 0755);
    mkdir((data + "/db/datax").c_str(), 0755);
    std::ofstream(conf + "/.bxr_cluster") << "pkga:10.1.2.3:" << data << "/db\n"
                                          << "pkgb:10.1.2.5:" << data << "/db/data\n";
    char local[64];
    kp_getlocalhost(local, sizeof local);
    struct row {
        std::string path, owner;
    };
    // /db/data/x goes to pkgb by the longer path. /db/datax shares the text "/db/data" but is a
    // neighbour of that directory, so it falls to pkga through /db. No package names /app, which
    // leaves it to the local host.
    const row rows[] = {
        {data + "/db/data/x", "pkgb.example.test"},
        {data + "/db/datax", "pkga.example.test"},
        {data + "/app", local},
    };
    clu_init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_NATIVE);
    // The list is emptied, filled, given its owners and finalised in this order before it is
    // queried. clu_init() comes first because the owners are taken from the mapping it reads.
    clu_pathl_free();
    for (const row &r : rows)
        clu_pathl_addpath(r.path.c_str());
    clu_pathl_addvirthosts();
    clu_pathl_finalize();
    for (const row &r : rows) {
        char buf[64];
        EXPECT_STREQ(clu_pathl_gethost(r.path.c_str(), buf, sizeof buf), r.owner.c_str()) << r.path;
        char **paths = nullptr;
        // The array ends with a null pointer, and the caller frees the strings and then the array.
        // The three rows have different owners, so each host must return exactly one path.
        clu_pathl_getmounts(r.owner.c_str(), &paths);
        ASSERT_NE(paths, nullptr) << r.owner;
        EXPECT_EQ(paths[0], r.path);
        EXPECT_EQ(paths[1], nullptr);
        free(paths[0]);
        free(paths);
        EXPECT_EQ(clu_pathl_hostpath_match(r.owner.c_str(), r.path.c_str(), nullptr), 1) << r.path;
    }
    // The path lies below pkga's /db, but a host matches just the paths it was given as owner, and
    // this one went to pkgb.
    EXPECT_EQ(clu_pathl_hostpath_match("pkga.example.test", (data + "/db/data/x").c_str(), nullptr), 0);
}

TEST_F(Serviceguard, EmptyLocalHostWalk)
{
    if (!fresh) return;
    // No initialisation has run, so the host list is still empty; both starting and continuing a
    // walk must cope with that.
    EXPECT_EQ(clu_get_local_vhost_list_hp(1), nullptr);
    EXPECT_EQ(clu_get_local_vhost_list_hp(0), nullptr);
}

} // namespace
