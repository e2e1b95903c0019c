// The stream pump over real files, the appliance stand-in and a real
// agent-bus subscriber: a full image holds the source's extents back to back
// without the gaps (cmp against dd of the same ranges), into a local file and
// into an appliance file, also from a source that delivers short; wrong
// arguments are refused before anything is published; a cancel ends the run
// without a failure message, while a failing source or one that delivers
// nothing fails it (instead of being asked again); CPU throttling tells the
// bus; a synthetic incremental against a previous image on the appliance
// equals the image written in full, sequentially or into a fast copy, and
// fails when its runs do not cover the image or the appliance refuses one;
// its pre-commits to the media-daemon stand-in count the bytes placed; a
// second synthetic backup is refused while one runs.
#include "agent/backup/bbcapture/BQZQStream.h"
#include "agent/backup/bbcapture/KpStream.h"
#include "agent/backup/bbcapture/SparseWrapperStream.h"
#include "agent/backup/bbcapture/StreamPump.h"
#include "agent/backup/bbcapture/SyntheticExtentInfo.h"
#include "agentbase/agentbus/progress.h"
#include "bxr/lib/bxr_varp.h"
#include "bxr/lib/storage/dfsave.h"
#include "bxr/lib/storage/libzqp.h"
#include "liblocal/kp_errinfo.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/bxr/lib/media/mmd_xfer_standin.h"
#include "tests/bxr/lib/support/standin_root.h"
#include "tests/bxr/lib/support/storedfiles.h"
#include "tests/support/tempdir.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint32_t PIECE = 524288; // what the block writers use for both sizes

int sh(const std::string &cmd)
{
    return system(cmd.c_str());
}

int64_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

void write_pattern(const std::string &path, uint64_t size, unsigned seed)
{
    std::string s(size, 0);
    for (uint64_t i = 0; i < size; i++)
        s[i] = char((i * 131 + (i >> 12) * 7 + seed) & 0xff);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(s.data(), 1, s.size(), f), s.size());
    fclose(f);
}

// The ranges of from, appended to to by dd.
void dd_ranges(const std::string &from, const std::vector<DiskExtent> &ranges, const std::string &to)
{
    ASSERT_EQ(sh("rm -f '" + to + "' && touch '" + to + "'"), 0);
    for (const DiskExtent &e : ranges)
        ASSERT_EQ(sh("dd if='" + from + "' of='" + to +
                     "' bs=64K iflag=skip_bytes,count_bytes skip=" + std::to_string(e.offset) +
                     " count=" + std::to_string(e.length) + " oflag=append conv=notrunc status=none"),
                  0);
}

// Inverts the bytes of ranges of a file in place.
void alter(const std::string &path, const std::vector<DiskExtent> &ranges)
{
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (const DiskExtent &e : ranges) {
        std::vector<uint8_t> b(e.length);
        fseek(f, long(e.offset), SEEK_SET);
        ASSERT_EQ(fread(b.data(), 1, b.size(), f), b.size());
        for (uint8_t &c : b)
            c ^= 0xff;
        fseek(f, long(e.offset), SEEK_SET);
        ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
    }
    fclose(f);
}

// A source over another sparse stream that delivers at most most bytes a
// read and lets a case step in before read n (hook returns true with its
// own result).
class Probe : public SparseStream
{
  public:
    explicit Probe(SparseStream *in) : in(in) {}
    bool CanRead() override { return true; }
    void SetPosition(int64_t p) override { in->SetPosition(p); }
    int64_t GetPosition() override { return in->GetPosition(); }
    int64_t GetLength() override { return in->GetLength(); }
    bool CanSeek() override { return true; }
    bool CanWrite() override { return false; }
    void Flush() override {}
    int32_t Read(uint8_t *b, int32_t o, int32_t c) override
    {
        int32_t r;
        if (hook && hook(++reads, r)) return r;
        return in->Read(b, o, std::min(c, most));
    }
    int64_t Seek(int64_t o, int32_t origin) override { return in->Seek(o, origin); }
    void SetLength(int64_t) override {}
    int32_t Write(const uint8_t *, int32_t, int32_t) override { throw std::runtime_error("read only"); }
    std::vector<DiskExtent> GetAllocatedExtents() override { return in->GetAllocatedExtents(); }

    SparseStream *in;
    int32_t most = INT32_MAX;
    int reads = 0;
    std::function<bool(int, int32_t &)> hook;
};

// An unchanged range of the new image and where it lies in the previous image file.
struct Unchanged {
    uint64_t offset, length, previous;
};

// The new image as the image builders' synthetic extent serves it: a read
// at an unchanged range delivers nothing but names the run of the previous
// file from there on (while the following ranges continue it in the file).
class SynthSource : public Probe
{
  public:
    SynthSource(SparseStream *in, int previousFd, std::vector<Unchanged> u)
        : Probe(in), previousFd(previousFd), unchanged(std::move(u))
    {
    }
    int32_t Read(uint8_t *b, int32_t o, int32_t c) override
    {
        uint64_t p = uint64_t(GetPosition());
        for (size_t i = 0; i < unchanged.size(); i++) {
            const Unchanged &u = unchanged[i];
            if (p < u.offset || p >= u.offset + u.length) continue;
            int64_t run = int64_t(u.offset + u.length - p);
            for (size_t j = i + 1;
                 j < unchanged.size() &&
                 unchanged[j].previous == unchanged[j - 1].previous + unchanged[j - 1].length;
                 j++)
                run += int64_t(unchanged[j].length);
            syntheticExtentInfo = SyntheticExtentInfo{1, previousFd, int64_t(u.previous + p - u.offset), run};
            SetPosition(int64_t(p) + c);
            if (hook) {
                int32_t r;
                hook(++reads, r);
            }
            return c;
        }
        return Probe::Read(b, o, c);
    }
    int previousFd;
    std::vector<Unchanged> unchanged;
};

// The appliance stand-in over folder root, connected to its storage unit su.
int connect_appliance(const std::string &root)
{
    int cd = -1;
    kptest::standin_root(root);
    EXPECT_EQ(sh("mkdir -p '" + root + "/zq1/su'"), 0);
    EXPECT_EQ(bq_zqcl_init_ex((std::string(KP_PLATFORM_LIBDIR) + "/libQuoralink.so").c_str(), 0, nullptr),
              nullptr);
    EXPECT_EQ(bq_zqcl_connect_config(&cd, "zq1", "u", "pw", "su"), nullptr);
    return cd;
}

int zqopen(int cd, const std::string &path, int flags)
{
    int fd = -1;
    errinfo *e = bq_zqcl_open(cd, path.c_str(), flags, 0600, &fd);
    EXPECT_EQ(e, nullptr) << (e != nullptr && e->text != nullptr ? e->text : "");
    err_free(e);
    return fd;
}

class streampump : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    bustest::patient_publishers patience;
    bustest::peer sub{ZMQ_SUB};
    AgentBusHandle *h = nullptr;
    attrlist attrs = nullptr;
    int cd = -1;

    void SetUp() override
    {
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&h, bustest::local_config(sub.port).c_str()));
        get_bxr_t_varp()->progress = h;
        attrlist_set(&attrs, "SS_NAME_VAR", "/vol1");
        attrlist_set(&attrs, "JOB_ID", "j7");
        attrlist_set(&attrs, "TASK_ID", "t7");
    }
    void TearDown() override
    {
        get_bxr_t_varp()->progress = nullptr;
        EXPECT_NO_THROW(agentbus_disconnect(h));
        attrlist_free(attrs);
        if (cd >= 0) {
            err_free(bq_zqcl_disconnect(cd));
            bq_zqcl_fini();
        }
    }
    void appliance() { cd = connect_appliance(dir.path()); }
    // Status and detail of every message published since the last call.
    std::vector<std::string> published()
    {
        publish_progress(false, 0, h, "end-of-case", "BACKUP", "", "", "", "", 0, 0, "MARK", "", nullptr);
        std::vector<std::string> out;
        for (;;) {
            std::vector<std::string> got = sub.receive();
            if (got.size() != 2) {
                ADD_FAILURE() << "no end marker";
                return out;
            }
            json_error_t err;
            json_t *root = json_loads(got[1].c_str(), 0, &err);
            json_t *a = json_array_get(
                json_object_get(json_object_get(root, "activityMsgContainer"), "activityMsg"), 0);
            std::string asset = json_string_value(json_object_get(a, "assetName"));
            std::string step = json_string_value(json_object_get(a, "step"));
            std::string s = std::string(json_string_value(json_object_get(a, "status"))) + "/" +
                            json_string_value(json_object_get(a, "subStatus"));
            json_decref(root);
            if (asset == "end-of-case") return out;
            // The progress of the copy (rate-limited, so it depends on the clock) carries the
            // step text; the throttling messages carry none.
            if (s != "IN_PROGRESS/" || step.empty()) out.push_back(s);
        }
    }
    static bool has(const std::vector<std::string> &v, const std::string &s)
    {
        return std::find(v.begin(), v.end(), s) != v.end();
    }
};

const std::vector<DiskExtent> gapped = {{0, MiB}, {4 * MiB, PIECE}};
const std::vector<DiskExtent> odd = {{100, 70000}, {300000, 1}, {5 * MiB + 3, MiB + 1}};

} // namespace

TEST_F(streampump, a_full_image_holds_the_extents_back_to_back)
{
    struct row {
        const char *name;
        std::vector<DiskExtent> extents;
        uint32_t chunk, buffer;
        int32_t most; // bytes the source delivers a read at most
        bool appliance;
    } rows[] = {
        {"two writes a read", gapped, PIECE, 2 * PIECE, INT32_MAX, false},
        {"odd ranges, small pieces", odd, 65536, 65536, INT32_MAX, false},
        {"a chunk larger than the buffer", odd, MiB, 300000, INT32_MAX, false},
        {"a source that delivers short", odd, PIECE, PIECE, 4097, false},
        {"into an appliance file", gapped, PIECE, 2 * PIECE, INT32_MAX, true},
    };
    std::string vol = dir.file("vol.img"), want = dir.file("want.img");
    ASSERT_NO_FATAL_FAILURE(write_pattern(vol, 7 * MiB, 3));
    for (const row &r : rows) {
        if (r.appliance && cd < 0) appliance();
        ASSERT_NO_FATAL_FAILURE(dd_ranges(vol, r.extents, want));
        KpStream in;
        ASSERT_TRUE(in.Open(vol.c_str(), O_RDONLY, 0));
        SparseWrapperStream sparse(&in, 0, r.extents);
        Probe source(&sparse);
        source.most = r.most;
        std::string made = r.appliance ? dir.path() + "/zq1/su/out.img" : dir.file("out.img");
        KpStream file;
        BQZQStream zq(cd);
        Stream *target = &file;
        if (r.appliance) {
            ASSERT_TRUE(zq.Open("su/out.img", O_RDWR | O_CREAT | O_TRUNC, 0600)) << r.name;
            target = &zq;
        } else {
            ASSERT_TRUE(file.Open(made.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)) << r.name;
        }
        StreamPump pump(&source, target, attrs, r.chunk, r.buffer, 0);
        EXPECT_NO_THROW(pump.Run()) << r.name;
        target->Close();
        in.Close();
        EXPECT_EQ(sh("cmp '" + want + "' '" + made + "'"), 0) << r.name;
        uint64_t total = 0;
        for (const DiskExtent &e : r.extents)
            total += e.length;
        EXPECT_EQ(get_bxr_t_varp()->run_stats[0], total) << r.name;
        EXPECT_GE(get_bxr_t_varp()->run_stats[2], 1u) << r.name;
        EXPECT_EQ(published(), (std::vector<std::string>{"STEP_STARTED/", "STEP_COMPLETED/"})) << r.name;
    }
}

TEST_F(streampump, wrong_arguments_are_refused_before_anything_is_published)
{
    std::string vol = dir.file("vol.img");
    ASSERT_NO_FATAL_FAILURE(write_pattern(vol, 5 * MiB, 1));
    KpStream in, out;
    ASSERT_TRUE(in.Open(vol.c_str(), O_RDONLY, 0));
    ASSERT_TRUE(out.Open(dir.file("out.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    SparseWrapperStream sparse(&in, 0, gapped);
    struct row {
        Stream *source, *target;
        uint32_t chunk, buffer;
        const char *text;
    } rows[] = {
        {nullptr, &out, PIECE, PIECE, "Input stream is null"},
        {&sparse, nullptr, PIECE, PIECE, "Output stream is null"},
        {&sparse, &out, 1, PIECE, "Chunk size is invalid"},
        {&sparse, &out, 0, PIECE, "Chunk size is invalid"},
        {&sparse, &out, PIECE, 786432,
         "RunSparse() Buffer size is not a multiple of the sparse chunk size\n"},
    };
    for (const row &r : rows) {
        StreamPump pump(r.source, r.target, attrs, r.chunk, r.buffer, 0);
        try {
            pump.Run();
            ADD_FAILURE() << r.text << ": the run returned";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
    EXPECT_EQ(size_of(dir.file("out.img")), 0);
    EXPECT_EQ(published(), std::vector<std::string>{});
}

TEST_F(streampump, a_cancel_or_a_failing_source_ends_the_run_with_a_plain_exception)
{
    enum step { cancel, nothing, fails }; // what read at does: cancel the task, deliver nothing once, throw
    struct row {
        const char *name;
        int at;           // the read that steps in
        step does;        //
        int64_t made;     // bytes the target holds afterwards
        bool failureSent; // FAILURE and STEP_FAILED are published
        const char *text; // what() of the failure the run ends with
    } rows[] = {
        {"a cancel during the first extent", 2, cancel, 2 * 65536, false, "(interrupted), exiting.\n"},
        {"an empty read", 3, nothing, 2 * 65536, true,
         "Input stream delivered no data before the end of the extent.\n"},
        {"an empty read at the second extent", 17, nothing, 16 * 65536, true,
         "Input stream delivered no data before the end of the extent.\n"},
        {"a failing source", 3, fails, 2 * 65536, true, "the disk went away"},
    };
    std::string vol = dir.file("vol.img");
    ASSERT_NO_FATAL_FAILURE(write_pattern(vol, 5 * MiB, 2));
    for (const row &r : rows) {
        attrlist_set(&attrs, AGENTBUS_CANCEL_LIST_ATTR, "t1");
        KpStream in, out;
        ASSERT_TRUE(in.Open(vol.c_str(), O_RDONLY, 0));
        ASSERT_TRUE(out.Open(dir.file("out.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        SparseWrapperStream sparse(&in, 0, gapped);
        Probe source(&sparse);
        source.hook = [&](int n, int32_t &result) {
            if (n != r.at) return false;
            if (r.does == fails) throw std::runtime_error("the disk went away");
            if (r.does == nothing) {
                result = 0;
                return true;
            }
            attrlist_add(&attrs, AGENTBUS_CANCEL_LIST_ATTR, "t7");
            return false;
        };
        StreamPump pump(&source, &out, attrs, 65536, 65536, 0);
        try {
            pump.Run();
            ADD_FAILURE() << r.name << ": the run returned";
        } catch (const std::runtime_error &e) {
            ADD_FAILURE() << r.name << ": " << e.what();
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), r.text) << r.name;
        }
        EXPECT_EQ(size_of(dir.file("out.img")), r.made) << r.name;
        std::vector<std::string> sent = published();
        EXPECT_EQ(has(sent, "FAILURE/"), r.failureSent) << r.name;
        EXPECT_EQ(has(sent, "STEP_FAILED/"), r.failureSent) << r.name;
        EXPECT_FALSE(has(sent, "STEP_COMPLETED/")) << r.name;
        out.Close();
        in.Close();
    }
}

namespace
{

// The host's CPU as a case wants it; the clock moves only by sleeps.
class BusyHost : public libappcommon::ThrottleEnv
{
  public:
    explicit BusyHost(std::vector<double> u) : utils(std::move(u)) {}
    int64_t nowMs() override { return clock; }
    double utilization() override { return utils[std::min(reads++, utils.size() - 1)]; }
    void sleepMs(int32_t ms) override { clock += ms; }
    double draw(libappcommon::ThrottlingConfig &) override { return 0; }
    std::vector<double> utils;
    size_t reads = 0;
    int64_t clock = 1000000;
};

} // namespace

TEST_F(streampump, a_throttled_copy_tells_the_bus_when_it_pauses_and_resumes)
{
    struct row {
        uint32_t throttle;
        bool told;
    } rows[] = {{50, true}, {0, false}, {100, false}};
    std::string vol = dir.file("vol.img");
    ASSERT_NO_FATAL_FAILURE(write_pattern(vol, 5 * MiB, 4));
    for (const row &r : rows) {
        // Busy through 21 s of sleeps, when the owner hears of it, then idle.
        BusyHost host({95, 95, 95, 95, 95, 95, 95, 95, 10});
        libappcommon::ThrottleEnv *was = libappcommon::setThrottleEnv(&host);
        KpStream in, out;
        ASSERT_TRUE(in.Open(vol.c_str(), O_RDONLY, 0));
        ASSERT_TRUE(out.Open(dir.file("out.img").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        SparseWrapperStream sparse(&in, 0, gapped);
        StreamPump pump(&sparse, &out, attrs, PIECE, PIECE, r.throttle);
        EXPECT_NO_THROW(pump.Run());
        libappcommon::setThrottleEnv(was);
        std::vector<std::string> want = {"STEP_STARTED/"};
        if (r.told) {
            want.push_back("IN_PROGRESS/INPROGRESS_THROTTLED");
            want.push_back("IN_PROGRESS/");
        }
        want.push_back("STEP_COMPLETED/");
        EXPECT_EQ(published(), want) << r.throttle;
        EXPECT_EQ(host.reads > 0, r.told) << r.throttle;
        EXPECT_EQ(size_of(dir.file("out.img")), int64_t(MiB + PIECE));
        out.Close();
        in.Close();
    }
}

TEST_F(streampump, a_throttle_change_of_no_job_or_of_a_cancelled_task_publishes_nothing)
{
    attrlist_set(&attrs, AGENTBUS_CANCEL_LIST_ATTR, "t1");
    StreamPump pump(nullptr, nullptr, attrs, PIECE, PIECE, 50);
    ThrottleJobStatus job;
    job.assetName = "/vol1";
    job.jobId = "j7";
    job.taskId = "t7";
    pump.OnThrottleChange(true, 0, nullptr);
    attrlist_set(&attrs, AGENTBUS_CANCEL_LIST_ATTR, "t7");
    pump.OnThrottleChange(true, 0, &job);
    EXPECT_EQ(published(), std::vector<std::string>{});
    attrlist_set(&attrs, AGENTBUS_CANCEL_LIST_ATTR, "t1");
    pump.OnThrottleChange(true, 0, &job);
    pump.OnThrottleChange(false, 1500, &job);
    EXPECT_EQ(published(), (std::vector<std::string>{"IN_PROGRESS/INPROGRESS_THROTTLED", "IN_PROGRESS/"}));
}

namespace
{

// The new image of the synthetic cases: four 2 MiB extents with gaps; the
// full image holds them back to back.
const std::vector<DiskExtent> blocks = {
    {0, 2 * MiB}, {4 * MiB, 2 * MiB}, {8 * MiB, 2 * MiB}, {12 * MiB, 2 * MiB}};

struct SynthCase {
    const char *name;
    bool copyMode;                   // the target starts as a copy of the previous image, laid out as the new
    std::vector<DiskExtent> changed; // in the previous image file
    std::vector<Unchanged> unchanged;
    bool passes;
    const char *faults = ""; // of the appliance stand-in during the run
};

const SynthCase synthCases[] = {
    {"one run over two extents",
     false,
     {{0, 2 * MiB}, {6 * MiB, 2 * MiB}},
     {{4 * MiB, 2 * MiB, 2 * MiB}, {8 * MiB, 2 * MiB, 4 * MiB}},
     true},
    {"a run entered inside an extent",
     false,
     {{0, 3 * MiB}, {6 * MiB, 2 * MiB}},
     {{5 * MiB, MiB, 3 * MiB}, {8 * MiB, 2 * MiB, 4 * MiB}},
     true},
    {"into a fast copy",
     true,
     {{0, 2 * MiB}, {12 * MiB, 2 * MiB}},
     {{4 * MiB, 2 * MiB, 4 * MiB}, {8 * MiB, 2 * MiB, 8 * MiB}},
     true},
    {"a run shorter than the read", false, {}, {{4 * MiB, 256 * 1024, 2 * MiB}}, false},
    {"a synthesis the appliance refuses",
     false,
     {{0, 2 * MiB}, {6 * MiB, 2 * MiB}},
     {{4 * MiB, 2 * MiB, 2 * MiB}, {8 * MiB, 2 * MiB, 4 * MiB}},
     false,
     "zqp_synthesize_file=5003"},
};

void faults(const char *rules)
{
    auto f = (int (*)(const char *))dlsym(RTLD_DEFAULT, "zqpstub_faults");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f(rules), 0) << rules;
}

// The new volume and its full image in folder, with the stand-in's folder su.
struct SynthFiles {
    std::string vol, full, su;
    explicit SynthFiles(kptest::tempdir &dir)
        : vol(dir.file("vol.img")), full(dir.file("full.img")), su(dir.path() + "/zq1/su/")
    {
        write_pattern(vol, 14 * MiB, 5);
        dd_ranges(vol, blocks, full);
    }
    // What the new image must equal.
    const std::string &want(const SynthCase &c) const { return c.copyMode ? vol : full; }
};

// Lays out the previous image of c on the appliance, runs the pump into
// su/new.img and says whether the run passed.
bool run_synthetic(int cd, const SynthFiles &f, const SynthCase &c, attrlist attrs, mm_handle *h,
                   const dfile_info_t *record)
{
    // The earlier case's images, whose stored bytes one may share with the other, go through the
    // appliance first: the plain copies below are then files of their own.
    for (const char *name : {"su/prev.img", "su/new.img"})
        err_free(bq_zqcl_unlink(cd, name));
    EXPECT_EQ(sh("cp '" + f.want(c) + "' '" + f.su + "prev.img'"), 0);
    alter(f.su + "prev.img", c.changed);
    if (c.copyMode) {
        EXPECT_EQ(sh("cp '" + f.su + "prev.img' '" + f.su + "new.img'"), 0);
    }
    int prevFd = zqopen(cd, "su/prev.img", O_RDONLY);
    int newFd = zqopen(cd, "su/new.img", c.copyMode ? O_RDWR : O_RDWR | O_CREAT | O_TRUNC);
    KpStream in;
    EXPECT_TRUE(in.Open(f.vol.c_str(), O_RDONLY, 0));
    SparseWrapperStream sparse(&in, 0, blocks);
    SynthSource source(&sparse, prevFd, c.unchanged);
    BQZQStream target(cd);
    target.SetDescriptor(newFd);
    StreamPump pump(&source, &target, attrs, PIECE, PIECE, 0);
    bool passed = true;
    faults(c.faults);
    try {
        pump.RunSyntheticBackup(newFd, h, record, c.copyMode);
    } catch (const std::runtime_error &e) {
        ADD_FAILURE() << c.name << ": " << e.what();
    } catch (const std::exception &) {
        passed = false;
    }
    faults("");
    target.Close();
    err_free(bq_zqcl_close(prevFd));
    in.Close();
    return passed;
}

} // namespace

TEST_F(streampump, a_synthetic_incremental_equals_the_image_written_in_full)
{
    appliance();
    SynthFiles f(dir);
    for (const SynthCase &c : synthCases) {
        EXPECT_EQ(run_synthetic(cd, f, c, attrs, nullptr, nullptr), c.passes) << c.name;
        std::vector<std::string> sent = published();
        EXPECT_EQ(has(sent, "FAILURE/"), !c.passes) << c.name;
        if (!c.passes) continue;
        // Read as the appliance reads it: the synthesised ranges may lie in prev.img.
        EXPECT_TRUE(kptest::stored_bytes(f.su + "new.img") == kptest::stored_bytes(f.want(c))) << c.name;
        EXPECT_EQ(get_bxr_t_varp()->run_stats[0], 8 * MiB) << c.name;
    }
}

TEST_F(streampump, a_second_synthetic_backup_is_refused_while_one_runs)
{
    appliance();
    std::string vol = dir.file("vol.img");
    ASSERT_NO_FATAL_FAILURE(write_pattern(vol, 4 * MiB, 6));
    int prevFd = zqopen(cd, "su/prev.img", O_RDWR | O_CREAT | O_TRUNC);
    int newFd = zqopen(cd, "su/new.img", O_RDWR | O_CREAT | O_TRUNC);
    KpStream in;
    ASSERT_TRUE(in.Open(vol.c_str(), O_RDONLY, 0));
    SparseWrapperStream sparse(&in, 0, {{0, MiB}});
    SynthSource source(&sparse, prevFd, {});
    BQZQStream target(cd);
    target.SetDescriptor(newFd);
    std::string second = "ran";
    source.hook = [&](int n, int32_t &) {
        if (n != 1) return false;
        // Another backup of the process, on a thread of its own, while the first one reads.
        std::thread other([&] {
            KpStream empty;
            SparseWrapperStream nothing(&empty, 0, {});
            BQZQStream to(cd);
            to.SetDescriptor(prevFd);
            StreamPump pump(&nothing, &to, attrs, PIECE, PIECE, 0);
            try {
                pump.RunSyntheticBackup(prevFd, nullptr, nullptr, false);
            } catch (const std::exception &e) {
                second = e.what();
            }
        });
        other.join();
        return false;
    };
    StreamPump pump(&source, &target, attrs, PIECE, PIECE, 0);
    EXPECT_NO_THROW(pump.RunSyntheticBackup(newFd, nullptr, nullptr, false));
    EXPECT_EQ(second, "RunSyntheticBackup: another synthetic backup is running in this process.\n");
    target.Close();
    err_free(bq_zqcl_close(prevFd));
    in.Close();
    published();
}

namespace
{

// Cases with the media-daemon stand-in, run under tests/support/netns-run.
class StreamPumpNetns : public xferstandin::netns
{
  protected:
    void TearDown() override
    {
        if (cd >= 0) {
            err_free(bq_zqcl_disconnect(cd));
            bq_zqcl_fini();
        }
        xferstandin::netns::TearDown();
    }
    int cd = -1;
};

} // namespace

TEST_F(StreamPumpNetns, pre_commits_report_the_bytes_placed_so_far)
{
    xferstandin::daemon d;
    xferstandin::handle c(d.port);
    cd = connect_appliance(dir.path());
    SynthFiles f(dir);
    dfile_info_t record;
    memset(&record, 0, sizeof record);
    record.fd = -1;
    const SynthCase &run = synthCases[0];
    ASSERT_TRUE(run_synthetic(cd, f, run, nullptr, &c.h, &record));
    ASSERT_TRUE(c.sync());
    std::lock_guard<std::mutex> g(d.mutex);
    // Four writes of the first extent, one synthesis of the next two, four writes of the last.
    ASSERT_EQ(d.precommits.size(), 9u);
    uint64_t last = 0;
    for (const auto &p : d.precommits) {
        EXPECT_EQ(p.second, 1) << "interim reports";
        EXPECT_GT(p.first, last);
        last = p.first;
    }
    EXPECT_EQ(d.precommits[4].first, 6 * MiB) << "the synthesized run counts whole";
    EXPECT_EQ(last, 8 * MiB);
}
