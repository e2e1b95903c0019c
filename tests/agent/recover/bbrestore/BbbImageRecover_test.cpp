// The block-based recovery driver. The backup server, the media database and
// the volumes are stand-ins behind the driver's session calls; the target
// volume is a regular file (its size is its file's, the unmount and mount
// commands are recorded and answered 0). A full ext4 backup goes the whole
// road of BBBRecover onto the target file (cmp with the volume); an
// incremental chain goes through bbb_start_recover_ssets (cmp after each
// backup); a member that cannot be opened, a backup that is missing and a
// failing recover start are failures with the target untouched; the error
// paths of BBBRecover are a table; a quit raised while the media are bound
// ends the run as an interrupt before anything is written.
#include "agent/recover/MultiStreamImageRestore.h"
#include "agent/recover/bbrestore/BbbImageRecover.h"
#include "agent/recover/bbrestore/DestructiveVolumeRestore.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/browser/browsetree.h"
#include "bxr/browser/recoverattrs.h"
#include "bxr/browser/recoverlist.h"
#include "bxr/browser/recoversession.h"
#include "bxr/browser/requiredvols.h"
#include "bxr/lib/media/cloneflags.h"
#include "bxr/lib/media/mmd_xfer.h"
#include "bxr/lib/media/mmdb_reply.h"
#include "bxr/lib/storage/irecover.h"
#include "bxr/libasm/askoverwrite.h"
#include "liblocal/kp_kpui.h"
#include "liblocal/kp_mount.h"
#include "quillet/base/errfailure.h"
#include "rpc/lib/xdr_untyped.h"
#include "tests/agent/recover/bbrestore/backupserver.h"
#include "tests/agent/recover/bbrestore/bbimage.h"
#include "tests/agent/recover/bbrestore/mediastandin.h"
#include "tests/support/envscope.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string.h>
#include <string>
#include <sys/statvfs.h>
#include <vector>

using namespace bbimage;
using namespace mediastandin;

namespace
{

// The text of the error f throws, "" when it throws none.
template <typename F> std::string failure_text(F f)
{
    // Catches errfailure alone; any other exception passes through and ends the running test as a
    // failure. An error whose text is null also gives "".
    try {
        f();
    } catch (const errfailure &x) {
        return x.info()->text != nullptr ? x.info()->text : "";
    }
    return "";
}

// ---- the media database and volumes ----

struct CloneSpec {
    // make_ss copies these into ssc_cloneid, ssc_flag and the volume ID of the clone's single
    // fragment. Flags of 0 mean a usable clone; the tests set SSI_INCOMPLETE to have a clone
    // refused or passed over.
    int64_t id;
    uint32_t flags;
    uint32_t volume; // volume number
};
// The defaults describe a level 0, block-based save set with clone 1 on volume 1, a volume the
// default World also holds. SaveSetSpec{"4242"} is therefore recoverable as it stands, and a test
// changes only what its case is about.
struct SaveSetSpec {
    std::string id; // backup ID text
    int32_t level = 0;
    int64_t time = 1000;
    std::string name = "/data";
    std::map<std::string, std::string> attrs = {{"*BlockBasedBackup", "Yes"}};
    std::vector<CloneSpec> clones = {{1, 0, 1}};
};
// The family and type end up in v_family and v_mtype. The family does not settle the device state
// by itself: two volumes of the "disk" family can give different states when their types differ.
struct VolumeSpec {
    std::string name, family, type;
};

// The value starts zeroed because fetch_save_set compares the whole structure with memcmp. Text
// that does not parse is recorded as a test failure, but the function still returns; a clone
// number after the ID is parsed and dropped.
kpui_t parsed(const std::string &id)
{
    kpui_t k{};
    unsigned long clone = 0;
    EXPECT_EQ(string_to_kpui_cloneid(id.c_str(), &k, &clone), 1) << id;
    return k;
}

// The number lives in byte 19 alone, and fetch_volume reads the same byte back as its key. Numbers
// must stay within 0 to 255: the cast would turn 256 into 0.
volid_t volume_id(uint32_t n)
{
    volid_t v{};
    v.bytes[19] = uint8_t(n);
    return v;
}

// Builds the record from calloc and strdup memory, so ss_free can release it and fields not set
// here are zero. The caller gets a new copy each time and owns it.
ss_t *make_ss(const SaveSetSpec &s)
{
    ss_t *ss = static_cast<ss_t *>(calloc(1, sizeof(ss_t)));
    ss->ss_ssid = parsed(s.id);
    ss->ss_level = s.level;
    ss->ss_time = s.time;
    ss->ss_host = strdup("client1");
    ss->ss_name = strdup(s.name.c_str());
    for (const auto &a : s.attrs)
        attrlist_set(&ss->ss_al, a.first.c_str(), a.second.c_str());
    ss->ss_clones.ss_clones_len = uint32_t(s.clones.size());
    // With no clones the length is 0 and the array pointer stays null from the calloc above.
    if (!s.clones.empty())
        ss->ss_clones.ss_clones_val = static_cast<ssclone_t *>(calloc(s.clones.size(), sizeof(ssclone_t)));
    for (size_t i = 0; i < s.clones.size(); i++) {
        ssclone_t &c = ss->ss_clones.ss_clones_val[i];
        c.ssc_cloneid = s.clones[i].id;
        c.ssc_flag = s.clones[i].flags;
        // One fragment per clone places the whole clone on a single volume, which lets a case
        // choose the clone's device by its volume number alone.
        c.ssc_frag.ssc_frag_len = 1;
        c.ssc_frag.ssc_frag_val = static_cast<ssfrag_t *>(calloc(1, sizeof(ssfrag_t)));
        c.ssc_frag.ssc_frag_val[0].ssf_volid = volume_id(s.clones[i].volume);
    }
    return ss;
}

// What the stand-ins serve and what they were asked.
struct World {
    // Both fetch_save_set and query_chain look here. A new World has none, so code that assigns
    // World() must add its own save sets before the run.
    std::vector<SaveSetSpec> saveSets;
    // Holds the volume that the default clone of SaveSetSpec names; replacing the map means giving
    // the clones volumes that are in it.
    std::map<uint32_t, VolumeSpec> volumes = {{1, {"disk1", "disk", "adv_file"}}};
    // Each pair becomes one volreq in required_volumes, its second value being the status word,
    // such as VOL_ONLINE or VOL_OFFLINE.
    std::vector<std::pair<std::string, int>> required; // volume name and state bits
    // An ID listed here is answered only if saveSets holds it too; query_chain leaves out the
    // others without an error.
    std::vector<std::string> chain;                    // backup IDs of the chain query, oldest first
    bool chainFails = false;
    int chainQueries = 0;
    bool initFails = false, noServer = false, rebindFails = false;
    bool rstartFails = false, noBinding = false, quitAtBind = false, retrieveFails = false;
    bool emptyList = false;
    std::vector<uint32_t> nativeAtRetrieve; // the session's native-path switch at each direct-file try
    int rstarts = 0, rebinds = 0, pauses = 0, reports = 0;
    const std::vector<XdrMmdSegment> *segments = nullptr; // what the recover stream holds
    // Or the save set each recover session serves from a stand-in of its own thread, on these segments.
    const std::vector<uint8_t> *saveSet = nullptr;
    std::vector<std::pair<uint8_t, uint64_t>> layout;
    // The recover stream record of the incremental road: the requested backup's file.
    std::string requestedFile;
    SaveSetFiles *opened = nullptr;
    // Handed to the driver by retrieve_info; while it is null that call answers "no stream". The
    // World does not release it, so a test whose run never takes the stream has to detach it
    // itself.
    XDR *stream = nullptr;
};
// SetUp assigns a new World, and table cases that change switches or counters do so again at their
// start; without that, one case's failure switch or count would carry over into the next.
World world;
// The restore tasks call the stand-ins from their own threads.
std::mutex worldLock;
// A recover session's media on the thread that started it.
thread_local std::unique_ptr<StandIn> sessionMedia;

// An unknown ID gives null, which is how a case makes a backup missing from the media database: it
// leaves the save set out of the World or asks for another ID.
ss_t *fetch_save_set(const ssid_t *id)
{
    for (const SaveSetSpec &s : world.saveSets) {
        kpui_t k = parsed(s.id);
        if (memcmp(&k, id, sizeof k) == 0) return make_ss(s);
    }
    return nullptr;
}

// Like make_ss, returns a new heap record on each call. A volume number that the World does not
// hold gives null.
vol_t *fetch_volume(const volid_t *id)
{
    auto found = world.volumes.find(id->bytes[19]);
    if (found == world.volumes.end()) return nullptr;
    vol_t *v = static_cast<vol_t *>(calloc(1, sizeof(vol_t)));
    v->v_volid = *id;
    v->v_name = strdup(found->second.name.c_str());
    v->v_family = strdup(found->second.family.c_str());
    v->v_mtype = strdup(found->second.type.c_str());
    return v;
}

// The list begins with a zeroed head node that carries no volume; the required ones start at its
// next pointer. With nothing required the result is that head alone, not null.
volreq *required_volumes(entry *)
{
    volreq *head = static_cast<volreq *>(calloc(1, sizeof(volreq)));
    volreq **tail = &head->next;
    for (const auto &r : world.required) {
        volreq *v = static_cast<volreq *>(calloc(1, sizeof(volreq)));
        v->name = strdup(r.first.c_str());
        v->volume = strdup(r.first.c_str());
        v->status = r.second;
        *tail = v;
        // Moving the tail to the new node's next pointer keeps the World's order, and calloc has
        // already ended the list there with null.
        tail = &v->next;
    }
    return head;
}

// The old list is released first, so repeated builds do not leak it. With emptyList nothing
// replaces it, and the run ends with "No files to recover"; otherwise one zeroed entry is enough
// for the driver to go on.
void build_list()
{
    free_recover_list();
    if (world.emptyList) return;
    Recover.recover_list = static_cast<rlist_t *>(calloc(1, sizeof(rlist_t)));
}

// Answers 1 for success and 0 for failure, the reverse of the errinfo calls below, where null
// means success.
int runtime_init(const char *)
{
    return world.initFails ? 0 : 1;
}
char *find_server(const char *)
{
    return world.noServer ? nullptr : strdup("backup-server");
}
// Opening always succeeds here; a server session that cannot be had is produced by rebind instead.
errinfo *open_session(const char *)
{
    return nullptr;
}
errinfo *rebind()
{
    // The count goes up before the outcome is decided, so refused attempts are counted as well.
    // The lock is needed because several restore tasks may arrive here at once.
    std::lock_guard<std::mutex> hold(worldLock);
    world.rebinds++;
    return world.rebindFails ? msg_create(1, 55000, "server gone") : nullptr;
}

// The recover stream's record list: one entry per segment, its bytes as one chunk.
using backupserver::segment_list;

errinfo *rstart(rlist_t *, uint32_t, rstart_reply *reply)
{
    {
        // The lock covers just the counter. What follows reads switches and pointers that the test
        // sets before the run, and sessionMedia belongs to the calling thread. Counting first
        // means refused and unbound starts are included in rstarts.
        std::lock_guard<std::mutex> hold(worldLock);
        world.rstarts++;
    }
    if (world.rstartFails) return msg_create(2, 55000, "recover start refused");
    // Success without a binding: reply->rsi is left alone. The driver retries this answer, 25
    // starts in BBBRecover, whereas the refusal above ends the run after a single start.
    if (world.noBinding) return nullptr;
    reply->rsi = static_cast<recstream_info *>(calloc(1, sizeof(recstream_info)));
    reply->rsi->w[1] = 42;
    const std::vector<XdrMmdSegment> *segments = world.segments;
    if (world.saveSet != nullptr) {
        // Drops the thread's former media before the new ones are built. The next line alone would
        // construct the new StandIn while the old one still existed, because the argument of reset
        // is evaluated first.
        sessionMedia.reset();
        sessionMedia.reset(new StandIn(*world.saveSet, world.layout));
        segments = &sessionMedia->segments;
    }
    // When neither source is set, the record list stays null from the calloc.
    if (segments != nullptr) reply->rsi->rlist = segment_list(*segments);
    return nullptr;
}

errinfo *bind_media(recstream_info *, const char *, const char *)
{
    // The quit is raised but the call still succeeds, so the run can end as an interrupt only if
    // the driver looks at Quit after binding the media.
    if (world.quitAtBind) Quit = 1;
    return nullptr;
}

errinfo *retrieve_info(recstream_info *, XDR **xdrs)
{
    // Recorded before the failure switches are looked at, so failing tries leave their mark too.
    // That is how a test sees {1, 0}: the first try with the native path, the second without.
    world.nativeAtRetrieve.push_back(get_bxr_t_varp()->bbr_native_path);
    if (world.retrieveFails) return msg_create(3, 55000, "no direct file");
    if (world.stream == nullptr) return msg_create(3, 55000, "no stream");
    *xdrs = world.stream;
    return nullptr;
}

// Counts instead of sleeping. The 24 pauses of the longest retry case would otherwise take 24
// times 30 seconds, which is 12 minutes.
void pause_counted(unsigned seconds)
{
    EXPECT_EQ(seconds, 30u);
    world.pauses++;
}

errinfo *report(const char *, const errinfo *)
{
    world.reports++;
    return nullptr;
}

// The arguments are ignored and the answer follows the order of world.chain, not that of saveSets.
// Each match is a new record from make_ss, passed on through out. The chainQueries count includes
// failing queries.
errinfo *query_chain(const char *, const char *, int64_t, std::vector<ss_t *> &out)
{
    world.chainQueries++;
    if (world.chainFails) return msg_create(4, 55000, "range query failed");
    for (const std::string &id : world.chain)
        for (const SaveSetSpec &s : world.saveSets)
            if (s.id == id) out.push_back(make_ss(s));
    return nullptr;
}

// The members are given by position, so this order has to match bbb_recover_session_calls; calls
// with the same signature could be swapped without a compile error.
const bbb_recover_session_calls STAND_INS = {
    runtime_init,   find_server,  open_session,     rebind,     rstart, bind_media,    retrieve_info,
    fetch_save_set, fetch_volume, required_volumes, build_list, report, pause_counted, query_chain};

// ---- the target host ----

int file_size(int fd, uint64_t *size)
{
    struct stat st;
    // The target is a regular file, so its length comes from fstat. On failure the result is -1
    // and the size is left as it was.
    if (fstat(fd, &st) != 0) return -1;
    *size = uint64_t(st.st_size);
    return 0;
}
std::vector<std::string> commandsRun;
// Joins the arguments with single spaces, for example "/bin/umount /kp-image-target", and reports
// success. Nothing is executed, so the machine's own mounts are not touched, and the output string
// is not written.
int record_command(char *const argv[], std::string *)
{
    std::string call;
    for (int i = 0; argv[i] != nullptr; i++)
        call += (call.empty() ? "" : " ") + std::string(argv[i]);
    commandsRun.push_back(call);
    return 0;
}
// The volume restore's own save set lookup finds nothing in these tests; the save sets of the
// World are reached through the session calls instead.
ss_t *no_save_set(const ssid_t *)
{
    return nullptr;
}

// This path matters as a line in the test's mtab, where target_file ties it to the target file.
// The mount commands that name it are recorded, not run.
const std::string MOUNT_POINT = "/kp-image-target";

// Shared ground of the tests that need the driver: it installs the mount, volume and session hooks
// before a test and withdraws them after it, together with the process-wide state the driver
// reads.
struct ImageRecover : ::testing::Test {
    kptest::tempdir dir;
    // Members, not locals of SetUp, because the hook tables hold their c_str() pointers for as
    // long as the test runs.
    std::string mtab, procMounts;
    entry *root = nullptr;

    void SetUp() override
    {
        world = World();
        // The same ID that request() asks for, so a test which changes nothing finds its backup.
        world.saveSets.push_back(SaveSetSpec{"4242"});
        commandsRun.clear();
        mtab = dir.file("mtab");
        procMounts = dir.file("proc-mounts");
        std::ofstream(procMounts) << "proc /proc proc rw 0 0\n";
        std::ofstream(mtab) << "";
        kp_mount_methods m = {};
        m.mtab_path = mtab.c_str();
        kp_mount_config(&m);
        bbb_volume_restore_methods h = {file_size, record_command, procMounts.c_str(), &STAND_IN,
                                        no_save_set};
        bbb_volume_restore_config(&h);
        bbb_recover_session_config(&STAND_INS);
        Quit = 0;
        // The fixture keeps its own pointer beside the global Root. A case may then set Root to
        // null to play a missing browse tree, and TearDown can still free the entry.
        root = newentry();
        Root = root;
    }
    void TearDown() override
    {
        // Releases the media of the test's own thread. Restore tasks hold theirs in their own
        // thread_local pointer, which goes when the thread ends.
        sessionMedia.reset();
        free_recover_list();
        // The global is cleared before the entry is freed, so Root never points at released
        // memory.
        Root = nullptr;
        freeentry(root);
        Quit = 0;
        bbb_recover_session_config(nullptr);
        bbb_volume_restore_config(nullptr);
        kp_mount_config(nullptr);
        // The si_mode switch and the recover attributes are not part of the World. Several tests
        // set them, and left as they are they would steer the next test onto a different road.
        get_bxr_t_varp()->si_mode = 0;
        set_recover_attrs(nullptr);
    }
    // The file is filled with zeros so that a failed run can be proved to have written nothing by
    // comparing it with a zero vector. The mtab is truncated and rewritten, so the mount point
    // leads to the newest target only.
    std::string target_file(const std::string &name, uint64_t size)
    {
        std::string path = dir.file(name);
        write_all(path, std::vector<uint8_t>(size, 0));
        std::ofstream(mtab) << path << " " << MOUNT_POINT << " ext4 rw 0 0\n";
        return path;
    }
    // Gives the exit result of the cmp command, 0 when the files are identical. Its output is
    // dropped.
    int cmp(const std::string &a, const std::string &b)
    {
        std::string out;
        return run("cmp " + a + " " + b, &out);
    }
    // Builds a request that would pass the checks: an existing backup and an answer of 'Y', so no
    // question is asked. The name and ID are heap copies, and a case that replaces the ID frees
    // the old one first. The target is kept as the caller's pointer and must outlive the context;
    // null selects the file-level mount road.
    bbb_recover_ctx *request(const char *target)
    {
        bbb_recover_ctx *ctx = bbb_recover_ctx_new();
        ctx->target = target;
        ctx->ssName = strdup("/data");
        ctx->backupId = strdup("4242");
        ctx->answer = 'Y';
        // Stands for no open target; the tests expect the same value after a run of their own
        // opening has closed it.
        ctx->targetHandle = -1;
        return ctx;
    }
};

} // namespace

// ---- checks ----

TEST(ImageRecoverChecks, OnlyPlainBlockBasedSaveSetsAreRecoverable)
{
    // A save set has to pass on both its attribute and its name. The disaster recovery prefix
    // counts in either case of letters, while a pseudo save set needs both brackets: "<1>/data" is
    // refused and "<data" is accepted.
    struct Case {
        const char *what, *name, *bbb;
        bool want;
    } cases[] = {
        {"a block-based save set", "/data", "Yes", true},
        {"not block-based", "/data", "No", false},
        {"no attribute", "/data", nullptr, false},
        {"disaster recovery", "DISASTER_RECOVERY:/", "Yes", false},
        {"disaster recovery in lower case", "disaster_recovery:/", "Yes", false},
        {"a pseudo save set", "<1>/data", "Yes", false},
        {"only one bracket", "<data", "Yes", true},
    };
    for (const Case &c : cases) {
        SaveSetSpec s{"4242"};
        s.name = c.name;
        // Removes the default "Yes", so the row with a null attribute really has none, as opposed
        // to one saying "No".
        s.attrs.clear();
        if (c.bbb != nullptr) s.attrs["*BlockBasedBackup"] = c.bbb;
        ss_t *ss = make_ss(s);
        EXPECT_EQ(bbb_is_recoverable_ss(ss), c.want) << c.what;
        ss_free(ss);
    }
    EXPECT_FALSE(bbb_is_recoverable_ss(nullptr));
}

// The expected states are 1 for a disk clone, 3 for the cloud tier and 2 when neither was found.
// The third row shows the skipping: clone 12 is incomplete, so with no clone asked for the choice
// falls on 13, whose volume gives 3.
TEST_F(ImageRecover, TheCloneDeviceStateFollowsTheWantedClonesVolume)
{
    world.volumes = {{1, {"t1", "tape", "LTO"}},
                     {2, {"d2", "disk", "Dovrel"}},
                     {3, {"c3", "disk", "ZQ Cloud Tier"}},
                     {4, {"o4", "disk", "other"}}};
    struct Case {
        const char *what;
        std::vector<CloneSpec> clones;
        // A value of 0 asks for no particular clone, and the first usable one is taken. With
        // clones 11 and 12, asking for 0 yields 11 and asking for 12 passes over 11.
        uint64_t asked;
        int state;
        uint64_t got;
    } cases[] = {
        {"a tape clone first: taken as wanted, nothing found", {{11, 0, 1}, {12, 0, 2}}, 0, 2, 11},
        {"the wanted disk clone", {{11, 0, 1}, {12, 0, 2}}, 12, 1, 12},
        {"an incomplete clone is skipped", {{12, SSI_INCOMPLETE, 2}, {13, 0, 3}}, 0, 3, 13},
        {"the cloud tier, then a disk clone that is not wanted", {{13, 0, 3}, {12, 0, 2}}, 13, 3, 13},
        {"an unknown type", {{14, 0, 4}}, 0, 2, 14},
    };
    for (const Case &c : cases) {
        SaveSetSpec s{"4242"};
        s.clones = c.clones;
        ss_t *ss = make_ss(s);
        // Both input and output: the call replaces it with the clone it settled on, and
        // bbb_current_clone_id must then report the same one.
        uint64_t id = c.asked;
        EXPECT_EQ(bbb_get_clone_device_state(ss, &id), c.state) << c.what;
        EXPECT_EQ(id, c.got) << c.what;
        EXPECT_EQ(bbb_current_clone_id(), c.got) << c.what;
        ss_free(ss);
    }
    // In this mode the answer is 1 without a look at the clones, so even a null save set is
    // accepted.
    get_bxr_t_varp()->si_mode = 1;
    uint64_t id = 0;
    EXPECT_EQ(bbb_get_clone_device_state(nullptr, &id), 1);
}

TEST_F(ImageRecover, TheVolumeCheckJudgesClonesAndTheirDevices)
{
    world.volumes = {{1, {"disk1", "disk", "adv_file"}}, {2, {"tape2", "tape", "LTO"}}};
    struct Case {
        // The rows combine clone flags, device and kind of recovery. An incomplete clone is fatal
        // when the ID names it, as in "4242/1", but is passed over for clone 2 when only "4242" is
        // given. Tape is refused for file-level recovery and allowed for an image.
        const char *what;
        std::vector<CloneSpec> clones;
        const char *backupId;
        int32_t level;
        bool target;
        std::vector<std::pair<std::string, int>> required;
        int want;
        // Set only for a full image from tape. The incremental row differs from it just in its
        // level of 1, and passes the check with the flow still off.
        int tapeFlow;
        const char *message;
    } cases[] = {
        {"a disk clone with its volume online",
         {{1, 0, 1}},
         "4242",
         0,
         false,
         {{"disk1", VOL_ONLINE}},
         1,
         0,
         "Volume disk1 is online for the recovery of ssid"},
        {"the given clone is incomplete",
         {{1, SSI_INCOMPLETE, 1}},
         "4242/1",
         0,
         false,
         {},
         0,
         0,
         "is marked as incomplete or suspected. \tPlease provide a completed cloneid\n"},
        {"an incomplete clone is skipped without a clone id",
         {{1, SSI_INCOMPLETE, 1}, {2, 0, 1}},
         "4242",
         0,
         false,
         {{"disk1", VOL_ONLINE}},
         1,
         0,
         "Ignoring this ID for recovery.\n"},
        {"an off-line volume",
         {{1, 0, 1}},
         "4242",
         0,
         false,
         {{"disk1", VOL_OFFLINE}},
         0,
         0,
         "Required volume is in off-line state for the recovery of ssid"},
        {"file level from tape",
         {{2, 0, 2}},
         "4242",
         0,
         false,
         {{"tape2", VOL_ONLINE}},
         0,
         0,
         "from a non disk type device.\n"},
        {"a full image from tape turns the tape flow on",
         {{2, 0, 2}},
         "4242",
         0,
         true,
         {{"tape2", VOL_ONLINE}},
         1,
         1,
         "Performing a image level recovery of ssid"},
        {"an incremental image from tape passes",
         {{2, 0, 2}},
         "4242",
         1,
         true,
         {{"tape2", VOL_ONLINE}},
         1,
         0,
         nullptr},
        {"not a backup ID", {{1, 0, 1}}, "x/y", 0, false, {}, 0, 0, "Failed to parse ssid `x/y'\n"},
        {"no such save set", {{1, 0, 1}}, "4343", 0, false, {}, 0, 0, "Failed to get save set for ssid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world.saveSets.clear();
        // The save set always carries the ID 4242, whatever the row asks for; "4343" therefore
        // parses but finds nothing, while "x/y" fails at parsing.
        SaveSetSpec s{"4242"};
        s.level = c.level;
        s.clones = c.clones;
        world.saveSets.push_back(s);
        world.required = c.required;
        bbb_recover_ctx *ctx = request(c.target ? "/target" : nullptr);
        free(ctx->backupId);
        ctx->backupId = strdup(c.backupId);
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        int got = bbb_check_volume_online(ctx);
        // The messages of the table go to either stream, so both are joined and a row need not say
        // which one it expects.
        std::string said = err.finish() + out.finish();
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(ctx->tapeFlow, c.tapeFlow);
        if (c.message != nullptr) {
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
        }
        bbb_recover_ctx_free(ctx);
    }
}

TEST_F(ImageRecover, TheTargetQuestionAndTheWritableCheck)
{
    bbb_recover_ctx *ctx = request("/dev/kp-none");
    struct Case {
        char answer, want;
    } cases[] = {{'Y', 'Y'}, {'y', 'y'}, {'N', 'N'}, {'n', 'n'}};
    for (const Case &c : cases) {
        ctx->answer = c.answer;
        // The letter comes back as given, in its own case, so a caller has to accept both 'Y' and
        // 'y' as consent.
        EXPECT_EQ(bbb_confirm_image_target(ctx), c.want);
    }
    // No -i answer and no reply to read: refused, never overwritten unasked.
    ctx->answer = 0;
    std::string none = dir.file("no-replies");
    // Creates an empty file: the first attempt to read a reply meets the end of the file, so the
    // question is never answered by a terminal during a test run.
    fclose(fopen(none.c_str(), "w"));
    set_conflict_answer_file(none.c_str());
    {
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_EQ(bbb_confirm_image_target(ctx), 'N');
        EXPECT_NE(err.finish().find("left as it is: give -i Y to overwrite it."), std::string::npos);
    }
    // The answer file setting outlives this block and would otherwise keep pointing at a string of
    // this test.
    set_conflict_answer_file(nullptr);
    // An empty target and a missing context give 'E', an error distinct from the 'N' of a refusal.
    ctx->target = "";
    EXPECT_EQ(bbb_confirm_image_target(ctx), 'E');
    EXPECT_EQ(bbb_confirm_image_target(nullptr), 'E');
    bbb_recover_ctx_free(ctx);

    EXPECT_TRUE(bbb_check_writable_target(dir.path().c_str()));
    EXPECT_TRUE(bbb_check_writable_target(dir.file("missing/below").c_str()))
        << "an unknown path is not refused";
    // Whether /proc/sys is mounted read-only depends on the host, as in many containers. The
    // refusal is checked only where statvfs confirms it; elsewhere this part is passed over.
    struct statvfs st;
    if (statvfs("/proc/sys", &st) == 0 && (st.f_flag & ST_RDONLY) != 0) {
        kptest::fdcapture err(2, dir.file("stderr"));
        EXPECT_FALSE(bbb_check_writable_target("/proc/sys"));
        EXPECT_NE(err.finish().find("Unable to recover a backup to read-only file system.\n"),
                  std::string::npos);
    }
    kptest::fdcapture err(2, dir.file("usage"));
    // Both forms of the usage text go into one capture, and the expectations below look for their
    // parts in the joined output.
    bbb_usage(1);
    bbb_usage(0);
    std::string said = err.finish();
    EXPECT_NE(said.find("Usage:\n"), std::string::npos);
    EXPECT_NE(said.find("\tor\n"), std::string::npos);
    EXPECT_NE(
        said.find(" -S ssid[/clone id] [-s server] [-r Image recovery volume target] [-l Disk clone pool]\n"),
        std::string::npos);
}

TEST_F(ImageRecover, SaveSetListsAndTheirRecoverEntries)
{
    world.saveSets = {SaveSetSpec{"4240"}, SaveSetSpec{"4241"}, SaveSetSpec{"4242"}};
    world.saveSets[0].time = 100;
    world.saveSets[1].time = 200;
    world.saveSets[2].time = 300;
    bbb_sslist *list = nullptr;
    // The list pointer is replaced by the result on each call, because the new node becomes the
    // head. The times rise from 100 to 300, so the head ends up as the newest backup.
    for (const SaveSetSpec &s : world.saveSets)
        list = alloc_setup_one_sslist(list, make_ss(s), 0);
    kptest::fdcapture err(2, dir.file("stderr"));
    // The null result for a null save set is deliberately not assigned to list: that would lose
    // the three nodes already there.
    EXPECT_EQ(alloc_setup_one_sslist(list, nullptr, 0), nullptr);
    // Only two entries are asked for out of three nodes. Starting at the head this gives the times
    // 300 and 200, and the backup of time 100 is left out.
    rlist_t *entries = bbb_build_savetime_list(list, 2);
    EXPECT_EQ(bbb_build_savetime_list(nullptr, 1), nullptr);
    EXPECT_EQ(bbb_savetime_entry("4242", 300, 9), nullptr) << "a clone the backup does not have";
    EXPECT_EQ(bbb_savetime_entry("4343", 300, 0), nullptr);
    std::string said = err.finish();
    EXPECT_NE(said.find("NULL param to alloc_setup_one_sslist\n"), std::string::npos);
    EXPECT_NE(said.find("The save set list is empty.\n"), std::string::npos);
    EXPECT_NE(said.find("nonexistant cloneid '9'"), std::string::npos);
    EXPECT_NE(said.find("Unable to find backup '4343'.\n"), std::string::npos);
    // New nodes go in front: the newest first, and the entries in list order.
    ASSERT_NE(entries, nullptr);
    EXPECT_EQ(entries->first, 300);
    ASSERT_NE(entries->next, nullptr);
    EXPECT_EQ(entries->next->first, 200);
    EXPECT_EQ(entries->next->next, nullptr);
    bbb_rlist_free(entries);
    bbb_sslist_free(list);
}

// ---- the full image road ----

TEST_F(ImageRecover, AFullBackupIsRecoveredOntoTheTargetByTheWholeRoad)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    ASSERT_EQ(ext4_chain(dir, SIZE, chain), "");
    // The first state is the volume as the full backup saw it, kept as a file for cmp to compare
    // the target with.
    write_all(dir.file("want.raw"), chain.states[0]);
    std::string target = target_file("target", SIZE);
    bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str());
    std::vector<uint8_t> saveSet = full_save_set(chain, ctx);
    ctx->ssSize = int64_t(saveSet.size());
    // Splits the save set in two at 3 MiB + 512 bytes. The cut is not on a MiB boundary, so the
    // restore has to carry on across a segment end in the middle of its data.
    uint64_t a = 3 * MiB + 512;
    StandIn media(saveSet, {{1, a}, {2, saveSet.size() - a}});
    // Points into media, which is declared in the test body and so outlives the run that reads it.
    world.segments = &media.segments;
    world.required = {{"disk1", VOL_ONLINE}};
    kptest::fdcapture out(1, dir.file("stdout"));
    EXPECT_EQ(failure_text([&] { BBBRecover(0, ctx, nullptr); }), "");
    std::string said = out.finish();
    EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
    EXPECT_NE(said.find("Block based Image recovery of save-set ID '4242' on to target '" + MOUNT_POINT +
                        "' was successful.\n"),
              std::string::npos)
        << said;
    // A full backup needs one recover session and, when all goes well, one report.
    EXPECT_EQ(world.rstarts, 1);
    EXPECT_EQ(world.reports, 1);
    EXPECT_EQ(Recover.recover_list, nullptr) << "the recover list is dropped";
    EXPECT_EQ(ctx->targetHandle, -1);
    bbb_recover_ctx_free(ctx);
}

TEST_F(ImageRecover, EveryFailureOfTheRunIsItsError)
{
    const uint64_t SIZE = 4 * MiB;
    struct Case {
        const char *what;
        // Runs after the case has been given working defaults, so each row breaks one thing and
        // the error can be put down to it.
        std::function<void(bbb_recover_ctx *)> set;
        const char *error;
        // Shows how far the run got: 0 means it stopped before the recover start, 1 means it
        // failed at or after it, and 25 is the number of attempts when no binding comes back.
        int rstarts;
        const char *said = nullptr; // a line the run posts on standard error, when it posts one
    } cases[] = {
        {"no backup ID",
         [](bbb_recover_ctx *c) {
             free(c->backupId);
             c->backupId = strdup("");
         },
         "No save set ID was specified for recovery.\n\n", 0},
        {"the runtime cannot start", [](bbb_recover_ctx *) { world.initFails = true; },
         "Problem encounterd druing initialization steps for the calling Network program.\n", 0},
        {"no server", [](bbb_recover_ctx *) { world.noServer = true; }, "Unable to find server name.\n", 0},
        {"the volume is off-line",
         [](bbb_recover_ctx *) {
             world.required = {{"disk1", VOL_OFFLINE}};
         },
         "Required volume for the backup '4242' is offline.\n", 0},
        {"nothing marked", [](bbb_recover_ctx *) { world.emptyList = true; }, "No files to recover\n", 0},
        {"no browse tree", [](bbb_recover_ctx *) { Root = nullptr; }, "An interrupt was received.\n", 0},
        {"a quit before the session", [](bbb_recover_ctx *) { Quit = 1; }, "An interrupt was received.\n", 0},
        {"the server session cannot be opened", [](bbb_recover_ctx *) { world.rebindFails = true; },
         "server gone", 0},
        {"the recover start is refused", [](bbb_recover_ctx *) { world.rstartFails = true; },
         "recover start refused", 1, "recover start refused"},
        {"no media binding after every attempt", [](bbb_recover_ctx *) { world.noBinding = true; },
         "Unable to start the recovery session with the server for the save set '/data'.\n", 25,
         "Failed to start recover session with server. Will retry 0 times to establish the session.\n"},
        {"the answer is no", [](bbb_recover_ctx *c) { c->answer = 'n'; },
         "Block based recovery of save-set ID '4242' on to target '/kp-image-target' was aborted", 1},
        {"a quit while the media are bound", [](bbb_recover_ctx *) { world.quitAtBind = true; },
         "An interrupt was received.\n", 1},
        {"no volume length", [](bbb_recover_ctx *c) { c->volumeLength = -1; },
         "Unable to get the parameters to do Image recovery from file type devices\n", 1},
        {"the mount road cannot reach the direct file",
         [](bbb_recover_ctx *c) {
             // Without a target BBBRecover takes the mount road, which needs the direct file; the
             // failing retrieve call then becomes the error of the run.
             c->target = nullptr;
             world.retrieveFails = true;
         },
         "no direct file", 1, "no direct file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a full reset: earlier ones leave failure switches on, Root null or Quit
        // raised, and a later row would then fail for the wrong reason.
        world = World();
        world.saveSets.push_back(SaveSetSpec{"4242"});
        world.required = {{"disk1", VOL_ONLINE}};
        Root = root;
        Quit = 0;
        std::string target = target_file("target", SIZE);
        bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str());
        // Plausible geometry that lets the run past its parameter check; the row with a volume
        // length of -1 shows that the check is made. No row gets as far as using it for writing.
        ctx->batOffset = ctx->batLength = 4096;
        ctx->ssSize = ctx->startVolumeOffset = 1 * MiB;
        ctx->volumeLength = int64_t(SIZE);
        // Applied last, so it overrides the defaults above.
        c.set(ctx);
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        std::string got = failure_text([&] { BBBRecover(0, ctx, nullptr); });
        std::string said = err.finish();
        out.finish();
        EXPECT_EQ(got, c.error);
        if (c.said != nullptr) {
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        }
        EXPECT_EQ(world.rstarts, c.rstarts);
        // The pauses lie between attempts, so 25 starts make 24 pauses and the last failure is
        // reported without a further wait.
        if (c.rstarts == 25) {
            EXPECT_EQ(world.pauses, 24) << "a pause between attempts";
        }
        EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0)) << "nothing written";
        EXPECT_EQ(Recover.recover_list, nullptr);
        bbb_recover_ctx_free(ctx);
    }
    Quit = 0;
}

// A session that asks for a native (CIFS or NFS) path: when the direct file cannot be had that way,
// the second try goes through the appliance's client library, with the share switch cleared. Both
// roads that read the direct file; both tries failing is the run's error, nothing written.
TEST_F(ImageRecover, TheSecondTryAtTheDirectFileGoesThroughQuoralinkWithoutTheShareSwitch)
{
    const uint64_t SIZE = 4 * MiB;
    struct Case {
        const char *what;
        // Chooses the entry point and the target with it: the merge gets the mount point, the
        // mount road gets null.
        bool chain; // bbb_start_recover_ssets, else the mount road of BBBRecover
        const char *said;
    } cases[] = {
        {"the mount road", false,
         "Unable to access the direct file through CIFS or NFS. Trying to access the direct file through "
         "Quoralink.\n"},
        {"the merge of an incremental chain", true, "no direct file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world = World();
        SaveSetSpec s{"4242"};
        // Marks the backup as an increment, so that bbb_start_recover_ssets has a chain to merge.
        s.level = 1;
        world.saveSets.push_back(s);
        world.required = {{"disk1", VOL_ONLINE}};
        world.retrieveFails = true;
        Root = root;
        Quit = 0;
        std::string target = target_file("target", SIZE);
        bbb_recover_ctx *ctx = request(c.chain ? MOUNT_POINT.c_str() : nullptr);
        // Set after the World is renewed, because the switch lives in the session variables and
        // the previous row's second try has cleared it.
        get_bxr_t_varp()->bbr_native_path = 1;
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        std::string got = failure_text(
            [&] { c.chain ? bbb_start_recover_ssets(ctx, "backup-server") : BBBRecover(0, ctx, nullptr); });
        std::string said = err.finish() + out.finish();
        EXPECT_EQ(got, "no direct file");
        // Two entries prove there was exactly one retry, and their values that the share switch
        // was on for the first try and off for the second.
        EXPECT_EQ(world.nativeAtRetrieve, (std::vector<uint32_t>{1, 0}));
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0)) << "nothing written";
        bbb_recover_ctx_free(ctx);
    }
    // TearDown resets si_mode but not this switch.
    get_bxr_t_varp()->bbr_native_path = 0;
}

TEST_F(ImageRecover, AnUnmountOfABackupNotMountedEndsWellBeforeAnySession)
{
    // An installation of its own, whose tmp folder holds no mount point.
    kptest::envscope keepDir{"BXR_DIR_PATH"};
    setenv("BXR_DIR_PATH", dir.path().c_str(), 1);
    mkdir(dir.file("tmp").c_str(), 0700);
    // The global owns a heap string, so the old value is freed before the new copy takes its
    // place.
    free(recover_client);
    recover_client = strdup("client1");
    get_bxr_t_varp()->si_mode = 1;
    bbb_recover_ctx *ctx = request(nullptr);
    ctx->mode = BBB_MODE_UNMOUNT;
    kptest::fdcapture out(1, dir.file("stdout"));
    EXPECT_EQ(failure_text([&] { BBBRecover(0, ctx, nullptr); }), "");
    EXPECT_NE(out.finish().find("Backup '4242' has not been mounted and unmount has been requested.\n"),
              std::string::npos);
    // Neither a start nor a rebind was counted: the missing mount point is noticed before the
    // server is asked for a session.
    EXPECT_EQ(world.rstarts, 0);
    EXPECT_EQ(world.rebinds, 0);
    bbb_recover_ctx_free(ctx);
}

// ---- the incremental road ----

namespace
{

// The chain's images laid out as the data target keeps them: <device>/<h1>/<h2>/<id>.
struct ChainOnDevice {
    std::string device;
    // Oldest first, with the same index as the files and states of the Chain: ids[2] is the backup
    // after which the volume equals states[2].
    std::vector<std::string> ids = {"4240", "4241", "4242"};
    std::vector<std::string> files;
};

void lay_out(kptest::tempdir &dir, const Chain &chain, ChainOnDevice &on)
{
    on.device = dir.file("device");
    for (size_t i = 0; i < chain.files.size(); i++) {
        // The folders come from the same hash function the media code offers, computed on the
        // parsed ID. Hashes of 3 and 17, for example, would place backup 4240 at
        // <device>/03/17/4240.
        uint32_t h1 = 0, h2 = 0;
        mm_direct_file_compute_hashes(parsed(on.ids[i]), &h1, &h2);
        char folder[64];
        snprintf(folder, sizeof folder, "/%02d/%02d", int(h1), int(h2));
        std::string at = on.device + folder;
        // The images are copied, so a test can move a file on the device without harming the chain
        // it compares with.
        EXPECT_EQ(run("mkdir -p " + at + " && cp " + chain.files[i] + " " + at + "/" + on.ids[i]), 0);
        on.files.push_back(at + "/" + on.ids[i]);
    }
}

} // namespace

TEST_F(ImageRecover, AnIncrementalChainIsMergedOntoTheTargetAndAMissingMemberStopsIt)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    ASSERT_EQ(ext4_chain(dir, SIZE, chain), "");
    get_bxr_t_varp()->si_mode = 1;
    ChainOnDevice on;
    lay_out(dir, chain, on);
    // Tells the merge where the device's folders begin; TearDown drops the attribute again.
    set_recover_attr("Server independent device path", on.device.c_str());
    // A stored path that is no save-set id but climbs from the folders of hash 0 to the real image.
    uint32_t h1 = 0, h2 = 0;
    mm_direct_file_compute_hashes(parsed(on.ids[0]), &h1, &h2);
    char climbing[64];
    // Seen from <device>/00/00, two steps up and down again lead to the real image of the full
    // backup. A plain join of the paths would therefore open a valid file, so the expected error
    // shows that the stored path itself was refused.
    snprintf(climbing, sizeof climbing, "../../%02d/%02d/%s", int(h1), int(h2), on.ids[0].c_str());
    // The starting folder has to exist, since the system cannot resolve ".." through a missing
    // directory and the case would fail for that reason instead.
    ASSERT_EQ(run("mkdir -p " + on.device + "/00/00"), 0);
    struct Case {
        const char *what;
        size_t members; // of the chain, the requested one last
        bool removeFirst;
        bool dropRequested;
        const char *error;
        int32_t level = 1;              // of the requested backup
        bool noDevice = false;          // the recover stream's record names no device
        const char *badId = nullptr;    // the request's backup ID in place of the requested one's
        const char *fullPath = nullptr; // the full backup's "*VHDX_PATH" after its twenty characters
    } cases[] = {
        {"a manual backup alone, without a chain query", 1, false, false, "", -2},
        {"full and one increment", 2, false, false, ""},
        {"full and two increments", 3, false, false, ""},
        {"the full backup's file is missing", 3, true, false,
         "Unable to open file handle for block based backup save set"},
        {"the backup is not in the media database", 3, false, true,
         "No backup found with backup ID '4242'.\n"},
        {"the recover stream names no device", 3, false, false,
         "Unable to retreive AFTD save set information from the device.\n", 1, true},
        {"the backup ID is not one", 3, false, false, "Unable to check backup name '/data'.\n", 1, false,
         "not/a/backup"},
        {"the full backup's stored path leaves its folder", 3, false, false,
         "Unable to get save set path in the media from the media database for save set", 1, false, nullptr,
         climbing},
        {"the full backup's stored path names no save set", 3, false, false,
         "Unable to get save set path in the media from the media database for save set", 1, false, nullptr,
         "4240x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world = World();
        for (size_t i = 0; i < c.members; i++) {
            SaveSetSpec s{on.ids[i]};
            // The requested backup comes last and takes the row's level; before it the first is 0
            // and the others 1. Three members give 0, 1, 1. A single member takes the row's level,
            // here -2, because that test comes first.
            s.level = i + 1 == c.members ? c.level : i == 0 ? 0 : 1;
            s.time = int64_t(100 * (i + 1));
            // Twenty filler characters come before the part that names the save set, which is the
            // file's ID unless the row replaces it for the full backup.
            s.attrs["*VHDX_PATH"] =
                std::string(20, '.') + (i == 0 && c.fullPath != nullptr ? c.fullPath : on.ids[i]);
            // A dropped backup is missing from the media database but still listed in the chain,
            // so the failure comes from looking up the request itself.
            if (!(c.dropRequested && i + 1 == c.members)) world.saveSets.push_back(s);
            world.chain.push_back(on.ids[i]);
        }
        // Moved aside, not deleted: the rows share the files on the device, and the end of this
        // loop moves it back.
        if (c.removeFirst) ::rename(on.files[0].c_str(), (on.files[0] + ".away").c_str());
        // The recover stream's record: the requested backup's file on the local file device.
        SaveSetFiles requested({on.files[c.members - 1]});
        dirct_file_rlist_t reply{};
        reply.name = strdup(on.files[c.members - 1].c_str());
        aftdinfo *info = static_cast<aftdinfo *>(calloc(1, sizeof *info));
        *info = *requested.info;
        world.stream = initial_buf(requested.fds[0], &reply, nullptr, DEV_TYPE_AFTD, info, 0, 0);
        ASSERT_NE(world.stream, nullptr);
        // Ownership of the descriptor has passed to the stream. Left in this list it would be
        // closed a second time.
        requested.fds.clear(); // the stream closes it
        // The stream is first built in the usual way, then its record loses the descriptor and the
        // device information. Closing and freeing them here keeps them from leaking.
        if (c.noDevice) {
            drfile_info_t *record = dfr_record(world.stream);
            close(int(record->fd));
            record->fd = -1;
            free(record->aftd);
            record->aftd = nullptr;
        }

        std::string target = target_file("target", SIZE);
        bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str());
        free(ctx->backupId);
        ctx->backupId = strdup(c.badId != nullptr ? c.badId : on.ids[c.members - 1].c_str());
        ctx->startVolumeOffset = chain.volumeOffset;
        ctx->volumeLength = int64_t(SIZE);
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        std::string got = failure_text([&] { bbb_start_recover_ssets(ctx, "backup-server"); });
        std::string said = err.finish() + out.finish();
        if (*c.error == '\0') {
            EXPECT_EQ(got, "") << said;
            // The expected image depends on the chain's length: with two members the target must
            // equal states[1], the volume after the first increment.
            write_all(dir.file("want.raw"), chain.states[c.members - 1]);
            EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
            EXPECT_NE(said.find("Merge of block based backup chain complete.\n"), std::string::npos);
        } else {
            EXPECT_NE(got.find(c.error), std::string::npos) << got;
            EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0)) << "nothing written";
        }
        // The condition covers all three terms before the question mark. A manual backup has no
        // chain to ask for, and an unknown or malformed ID ends the run before the query; the
        // other rows make exactly one.
        EXPECT_EQ(world.chainQueries, c.level == -2 || c.dropRequested || c.badId != nullptr ? 0 : 1);
        if (c.dropRequested || c.badId != nullptr) {
            // The stream was never taken: end it here.
            xdrimmediate_detach(world.stream);
        }
        if (c.removeFirst) ::rename((on.files[0] + ".away").c_str(), on.files[0].c_str());
        // The reply and its list were made by this test for initial_buf, and it releases them once
        // the run is over.
        free(reply.name);
        bbb_rlist_free(reply.rlist);
        bbb_recover_ctx_free(ctx);
    }
}

// ---- the multi-stream task and its session set-up ----

TEST_F(ImageRecover, AMultiStreamTaskRestoresItsShareOnItsOwnDescriptor)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    ASSERT_EQ(ext4_chain(dir, SIZE, chain), "");
    write_all(dir.file("want.raw"), chain.states[0]);
    struct Case {
        const char *what;
        // Both failures happen before the task has data to write, which is why written is false
        // for them.
        bool noBinding, rebindFails;
        const char *error;
        bool written;
    } cases[] = {
        {"restored", false, false, "", true},
        {"no media binding", true, false,
         "Unable to start the recovery session with the server for the save set '/data'.\n", false},
        {"no server session", false, true, "server gone", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        world = World();
        world.saveSets.push_back(SaveSetSpec{"4242"});
        world.noBinding = c.noBinding;
        world.rebindFails = c.rebindFails;
        std::string target = target_file("target", SIZE);
        bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str());
        std::vector<uint8_t> saveSet = full_save_set(chain, ctx);
        ctx->ssSize = int64_t(saveSet.size());
        ctx->saveTime = 1000;
        // One segment holds the whole save set, as the single task here reads all of it.
        StandIn media(saveSet, {{1, saveSet.size()}});
        world.segments = &media.segments;
        // The test plays the part of the driver and opens the descriptor for the task. It also
        // closes it after the run and sets the handle to -1 before the context is freed.
        ctx->targetHandle = open_target_duplicate(target.c_str());
        ASSERT_GE(ctx->targetHandle, 0);
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        std::string got = failure_text([&] { BBBRecoverThread(ctx, "backup-server", get_bxr_t_varp()); });
        err.finish();
        out.finish();
        EXPECT_EQ(got, c.error);
        close_target(ctx->targetHandle);
        ctx->targetHandle = -1;
        if (c.written)
            EXPECT_EQ(cmp(target, dir.file("want.raw")), 0);
        else
            EXPECT_EQ(read_all(target), std::vector<uint8_t>(SIZE, 0));
        EXPECT_TRUE(commandsRun.empty()) << "a task neither unmounts nor mounts";
        // The task gives up after four tries at the server session, with three pauses between
        // them.
        if (c.rebindFails) {
            EXPECT_EQ(world.pauses, 3) << "four attempts, a pause between each";
        }
        bbb_recover_ctx_free(ctx);
    }
}

TEST_F(ImageRecover, TheSessionSetUpChecksTheVolumesAndHandsBackTheAttributes)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, int>> required;
        bool noServer;
        const char *error;
    } cases[] = {
        {"online", {{"disk1", VOL_ONLINE}}, false, ""},
        {"off-line", {{"disk1", VOL_OFFLINE}}, false, "Required volume for the backup '4242' is offline.\n"},
        {"no server", {}, true, "Unable to find server name.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Only these two fields vary from row to row; the save set from SetUp serves the whole
        // table.
        world.required = c.required;
        world.noServer = c.noServer;
        bbb_recover_ctx *ctx = request(dir.path().c_str());
        attrlist attrs = nullptr;
        // Set before the call so that it can be found in the returned list. The expectation below
        // holds for the failing rows too, so the attributes are handed back even when the set-up
        // ends in an error.
        set_recover_attr("JOB_ID", "77");
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        std::string got = failure_text(
            [&] { bbb_recover_session_init(ctx, c.noServer ? nullptr : "backup-server", &attrs); });
        err.finish();
        out.finish();
        EXPECT_EQ(got, c.error);
        EXPECT_STREQ(attrlist_getvalue(attrs, "JOB_ID"), "77");
        attrlist_free(attrs);
        bbb_recover_ctx_free(ctx);
    }
}

// ---- acceptance: backups restored onto target volumes, checked and mounted ----

namespace
{

// The files of a state of the ext4 chain as they were written into it, laid out under at.
void source_tree(kptest::tempdir &dir, size_t state, const std::string &at)
{
    const std::string first = dir.file("first.txt"), second = dir.file("second.txt");
    // The files keep.txt and big.bin are in every state. State 0 adds docs/first.txt; later ones
    // have docs/second.txt instead. State 2 brings docs/first.txt back, now with the content of
    // second.txt, and adds more/big.txt with that of first.txt.
    std::string script = "mkdir -p " + at + "/docs && cp " + second + " " + at + "/keep.txt && cp " +
                         dir.file("big.bin") + " " + at + "/big.bin";
    if (state == 0)
        script += " && cp " + first + " " + at + "/docs/first.txt";
    else
        script += " && cp " + second + " " + at + "/docs/second.txt";
    if (state == 2)
        script += " && cp " + second + " " + at + "/docs/first.txt && mkdir " + at + "/more && cp " + first +
                  " " + at + "/more/big.txt";
    EXPECT_EQ(run(script), 0);
}

enum class Road {
    Whole,       // BBBRecover: the recover session, then the full or the incremental road
    MultiStream, // the recover program's restore tasks, each a BBBRecoverThread
};

// count clone nodes of the backup, one per restore task.
void clone_list(bbb_recover_ctx *ctx, int count)
{
    for (int i = 0; i < count; i++) {
        bbb_clone_node *n = static_cast<bbb_clone_node *>(calloc(1, sizeof *n));
        n->idText = strdup(ctx->backupId);
        n->id = 1000;
        // Nodes are pushed in front; they are identical, so their order has no effect.
        n->next = ctx->cloneList;
        ctx->cloneList = n;
    }
}

} // namespace

// A fixture of its own gives these tests a separate suite name, so a gtest filter can select or
// leave out the acceptance run.
struct ImageRecoveryAcceptance : ImageRecover {
};

TEST_F(ImageRecoveryAcceptance, FullAndIncrementalBackupsComeBackWholeOntoTheirTargets)
{
    const uint64_t SIZE = 24 * MiB;
    Chain chain;
    ASSERT_EQ(ext4_chain(dir, SIZE, chain), "");
    ChainOnDevice on;
    lay_out(dir, chain, on);
    struct Case {
        const char *what;
        size_t state; // 0: the full backup; 2: the second increment, merged with its chain
        Road road;
        // Becomes the stream count, and on the multi-stream road also the number of clone nodes,
        // so both agree on how many tasks there are.
        int tasks;
    } cases[] = {
        {"the full backup by the whole recovery", 0, Road::Whole, 1},
        // The whole recovery prepares the target itself: it writes all of it, not one task's share.
        {"the full backup by the whole recovery with four tasks asked", 0, Road::Whole, 4},
        {"the full backup with one restore task", 0, Road::MultiStream, 1},
        {"the full backup with four restore tasks", 0, Road::MultiStream, 4},
        {"full and two increments", 2, Road::Whole, 1},
        {"full and two increments with four tasks asked: the merge writes the whole volume", 2, Road::Whole,
         4},
    };
    // Remembers the finished targets for the second half of the test, which mounts them after all
    // restores are done.
    std::vector<std::pair<std::string, size_t>> restored; // target, state
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; n++) {
        const Case &c = cases[n];
        SCOPED_TRACE(c.what);
        world = World();
        world.required = {{"disk1", VOL_ONLINE}};
        Root = root;
        commandsRun.clear();
        // The number in the name keeps the targets apart; with one shared name the later mount
        // check would see only the last restore.
        std::string target = target_file("target-" + std::to_string(n), SIZE);
        bbb_recover_ctx *ctx = request(MOUNT_POINT.c_str());
        ctx->streamCount = c.tasks;
        std::vector<uint8_t> saveSet;
        std::unique_ptr<SaveSetFiles> requested;
        dirct_file_rlist_t reply{};
        std::string e;
        kptest::fdcapture err(2, dir.file("stderr"));
        kptest::fdcapture out(1, dir.file("stdout"));
        if (c.state == 0) {
            get_bxr_t_varp()->si_mode = 0;
            world.saveSets.push_back(SaveSetSpec{"4242"});
            saveSet = full_save_set(chain, ctx);
            ctx->ssSize = int64_t(saveSet.size());
            ctx->saveTime = 1000;
            uint64_t a = 3 * MiB + 512;
            // A save set is given here and not a ready segment list, because four tasks may read
            // at once: rstart then builds separate media for each session on its own thread.
            world.saveSet = &saveSet;
            world.layout = {{1, a}, {2, saveSet.size() - a}};
            if (c.road == Road::Whole) {
                e = failure_text([&] { BBBRecover(0, ctx, nullptr); });
            } else {
                clone_list(ctx, c.tasks);
                e = failure_text(
                    [&] { BBBRecoverMultiStream(ctx, "backup-server", BBB_STREAM_RESTORE_CALLS); });
            }
        } else {
            // The increments are read from the data target's files, the requested one through the
            // recover stream's direct file.
            get_bxr_t_varp()->si_mode = 1;
            set_recover_attr("Server independent device path", on.device.c_str());
            // Includes the requested backup itself: state 2 enters 4240, 4241 and 4242 with the
            // times 100, 200 and 300.
            for (size_t i = 0; i <= c.state; i++) {
                SaveSetSpec s{on.ids[i]};
                s.level = i == 0 ? 0 : 1;
                s.time = int64_t(100 * (i + 1));
                s.attrs["*VHDX_PATH"] = std::string(20, '.') + on.ids[i];
                world.saveSets.push_back(s);
                world.chain.push_back(on.ids[i]);
            }
            requested.reset(new SaveSetFiles({on.files[c.state]}));
            ASSERT_TRUE(requested->allOpened);
            reply.name = strdup(on.files[c.state].c_str());
            aftdinfo *info = static_cast<aftdinfo *>(calloc(1, sizeof *info));
            *info = *requested->info;
            world.stream = initial_buf(requested->fds[0], &reply, nullptr, DEV_TYPE_AFTD, info, 0, 0);
            ASSERT_NE(world.stream, nullptr);
            requested->fds.clear(); // the stream closes it
            free(ctx->backupId);
            ctx->backupId = strdup(on.ids[c.state].c_str());
            ctx->startVolumeOffset = chain.volumeOffset;
            ctx->volumeLength = int64_t(SIZE);
            e = failure_text([&] { BBBRecover(0, ctx, nullptr); });
        }
        // Ends both captures before the expectations, so that their failure messages reach the
        // real output streams.
        std::string said = err.finish() + out.finish();
        EXPECT_EQ(e, "") << said;
        write_all(dir.file("want.raw"), chain.states[c.state]);
        EXPECT_EQ(cmp(target, dir.file("want.raw")), 0) << "the target is the volume after the backup";
        std::string fsck;
        // With -f the file system is checked even if it is marked as in order, and -n opens it
        // read-only and answers no to repairs, so the check cannot mend the target it is judging.
        EXPECT_EQ(run("e2fsck -fn " + target, &fsck), 0) << fsck;
        // An assertion, because the next two lines index the vector.
        ASSERT_EQ(commandsRun.size(), 2u);
        EXPECT_EQ(commandsRun[0], "/bin/umount " + MOUNT_POINT) << "unmounted once before the writes";
        EXPECT_EQ(commandsRun[1], "/bin/mount " + target + " " + MOUNT_POINT) << "mounted again after them";
        // A full backup takes one session by the whole road and one per task by the other, so four
        // tasks give 4. An incremental recovery takes 2: the run's own and the one for reading the
        // requested file.
        EXPECT_EQ(world.rstarts, c.road == Road::MultiStream ? c.tasks
                                 : c.state == 0              ? 1
                                                             : 2)
            << "one recover session per task; the chain's read has its own";
        free(reply.name);
        bbb_rlist_free(reply.rlist);
        bbb_recover_ctx_free(ctx);
        restored.emplace_back(target, c.state);
    }
    get_bxr_t_varp()->si_mode = 0;

    std::string why = loop_unavailable();
    // Skipping leaves the test here; the byte comparison and the file system check above have
    // already been made for each target.
    if (!why.empty()) GTEST_SKIP() << "the restored volumes cannot be mounted read-only here: " << why;
    for (size_t n = 0; n < restored.size(); n++) {
        SCOPED_TRACE(cases[n].what);
        std::string tree = dir.file("tree-" + std::to_string(n)), at = dir.file("mnt-" + std::to_string(n));
        source_tree(dir, restored[n].second, tree);
        // Declared inside the loop, so each restored volume gets its own device object and the
        // previous one is gone before the next is attached.
        LoopDevice loop;
        std::string out = loop.attach(restored[n].first, false);
        if (!out.empty()) GTEST_SKIP() << "no loop device for the restored volume: " << out;
        // A read-only ext4 mount may still replay the journal; noload prevents that, so the files
        // are seen just as the restore left them.
        ASSERT_TRUE(loop.mount(loop.device, at, "ro,noload", &out)) << out;
        // The lost+found folder is made with the file system and has no counterpart in the source
        // tree, hence its exclusion.
        EXPECT_EQ(run("diff -r -x lost+found " + tree + " " + at, &out), 0) << out;
    }
}
