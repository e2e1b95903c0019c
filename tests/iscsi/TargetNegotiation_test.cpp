// What the target agrees to at login and keeps to after it, spoken to by a
// raw-PDU client on 127.0.0.1: each operational key answered by its result
// function against the initiator's offer, bursts and immediate data held to
// the result; a login past a full table answered "out of resources"; and
// commands of no blocks named by where they start.
#include "tests/iscsi/targetfixture.h"
#include "tests/support/installroot.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace iscsitest;

namespace
{

struct TargetNegotiation : ::testing::Test {
    kptest::installroot root;
    kptest::tempdir dir;
    std::string program, list;

    void SetUp() override
    {
        if (!root.ok()) GTEST_SKIP() << "no install root: " << root.why();
        program = root.folder("quenapps/fileward/bin") + "/bxriscsi";
        ASSERT_EQ(symlink(KP_BXRISCSI, program.c_str()), 0);
        const std::string unit = dir.path() + "/unit";
        const std::string leaf = unit + "/bbb/set1/leaf.vhdx";
        list = dir.path() + "/images.lst";
        write_chain(unit + "/p/q/base.vhdx", leaf, "..\\..\\p\\q\\base.vhdx");
        std::ofstream(list) << leaf << "\n";
    }

    // The target as the recover program starts it, with -m mode and more options, and the
    // negotiation client's scenario against it.
    void run(run_result &r, const std::string &mode, const std::string &scenario,
             const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args = {"-h",   "127.0.0.1", "-u", "None", "-p", "******", "-F",
                                         "-t",   "1",         "-m", mode,   "-P", "@",      "-d",
                                         "cifs", "-L",        list, "-s",   "unit"};
        args.insert(args.end(), more.begin(), more.end());
        run_target(r, program, args, stored_password().c_str(), scenario, false, "", {},
                   "negotiationclient.py");
        ASSERT_NE(r.out, nullptr);
        EXPECT_EQ(r.text("error"), "");
    }
};

// A member of o: a string as it is, null or missing as "(none)", anything else as compact JSON.
std::string text(json_t *o, const char *key)
{
    json_t *v = json_object_get(o, key);
    if (json_is_string(v)) return json_string_value(v);
    if (v == nullptr || json_is_null(v)) return "(none)";
    char *dumped = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    const std::string s = dumped != nullptr ? dumped : "";
    free(dumped);
    return s;
}

// Each key offered below and above the target's value (ImmediateData=Yes, InitialR2T=Yes,
// MaxBurstLength=262144, FirstBurstLength=65536, MaxOutstandingR2T=1, DefaultTime2Wait=0,
// DefaultTime2Retain=20, data in order, ErrorRecoveryLevel=0, MaxConnections=1, no digests):
// the answer, and what a transfer after it does.
TEST_F(TargetNegotiation, EachOfferedKeyIsAnsweredByItsResultFunctionAndTheSessionKeepsToIt)
{
    run_result r;
    run(r, "0", "keys");
    const std::string alias255(255, 'a'), alias300(300, 'a');
    // Sense as status/key/ASC ASCQ: 0b/0c0c unexpected unsolicited data, 0b/0c0d incorrect
    // amount of data (a Data-Out off its burst).
    struct row {
        const char *key, *offer, *answer, *after;
    };
    const row rows[] = {
        // AND: immediate data declined is refused; taken where both say Yes.
        {"ImmediateData", "No", "No", R"({"status":"2/0b/0c0c","r2ts":0})"},
        {"ImmediateData", "Yes", "Yes", R"({"status":"0","r2ts":1,"taken":true})"},
        // OR: R2T first whatever is offered; unsolicited Data-Out is dropped, the R2T stands.
        {"InitialR2T", "No", "Yes", R"({"r2t":[49,0,4096],"then":32})"},
        {"InitialR2T", "Yes", "Yes", "(none)"},
        // The lesser: an R2T asks for no more than the result, a burst up to it is taken, one
        // past it refused.
        {"MaxBurstLength", "16384", "16384",
         R"({"r2t1":[0,16384],"r2t2":[16384,16384],"beyond":"2/0b/0c0d","taken":true})"},
        {"MaxBurstLength", "1048576", "262144",
         R"({"r2t1":[0,262144],"r2t2":[262144,262144],"beyond":"2/0b/0c0d","taken":true})"},
        {"MaxBurstLength", "0x4000", "16384",
         R"({"r2t1":[0,16384],"r2t2":[16384,16384],"beyond":"2/0b/0c0d","taken":true})"},
        // Out of the range iSCSI allows: neither value, the default stays.
        {"MaxBurstLength", "100", "Reject", "(none)"},
        // Immediate data past the first burst is refused; up to it, the R2Ts bring the rest.
        {"FirstBurstLength", "8192", "8192", R"({"status":"2/0b/0c0c","r2ts":0})"},
        // Never longer than MaxBurstLength.
        {"FirstBurstLength", "8192", "4096", R"({"status":"2/0b/0c0c","r2ts":0})"},
        {"FirstBurstLength", "131072", "65536", R"({"status":"0","r2ts":0,"taken":true})"},
        // One R2T at a time.
        {"MaxOutstandingR2T", "1", "1", R"({"r2ts":1,"then":32})"},
        {"MaxOutstandingR2T", "8", "1", R"({"r2ts":1,"then":32})"},
        // The greater; the lesser.
        {"DefaultTime2Wait", "0", "0", "(none)"},
        {"DefaultTime2Wait", "5", "5", "(none)"},
        {"DefaultTime2Retain", "5", "5", "(none)"},
        {"DefaultTime2Retain", "60", "20", "(none)"},
        // OR: data in order always; a Data-Out that skips a block is refused.
        {"DataPDUInOrder", "No", "Yes", R"({"status":"2/0b/0c0d"})"},
        {"DataSequenceInOrder", "No", "Yes", R"({"status":"2/0b/0c0d"})"},
        {"ErrorRecoveryLevel", "2", "0", "(none)"},
        {"MaxConnections", "4", "1", "(none)"},
        // No digest is computed: None where offered, else no value both take.
        {"HeaderDigest", "CRC32C", "Reject", "(none)"},
        {"DataDigest", "CRC32C,None", "None", "(none)"},
        // A key the target does not know is answered so; the obsoleted marker keys are refused.
        {"X-org.example.Unknown", "1", "NotUnderstood", "(none)"},
        {"TaskReporting", "FastAbort", "NotUnderstood", "(none)"},
        {"IFMarker", "No", "Reject", "(none)"},
        {"OFMarkInt", "2048~8192", "Reject", "(none)"},
        // No value at all is no value both take; a key of the security stage has no place in the
        // operational stage; an alias is at most 255 bytes.
        {"MaxBurstLength", "", "Reject", "(none)"},
        {"AuthMethod", "None", "Reject", "(none)"},
        {"InitiatorAlias", alias255.c_str(), "(none)", "(none)"},
        {"InitiatorAlias", alias300.c_str(), "Reject", "(none)"},
    };
    json_t *got = json_object_get(r.out, "rows");
    ASSERT_EQ(json_array_size(got), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const row &w = rows[i];
        json_t *g = json_array_get(got, i);
        SCOPED_TRACE(std::string(w.key) + "=" + w.offer);
        ASSERT_EQ(text(g, "key"), w.key);
        ASSERT_EQ(text(g, "offer"), w.offer);
        EXPECT_EQ(text(g, "status"), "0");
        EXPECT_EQ(text(g, "answer"), w.answer);
        EXPECT_EQ(text(g, "after"), w.after);
    }
    // FirstBurstLength=8192 with MaxBurstLength=4096: the burst is answered too.
    EXPECT_EQ(text(json_array_get(got, 9), "others"), R"({"MaxBurstLength":"4096"})");
    // Keys offered in a security stage that goes straight to full feature phase are answered
    // there, with the target's segment length, and kept.
    EXPECT_EQ(text(json_object_get(r.out, "security"), "status"), "0");
    EXPECT_EQ(text(json_object_get(r.out, "security"), "answers"),
              R"({"AuthMethod":"None","ImmediateData":"No","MaxBurstLength":"16384",)"
              R"("MaxRecvDataSegmentLength":"65536"})");
    EXPECT_EQ(text(json_object_get(r.out, "security"), "after"), R"({"status":"2/0b/0c0c","r2ts":0})");
    EXPECT_EQ(r.integer("logout"), 1);
    EXPECT_EQ(r.status, 0);
}

// A login whose stages each take two PDUs: the first without T is answered without T, in its
// stage (NSG clear), and only the request with T moves on; the target states its values once,
// and the session is in full feature phase only after the last. The burst negotiated in the
// first PDU holds. In full feature phase a Text request's login-only key is refused and its
// unknown key not understood, with no targets unless SendTargets asks for them.
TEST_F(TargetNegotiation, StagesMoveOnlyWhenTheInitiatorSetsTAndEveryTextKeyIsAnswered)
{
    run_result r;
    run(r, "0", "stages");
    struct row {
        long flags;
        const char *answers;
        bool tsih;
    };
    const row rows[] = {
        {0x00, R"({"AuthMethod":"None"})", false},
        {0x81, "{}", false},
        {0x04,
         R"({"DataDigest":"None","DataPDUInOrder":"Yes","DataSequenceInOrder":"Yes","DefaultTime2Retain":"20",)"
         R"("DefaultTime2Wait":"0","ErrorRecoveryLevel":"0","FirstBurstLength":"16384","HeaderDigest":"None",)"
         R"("ImmediateData":"Yes","InitialR2T":"Yes","MaxBurstLength":"16384","MaxConnections":"1",)"
         R"("MaxOutstandingR2T":"1","MaxRecvDataSegmentLength":"65536"})",
         false},
        {0x87, R"({"FirstBurstLength":"8192"})", true},
    };
    json_t *steps = json_object_get(r.out, "steps");
    ASSERT_EQ(json_array_size(steps), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        json_t *g = json_array_get(steps, i);
        EXPECT_EQ(text(g, "flags"), std::to_string(rows[i].flags));
        EXPECT_EQ(text(g, "status"), "0");
        EXPECT_EQ(text(g, "answers"), rows[i].answers);
        EXPECT_EQ(text(g, "tsih"), rows[i].tsih ? "true" : "false");
    }
    EXPECT_EQ(r.integer("nop"), 0x20);
    EXPECT_EQ(text(r.out, "burst"),
              R"({"r2t1":[0,16384],"r2t2":[16384,16384],"beyond":"2/0b/0c0d","taken":true})");
    json_t *texts = json_object_get(r.out, "texts");
    ASSERT_EQ(json_array_size(texts), 2u);
    EXPECT_EQ(text(json_array_get(texts, 0), "opcode"), "36");
    EXPECT_EQ(text(json_array_get(texts, 0), "answers"),
              R"({"MaxBurstLength":"Reject","X-com.example.k":"NotUnderstood"})");
    EXPECT_EQ(text(json_array_get(texts, 1), "opcode"), "36");
    EXPECT_EQ(text(json_object_get(json_array_get(texts, 1), "answers"), "TargetName").rfind("iqn.", 0), 0u);
    EXPECT_EQ(r.integer("logout"), 1);
    EXPECT_EQ(r.status, 0);
}

// With -C 64 and 64 sessions logged in, each further login is answered status class 3,
// "out of resources" (0302h), and closed; the sessions are served on.
TEST_F(TargetNegotiation, ALoginPastAFullTableIsAnsweredOutOfResources)
{
    run_result r;
    run(r, "1", "full:64", {"-C", "64"});
    EXPECT_EQ(r.integer("logged_in"), 64);
    json_t *past = json_object_get(r.out, "past");
    ASSERT_EQ(json_array_size(past), 6u);
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text(json_array_get(past, i), "opcode"), "35"); // Login Response
        EXPECT_EQ(text(json_array_get(past, i), "status"), std::to_string(0x0302));
        EXPECT_EQ(text(json_array_get(past, i), "itt"), "7");
        EXPECT_EQ(text(json_array_get(past, i), "closed"), "true");
    }
    EXPECT_EQ(r.integer("nop"), 0x20);
    EXPECT_EQ(r.integer("logout"), 0x26);
    EXPECT_EQ(r.status, 0);
}

// A command of no blocks at the last block is GOOD; one starting just past it is LOGICAL
// BLOCK ADDRESS OUT OF RANGE.
TEST_F(TargetNegotiation, NoBlocksPastTheLastBlockIsOutOfRange)
{
    run_result r;
    run(r, "0", "ranges");
    EXPECT_EQ(r.integer("blocks"), long(DISK / 512));
    for (const char *c : {"read10", "read16", "verify10", "write10"}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(r.text((std::string(c) + "_last").c_str()), "0");
        EXPECT_EQ(r.text((std::string(c) + "_past").c_str()), "2/05/2100");
    }
    EXPECT_EQ(r.integer("logout"), 1);
    EXPECT_EQ(r.status, 0);
}

} // namespace
