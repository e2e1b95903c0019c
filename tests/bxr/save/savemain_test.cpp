// The save command line through its program, bxrsave, run as a user runs
// it: a table of the options' refusals and edge cases (each with its exit
// code and its message), then a server-independent save of a small folder
// onto the local-folder appliance stand-in, recovered into a fresh folder
// that must equal the source (content, ACLs, extended attributes, modes, a
// symbolic and a hard link), with the appliance password passed through the
// environment and shown nowhere, and the job's command and completion as
// the jobs-daemon stand-in saw them; a run killed in the middle of its walk
// leaves no save set that counts as complete, and the next run saves whole.
// On a cluster node each owning virtual host saves its own paths, under a
// child job of the command's when there are several. A manual block-based
// save runs one session per path, named by its absolute path. A checkpoint
// save of one path saves it whole; the refusals of checkpoint saves.
// Then the command's small routines.
#include "agent/backup/catalogue/FwdbCatalog.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/libasm/asm_t.h"
#include "bxr/libasm/asmrcvops.h"
#include "bxr/libasm/asmxlate.h"
#include "bxr/save/savemain.h"
#include "bxr/save/savesessrun.h"
#include "liblocal/kp_rapcrypt.h"
#include "rpc/lib/xdr.h"
#include "tests/bxr/lib/jobs/jobd_standin.h"
#include "tests/support/installroot.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace
{

// Reads the file byte for byte, zero bytes included. A file that cannot be opened gives an empty
// string, so a check that some text is absent needs another check that the file was there.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the standard output of a shell command and drops its exit status; callers compare the
// text. When the command cannot be started the result is empty.
std::string sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Zero from system means that the shell ran and the command ended with exit code 0; a signal or a
// failed start counts as not ok.
bool run_ok(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

// What one run of the program came to.
struct ran {
    // Exit code and signal exclude each other: a run ended by SIGKILL keeps status -1, so a check
    // for an exit code of 0 or 1 cannot pass by accident.
    int status = -1; // exit code, or -1 when it did not exit
    int signal = 0;  // the signal that ended it
    std::string out; // standard output and error
};

// A run of bxrsave: its arguments, the name it runs under, more environment, its standard input.
struct invocation {
    std::vector<std::string> args;
    // This changes what the program sees as its own name, not which file is run. The name matters:
    // "-y +30" is read as a relative time when the name is kelsave.
    std::string argv0;               // "" for the program's own path
    std::vector<std::string> env;    // NAME=VALUE
    std::string input;               // standard input
    // Without it no socket pair is made and BXR_STD_MSG_FD stays unset in the run.
    bool job = true;                 // a job channel to the stand-in
    std::string block_mark;          // "" or where the blocking module says it has begun
    std::string cwd;                 // "" for the test's folder
    std::string sbin_layer;          // "" or a folder laid over /usr/sbin (the cluster map command)
    std::vector<std::string> mounts; // folders bound onto themselves, so that they are mount points
};

const char PASSWORD[] = "s3cret-zq";

struct SaveCommand : ::testing::Test {
    kptest::installroot opt;
    kptest::tempdir dir;
    std::string install, appliance, hosts, bin, program, encoded, catalogue;
    std::unique_ptr<kptest::jobd_standin> jobd;
    // Set by a test that has to act on a run while it is alive; TearDown kills and reaps what is
    // still recorded here. save leaves it at -1.
    pid_t running = -1;

    void SetUp() override
    {
        // The skip returns from this SetUp alone, so a derived SetUp has to ask IsSkipped before
        // it goes on. TearDown still runs, which is why it copes with a null jobd.
        if (!opt.ok()) GTEST_SKIP() << "no private /opt: " << opt.why();
        install = opt.folder("quenapps/fileward");
        for (const char *sub : {"lib", "tmp", "logs", "settings"})
            opt.folder(std::string("quenapps/fileward/") + sub);
        // The program and the test's own catalogue lookup must agree on this path, which lies
        // under the folder passed as BXR_DIR_PATH.
        catalogue = install + "/settings/fwdb.rec";
        ASSERT_EQ(symlink(KP_PLATFORM_LIBDIR "/libQuoralink.so", (install + "/lib/libQuoralink.so").c_str()),
                  0);
        // the Debian form of the hosts file, for the program's own mount namespace
        hosts = dir.file("hosts");
        // Starts from the machine's own hosts file, so names that resolved before still do. The
        // machine's file is not touched: this copy is bound over it inside the run's mount
        // namespace.
        std::ofstream(hosts) << slurp("/etc/hosts") << "::1 localhost ip6-localhost ip6-loopback\n"
                             << "192.0.2.11 vhost1.example.test vhost1\n"
                             << "192.0.2.12 vhost2.example.test vhost2\n";
        appliance = dir.file("appliance");
        ASSERT_TRUE(run_ok("mkdir -p '" + appliance + "/zq1/su1/dev' '" + appliance +
                           "/zq1/.zqpstub' && echo \"backup:$(openssl passwd -6 -salt ab " + PASSWORD +
                           ")\" > '" + appliance + "/zq1/.zqpstub/users'"));
        bin = dir.file("bin");
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        program = KP_BXRSAVE;
        std::string pw = PASSWORD;
        // The encoding works in place on the string's bytes, hence the copy. The check that both
        // forms differ matters later, where the output is searched for each of them.
        rap_crypt_keyed(&pw[0], rap_default_key());
        encoded = pw;
        ASSERT_NE(encoded, PASSWORD);
        jobd.reset(new kptest::jobd_standin());
    }
    void TearDown() override
    {
        if (running > 0) {
            kill(running, SIGKILL);
            waitpid(running, nullptr, 0);
        }
        jobd.reset();
    }

    // The arguments of a server-independent save onto the stand-in (the password comes from elsewhere).
    static std::vector<std::string> si(std::vector<std::string> more)
    {
        // The common switches come first and the test's own options and paths after them, so a
        // path can stand last, where the command line expects it.
        std::vector<std::string> a = {
            "-a", "BXR_DFA_SI=True",          "-a", "BXR_DFA_SI_DEVICE_PATH=su1/dev",
            "-a", "BXR_DFA_SI_USE_ZQ=True",   "-a", "BXR_DFA_SI_ZQ_HOST=zq1",
            "-a", "BXR_DFA_SI_ZQ_USER=backup"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // Starts the program in a mount namespace of its own (hosts file, /opt of the test).
    pid_t start(const invocation &v)
    {
        // Each run uses the same two file names, so one run at a time: a second start would empty
        // the output of the first. What a test needs from a run must be taken from its result
        // before the next start.
        std::string out = dir.file("run.out");
        std::string in = dir.file("run.in");
        std::ofstream(in, std::ios::binary) << v.input;
        // In an overlay the leftmost lower folder is on top, so files of the layer hide those of
        // the same name in /usr/sbin while the rest stay visible. Without an upper folder the
        // mount can only be read.
        std::string layer = "lowerdir=" + v.sbin_layer + ":/usr/sbin";
        // -1 marks an end that does not exist, so the closes and the environment setting below
        // work for a run without a job channel too.
        int sv[2] = {-1, -1};
        if (v.job && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            if (sv[0] >= 0) close(sv[0]);
            // The new namespace starts with the mounts as they are, and where "/" is shared,
            // changes would spread back to the machine. Making all mounts private has to come
            // before the first bind. Setup failures end with code 125, the folder change with 126
            // and a failed exec with 127, apart from the code 1 of the refusals.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                _exit(125);
            for (const std::string &m : v.mounts)
                if (mount(m.c_str(), m.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(125);
            // The bind mounts of the cluster folders are done by now, so the program finds both
            // the map command and the mount points it speaks of.
            if (!v.sbin_layer.empty() &&
                mount("overlay", "/usr/sbin", "overlay", MS_RDONLY, layer.c_str()) != 0)
                _exit(125);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int i = open(in.c_str(), O_RDONLY);
            if (o < 0 || i < 0) _exit(125);
            // Both output streams share one open file and so one offset, which keeps errors and
            // normal output from overwriting each other.
            dup2(i, 0);
            dup2(o, 1);
            dup2(o, 2);
            if (chdir(v.cwd.empty() ? dir.path().c_str() : v.cwd.c_str()) != 0) _exit(126);
            // Variables inherited from whoever runs the tests would change the outcome, so they
            // are removed first. The test's own values are put in further down, which lets a row
            // set BXR_MAST=1 or the password again.
            for (const char *name :
                 {"BXR_MAST", "BXR_STD_MSG_FD", SAVE_SI_PASSWORD_ATTR, "RAP_CRYPT_KEY", "NO_CLU_QUERY"})
                unsetenv(name);
            setenv("ZQPSTUB_ROOT", appliance.c_str(), 1);
            setenv("BXR_DIR_PATH", install.c_str(), 1);
            // The socket was made without close-on-exec, so its number stays valid in the program.
            // With descriptor 9, for example, the value reads "9:-1:-1".
            if (sv[1] >= 0) setenv("BXR_STD_MSG_FD", (std::to_string(sv[1]) + ":-1:-1").c_str(), 1);
            if (!v.block_mark.empty()) setenv("BLOCK_MARK", v.block_mark.c_str(), 1);
            // putenv keeps the pointer it is given instead of copying the text, so each string
            // needs memory of its own that stays until the exec.
            for (const std::string &e : v.env)
                putenv(strdup(e.c_str()));
            std::vector<char *> argv = {strdup(v.argv0.empty() ? program.c_str() : v.argv0.c_str())};
            for (const std::string &a : v.args)
                argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            // The file run is always program, while argv[0] may name something else. This returns
            // only on failure.
            execv(program.c_str(), argv.data());
            // _exit leaves out the exit handlers and buffered output that the child copied from
            // the test process, which would otherwise run or be printed twice.
            _exit(127);
        }
        if (sv[1] >= 0) close(sv[1]);
        if (sv[0] >= 0) {
            // The channel is served only for a run that was really started; after a failed fork
            // its socket is closed here.
            if (pid > 0)
                jobd->serve_channel(sv[0]);
            else
                close(sv[0]);
        }
        return pid;
    }

    ran wait_for(pid_t pid)
    {
        ran r;
        int st = 0;
        if (waitpid(pid, &st, 0) == pid) {
            if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
            if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
        }
        // The process is reaped and its number may be given to another one, so TearDown must no
        // longer send it a signal.
        if (pid == running) running = -1;
        jobd->join_channels();
        r.out = slurp(dir.file("run.out"));
        // every run, refused or not, ends without a leak or a fault
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
        return r;
    }

    // For runs that need no action while they are going; the process id is not kept in running.
    ran save(const invocation &v) { return wait_for(start(v)); }

    // A folder with the shapes the save must carry.
    std::string make_tree(const std::string &name)
    {
        // The program names save sets by resolved path. The root is therefore returned in that
        // form, so that it can be looked up in the catalogue and matched against messages and the
        // names in the save stream.
        char real[4096];
        EXPECT_NE(realpath(dir.path().c_str(), real), nullptr);
        std::string root = std::string(real) + "/" + name;
        EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
        EXPECT_EQ(mkdir((root + "/sub").c_str(), 0750), 0);
        std::ofstream(root + "/a") << "alpha\n";
        // "a" and "sub/hard" are two names of one file, so the later chmod of "a" to 0640 changes
        // the mode seen under both. A recover that writes two separate files shows in the link
        // count and the inode numbers.
        EXPECT_EQ(link((root + "/a").c_str(), (root + "/sub/hard").c_str()), 0);
        EXPECT_EQ(symlink("a", (root + "/link").c_str()), 0);
        std::ofstream(root + "/sub/attrs") << "attributes\n";
        EXPECT_EQ(setxattr((root + "/sub/attrs").c_str(), "user.note", "kept", 4, 0), 0);
        // The extra entry for a named user cannot be expressed in the plain mode bits, so it
        // survives only if the save carries the access list itself.
        EXPECT_TRUE(run_ok("setfacl -m u:nobody:rw '" + root + "/sub/attrs'"));
        EXPECT_EQ(chmod((root + "/a").c_str(), 0640), 0);
        return root;
    }

    // The save sets' data files on the appliance.
    std::vector<std::string> data_files()
    {
        std::vector<std::string> files;
        std::istringstream in(sh("find '" + appliance + "' -name '*.ss' ! -path '*/.zqpstub/*' | sort"));
        for (std::string line; std::getline(in, line);)
            files.push_back(line);
        return files;
    }

    // Recovers the save stream in file with the names under root moved to to; the recover's status.
    static int recover(const std::string &file, const std::string &root, const std::string &to)
    {
        std::string bytes = slurp(file);
        XDR x;
        // The decoder reads straight from the string's memory, so bytes has to stay alive and
        // unchanged until xdr_destroy.
        __krzm_xdrmem_create(&x, &bytes[0], (unsigned)bytes.size(), XDR_DECODE);
        // The recover takes its settings from this thread's asm state. mode and the path mapping
        // are put back at the end, because later recovers in the same thread share them; reply_ptr
        // points into the state itself.
        asm_t *t = get_asm_t_varp();
        t->mode = 'r';
        t->reply = 'N';
        t->reply_ptr = &t->reply;
        // Maps by leading path: with root /t/tree and to /t/dest, the entry /t/tree/sub/attrs is
        // written as /t/dest/sub/attrs. The source stays untouched and can be compared afterwards.
        EXPECT_EQ(asm_set_map_path(root.c_str(), to.c_str()), 1);
        asm_rcv_ctx c = {&x, nullptr, 0, nullptr};
        int r = asm_recover_stream(&c, nullptr);
        xdr_destroy(&x);
        asm_set_map_path(nullptr, nullptr);
        t->mode = 0;
        return r;
    }

    // Every entry's kind, mode, owner, size and links; link targets.
    static std::string listing(const std::string &d)
    {
        // Links are tested before folders because -d follows a link. Files also show size, link
        // count and change time. Folders leave the time out, so adding or deleting an entry in one
        // does not make two listings differ.
        return sh("cd '" + d +
                  "' && find . -mindepth 1 | sort | while read f; do "
                  "if [ -L \"$f\" ]; then stat -c '%n %F %a %u %g' \"$f\"; readlink \"$f\"; "
                  "elif [ -d \"$f\" ]; then stat -c '%n %F %a %u %g' \"$f\"; "
                  "else stat -c '%n %F %a %u %g %s %h %Y' \"$f\"; fi; done");
    }

    // Each comparison covers what the others miss: diff the contents, listing the modes, owners
    // and times, getfacl the access lists, getfattr the user attributes. The last two look at the
    // symbolic and the hard link directly.
    void expect_equal_trees(const std::string &root, const std::string &dest)
    {
        EXPECT_TRUE(run_ok("diff -r --no-dereference '" + root + "' '" + dest + "'"));
        EXPECT_EQ(listing(dest), listing(root));
        // Both commands run inside their folder and name it ".", so the printed names are equal
        // and a difference comes from the access lists.
        EXPECT_EQ(sh("cd '" + dest + "' && getfacl -R -p . 2>/dev/null"),
                  sh("cd '" + root + "' && getfacl -R -p . 2>/dev/null"));
        EXPECT_EQ(sh("cd '" + dest + "' && getfattr -R -d . 2>/dev/null"),
                  sh("cd '" + root + "' && getfattr -R -d . 2>/dev/null"));
        EXPECT_EQ(sh("readlink '" + dest + "/link'"), "a\n");
        // The two inode numbers pass through sort -u: one line left means one file under two
        // names, two lines mean two files.
        EXPECT_EQ(sh("stat -c '%i' '" + dest + "/a' '" + dest + "/sub/hard' | sort -u | wc -l"), "1\n")
            << "the hard link shares its file";
    }

    // The catalogue's save sets of the folder.
    std::vector<uint64_t> catalogued(const std::string &root)
    {
        fwdb_set_local_catalog_path(catalogue);
        std::vector<uint64_t> ids;
        std::string error;
        // No catalogue file yet means that nothing was recorded, which is an empty answer and not
        // an error; a run killed early may end that way.
        if (access(catalogue.c_str(), F_OK) != 0) return ids;
        EXPECT_TRUE(fwdb_backups_of(root, "su1/dev", "BBB", ids, error)) << error;
        return ids;
    }

    // The attributes the job was given (requests 100 and 90), one "name=value" per line.
    std::string job_attrs(uint32_t type)
    {
        std::string all;
        for (auto &r : jobd->of(type))
            if (r.f.size() > 1) all += r.f[1] + "\n";
        return all;
    }
};

// Fails a case with the run's output.
#define RUN_INFO(r) "exit " << (r).status << " signal " << (r).signal << "\n" << (r).out

TEST_F(SaveCommand, EachRefusalAndEdgeCaseOfTheOptionsEndsWithItsCodeAndMessage)
{
    const std::string kelsave = bin + "/kelsave";
    // The rows that test the relative retention pass this path as argv[0]. The same "-y +30" under
    // the program's own name must not give a relative time.
    ASSERT_EQ(symlink(program.c_str(), kelsave.c_str()), 0);
    std::string tree = make_tree("tree");
    // Refused at the device path, right after the options: what they set is in the trace.
    const std::vector<std::string> stop = {"-a", "BXR_DFA_SI=True"};
    // Rows that expect this text show that their option was accepted: the run got past it and
    // stopped at the next thing missing. Rows for a bad option expect the option's own message.
    const std::string no_device = "A device path must be specified with the parameter '-a "
                                  "BXR_DFA_SI_DEVICE_PATH=the_path'";
    const std::string usage = "usage: ";
    // Limits are tried on both sides. A width of 10000 passes while 0 and 10001 are refused. A
    // cutoff of 511 is refused and 512 KB becomes 512 * 1024 = 524288 bytes. "+30" days become 30
    // * 86400 = 2592000 seconds.
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::string argv0;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> said;     // every one of these is printed
        std::vector<std::string> not_said; // none of these
    } rows[] = {
        {"-A then -C", {"-A", "x", "-C", "."}, "", {}, 1, {"bxrsave -A and -C are mutually exclusive."}, {}},
        {"-C then -A",
         {"-C", "-A", "x", "."},
         "",
         {},
         1,
         {"The bxrsave -A and -C options are mutually exclusive."},
         {}},
        {"-M #4",
         {"-D", "1", "-M", "#4", "."},
         "",
         {},
         1,
         {"streams 4, VRNS 1", "Unable to reset client parallelism."},
         {}},
        {"a second -M",
         {"-M", "#4", "-M", "2", "."},
         "",
         {},
         1,
         {"Multiple enablings of Parallel savestreams not supported (check backup command)"},
         {}},
        {"width 0",
         {"-W", "0", "."},
         "",
         {},
         1,
         {usage, "Summary width value must be an integer from 1 to 10000"},
         {}},
        {"width 10001",
         {"-W", "10001", "."},
         "",
         {},
         1,
         {usage, "Summary width value must be an integer from 1 to 10000"},
         {}},
        {"width x",
         {"-W", "x", "."},
         "",
         {},
         1,
         {usage, "Summary width value must be an integer from 1 to 10000"},
         {}},
        {"width 10000",
         {"-D", "1", "-W", "10000", "-a", "BXR_DFA_SI=True", "."},
         "",
         {},
         1,
         {"width 10000", no_device},
         {"Summary width value"}},
        {"cutoff 511",
         {"-O", "511", "."},
         "",
         {},
         1,
         {"The minimum allowed backup cutoff size is 512 KB."},
         {}},
        {"cutoff 512",
         {"-D", "1", "-O", "512", "-a", "BXR_DFA_SI=True", "."},
         "",
         {},
         1,
         {"cutoff 524288 bytes", no_device},
         {"cutoff size"}},
        {"retention +30 as kelsave",
         {"-D", "1", "-y", "+30", "-a", "BXR_DFA_SI=True", "."},
         kelsave,
         {},
         1,
         {"retention 2592000 (relative)", no_device},
         {}},
        {"retention +3x as kelsave",
         {"-y", "+3x", "."},
         kelsave,
         {},
         1,
         {"Backup retention time '+3x' is invalid."},
         {}},
        {"retention +30 under another name",
         {"-D", "1", "-y", "+30", "-a", "BXR_DFA_SI=True", "."},
         "",
         {},
         1,
         {},
         {"(relative)"}},
        {"-e with -w",
         si({"-e", "12/31/2035", "-w", "12/31/2035", tree}),
         "",
         {"BXR_DFA_SI_ZQ_PASSWORD=" + encoded},
         1,
         {"Cannot specify an expiration time when a browse or retention time is specified.", usage},
         {}},
        {"retention before browse",
         si({"-w", "12/31/2035", "-y", "12/31/2034", tree}),
         "",
         {"BXR_DFA_SI_ZQ_PASSWORD=" + encoded},
         1,
         {"must be later than browse time", usage},
         {}},
        {"-l full without BXR_MAST",
         {"-l", "full", "-a", "BXR_DFA_SI=True", "."},
         "",
         {},
         1,
         {"Client initiated backup. Option '-l' is ignored and backup is performed at level adhoc.",
          no_device},
         {}},
        {"-l skip, server independent",
         si({"-l", "skip", tree}),
         "",
         {"BXR_DFA_SI_ZQ_PASSWORD=" + encoded},
         1,
         {"Backup level -1 is invalid."},
         {"Client initiated backup"}},
        {"server independent level 5",
         si({"-l", "5", tree}),
         "",
         {"BXR_MAST=1", "BXR_DFA_SI_ZQ_PASSWORD=" + encoded},
         1,
         {"Backup level 5 is invalid."},
         {}},
        {"server independent level incr",
         si({"-l", "incr", "-k", "5", "/"}),
         "",
         {"BXR_MAST=1", "BXR_DFA_SI_ZQ_PASSWORD=" + encoded},
         1,
         {"Set backup level to 'incr'.", "Savepoint not allowed when restarting saveset."},
         {}},
        {"checkpoint restart of another path",
         si({"-k", "5", tree}),
         "",
         {"BXR_DFA_SI_ZQ_PASSWORD=" + encoded},
         1,
         {"Savepoint not allowed when restarting saveset."},
         {}},
        {"a checkpoint id with letters",
         {"-k", "5a", "."},
         "",
         {},
         1,
         {"'5a' is not a valid checkpoint ID.  Only decimal digits are allowed in checkpoint IDs."},
         {}},
        {"-a without an equals sign",
         {"-a", "novalue", "."},
         "",
         {},
         1,
         {"Expecting '-a key=value' format for novalue."},
         {}},
        {"-Q", {"-Q", "."}, "", {}, 1, {usage}, {}},
        {"an unreadable -t", {"-t", "garbage", "."}, "", {}, 1, {"invalid time value: \"garbage\""}, {}},
        {"-f - with -A",
         {"-A", "x", "-f", "-", "."},
         "",
         {},
         1,
         {"The bxrsave -f - and -A options are mutually exclusive."},
         {}},
        {"-R without -r",
         {"-R", "/tmp", "."},
         "",
         {},
         1,
         {"Use the -r and -R options together to specify the original and the aliased mount points.", usage},
         {}},
        {"a second -k", {"-k", "0", "-k", "1", "."}, "", {}, 1, {"Multiple -k options are not allowed."}, {}},
        {"a second -N", {"-N", "a", "-N", "b", "."}, "", {}, 1, {usage}, {}},
        {"a name too long", {"-N", std::string(12288, 'n'), "."}, "", {}, 1, {"is too long"}, {}},
        {"a save time to come",
         {"-T", "12/31/2035", "."},
         "",
         {},
         1,
         {"Save time '12/31/2035' is not in the past."},
         {}},
        {"-I with streams",
         {"-M", "2", "-I", "list", "."},
         "",
         {},
         1,
         {"Save's -I option cannot be used with its Parallel savestreams per saveset option."},
         {}},
        {"a wrong appliance password",
         si({tree}),
         "",
         {"BXR_DFA_SI_ZQ_PASSWORD=" + std::string("wrong")},
         1,
         {"invalid username or password"},
         {"succeeded"}},
        {"the ZQ password missing",
         si({tree}),
         "",
         {},
         1,
         {"A data target password must be specified with the parameter '-a "
          "BXR_DFA_SI_ZQ_PASSWORD=the_password'"},
         {}},
    };
    // Each row is a process of its own, so no option carries over from one row to the next. The
    // checks are non-fatal and name the row, so one run of the test reports every row that
    // differs.
    for (const row &r : rows) {
        invocation v;
        v.args = r.args;
        v.argv0 = r.argv0;
        v.env = r.env;
        ran got = save(v);
        EXPECT_EQ(got.status, r.status) << r.what << "\n" << RUN_INFO(got);
        for (const std::string &s : r.said)
            EXPECT_NE(got.out.find(s), std::string::npos) << r.what << ": " << s << "\n" << got.out;
        for (const std::string &s : r.not_said)
            EXPECT_EQ(got.out.find(s), std::string::npos) << r.what << ": " << s << "\n" << got.out;
    }
    // Asked once after the loop: the appliance folder is not emptied between rows, so a file from
    // any of them would still be here.
    EXPECT_TRUE(data_files().empty()) << "no refused run saved anything";
}

TEST_F(SaveCommand, BrowseAndRetentionOfTheSameTextAreTheSameTime)
{
    invocation v;
    // "-k 5" with "/" is there to stop the run after the times were worked out; "-D 1" prints
    // them. The exit code is left open because the trace line is what counts.
    v.args = si({"-D", "1", "-w", "12/31/2035", "-y", "12/31/2035", "-k", "5", "/"});
    v.env = {"BXR_DFA_SI_ZQ_PASSWORD=" + encoded};
    ran got = save(v);
    size_t at = got.out.find("save times: browse ");
    // Fatal, because the position is used as an offset into the text below.
    ASSERT_NE(at, std::string::npos) << got.out;
    long long browse = 0, retention = 0;
    ASSERT_EQ(sscanf(got.out.c_str() + at, "save times: browse %lld, retention %lld", &browse, &retention),
              2);
    // The time must also lie in the future; otherwise two zeros would pass as equal.
    EXPECT_GT(browse, (long long)time(nullptr));
    EXPECT_EQ(browse, retention);
}

TEST_F(SaveCommand, AFolderSavedServerIndependentRecoversEqualWithThePasswordShownNowhere)
{
    std::string root = make_tree("tree");
    std::ofstream(root + "/sub/skipped") << "left out by the directives\n";
    // the directives read from standard input
    invocation v;
    v.args = si({"-f", "-", root});
    v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
    // The rule stands at the root, yet the file it names is in "sub": the leading "+" carries it
    // to the folders below. The checks after the recover depend on this.
    v.input = "<< \"" + root + "\" >>\n+skip: skipped\n";
    ran got = save(v);
    ASSERT_EQ(got.status, 0) << RUN_INFO(got);
    EXPECT_NE(got.out.find("The backup of '" + root + "' succeeded."), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("visible in the process list"), std::string::npos) << got.out;

    // one save set, catalogued, recovered equal
    std::vector<std::string> files = data_files();
    // Fatal, because files[0] is read several times below.
    ASSERT_EQ(files.size(), 1u) << sh("find '" + appliance + "'");
    EXPECT_EQ(catalogued(root).size(), 1u);
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(files[0], root, dest), ASMFILE_GOOD);
    EXPECT_NE(access((dest + "/sub/attrs").c_str(), F_OK), -1);
    EXPECT_EQ(access((dest + "/sub/skipped").c_str(), F_OK), -1) << "the directives of standard input hold";
    // The file left out by the directives has to go from the source before the trees are compared.
    // This changes the time of "sub", which listing does not print for folders.
    ASSERT_EQ(unlink((root + "/sub/skipped").c_str()), 0);
    expect_equal_trees(root, dest);

    // the copy of standard input is gone from the temporary folder
    EXPECT_EQ(sh("ls '" + install + "/tmp' | grep '^sd' | wc -l"), "0\n");

    // the job: the command, masked where it names no password; the completion
    std::string added = job_attrs(100);
    // The job's command starts with the path the program was run under, followed by its arguments
    // in their order.
    EXPECT_NE(added.find("command=" + program + " -a BXR_DFA_SI=True"), std::string::npos) << added;
    std::string ended = job_attrs(90);
    EXPECT_NE(ended.find("completion status=succeeded"), std::string::npos) << ended;
    EXPECT_NE(ended.find("file count="), std::string::npos) << ended;
    // One request of type 70 for the whole run; a second would mean that the job was ended twice.
    EXPECT_EQ(jobd->of(70).size(), 1u);

    // nowhere in what the run wrote, printed or told its job, in neither form
    std::string everything = got.out + added + ended +
                             sh("cat $(find '" + install + "' '" + appliance +
                                "' -type f ! -name '*.ss' ! -name 'users') 2>/dev/null");
    for (const std::string &secret : {std::string(PASSWORD), encoded}) {
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        EXPECT_EQ(slurp(files[0]).find(secret), std::string::npos) << secret;
    }
}

TEST_F(SaveCommand, APasswordOnTheCommandLineIsMaskedInTheJobAndWarnedOf)
{
    std::string root = make_tree("tree");
    struct row {
        const char *what;
        std::vector<std::string> args;
        // The warning depends on how the password arrives: an -a pair with the value is warned of,
        // while a descriptor number on the command line shows nothing and is not.
        bool warned;
        std::vector<std::string> secrets; // shown nowhere: not in the job, not in the trace
    } rows[] = {{"as an -a pair", {"-a", std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded}, true, {}},
                {"from a descriptor", {"-a", std::string(SAVE_SI_PASSWORD_FD_ATTR) + "=7"}, false, {}},
                {"beside a secret and a credential, traced",
                 {"-D", "1", "-a", "MY_SECRET=zz-secret-one", "-a", "X_CREDENTIAL=zz-secret-two", "-a",
                  std::string(SAVE_SI_PASSWORD_FD_ATTR) + "=7"},
                 false,
                 {"zz-secret-one", "zz-secret-two"}}};
    for (const row &r : rows) {
        jobd.reset(new kptest::jobd_standin());
        sh("rm -rf '" + appliance + "/zq1/su1/dev/'*");
        invocation v;
        v.args = si(r.args);
        v.args.push_back(root);
        // the descriptor 7 of the run: a file holding the password and its newline
        std::string pwfile = dir.file("pw");
        std::ofstream(pwfile) << encoded << "\n";
        v.env = {};
        std::string cmd;
        // Opened anew for each row, because parent and child share one file offset and a run that
        // read the password leaves it at the end. Descriptor 7 is inherited through fork and exec,
        // so it has to be in place before save and is closed after it.
        int fd = open(pwfile.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_GE(dup2(fd, 7), 0);
        close(fd);
        ran got = save(v);
        close(7);
        EXPECT_EQ(got.status, 0) << r.what << "\n" << RUN_INFO(got);
        // Both directions in one check: the warning must appear where the row says so and must be
        // missing elsewhere.
        EXPECT_EQ(got.out.find("visible in the process list") != std::string::npos, r.warned)
            << r.what << got.out;
        std::string added = job_attrs(100);
        EXPECT_EQ(added.find(encoded), std::string::npos) << r.what << added;
        for (const std::string &secret : r.secrets) {
            EXPECT_EQ(added.find(secret), std::string::npos) << r.what << added;
            EXPECT_EQ(got.out.find(secret), std::string::npos) << r.what << got.out;
        }
        if (!r.secrets.empty()) {
            // Shows that the trace did print this argument with its value masked. Without it, the
            // absence of the secrets could just mean that nothing was traced.
            EXPECT_NE(got.out.find("MY_SECRET=********"), std::string::npos) << got.out;
        }
        if (r.warned) {
            // The name of the attribute stays readable in the job's command; the masking replaces
            // the value.
            EXPECT_NE(added.find(std::string(SAVE_SI_PASSWORD_ATTR) + "=******"), std::string::npos)
                << r.what << added;
        }
        EXPECT_EQ(data_files().size(), 1u) << r.what;
    }
}

TEST_F(SaveCommand, ARunKilledInItsWalkLeavesNoCompleteSaveSetAndTheNextRunSavesWhole)
{
    std::string root = make_tree("tree");
    std::ofstream(root + "/sub/held") << "the module stops here\n";
    // the program in a folder of its own, beside an external module that says where it is and then waits
    program = bin + "/bxrsave";
    ASSERT_TRUE(run_ok("cp '" KP_BXRSAVE "' '" + program + "'"));
    std::string module = bin + "/waitasm";
    // The mark is written under another name and then renamed, so the test sees either no mark or
    // a complete one. exec keeps the process number, so the number in the mark is that of the
    // sleeping process and can be used to end it.
    std::ofstream(module)
        << "#!/bin/sh\necho $$ > \"$BLOCK_MARK.new\"\nmv \"$BLOCK_MARK.new\" \"$BLOCK_MARK\"\n"
           "exec sleep 600\n";
    ASSERT_EQ(chmod(module.c_str(), 0755), 0);
    std::string directives = dir.file("directives");
    std::ofstream(directives) << "<< \"" << root << "/sub\" >>\nwaitasm: held\n";
    std::string mark = dir.file("mark");
    invocation v;
    v.args = si({"-f", directives, root});
    v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
    v.block_mark = mark;

    // SIGKILL ends the run where it stands; SIGTERM asks it to stop, which it does once the module is gone
    for (int sig : {SIGKILL, SIGTERM}) {
        jobd.reset(new kptest::jobd_standin());
        // The mark of the round before would end the wait at once and hand over the number of a
        // module that is already gone.
        unlink(mark.c_str());
        // Recorded in running so that TearDown ends the run if an assertion below leaves the test
        // early.
        running = start(v);
        ASSERT_GT(running, 0);
        // the module's mark says the walk is inside the save set
        for (int i = 0; i < 1200 && access(mark.c_str(), F_OK) != 0; i++) {
            int st = 0;
            if (waitpid(running, &st, WNOHANG) == running) {
                // The call above has already reaped the process, so TearDown must not wait for it
                // or signal it.
                running = -1;
                FAIL() << "the run ended before the module ran\n" << slurp(dir.file("run.out"));
            }
            usleep(100000);
        }
        ASSERT_EQ(access(mark.c_str(), F_OK), 0) << slurp(dir.file("run.out"));
        // Read while the run is alive, since the entry goes with the process. Arguments are
        // separated by zero bytes, which slurp keeps. Finding the user name first shows that the
        // text really is the command line, so the two absences mean something.
        std::string cmdline = slurp("/proc/" + std::to_string(running) + "/cmdline");
        EXPECT_NE(cmdline.find("BXR_DFA_SI_ZQ_USER=backup"), std::string::npos);
        EXPECT_EQ(cmdline.find(encoded), std::string::npos);
        EXPECT_EQ(cmdline.find(PASSWORD), std::string::npos);
        ASSERT_EQ(kill(running, sig), 0);
        pid_t module_pid = (pid_t)atoi(slurp(mark).c_str());
        // The signal to the run is already on its way, and the run is waiting for its module.
        // Ending the module lets it come back and act on the request to stop.
        if (sig == SIGTERM && module_pid > 0) kill(module_pid, SIGKILL);
        ran ended = wait_for(running);
        // After SIGKILL the module has lost its parent and would sleep on for the rest of its 600
        // seconds.
        if (module_pid > 0) kill(module_pid, SIGKILL);
        if (sig == SIGKILL) {
            EXPECT_EQ(ended.signal, SIGKILL);
        } else {
            // No signal and a non-zero code: the run handled SIGTERM, ended by itself and still
            // had time to report its job as failed. After SIGKILL there is no such report to ask
            // for.
            EXPECT_EQ(ended.signal, 0) << RUN_INFO(ended);
            EXPECT_NE(ended.status, 0) << RUN_INFO(ended);
            EXPECT_NE(job_attrs(90).find("completion status=failed"), std::string::npos) << job_attrs(90);
        }
        // nothing counts as complete: no record row, no catalogue row, no job ended as succeeded
        EXPECT_EQ(ended.out.find("inserted the backup record"), std::string::npos) << ended.out;
        EXPECT_EQ(ended.out.find("succeeded"), std::string::npos) << ended.out;
        // The catalogue is asked by the folder's path, so an entry left by either round would show
        // here with its signal number.
        EXPECT_TRUE(catalogued(root).empty()) << sig;
        EXPECT_EQ(job_attrs(90).find("completion status=succeeded"), std::string::npos);
    }

    // the next run saves everything, and what it saved recovers equal
    jobd.reset(new kptest::jobd_standin());
    invocation again;
    // Without the directives, so "held" is saved as an ordinary file and the recovered tree can be
    // compared whole.
    again.args = si({root});
    again.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
    ran got = save(again);
    ASSERT_EQ(got.status, 0) << RUN_INFO(got);
    std::vector<uint64_t> ids = catalogued(root);
    ASSERT_EQ(ids.size(), 1u);
    std::string file;
    // The killed runs may have left data files, so the right one is found by the catalogued id. Id
    // 12 looks for "/12.ss"; the slash keeps "112.ss" from matching.
    for (const std::string &f : data_files())
        if (f.find("/" + std::to_string(ids[0]) + ".ss") != std::string::npos) file = f;
    ASSERT_FALSE(file.empty()) << sh("find '" + appliance + "'");
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(file, root, dest), ASMFILE_GOOD);
    expect_equal_trees(root, dest);
}

TEST_F(SaveCommand, WithoutAPathTheCurrentFolderIsSaved)
{
    std::string root = make_tree("tree");
    invocation v;
    // No path among the arguments, so the folder the run starts in is what gets saved.
    v.args = si({});
    v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
    v.cwd = root;
    ran got = save(v);
    ASSERT_EQ(got.status, 0) << RUN_INFO(got);
    std::vector<std::string> files = data_files();
    ASSERT_EQ(files.size(), 1u);
    // make_tree returned the resolved path, and the catalogue must hold the save set under that
    // absolute name and not under ".".
    EXPECT_EQ(catalogued(root).size(), 1u) << "the save set is the folder the run started in";
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(files[0], root, dest), ASMFILE_GOOD);
    expect_equal_trees(root, dest);
}

TEST_F(SaveCommand, AFileListedAloneIsSavedByTheModuleItsFoldersDirectiveNames)
{
    std::string root = make_tree("tree");
    std::ofstream(root + "/held.db") << "rows as the module saw them\n";
    // what the module writes: the save stream of the file as it then was, made by a plain save
    invocation plain;
    plain.args = si({root + "/held.db"});
    plain.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
    ran first = save(plain);
    ASSERT_EQ(first.status, 0) << RUN_INFO(first);
    ASSERT_EQ(data_files().size(), 1u);
    std::string stream = dir.file("module.stream"), args = dir.file("module.args");
    // The data file of the plain save is itself a valid save stream, so the module can later write
    // it out unchanged. It is copied because the device folder is emptied next.
    ASSERT_TRUE(run_ok("cp '" + data_files()[0] + "' '" + stream + "'"));
    sh("rm -rf '" + appliance + "/zq1/su1/dev/'*");
    jobd.reset(new kptest::jobd_standin());
    // the file changes; a walk of it would save the change, the module saves its own stream
    std::ofstream(root + "/held.db") << "rows the walk must not read\n";

    // the program beside a module that notes its arguments and writes that stream
    program = bin + "/bxrsave";
    ASSERT_TRUE(run_ok("cp '" KP_BXRSAVE "' '" + program + "'"));
    std::string module = bin + "/noteasm";
    // Each argument goes on a line of its own, so the checks below can match whole arguments by
    // their newlines. The paths are written into the script, and the stream goes to its standard
    // output.
    std::ofstream(module) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args << "'\ncat '" << stream << "'\n";
    ASSERT_EQ(chmod(module.c_str(), 0755), 0);
    std::string directives = dir.file("directives");
    std::ofstream(directives) << "<< \"" << root << "\" >>\nnoteasm: held.db\n";
    invocation v;
    v.args = si({"-f", directives, root + "/held.db"});
    v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
    ran got = save(v);
    ASSERT_EQ(got.status, 0) << RUN_INFO(got);
    // the module was handed the file, in its folder
    std::string handed = slurp(args);
    // The save mode comes as the first argument, then somewhere "-p" with the folder and its
    // closing slash, and the bare file name last.
    EXPECT_EQ(handed.compare(0, 3, "-s\n"), 0) << handed << got.out;
    EXPECT_NE(handed.find("-p\n" + root + "/\n"), std::string::npos) << handed;
    // Fatal, because a shorter text would make size() - 8 wrap round and substr throw. The 8 is
    // "held.db" with its newline, 7 + 1.
    ASSERT_GE(handed.size(), 8u) << got.out;
    EXPECT_EQ(handed.substr(handed.size() - 8), "held.db\n") << handed;
    std::vector<std::string> files = data_files();
    ASSERT_EQ(files.size(), 1u) << sh("find '" + appliance + "'");
    std::string dest = dir.file("dest");
    EXPECT_EQ(recover(files[0], root, dest), ASMFILE_GOOD);
    // The earlier text comes back, although the file on disk holds the later one. That can only
    // come from the module's stream, not from a walk of the file.
    EXPECT_EQ(slurp(dest + "/held.db"), "rows as the module saw them\n") << got.out;
}

// ---- the small routines ----

TEST(SaveRoutines, RelativeRetentionTakesDigitsOnly)
{
    struct row {
        const char *text;
        int ok;
        int64_t out;
    } rows[] = {{"30", 1, 2592000}, {"", 1, 0}, {"3x", 0, 0}, {"-1", 0, 0}, {"1 ", 0, 0}};
    for (const row &r : rows) {
        // -7 is a value no row expects, so a refused text must also have set the result to 0. "30"
        // gives 30 * 86400 = 2592000, and an empty text is accepted as 0; a sign, a letter or a
        // trailing space is refused.
        int64_t out = -7;
        EXPECT_EQ(parse_relative_retention(r.text, &out), r.ok) << r.text;
        EXPECT_EQ(out, r.out) << r.text;
    }
}

TEST(SaveRoutines, TheCommandLineShowsNoPasswordValue)
{
    struct row {
        std::vector<std::string> args;
        // The mask has eight stars whatever the length of the value, and a value with a space in
        // it is hidden whole. Options that name no secret, such as "-x /box", stay as they are.
        std::string shown;
    } rows[] = {
        {{"bxrsave", "-a", "BXR_DFA_SI_ZQ_PASSWORD=abc xyz", "/x"},
         "bxrsave -a BXR_DFA_SI_ZQ_PASSWORD=******** /x"},
        {{"bxrsave", "-a", "password=ax", "-p", "xx", "/x"}, "bxrsave -a password=******** -p ******** /x"},
        {{"bxrsave", "-x", "/box"}, "bxrsave -x /box"},
        // the rule kelsave's command line follows too
        {{"bxrsave", "-a", "MY_SECRET=s1", "-a", "X_CREDENTIAL=s2", "-pVALUE", "/x"},
         "bxrsave -a MY_SECRET=******** -a X_CREDENTIAL=******** -p******** /x"},
        {{"bxrsave", "--api-secret", "s3", "/x"}, "bxrsave --api-secret ******** /x"},
    };
    for (const row &r : rows) {
        std::vector<char *> argv;
        // The pointers lead into the row's own strings, which are const: the masking has to happen
        // in line and leave the arguments alone.
        for (const std::string &a : r.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        char line[SAVE_CMDLINE_SIZE];
        ASSERT_EQ(masked_command_line((int)argv.size(), argv.data(), line, sizeof line), 1);
        EXPECT_EQ(std::string(line), r.shown);
    }
}

TEST(SaveRoutines, TheCopyOfStandardInputIsPrivateFromItsCreation)
{
    kptest::tempdir dir;
    // The copy goes to the "tmp" folder under this path, which is created here because the test
    // has no full install folder.
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
    std::string in = dir.file("in");
    std::string text(30000, 'd');
    std::ofstream(in) << text;
    // Descriptor 0 belongs to the whole test program, so the original is kept aside and put back
    // before the first assertion that could leave the test.
    int saved = dup(0);
    int fd = open(in.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
    // With an empty mask, the mode that the file is created with comes through unchanged. The 0600
    // below is then the doing of copy_stdin_to_tempfile and not of the caller's mask.
    mode_t old = umask(0);
    char *path = copy_stdin_to_tempfile();
    umask(old);
    dup2(saved, 0);
    close(saved);
    // Reading to the end may leave the end-of-file mark on stdin; cleared, so that a later reader
    // in this process starts clean.
    clearerr(stdin);
    ASSERT_NE(path, nullptr);
    std::string p = path;
    EXPECT_EQ(p.rfind(dir.file("tmp") + "/sd", 0), 0u) << p;
    // The name adds 9 characters to the folder: "/sd" and six more that make it unique.
    EXPECT_EQ(p.size(), dir.file("tmp").size() + 9);
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(p), text);
    // The file and the returned string both belong to the caller, so each is released here.
    unlink(path);
    free(path);
    unsetenv("BXR_DIR_PATH");
}

TEST(SaveRoutines, TheRolloverFolderOptionNamesTheConnectingFolderData)
{
    kptest::name_v6_loopback();
    // The path is a variable of the whole process; emptied first, so that a value from earlier
    // cannot pass the check at the end.
    Save_conndir_path[0] = '\0';
    char *argv[] = {const_cast<char *>("bxrsave"), const_cast<char *>("-d"), const_cast<char *>("/roll/over"),
                    const_cast<char *>("-Q"), nullptr};
    testing::internal::CaptureStderr();
    // The command runs inside the test process here. "-Q" is refused with the usage text, which
    // ends it after "-d" was taken and before anything is saved. The count of 4 leaves out the
    // closing null.
    int r = save_main(4, argv, nullptr, 1, nullptr, nullptr, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, 1);
    EXPECT_NE(err.find("usage: bxrsave [<options>] [path ...]"), std::string::npos) << err;
    EXPECT_STREQ(Save_conndir_path, "/roll/over");
}

// Under mode 65 the variable marks the run as one under the data-protection
// manager; other modes leave the flag as it was.
TEST(SaveRoutines, TheDataProtectionManagerVariableSetsTheSessionFlagOnlyInItsMode)
{
    kptest::name_v6_loopback();
    struct Row {
        int mode;
        const char *value; // null: unset
        // Under mode 65 the flag starts at the opposite of what is expected, so each of those rows
        // proves an assignment: "TRUE" and "true" set it, while another word or no variable clears
        // it.
        uint32_t before, after;
    } rows[] = {
        {65, "TRUE", 0, 1}, {65, "true", 0, 1}, {65, "yes", 1, 0}, {65, nullptr, 1, 0}, {1, "true", 0, 0},
    };
    for (const Row &r : rows) {
        if (r.value != nullptr)
            setenv("istrellmintegrated", r.value, 1);
        else
            unsetenv("istrellmintegrated");
        get_bxr_t_varp()->dpm_run = r.before;
        // an unusable switch ends the command right after the flag is taken
        char *argv[] = {const_cast<char *>("bxrsave"), const_cast<char *>("-a"),
                        const_cast<char *>("ENABLE_FCOW=maybe"), const_cast<char *>("."), nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = save_main(4, argv, nullptr, r.mode, nullptr, nullptr, 0);
        // The text is thrown away, but both captures must be ended before the next row can start
        // new ones.
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 1) << r.mode << " " << (r.value ? r.value : "-");
        EXPECT_EQ(get_bxr_t_varp()->dpm_run, r.after) << r.mode << " " << (r.value ? r.value : "-");
    }
    unsetenv("istrellmintegrated");
}

TEST(SaveRoutines, TheEnvironmentSetterKeepsNothingOfItsCaller)
{
    std::string value = "group-1";
    set_env_var("BXR_GROUP_TEST", value.c_str());
    // Had the setter kept the caller's pointer, as putenv does, the environment would now read
    // "Xroup-1".
    value[0] = 'X';
    ASSERT_NE(getenv("BXR_GROUP_TEST"), nullptr);
    EXPECT_STREQ(getenv("BXR_GROUP_TEST"), "group-1");
    unsetenv("BXR_GROUP_TEST");
}

} // namespace

namespace
{

// A cluster node whose map gives each of two virtual hosts one of two mounted folders.
struct ClusterSave : SaveCommand {
    std::string layer, vol1, vol2;
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns from that function alone, and so does a skip.
        // Both are asked for here, so that no folders are built on a setting that is not there.
        ASSERT_NO_FATAL_FAILURE(SaveCommand::SetUp());
        if (IsSkipped()) return;
        layer = dir.file("sbin");
        ASSERT_EQ(mkdir(layer.c_str(), 0755), 0);
        vol1 = make_tree("vol1");
        vol2 = make_tree("vol2");
        // Makes the two trees differ, so that a save set with the wrong host's paths cannot
        // recover as equal to the other.
        std::ofstream(vol2 + "/only2") << "the second host's own file\n";
        std::ofstream(layer + "/map.txt")
            << "clu_type: BXR_LC_TYPE;\nnodename: node7;\n"
            << "hostname: vhost1;\nlocal: TRUE;\nowned paths: " << vol1 << ";\n"
            << "hostname: vhost2;\nlocal: TRUE;\nowned paths: " << vol2 << ";\n";
        // The script looks for the map beside itself, so it also works when it is called from
        // /usr/sbin through the overlay.
        std::ofstream(layer + "/lcmap") << "#!/bin/sh\ncat \"$(dirname \"$0\")/map.txt\"\n";
        ASSERT_EQ(chmod((layer + "/lcmap").c_str(), 0755), 0);
    }
    invocation on_cluster(std::vector<std::string> args)
    {
        invocation v;
        v.args = si(args);
        v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
        // The layer puts the map command in the run's /usr/sbin, and the two folders become mount
        // points there; the host's own mounts stay as they are.
        v.sbin_layer = layer;
        v.mounts = {vol1, vol2};
        return v;
    }
    // The data file whose stream names root.
    std::string file_of(const std::string &root)
    {
        std::string found;
        // The closing slash keeps the folder from matching a longer name that starts the same way.
        // A second match is reported, and no match returns an empty string for the caller to
        // check.
        for (const std::string &f : data_files())
            if (slurp(f).find(root + "/") != std::string::npos) {
                EXPECT_EQ(found, "") << root << " is in two save sets";
                found = f;
            }
        return found;
    }
};

TEST_F(ClusterSave, EachOwningHostSavesItsOwnPathsUnderAChildJobOfTheCommand)
{
    struct row {
        const char *what;
        std::vector<std::string> paths;
        std::vector<std::string> hosts; // the child jobs' hosts; none when one host saves under the command's
    } rows[] = {
        {"two owners", {vol1, vol2}, {"vhost1.example.test", "vhost2.example.test"}},
        {"one owner", {vol2}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        jobd.reset(new kptest::jobd_standin());
        // Job numbers count up from 5001 here, so the command's job and its children can be told
        // apart: with two owners the children are 5002 and 5003.
        jobd->count_jobids = true;
        sh("rm -rf '" + appliance + "/zq1/su1/dev/'*");
        ran got = save(on_cluster(r.paths));
        ASSERT_EQ(got.status, 0) << RUN_INFO(got);
        for (const char *failed : {"Unable to end", "Cannot determine the job ID", "Unable to update"})
            EXPECT_EQ(got.out.find(failed), std::string::npos) << got.out;

        // the command's job first, then one child job per host, its parent the command's job
        std::vector<kptest::job_seen> made = jobd->of(60);
        ASSERT_EQ(made.size(), r.hosts.size() + 1) << job_attrs(100);
        // In these requests f[2] is the host and f[4] the parent job. The command's own job has
        // the parent "0".
        EXPECT_EQ(made[0].f[4], "0");
        for (size_t k = 0; k < r.hosts.size(); k++) {
            EXPECT_EQ(made[k + 1].f[2], r.hosts[k]);
            EXPECT_EQ(made[k + 1].f[4], "5001");
        }
        std::string added = job_attrs(100);
        std::string ended;
        // The command's figures start at -1, so a report that never came cannot equal a sum of the
        // children that stayed at 0.
        long long files = 0, kbytes = 0, command_files = -1, command_kbytes = -1;
        for (auto &e : jobd->of(90)) {
            ended += e.f[0] + ": " + e.f[1] + "\n";
            // Reads the number after "name=" in this report. A missing field gives -1, which is no
            // valid count, so it disturbs the comparison below instead of passing as zero.
            auto value = [&](const std::string &name) {
                size_t at = e.f[1].find(name + "=");
                return at == std::string::npos ? -1LL : atoll(e.f[1].c_str() + at + name.size() + 1);
            };
            if (e.f[0] == "5001") {
                command_files = value("file count");
                command_kbytes = value("data size");
            } else {
                files += value("file count");
                kbytes += value("data size");
            }
        }
        // each job ended once; the command's job last, with the sum of its children's sizes and counts
        ASSERT_EQ(jobd->of(90).size(), r.hosts.size() + 1) << ended;
        // The command's totals are made from its children's reports, so its own end has to come
        // after all of theirs.
        EXPECT_EQ(jobd->of(90).back().f[0], "5001") << ended;
        EXPECT_EQ(jobd->of(70).size(), r.hosts.size() + 1) << ended;
        for (size_t k = 0; k < r.hosts.size(); k++) {
            std::string id = std::to_string(5002 + k);
            EXPECT_NE(added.find("parent job id=5001"), std::string::npos) << added;
            EXPECT_NE(ended.find(id + ": completed savetime="), std::string::npos) << ended;
            for (const char *name : {"completion severity=", "completion status=succeeded", "level=full",
                                     "saveset time=", "file count=", "data size="}) {
                size_t at = ended.find(id + ": ");
                // Fatal, because the line is cut out from this position. All the fields must stand
                // in that one report of the child job, not just somewhere in the collected text.
                ASSERT_NE(at, std::string::npos) << ended;
                std::string line = ended.substr(at, ended.find('\n', at) - at);
                EXPECT_NE(line.find(name), std::string::npos) << line;
            }
        }
        if (r.hosts.empty()) {
            // A single owner gets no child job: the save runs under the command's own job, which
            // then carries the virtual host's name.
            EXPECT_NE(added.find("host=vhost2.example.test"), std::string::npos) << added;
            EXPECT_GT(command_files, 0) << ended;
        } else {
            EXPECT_EQ(command_files, files) << ended;
            EXPECT_EQ(command_kbytes, kbytes) << ended;
            EXPECT_GT(files, 0) << ended;
        }

        // one save set per host, holding that host's paths only, each recovered equal
        ASSERT_EQ(data_files().size(), r.paths.size());
        for (const std::string &root : r.paths) {
            std::string file = file_of(root);
            ASSERT_NE(file, "") << root;
            // Index and first letter of the row keep the folders apart, since both rows recover
            // vol2: "two owners" uses dest-0t and dest-1t, "one owner" uses dest-0o.
            std::string dest = dir.file("dest-" + std::to_string(&root - &r.paths[0]) + r.what[0]);
            EXPECT_EQ(recover(file, root, dest), ASMFILE_GOOD);
            expect_equal_trees(root, dest);
        }
    }
}

} // namespace

namespace
{
// A folder on no snapshot-capable volume: each path's block-based save fails on its own.
TEST_F(SaveCommand, AManualBlockBasedSaveRunsOneSessionPerPathNamedByItsAbsolutePath)
{
    std::string one = make_tree("one"), two = make_tree("two");
    struct row {
        const char *what;
        // A relative path counts from the test's folder, where the run starts; "two" must come out
        // as the absolute path of the second tree.
        std::vector<std::string> paths; // as given
        std::vector<std::string> names; // the backups' names
    } rows[] = {
        {"one absolute path", {one}, {one}},
        {"an absolute and a relative path", {one, "two"}, {one, two}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        jobd.reset(new kptest::jobd_standin());
        invocation v;
        v.args = si({"-D", "1", "-z"});
        v.args.insert(v.args.end(), r.paths.begin(), r.paths.end());
        v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
        ran got = save(v);
        EXPECT_EQ(got.status, 1) << RUN_INFO(got);
        // Four steps for each path and three for the run as a whole: one path gives " of 7) ", two
        // paths give " of 11) ".
        const std::string steps = " of " + std::to_string(4 * r.paths.size() + 3) + ") ";
        size_t at =
            got.out.find("Identified a block based manual backup. Updating the total number of steps.");
        EXPECT_NE(at, std::string::npos) << got.out;
        // each path in its turn, under its absolute name, and none said to have succeeded
        for (const std::string &name : r.names) {
            // Each search goes on from the last match, so the messages must come in this order:
            // all of the first path before those of the second.
            at = got.out.find("Performing a manual block based backup for '" + name +
                                  "'. Updating the starting substep for the backup.",
                              at);
            ASSERT_NE(at, std::string::npos) << name << "\n" << got.out;
            at = got.out.find("Performing a block based backup for '" + name + "'", at);
            ASSERT_NE(at, std::string::npos) << name << "\n" << got.out;
        }
        EXPECT_EQ(got.out.find("succeeded"), std::string::npos) << got.out;
        if (r.paths.size() > 1) {
            EXPECT_NE(got.out.find("Real path to two is " + two + ". "), std::string::npos) << got.out;
        }
        // the step count of the loop; the last step says the backup was not completed
        size_t last = got.out.rfind("Step (");
        // Searched from the end, since the last step line tells how the run as a whole came out.
        ASSERT_NE(last, std::string::npos) << got.out;
        std::string line = got.out.substr(last, got.out.find('\n', last) - last);
        EXPECT_NE(line.find(steps), std::string::npos) << line;
        EXPECT_NE(line.find("Unable to complete the backup."), std::string::npos) << line;
        // nothing on the appliance; the job ends failed, and a server-independent run renames no job
        EXPECT_EQ(data_files().size(), 0u);
        EXPECT_EQ(job_attrs(100).find("saveset name="), std::string::npos) << job_attrs(100);
        EXPECT_NE(job_attrs(90).find("completion status=failed"), std::string::npos) << job_attrs(90);
    }
}
} // namespace

namespace
{

// A checkpoint-enabled save, its restart and the refusals that need no media database's records.
TEST_F(SaveCommand, CheckpointSavesAndTheirRefusals)
{
    std::string one = make_tree("one"), two = make_tree("two");
    char host[256] = "";
    // The refusal of a restart names this client, so the expected text is built from the machine's
    // own host name.
    ASSERT_EQ(gethostname(host, sizeof host), 0);
    struct row {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string message;
    } rows[] = {
        {"a non-index save",
         {"-S", "-k", "0", one},
         1,
         "Non-index saves not supported with checkpoint restart."},
        {"a new checkpoint save of two paths",
         {"-k", "0", one, two},
         1,
         "Multiple savepoints not allowed with checkpoint restart."},
        // the save sets of a server-independent backup are on the appliance, never in a media database
        {"a restart of a server-independent save",
         {"-k", "7", "."},
         1,
         "No savesets with checkpoint ID '7' are found for client '" + std::string(host) +
             "' in the media database."},
        {"a new checkpoint save of one path", {"-k", "0", one}, 0, "The backup of '" + one + "' succeeded."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        jobd.reset(new kptest::jobd_standin());
        sh("rm -rf '" + appliance + "/zq1/su1/dev/'*");
        invocation v;
        v.args = si(r.args);
        v.env = {std::string(SAVE_SI_PASSWORD_ATTR) + "=" + encoded};
        ran got = save(v);
        EXPECT_EQ(got.status, r.status) << RUN_INFO(got);
        EXPECT_NE(got.out.find(r.message), std::string::npos) << got.out;
        // Refused runs have a job as well, and it must be ended as failed and not left open.
        EXPECT_NE(
            job_attrs(90).find(r.status == 0 ? "completion status=succeeded" : "completion status=failed"),
            std::string::npos)
            << job_attrs(90);
        if (r.status != 0) {
            EXPECT_TRUE(data_files().empty()) << "a refused run saves nothing";
            // What follows is for a save that went through. One row does so, which is why a fixed
            // "dest" is enough; a second such row would need a folder of its own.
            continue;
        }
        std::vector<std::string> files = data_files();
        ASSERT_EQ(files.size(), 1u);
        std::string dest = dir.file("dest");
        EXPECT_EQ(recover(files[0], one, dest), ASMFILE_GOOD);
        expect_equal_trees(one, dest);
    }
}

} // namespace
