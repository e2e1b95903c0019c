// The cluster-map back-end against a fake map command under a root prefix:
// the map text's attributes, path owners and local virtual hosts, and the
// cache file that stands in for the command while it exists.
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

int fake_getaddrinfo(const char *name, const char *service, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    struct row {
        const char *name, *addr, *canon;
    };
    // The short and the full name of a virtual host lead to one address and one canonical name,
    // while clu1 is its own canonical name. The map uses the short names, so a test can tell which
    // form comes back.
    static const row rows[] = {
        {"vhost1", "192.0.2.11", "vhost1.example.test"},
        {"vhost1.example.test", "192.0.2.11", "vhost1.example.test"},
        {"vhost2", "192.0.2.12", "vhost2.example.test"},
        {"vhost2.example.test", "192.0.2.12", "vhost2.example.test"},
        {"vhost3", "192.0.2.13", "vhost3.example.test"},
        {"vhost3.example.test", "192.0.2.13", "vhost3.example.test"},
        {"clu1", "192.0.2.20", "clu1"},
    };
    for (const row &r : rows) {
        if (strcasecmp(name, r.name) != 0) continue;
        // The numeric lookup gives a genuine result list without a name server, and the canonical
        // name is then put in by hand.
        struct addrinfo num = {};
        num.ai_flags = AI_NUMERICHOST;
        num.ai_socktype = SOCK_STREAM;
        int rc = getaddrinfo(r.addr, service, &num, res);
        if (rc == 0) (*res)->ai_canonname = strdup(r.canon);
        return rc;
    }
    // Virtual hosts outside the table, such as vhostx, fail here and never depend on the network.
    // Other names, like that of the machine itself, go to the system resolver.
    if (strstr(name, "vhost") != nullptr || strstr(name, "example") != nullptr) return EAI_NONAME;
    return getaddrinfo(name, service, hints, res);
}

using kptest::slurp;

// Collects one complete walk, starting it again with 1, so it can be called after every
// initialisation and sees the current map.
std::vector<std::string> local_hosts()
{
    std::vector<std::string> v;
    for (const char *n = clu_get_local_vhost_list(1); n != nullptr; n = clu_get_local_vhost_list(0))
        v.push_back(n);
    return v;
}

// "-" stands for no owner, which lets a table row expect it like a name. The result is copied into
// a string before buf goes out of scope.
std::string owner(const std::string &path)
{
    char buf[64];
    const char *o = get_vhost_by_path_lc(path.c_str(), buf, sizeof buf);
    return o != nullptr ? o : "-";
}

// SetUp() prepares the directories, the mount table and the cache folder, but no map command. A
// case provides that with fake_lcmap() and then calls init(), which may be repeated with another
// text in the same process.
struct ClusterMap : ::testing::Test {
    bool fresh = false;
    kptest::tempdir dir;
    std::string root, data, cache;

    void SetUp() override
    {
        // The cluster state is set up once per process: each case in a process of its own.
        fresh = kptest::in_fresh_process();
        if (!fresh) return;
        unsetenv("NO_CLU_QUERY");
        unsetenv("BXR_LCMAP_LINE_SIZE");
        kptest::name_v6_loopback(fake_getaddrinfo);
        char real[PATH_MAX];
        ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
        // The blank and the single quotes in the name test the quoting of the command line.
        root = std::string(real) + "/root 'q'";
        data = std::string(real) + "/data";
        // The slash at the end belongs to the value: the cache file's name is put directly behind
        // it, giving ".../cache/lcmap.out".
        cache = root + "/cache/";
        // Parents stand before their children. The mode 0755 matters for the cache folder, because
        // a cache in a folder that others may write is not read.
        for (const std::string &d : {root, root + "/usr", root + "/usr/sbin", cache, data, data + "/vol1",
                                     data + "/vol2", data + "/vol1/sub", data + "/plain"})
            ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        static std::string mtab;
        mtab = root + "/mtab";
        // /vol1/sub is a mount of its own inside /vol1, so two owned paths can cover one file.
        // /plain is listed as an ignored mount, which must not count as an owned path.
        std::ofstream(mtab) << "/dev/sda1 " << data << "/vol1 ext4 rw 0 0\n"
                            << "/dev/sda2 " << data << "/vol2 ext4 rw 0 0\n"
                            << "/dev/sda3 " << data << "/vol1/sub xfs rw 0 0\n"
                            << "none " << data << "/plain autofs ignore 0 0\n";
        kp_mount_methods m = {};
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        clu_set_root(root.c_str());
        // Both the root and the cache folder must be set before init(), which looks for the
        // command and the cache there.
        clu_set_lc_cache_dir(cache.c_str());
    }
    void TearDown() override
    {
        kp_mount_config(nullptr);
        kp_resolver_config(nullptr);
    }
    // The map command: counts its runs and prints the canned text.
    void fake_lcmap(const std::string &text)
    {
        // The text lies in a file beside the script instead of inside it, so a map can contain any
        // characters without shell quoting.
        std::ofstream(root + "/usr/sbin/map.txt") << text;
        std::string script = root + "/usr/sbin/lcmap";
        // A run appends its number of arguments as one line, so "0\n" means one run without
        // arguments and a longer text means more runs.
        std::ofstream(script) << "#!/bin/sh\n"
                              << "echo \"$#\" >> \"$(dirname \"$0\")/runs\"\n"
                              << "cat \"$(dirname \"$0\")/map.txt\"\n";
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    std::string runs() { return slurp(root + "/usr/sbin/runs"); }
    void init()
    {
        // An earlier initialisation that found no cluster leaves this variable set, and the next
        // one would then not look for a cluster.
        unsetenv("NO_CLU_QUERY");
        clu_init();
    }
};

TEST_F(ClusterMap, MapTextGivesOwnersAndLocalHosts)
{
    if (!fresh) return;
    // A hostname line opens a host, and the local and owned paths lines after it belong to that
    // host. The line without a colon is passed over. /vol1/sub is owned by both vhost2, which is
    // not local, and vhost3, which is.
    ASSERT_NO_FATAL_FAILURE(fake_lcmap(
        "# cluster map\n\nclu_type: BXR_LC_TYPE;\ninterface version: 2;\nnodename: node7;\n"
        "hostname: vhost1;\nlocal: TRUE;\nowned paths: " +
        data + "/vol1, " + data + "/vol2;\n" + "no colon here\n" + "hostname: vhost2;\nlocal: FALSE;\n" +
        "owned paths: " + data + "/vol1/sub;\n" + "hostname: vhost3;\nlocal: TRUE;\nowned paths: " + data +
        "/plain, " + data + "/vol1/sub;\n"));
    init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_LC);
    EXPECT_EQ(runs(), "0\n"); // the command runs once, with no arguments
    EXPECT_EQ(clu_dflt_name(), nullptr);
    EXPECT_EQ(clu_has_cfs(), 0);
    // A local host is listed by its canonical name and then by the name written in the map. vhost2
    // is left out because its local line says FALSE.
    EXPECT_EQ(local_hosts(),
              (std::vector<std::string>{"vhost1.example.test", "vhost1", "vhost3.example.test", "vhost3"}));
    struct row {
        std::string path, owner;
    };
    // /vol1/sub/x gets vhost2, the first host naming the longest covering path, even though it is
    // not local. /vol22 merely begins with the text "/vol2" and has no owner.
    const row rows[] = {
        {data + "/vol1/file", "vhost1.example.test"},
        {data + "/vol1/sub/x", "vhost2.example.test"},
        {data + "/vol2", "vhost1.example.test"},
        {data + "/vol22", "-"},
        {data + "/plain", "-"}, // an ignored mount is no owned path
        {"", "-"},
    };
    for (const row &r : rows)
        EXPECT_EQ(owner(r.path), r.owner) << r.path;
    // Only the local one of two owners of a path counts.
    char *names[256];
    // The result is the number of names stored. They are allocated for the caller, who frees them.
    ASSERT_EQ(clu_pathl_getvhosts_lc((data + "/vol1/sub").c_str(), names, 64), 1);
    EXPECT_STREQ(names[0], "vhost3.example.test");
    free(names[0]);
    EXPECT_EQ(clu_is_localvirthost("vhost1"), 1);
    EXPECT_EQ(clu_is_localvirthost("VHOST3.example.test"), 1);
    EXPECT_EQ(clu_is_localvirthost("vhost2"), 0);
    // Naming vhost2 as the instance makes it count as local, although the map says it is not.
    clu_set_bqinstname("vhost2");
    EXPECT_EQ(clu_is_localvirthost("vhost2"), 1);
    char node[64];
    EXPECT_STREQ(kp_getlocalhost_lc(node, sizeof node), "node7");
    // The short name matches although the owner is found as vhost2.example.test. vhost1 owns the
    // shorter path /vol1, which does not count below /vol1/sub.
    EXPECT_EQ(match_host_by_path_lc((data + "/vol1/sub/y").c_str(), "vhost2", 64), 1);
    EXPECT_EQ(match_host_by_path_lc((data + "/vol1/sub/y").c_str(), "vhost1", 64), 0);
    // Mounts covered by an owned path, in the mount list's order (last entry first).
    std::vector<std::string> mounts;
    void *handle = nullptr;
    for (kp_mntent *e = clu_get_vhost_mntent(&handle); e != nullptr; e = clu_get_vhost_mntent(&handle))
        mounts.push_back(e->mnt_dir);
    EXPECT_EQ(mounts, (std::vector<std::string>{data + "/vol1/sub", data + "/vol2", data + "/vol1"}));
}

TEST_F(ClusterMap, TextCases)
{
    if (!fresh) return;
    struct row {
        const char *name;
        std::string text;
        int type;
        std::vector<std::string> local;
        std::string vol1_owner;
    };
    // Without local lines the hosts are listed by canonical name alone, whereas a line with TRUE
    // adds the written name too. In the second row nobody owns /vol1, so the cluster's name clu1
    // is the answer. In the last row vhostx does not resolve, so it is neither listed nor made an
    // owner.
    const row rows[] = {
        {"no local lines: every owner is local",
         "clu_type: BXR_LC_TYPE;\nhostname: vhost1;\nowned paths: " + data +
             "/vol1;\nhostname: vhost2;\nowned paths: " + data + "/vol2;\n",
         CLU_TYPE_LC,
         {"vhost1.example.test", "vhost2.example.test"},
         "vhost1.example.test"},
        {"cluster name",
         "clu_type: BXR_LC_TYPE;\nclu_name: clu1;\nhostname: vhost1;\nlocal: TRUE;\nowned paths: /nowhere;\n",
         CLU_TYPE_LC,
         {"vhost1.example.test", "vhost1"},
         "clu1"},
        {"no final semicolon",
         "clu_type: BXR_LC_TYPE;\nhostname: vhost1;\nlocal: TRUE;\nowned paths: " + data + "/vol1, " + data +
             "/vol2\n",
         CLU_TYPE_LC,
         {"vhost1.example.test", "vhost1"},
         "vhost1.example.test"},
        {"unknown host",
         "clu_type: BXR_LC_TYPE;\nhostname: vhostx;\nlocal: TRUE;\nowned paths: " + data + "/vol1;\n",
         CLU_TYPE_LC,
         {},
         "-"},
    };
    for (const row &r : rows) {
        ASSERT_NO_FATAL_FAILURE(fake_lcmap(r.text));
        init();
        EXPECT_EQ(Clu_cluster_type, r.type) << r.name;
        if (r.type == CLU_TYPE_LC) {
            EXPECT_EQ(local_hosts(), r.local) << r.name;
        }
        if (r.type == CLU_TYPE_LC) {
            EXPECT_EQ(owner(data + "/vol1"), r.vol1_owner) << r.name;
        }
    }
    // The last text without a final semicolon lost its second path.
    ASSERT_NO_FATAL_FAILURE(fake_lcmap(rows[2].text));
    // The map has to be read again because the loop ended with the text of the unknown host.
    init();
    EXPECT_EQ(owner(data + "/vol2"), "-");
}

TEST_F(ClusterMap, PathOwnedByThreeLocalHostsStandsThrice)
{
    if (!fresh) return;
    std::string text = "clu_type: BXR_LC_TYPE;\nnodename: node7;\n";
    for (const char *h : {"vhost1", "vhost2", "vhost3"})
        text += std::string("hostname: ") + h + ";\nlocal: TRUE;\nowned paths: " + data + "/vol1;\n";
    ASSERT_NO_FATAL_FAILURE(fake_lcmap(text));
    init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_LC);
    ASSERT_EQ(mkdir((data + "/vol1/x").c_str(), 0755), 0); // only an existing path has an absolute form
    // The first path lies below /vol1 and so gets three owners, while /vol2 is in no owned path.
    clu_pathl_addpath((data + "/vol1/x").c_str());
    clu_pathl_addpath((data + "/vol2").c_str());
    clu_pathl_addvirthosts();
    clu_pathl_finalize();
    std::vector<std::string> owners;
    // Each virtual host gets the same path exactly once, and /vol2 falls to node7, the node name
    // given in the map.
    for (const char *h : {"vhost1.example.test", "vhost2.example.test", "vhost3.example.test", "node7"}) {
        char **paths = nullptr;
        clu_pathl_getmounts(h, &paths);
        ASSERT_NE(paths, nullptr) << h;
        EXPECT_EQ(paths[1], nullptr) << h;
        owners.push_back(std::string(h) + "=" + paths[0]);
        free(paths[0]);
        free(paths);
    }
    EXPECT_EQ(owners, (std::vector<std::string>{"vhost1.example.test=" + data + "/vol1/x",
                                                "vhost2.example.test=" + data + "/vol1/x",
                                                "vhost3.example.test=" + data + "/vol1/x",
                                                "node7=" + data + "/vol2"}));
    char buf[64], node[64];
    // With three owners the first one in the map is returned. A null path gives the node name, and
    // a path that was not added gives the local host.
    EXPECT_STREQ(clu_pathl_gethost((data + "/vol1/x").c_str(), buf, sizeof buf), "vhost1.example.test");
    EXPECT_STREQ(clu_pathl_gethost(nullptr, buf, sizeof buf), "node7");
    EXPECT_STREQ(clu_pathl_gethost((data + "/vol1/missing").c_str(), buf, sizeof buf),
                 kp_getlocalhost(node, sizeof node));
    // The short name matches an entry stored under the canonical name. /vol2 belongs to the node
    // itself, so the virtual host does not match it.
    EXPECT_EQ(clu_pathl_hostpath_match("vhost3", (data + "/vol1/x").c_str(), nullptr), 1);
    EXPECT_EQ(clu_pathl_hostpath_match("vhost3", (data + "/vol2").c_str(), nullptr), 0);
}

TEST_F(ClusterMap, OtherTypesAreNoClusterMap)
{
    if (!fresh) return;
    // Once a map was read this node stays an LC node for the process, so these come first.
    for (const char *text :
         {"clu_type: OTHER;\nhostname: vhost1;\nlocal: TRUE;\n", "clu_type: BXR_LC_TYPE\n", ""}) {
        // The second text has the right type but no semicolon, so the attribute is not complete
        // and is not taken; an empty answer is no map either.
        ASSERT_NO_FATAL_FAILURE(fake_lcmap(text));
        init();
        EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE) << text;
        EXPECT_EQ(local_hosts(), std::vector<std::string>{}) << text;
    }
    ASSERT_NO_FATAL_FAILURE(
        fake_lcmap("clu_type: BXR_LC_TYPE;\nhostname: vhost1;\nlocal: TRUE;\nclu_type: OTHER;\nhostname: "
                   "vhost2;\nlocal: TRUE;\n"));
    // The later type ends what is accepted: vhost2 after it is left out, while the cluster type
    // and vhost1 from before it stay.
    init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_LC);
    EXPECT_EQ(local_hosts(), (std::vector<std::string>{"vhost1.example.test", "vhost1"}));
}

TEST_F(ClusterMap, ClusterNameListsEveryOwnedPath)
{
    if (!fresh) return;
    ASSERT_NO_FATAL_FAILURE(
        fake_lcmap("clu_type: BXR_LC_TYPE;\nclu_name: clu1;\nhostname: vhost1;\nowned paths: /a, /b;\n"
                   "hostname: vhost2;\nowned paths: /c;\n"));
    init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_LC);
    EXPECT_STREQ(clu_dflt_name(), "clu1");
    // The map names a cluster, and this is what sets it apart from the first case, where the name
    // was null and this call gave 0.
    EXPECT_EQ(clu_has_cfs(), 1);
    char **paths = nullptr;
    // The cluster name is compared without regard to case.
    clu_pathl_getmounts_lc("CLU1", &paths);
    ASSERT_NE(paths, nullptr);
    std::vector<std::string> got;
    // The strings and then the array are the caller's to free.
    for (char **p = paths; *p != nullptr; p++) {
        got.push_back(*p);
        free(*p);
    }
    free(paths);
    // Each path stands once for the canonical name and once for the name as written.
    EXPECT_EQ(got, (std::vector<std::string>{"/c", "/c", "/b", "/b", "/a", "/a"}));
    // When the map has a cluster name, the paths are listed under that name and not under a host.
    // The call also sets the pointer to null, replacing the old value that was just freed.
    clu_pathl_getmounts_lc("vhost1", &paths);
    EXPECT_EQ(paths, nullptr);
}

TEST_F(ClusterMap, LongLinesAreReadInPieces)
{
    if (!fresh) return;
    // 4095 characters fill the default line buffer; the rest is a line of its own.
    std::string first = "hostname: vhost2;";
    // The first attribute takes 17 characters and 4078 blanks follow, so "nodename:" begins at
    // offset 4095. A buffer of 4096 with its terminating null holds exactly the part before it.
    std::string text =
        "clu_type: BXR_LC_TYPE;\n" + first + std::string(4095 - first.size(), ' ') + "nodename: node9;\n";
    ASSERT_NO_FATAL_FAILURE(fake_lcmap(text));
    char node[64];
    setenv("BXR_LCMAP_LINE_SIZE", "20000", 1);
    init();
    // With room for 20000 the whole text is one line, and a second attribute behind the first is
    // not seen.
    EXPECT_STRNE(kp_getlocalhost_lc(node, sizeof node), "node9");
    setenv("BXR_LCMAP_LINE_SIZE", "100", 1); // below the floor of 4096
    init();
    // The value 100 is raised to 4096, so the line is split at offset 4095 and the node name
    // starts a piece of its own.
    EXPECT_STREQ(kp_getlocalhost_lc(node, sizeof node), "node9");
}

TEST_F(ClusterMap, ACacheNameThatDoesNotFitIsNeitherWrittenNorRemoved)
{
    if (!fresh) return;
    ASSERT_NO_FATAL_FAILURE(fake_lcmap("clu_type: BXR_LC_TYPE;\nhostname: vhost1;\nlocal: TRUE;\n"));
    // A folder whose name fits, but not with the file's name after it.
    std::string folder = dir.path();
    // A single directory name has a length limit, so the path grows in steps of 201 characters, a
    // slash and 200 letters. The loop stops once another step could no longer stay below 4090.
    while (folder.size() < 4090 - 201)
        ASSERT_EQ(mkdir((folder += "/" + std::string(200, 'd')).c_str(), 0755), 0) << strerror(errno);
    // The last name makes up the remainder including both slashes. From a length of 4000, for
    // example, it is a slash, 88 letters and the final slash, which gives 4090.
    folder += "/" + std::string(4090 - 2 - folder.size(), 'e');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << strerror(errno);
    folder += "/";
    ASSERT_EQ(folder.size(), 4090u);
    clu_set_lc_cache_dir(folder.c_str());
    // With "lcmap.out" the name would take 4099 characters, but the buffer holds 4095 and the
    // terminating null. The function must then return -1 and leave an empty name, not a shortened
    // one.
    char name[4096];
    EXPECT_EQ(get_lc_map_cache_fname(name), -1);
    EXPECT_STREQ(name, "");
    init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_LC) << "the map comes from the command";
    EXPECT_EQ(clu_build_cache(), 0);
    // 4090 characters and "lcmap" make exactly 4095, so this is the file that a name cut to the
    // buffer would reach. Its content shows whether it was touched.
    std::ofstream(folder + "lcmap") << "not the cache";
    EXPECT_EQ(clu_unlink_cache_file_lc(), 0);
    // Nothing was written under a cut name, and the file of that name is left alone.
    EXPECT_EQ(kptest::command_output("ls -A '" + folder + "'"), "lcmap\n");
    EXPECT_EQ(slurp(folder + "lcmap"), "not the cache");
}

TEST_F(ClusterMap, CacheStandsInForTheCommand)
{
    if (!fresh) return;
    ASSERT_NO_FATAL_FAILURE(
        fake_lcmap("# comment\n\nclu_type: BXR_LC_TYPE;\nhostname: vhost1;\nlocal: TRUE;\n"));
    init();
    ASSERT_EQ(Clu_cluster_type, CLU_TYPE_LC);
    ASSERT_EQ(clu_build_cache(), 1);
    char name[4096];
    get_lc_map_cache_fname(name);
    EXPECT_EQ(std::string(name), cache + "lcmap.out");
    // The cache keeps the attribute lines and leaves out the comment and the blank line of the
    // command's text.
    EXPECT_EQ(slurp(name), "clu_type: BXR_LC_TYPE;\nhostname: vhost1;\nlocal: TRUE;\n");
    // While the cache is there the command is not run.
    ASSERT_NO_FATAL_FAILURE(fake_lcmap("clu_type: BXR_LC_TYPE;\nhostname: vhost2;\nlocal: TRUE;\n"));
    // Taken after the cache was built, so any run that the building needed is already counted and
    // the comparison covers init() alone.
    std::string before = runs();
    init();
    EXPECT_EQ(runs(), before);
    EXPECT_EQ(local_hosts(), (std::vector<std::string>{"vhost1.example.test", "vhost1"}));
    // A cache that others may write, or in a folder others may write, is not read.
    std::ofstream(name) << "clu_type: BXR_LC_TYPE;\nhostname: vhost3;\nlocal: TRUE;\n";
    // Write permission for others or for the group is enough to refuse the file. A writable folder
    // is refused too, even with the sticky bit of 01777.
    for (auto [file, folder] :
         {std::pair{0666, 0755}, std::pair{0620, 0755}, std::pair{0644, 0777}, std::pair{0644, 01777}}) {
        ASSERT_EQ(chmod(name, file), 0);
        ASSERT_EQ(chmod(cache.c_str(), folder), 0);
        init();
        // The list is empty and does not show vhost2, so a refused cache is not replaced by
        // running the command. The three host names tell the sources apart: vhost1 is the first
        // cache, vhost2 the command and vhost3 the altered cache.
        EXPECT_EQ(local_hosts(), std::vector<std::string>{}) << file << " " << folder;
    }
    ASSERT_EQ(chmod(name, 0644), 0);
    ASSERT_EQ(chmod(cache.c_str(), 0755), 0);
    // The same file is accepted once the modes are restored, so the refusals came from the
    // permissions and not from the content.
    init();
    EXPECT_EQ(local_hosts(), (std::vector<std::string>{"vhost3.example.test", "vhost3"}));
    // Gone, the command is asked again; a second removal finds nothing to do.
    EXPECT_EQ(clu_unlink_cache_file_lc(), 0);
    // Removing a file that is no longer there is a success as well, so the call can be repeated.
    EXPECT_EQ(clu_unlink_cache_file_lc(), 0);
    init();
    EXPECT_EQ(local_hosts(), (std::vector<std::string>{"vhost2.example.test", "vhost2"}));
}

TEST_F(ClusterMap, CacheThatIsALinkIsNotFollowed)
{
    if (!fresh) return;
    ASSERT_NO_FATAL_FAILURE(fake_lcmap("clu_type: BXR_LC_TYPE;\n"));
    std::ofstream(root + "/elsewhere") << "clu_type: BXR_LC_TYPE;\nclu_name: clu1;\n";
    ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (cache + "lcmap.out").c_str()), 0);
    // The link's target holds a valid map and the command would answer too, yet neither is used
    // while a link stands in the cache's place.
    init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE);
    // Building replaces the link with a file of its own and leaves its target alone.
    unsetenv("NO_CLU_QUERY");
    EXPECT_EQ(clu_build_cache_lc(), 1);
    struct stat st;
    // lstat looks at the entry itself; stat would follow a link and report the regular file behind
    // it.
    ASSERT_EQ(lstat((cache + "lcmap.out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(root + "/elsewhere"), "clu_type: BXR_LC_TYPE;\nclu_name: clu1;\n");
    init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_LC);
}

TEST_F(ClusterMap, WithoutTheCommandNoMapEvenFromTheCache)
{
    if (!fresh) return;
    std::ofstream(cache + "lcmap.out") << "clu_type: BXR_LC_TYPE;\n";
    // A cache stands in for a command that is installed; without the command even a readable cache
    // with the right type gives no cluster.
    init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_NONE);
    // With no command there is nothing to build the cache from, and both ways of asking for it
    // return 0.
    EXPECT_EQ(clu_build_cache_lc(), 0);
    EXPECT_EQ(clu_build_cache(), 0);
}

TEST_F(ClusterMap, MapWinsOverServiceguard)
{
    if (!fresh) return;
    ASSERT_NO_FATAL_FAILURE(fake_lcmap("clu_type: BXR_LC_TYPE;\n"));
    for (const char *d : {"/opt", "/opt/cmcluster", "/opt/cmcluster/conf", "/opt/cmcluster/bin"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0);
    std::ofstream(root + "/opt/cmcluster/conf/Brellix.clucheck") << "";
    std::string cmviewcl = root + "/opt/cmcluster/bin/cmviewcl";
    // This command would report the node as up and the marker is present, so Serviceguard would be
    // accepted if it were asked.
    std::ofstream(cmviewcl) << "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/runs\"\necho 'node1 up running'\n";
    ASSERT_EQ(chmod(cmviewcl.c_str(), 0755), 0);
    init();
    EXPECT_EQ(Clu_cluster_type, CLU_TYPE_LC);
    // The script would leave a line in this file, so the empty text proves that the Serviceguard
    // command was not started at all.
    EXPECT_EQ(slurp(root + "/opt/cmcluster/bin/runs"), "");
}

} // namespace
