// The mount road with the installation's real iSCSI target: a full backup and
// an incremental of an ext4 volume, written by the image builders as a chain
// on a file device, are served by bxriscsi as the road starts it. The kernel
// initiator is not at hand, so an iscsiadm stand-in speaks iSCSI to the target
// through libiscsi: its discovery lists the target's name, its login reads the
// whole served disk with the CHAP name and secret the road set on the node
// record (after a login without them and one with another secret are refused)
// and attaches what it read as a read-only loop device, the disk the road then
// mounts. The files copied out through the mount equal the volume's last state
// (diff -r, getfacl, getfattr, stat, readlink), and the target is gone and
// reaped when the road has unmounted, without a word about a foreign process.
#include "agent/recover/bbrestore/BbbMount.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoversession.h"
#include "bxr/lib/media/zqmmdb.h"
#include "bxr/libasm/asm_t.h"
#include "liblocal/kpinit.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/agent/recover/bbrestore/mountroad.h"
#include "tests/bxr/lib/media/mmdb_standin.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace bbimage;
using kptest::slurp;

namespace
{

// The initiator in front of the real target. Node-record updates are kept in files
// of their own (the secret's value never goes to the log); discovery and login are
// libiscsi's, the session queries answer from what the login left.
const char *const INITIATOR = R"sh(#!/bin/sh
s='@STATE@'
log="$s"/iscsiadm.log
if [ "$7 $8" = "-o update" ]; then
    echo "iscsiadm $1 $2 $3 $4 $5 $6 $7 $8 $9 ${10}" >> "$log"
    (umask 077 && printf %s "${12}" > "$s/${10}")
    exit 0
fi
echo "iscsiadm $*" >> "$log"
case "$1 $2 $3" in
"-m discovery -t")
    iscsi-ls "iscsi://$6" > "$s"/ls.out 2>&1 || { cat "$s"/ls.out; exit 1; }
    sed -n 's/^Target:\([^ ]*\) Portal:\(.*\)$/\2 \1/p' "$s"/ls.out ;;
"--mode node --target")
    case "$7" in
    --login)
        [ "$(cat "$s"/node.session.auth.authmethod)" = CHAP ] || exit 1
        user=$(cat "$s"/node.session.auth.username)
        secret=$(cat "$s"/node.session.auth.password)
        at="127.0.0.1:${6#127.0.0.1:}/$4/0"
        for try in "without the secret:" "with another secret:$user%x$secret@"; do
            if iscsi-inq "iscsi://${try#*:}$at" > "$s"/inq.out 2>&1; then
                echo "a login ${try%%:*}: admitted" >> "$log"
            elif grep -q "Authentication failure" "$s"/inq.out; then
                echo "a login ${try%%:*}: refused" >> "$log"
            else
                cat "$s"/inq.out >> "$log"
            fi
        done
        if qemu-img convert -f raw -O raw "iscsi://$user%$secret@$at" "$s"/disk.raw > "$s"/read.out 2>&1; then
            echo "the disk read with CHAP: $(stat -c %s "$s"/disk.raw) bytes" >> "$log"
        else
            cat "$s"/read.out >> "$log"
            exit 1
        fi
        dev=$(losetup -f --show -P -r "$s"/disk.raw) || exit 1
        echo "$dev" > "$s"/loop
        [ -e "${dev}p1" ] || partx -a "$dev"
        echo "$6,1 $4" > "$s"/session ;;
    --logout)
        rm -f "$s"/session ;;
    esac ;;
"-m session ")
    [ -f "$s"/session ] && echo "tcp: [3] $(cat "$s"/session) (non-flash)" ;;
"-m session -P3")
    printf '\t\tAttached scsi disk %sp\t\tState: running\n' "$(basename $(cat "$s"/loop))" ;;
esac
exit 0
)sh";

// The lines of the initiator's log, without the session queries that poll for the login's disk.
std::vector<std::string> steps(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("iscsiadm -m session", 0) != 0) out.push_back(l);
    return out;
}

// Save set 7 of a file device in server-independent mode, its chain where the road's list names it,
// the real target as the installation's bxriscsi and the initiator stand-in first on PATH.
struct BbbRealTarget : MountRoadSession {
    std::unique_ptr<kptest::tempdir> root;
    kptest::envscope keepDir{"BXR_DIR_PATH"}, keepPath{"PATH"};
    LoopDevice reference; // the volume's last state, mounted read-only
    std::string state, referenceDir;
    int64_t volumeOffset = 0; // of the volume in the served disk

    void SetUp() override
    {
        std::string why = loop_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(mmdbtest::StandinTest::SetUp());
        root.reset(new kptest::tempdir);
        const std::string r = root->path(), bin = r + "/bin";
        state = r + "/initiator";
        // The target is the road's child: it takes the installation root from the inherited environment.
        kp_putenv2(("BXR_DIR_PATH=" + r).c_str());
        setenv("BXR_DIR_PATH", r.c_str(), 1);
        for (const std::string &d : {bin, r + "/logs", state})
            mkdir(d.c_str(), 0755);
        mkdir((r + "/tmp").c_str(), 0700);
        ASSERT_EQ(symlink(KP_BXRISCSI, (bin + "/bxriscsi").c_str()), 0);
        kp_putenv2(("PATH=" + bin + ":" + getenv("PATH")).c_str());
        std::ofstream(bin + "/getsebool") << "#!/bin/sh\necho 'nis_enabled --> on'\n";
        std::string script = INITIATOR;
        script.replace(script.find("@STATE@"), 7, state);
        std::ofstream(bin + "/iscsiadm") << script;
        chmod((bin + "/getsebool").c_str(), 0755);
        chmod((bin + "/iscsiadm").c_str(), 0755);
        free(recover_client);
        recover_client = strdup("client1");

        bxr_t *t = get_bxr_t_varp();
        const std::string unit = r + "/unit";
        enter_session(unit, unit, nullptr);

        // The volume's two states: links, a sparse file, owners, modes, times, ACLs and
        // extended attributes, and an incremental that changes, adds and removes some.
        const std::string vol = r + "/volume.raw";
        std::string out;
        why = fill_volume(vol, 16 * MiB, r + "/rw", [&](const std::string &m) {
            ASSERT_EQ(
                run("cd " + m +
                        " && mkdir -p docs/sub/deeper && printf alpha > docs/a.txt && printf beta > "
                        "docs/sub/b.txt && printf gamma > docs/sub/deeper/c.txt && printf old > "
                        "docs/gone.txt && ln -s a.txt docs/link && ln -s /nowhere/at/all docs/dangling && "
                        "truncate -s 3M docs/sparse.img && printf mid | dd of=docs/sparse.img bs=1 "
                        "seek=1048576 conv=notrunc 2>/dev/null && printf top > top.txt && chmod 0751 "
                        "docs/sub && chown 5:6 docs/sub/b.txt && setfacl -m u:nobody:rw docs/sub/b.txt "
                        "&& setfattr -n user.colour -v blue docs/sub && touch -d 2020-01-02T03:04:05 "
                        "docs/a.txt docs/sub/deeper",
                    &out),
                0)
                << out;
        });
        ASSERT_EQ(why, "");
        std::vector<uint8_t> full = read_all(vol);
        why = fill_volume(
            vol, 16 * MiB, r + "/rw",
            [&](const std::string &m) {
                ASSERT_EQ(
                    run("cd " + m +
                            " && printf 'alpha, changed' > docs/a.txt && rm docs/gone.txt && printf delta "
                            "> docs/sub/deeper/d.txt && ln -s sub/deeper/d.txt docs/newlink && setfacl -m "
                            "u:daemon:r docs/sub/deeper/d.txt && setfattr -n user.shade -v green "
                            "docs/sub/b.txt && chmod 0640 docs/sub/deeper/c.txt && touch -d "
                            "2021-03-04T05:06:07 docs/a.txt && touch -d 2020-01-02T03:04:05 "
                            "docs/sub/deeper",
                        &out),
                    0)
                    << out;
            },
            false);
        ASSERT_EQ(why, "");
        std::vector<uint8_t> last = read_all(vol);
        ASSERT_NE(full, last);

        // The incremental where the road's list names the save set's image, its full backup where
        // the incremental's parent locator leads.
        char leaf[4096];
        errinfo *e = zq_mi_get_ss_path2(t->dfa_si_attrs, leaf, sizeof leaf, 0);
        ASSERT_EQ(e, nullptr) << e->text;
        std::string base = leaf;
        for (int i = 0; i < 3; i++)
            base.erase(base.rfind('/'));
        ASSERT_EQ(run("mkdir -p " + base + "/01/02 $(dirname " + std::string(leaf) + ")"), 0);
        volumeOffset = backup(full, used(full), false, base + "/01/02/full.vhdx");
        EXPECT_EQ(backup(last, changed(full, last), true, leaf, nullptr, "..\\..\\01\\02\\full.vhdx"),
                  volumeOffset);

        referenceDir = r + "/reference";
        why = reference.attach(vol, false);
        ASSERT_EQ(why, "");
        ASSERT_TRUE(reference.mount(reference.device, referenceDir, "ro,noload", &out)) << out;

        open_context();
    }
    void TearDown() override
    {
        if (!root) return;
        leave_mount();
        std::string loop = slurp(state + "/loop");
        if (!loop.empty()) run("losetup -d " + loop.substr(0, loop.find('\n')));
        reference.release();
        leave_session();
        root.reset();
        mmdbtest::StandinTest::TearDown();
    }
    // What a command prints in folder.
    std::string listing(const std::string &folder, const std::string &command)
    {
        std::string text;
        EXPECT_EQ(run("cd " + folder + " && " + command, &text), 0) << text;
        return text;
    }
};

} // namespace

TEST_F(BbbRealTarget, AFileListComesBackThroughTheServedChainAndTheTargetIsReapedAfterTheUnmount)
{
    const std::string dest = root->path() + "/dest";
    std::ofstream(root->path() + "/list") << "/data/docs\n/data/top.txt\n";
    ctx->mode = BBB_MODE_FILE_LIST;
    ctx->listInput = strdup((root->path() + "/list").c_str());
    ctx->substituteFlag = 1;
    snprintf(ctx->relocation, sizeof ctx->relocation, "%s", dest.c_str());
    std::string messages;
    MountRoadResult e;
    {
        kptest::fdcapture err(2, root->path() + "/stderr");
        e = road(ctx);
        messages = err.finish();
    }
    const std::string log = slurp(state + "/iscsiadm.log");
    ASSERT_FALSE(e.failed) << e.text << messages << log;

    // The files as the incremental left them, not as the full backup held them.
    const std::string from = referenceDir + "/docs", to = dest + "/data/docs";
    std::string out;
    EXPECT_EQ(run("diff -r --no-dereference " + from + " " + to, &out), 0) << out;
    EXPECT_EQ(slurp(to + "/a.txt"), "alpha, changed");
    EXPECT_NE(access((to + "/gone.txt").c_str(), F_OK), 0);
    EXPECT_EQ(slurp(dest + "/data/top.txt"), "top");
    const std::string stats =
        "find . ! -type l -exec stat -c '%n %F %a %u %g %Y' {} + | sort && "
        "find . -type f -exec stat -c '%n %s' {} + | sort && "
        "find . -type l -exec sh -c 'for l; do echo \"$l -> $(readlink \"$l\")\"; done' "
        "sh {} + | sort";
    std::string s = listing(from, stats);
    EXPECT_NE(s.find("./newlink -> sub/deeper/d.txt"), std::string::npos) << s;
    EXPECT_EQ(listing(to, stats), s);
    const std::string acls = "getfacl -R -P . | tr '\\n' '|' | sed 's/||/\\n/g' | sort";
    std::string a = listing(from, acls);
    EXPECT_NE(a.find("user:daemon:r--"), std::string::npos) << a;
    EXPECT_EQ(listing(to, acls), a);
    const std::string xattrs = "getfattr -d -R -P . | tr '\\n' '|' | sed 's/||/\\n/g' | sort";
    std::string x = listing(from, xattrs);
    EXPECT_NE(x.find("user.shade=\"green\""), std::string::npos) << x;
    EXPECT_EQ(listing(to, xattrs), x);
    struct stat st;
    ASSERT_EQ(stat((to + "/sparse.img").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, st.st_size) << "the sparse file stays sparse";

    // The target was spoken to: the name it gave itself was discovered, the node record
    // got CHAP, the name and a secret before the login, only that secret let a session in,
    // and the whole disk was read through it.
    std::vector<std::string> calls = steps(log);
    ASSERT_EQ(calls.size(), 9u) << log;
    EXPECT_EQ(calls[0].rfind("iscsiadm -m discovery -t sendtargets -p 127.0.0.1:", 0), 0u) << log;
    for (size_t i = 0; i < 3; i++)
        EXPECT_NE(calls[1 + i].find("-o update -n node.session.auth." + std::string(i == 0   ? "authmethod"
                                                                                    : i == 1 ? "username"
                                                                                             : "password")),
                  std::string::npos)
            << log;
    EXPECT_NE(calls[4].find(" --login"), std::string::npos) << log;
    EXPECT_EQ(calls[5], "a login without the secret: refused") << log;
    EXPECT_EQ(calls[6], "a login with another secret: refused") << log;
    EXPECT_EQ(calls[7].rfind("the disk read with CHAP: ", 0), 0u) << log;
    EXPECT_EQ(run("cmp -n " + std::to_string(16 * MiB) + " -i " + std::to_string(volumeOffset) + ":0 " +
                      state + "/disk.raw " + root->path() + "/volume.raw",
                  &out),
              0)
        << "the served disk holds the volume's last state: " << out;
    EXPECT_NE(calls[8].find(" --logout"), std::string::npos) << log;
    EXPECT_EQ(slurp(state + "/node.session.auth.authmethod"), "CHAP");
    EXPECT_EQ(slurp(state + "/node.session.auth.username"), ISCSI_CHAP_NAME);
    EXPECT_EQ(slurp(state + "/node.session.auth.password").size(), 32u);
    EXPECT_EQ(log.find(slurp(state + "/node.session.auth.password")), std::string::npos)
        << "the secret is not logged";

    EXPECT_EQ(access(mountPoint.c_str(), F_OK), -1) << "unmounted and removed";
    EXPECT_EQ(access((root->path() + "/tmp/iscsi_7").c_str(), F_OK), -1);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the target ended and was reaped";
    EXPECT_EQ(messages.find("is no longer that server"), std::string::npos) << messages;
}
