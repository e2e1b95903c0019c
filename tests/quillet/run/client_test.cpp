// The engine client: the work order's attributes land in the run options as
// the backup expects them, the run entry refuses options that cannot work
// with their exit codes (152, 151) before any run starts, settles the stream
// count, starts the run through its start hook, and folds what the run
// reported into the exit code and the closing "<5314>" line.
#include "liblocal/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/base/unixuser.h"
#include "quillet/base/xslots.h"
#include "quillet/fbb/context.h"
#include "quillet/fbb/nbackmain.h"
#include "quillet/fbb/savesetinfo.h"
#include "quillet/io/sock.h"
#include "quillet/options/uapp.h"
#include "quillet/run/client.h"
#include "tests/quillet/io/pki.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/outputlines.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

namespace
{

// What the run start saw, and what it answers.
struct startrecord {
    // Reset together with the rest of the record in SetUp, and again inside cases that run more
    // than one client, so the count belongs to one run.
    int calls = 0;
    int answer = 0;
    context *ctx = nullptr;
    utar_flags_info *flags = nullptr;
    utar_flags_info *second = nullptr;
    int64_t chunkersize = 0;
    std::vector<int> errors; // numbers of the error lines the run writes
};
// A plain function serves as the start hook and has no fixture to write to, so what it sees goes
// into this global.
startrecord started;

// Stands in for the real run start: it notes what the engine was handed, writes one error line for
// each number listed in the record, and returns the prepared answer. A number other than 5139,
// 5328 or 5004 writes nothing.
int recordstart(nbackmain &m)
{
    started.calls++;
    started.ctx = m.ctx;
    started.flags = m.flags;
    started.second = m.secondflags;
    // Copied as a value, since this setting is wanted as it stood when the run began; the pointers
    // above serve for comparing addresses while the client is alive.
    started.chunkersize = m.flags->chunkersize;
    for (int e : started.errors) {
        if (e == 5139) uapp::outputprint(1, "<5139>share violation on a file");
        if (e == 5328) uapp::outputprint(1, "<5328>cannot open a file");
        if (e == 5004) uapp::outputprint(1, "<5004>another error");
    }
    return started.answer;
}

// A fixed count keeps the stream arithmetic the same on every machine: 2 x 4 gives a ceiling of 8
// streams.
int32_t fourprocessors()
{
    return 4;
}

// Each case sets order attributes, calls make() and then runs the client. The hooks, the trace
// mask, HOME and the run stage are process-wide, so SetUp puts them into a known state and
// TearDown puts back those that later cases depend on.
class clientrun : public ::testing::Test
{
  protected:
    kptest::tempdir dir;
    kptest::logcapture log;
    kptest::outputlines out;
    attrlist order = nullptr;
    // Owns the characters that argv points into, so it has to stay unchanged for as long as a
    // client may read its arguments. The first entry is the program name.
    std::vector<std::string> argstore{"kelsave"};
    std::vector<char *> argv;
    unsigned savedtrace = 0;
    bool hadhome = false;  // HOME was set before the case
    std::string savedhome; // and held this

    void SetUp() override
    {
        const char *home = getenv("HOME");
        hadhome = home != nullptr;
        // The text is copied before setenv runs, because the pointer getenv returned may no longer
        // be valid afterwards.
        if (hadhome) savedhome = home;
        // HOME points at the case's own temporary directory, so nothing in the real home folder
        // can influence the options.
        setenv("HOME", dir.path().c_str(), 1);
        unsetenv("HFSADDR");
        savedtrace = Nfs_trace;
        Nfs_trace |= 64; // the run keeps its diagnostic log on
        // The stage and its exit code are static; a failure left by an earlier case would
        // otherwise show up in this one's result.
        RunStage::reset();
        started = startrecord();
        nbackmain::start = recordstart;
        client::processorcount = fourprocessors;
    }
    void TearDown() override
    {
        attrlist_free(order);
        // Cases may have put another function or null here, so the hook goes back to the real
        // start whatever the case did.
        nbackmain::start = nbackmain::startrun;
        Nfs_trace = savedtrace;
        // A run with --nouserinfo turns this static switch off, and it would stay off for the
        // cases that follow.
        unixdb::namelookups = true;
        RunStage::reset();
        for (int i = 0; i < 32; i++)
            xslots[i] = 0;
        // HOME is the process's: the cases after this one see the one it had.
        if (hadhome)
            setenv("HOME", savedhome.c_str(), 1);
        else
            unsetenv("HOME");
    }
    void set(const char *name, const char *value) { attrlist_set(&order, name, value); }
    // A client with the arguments given, its context prepared and the order applied.
    client *make(const std::vector<std::string> &assets, std::vector<std::string> extra = {})
    {
        // Extra arguments stay in argstore after the call. A case that builds a second client with
        // other options must first set argstore back to the program name, or the old options come
        // along.
        for (auto &e : extra)
            argstore.push_back(e);
        // The pointers are taken once argstore has its final size, because a push_back can move
        // the strings and leave earlier pointers dangling. argv itself is not emptied here, so a
        // second make() in one case needs argv.clear() first.
        for (auto &a : argstore)
            argv.push_back(a.data());
        client *c = new client((int)argv.size(), argv.data());
        // The context is prepared from the order before the run options are set from the same
        // order and the asset paths. The null second argument is the job status, which the context
        // then holds as null.
        c->prepare_context("client1", nullptr, order);
        c->flags.hashthreads = 0;
        stringlist paths;
        for (auto &a : assets)
            paths.push_back(ustring(a.c_str()));
        c->set_run_options(order, paths);
        // The caller owns the client and deletes it.
        return c;
    }
};

TEST_F(clientrun, work_order_attributes_become_run_options)
{
    set("hostname", "host7");
    set("hosts", "zq.example");
    set("username", "backup");
    set("password", "encoded");
    set("Server independent device path", "su1");
    set("ENCRYPT_USING_DEFAULT_VALUES", "FALSE");
    set("ENCRYPTION_STRENGTH", "HIGH");
    set("RETAIN_METAREC_FLAG", "true");
    set("CONTINUE_ON_ACCESS_DENIED", "FALSE");
    set("CONTINUE_ON_FILENAME_LIMIT_EXCEED_STR", "2");
    set("JOB_ID", "");
    set("lib_zqinstance", "12");
    set("dynamic", "TRUE");
    set("MAXPREFETCHERS", "x3");
    set("DFA_NAS_CL", "TRUE");
    // The first path ends in a single backslash once the literal is read. That exact path is what
    // gives the reparse limit of 5 checked below.
    client *c = make({"DISASTER_RECOVERY:\\", "/b"});
    utar_flags_info &f = c->flags;
    // The one hostname attribute fills both the tag and the client id.
    EXPECT_STREQ(f.zqr_tag.c_str(), "host7");
    EXPECT_STREQ(f.clientid.c_str(), "host7");
    EXPECT_STREQ(f.zqr_server.c_str(), "zq.example");
    EXPECT_STREQ(f.zqr_password.c_str(), "encoded");
    EXPECT_STREQ(f.zqr_storageunit.c_str(), "su1");
    EXPECT_STREQ(f.zqr_encrypt_strength.c_str(), "HIGH");
    EXPECT_FALSE(f.retain_metarec); // only the exact "TRUE" keeps it
    EXPECT_FALSE(f.continue_On_Access_Denied);
    EXPECT_TRUE(f.continue_On_Acl_Denied); // missing
    EXPECT_EQ(f.filenamelimit, 2);
    // An empty job id becomes "0" in the run options, while the attribute kept in the context's
    // order record stays empty.
    EXPECT_STREQ(f.job_id.c_str(), "0");
    EXPECT_EQ(f.libzq_instance, 12);
    EXPECT_TRUE(f.dynamic);
    // "x3" has no leading digits, so the option ends up as 0 and is not an error.
    EXPECT_EQ(f.maxprefetchers, 0); // not a number
    EXPECT_EQ(f.reparse_limit, 5);
    EXPECT_TRUE(f.naschangelist);
    EXPECT_TRUE(f.zqr);
    EXPECT_EQ(f.zqr_index, 1);
    EXPECT_STREQ(f.app_id.c_str(), "1");
    EXPECT_STREQ(f.version_number.c_str(), "2.0");
    ASSERT_EQ(f.args.size(), 2u);
    EXPECT_STREQ(f.args[1].c_str(), "/b");
    EXPECT_EQ(f.threshold_generation, 14);
    // The context got the client record, the status sink and the attributes.
    EXPECT_STREQ(c->ctx->basepath.c_str(), "client1");
    EXPECT_EQ(c->ctx->jobstatus, nullptr);
    EXPECT_EQ(c->ctx->orderrecord.attributes.at("hosts"), "zq.example");
    EXPECT_EQ(c->ctx->orderrecord.attributes.at("JOB_ID"), "");
    EXPECT_STREQ(c->shortname.c_str(), "darirarid");
    delete c;
}

TEST_F(clientrun, lower_case_switches_are_not_their_upper_case_words)
{
    set("ENCRYPT_USING_DEFAULT_VALUES", "false");
    set("ENCRYPTION_STRENGTH", "HIGH");
    set("RETAIN_METAREC_FLAG", "TRUE");
    set("JOB_ID", "j-9");
    client *c = make({"DISASTER_RECOVERY:\\\\"});
    // The lower-case "false" does not count as the word FALSE, so the default encryption stays in
    // force and the HIGH strength in the order is not used.
    EXPECT_STREQ(c->flags.zqr_encrypt_strength.c_str(), "NONE");
    EXPECT_TRUE(c->flags.retain_metarec);
    EXPECT_STREQ(c->flags.job_id.c_str(), "j-9");
    EXPECT_EQ(c->flags.reparse_limit, 0); // two backslashes is another path
    delete c;
}

TEST_F(clientrun, the_trace_switch_follows_the_trace_mask_both_ways)
{
    client *c = make({"/a"});
    // The switch is first set to the opposite of what the run should leave, so the check can pass
    // only if runex() itself changes it. With bit 64 cleared the log goes off, and with the bit
    // set again the second run on the same client turns it back on.
    debug::global()->setenabled(true);
    Nfs_trace &= ~64;
    c->runex();
    EXPECT_FALSE(debug::global()->enabled());
    Nfs_trace |= 64;
    c->runex();
    EXPECT_TRUE(debug::global()->enabled());
    delete c;
}

// A socket listening on 127.0.0.1: a connection completes in its backlog
// without an accept.
struct listener {
    int fd = -1;
    int port = 0;
    // The port stays 0 when bind or listen fails, which the user of the listener has to check
    // before relying on it.
    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, so the system picks a free one and localport()
        // reads back which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (sockaddr *)&a, sizeof a) == 0 && listen(fd, 8) == 0) port = kptest::localport(fd);
    }
    ~listener() { close(fd); }
};

TEST_F(clientrun, ping_connects_to_every_server_and_backs_nothing_up)
{
    listener up;
    ASSERT_NE(up.port, 0);
    // Held for the whole case, so that its port goes on refusing connections while the clients try
    // it.
    kptest::refusingport refusing;
    ASSERT_NE(refusing.port, 0);
    int down = refusing.port;
    struct {
        std::string servers;
        int port;
        int code;
        std::vector<std::string> lines; // in order
    } cases[] = {
        {"127.0.0.1",
         up.port,
         0,
         {"connecting to 127.0.0.1 at 127.0.0.1:%P returns 0", "pingtest returns 0"}},
        {"127.0.0.1", down, 157, {"connecting to 127.0.0.1 at 127.0.0.1:%P returns 1", "pingtest returns 1"}},
        {"127.0.0.1,localhost.invalid.",
         up.port,
         157,
         {"connecting to 127.0.0.1 at 127.0.0.1:%P returns 0", "connecting to localhost.invalid. at",
          "pingtest returns 1"}},
        {",", up.port, 157, {"missing value for --hfsaddr flag"}},
    };
    // Every row builds a client of its own. Several servers are tried in turn, and one that fails
    // is enough to make the result 157 even when another answered.
    for (auto &k : cases) {
        SCOPED_TRACE(k.servers);
        kptest::logcapture diag;
        // make() appends to argstore, so without this the second row would still carry the first
        // row's --hfsaddr and --hfsport.
        argstore = {"kelsave"};
        argv.clear();
        client *c = make({"/a"}, {"--ping", "--encrypt=tcp", "--hfsaddr=" + k.servers,
                                  "--hfsport=" + std::to_string(k.port)});
        EXPECT_EQ(c->runex(), k.code);
        // Ping mode returns before the start hook is reached, whether or not the servers answer.
        EXPECT_EQ(started.calls, 0);
        delete c;
        std::string all = diag.all();
        // The search position moves forward with each line found, so the expected lines must
        // appear in this order. A line that is missing leaves the position alone, and the later
        // ones are still checked.
        size_t at = 0;
        for (std::string line : k.lines) {
            // The port is known only at run time, so %P in an expected line is replaced by it
            // here.
            size_t p = line.find("%P");
            if (p != std::string::npos) line.replace(p, 2, std::to_string(k.port));
            size_t found = all.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << all;
            if (found != std::string::npos) at = found;
        }
        // A lone comma names no server. The result is 157 as for a failed connection, but the run
        // stops before the ping and so logs no ping result.
        if (k.servers == ",") {
            EXPECT_FALSE(diag.has("pingtest returns"));
        }
    }
    // A name that does not resolve is reported on the output, tried anyway.
    EXPECT_EQ(out.count("<5337>: Unable to resolve name \"localhost.invalid.\""), 1);
}

TEST_F(clientrun, ping_of_a_tls_server_completes_the_handshake)
{
    ASSERT_TRUE(kptest::makeca(dir.path(), "ca"));
    ASSERT_TRUE(kptest::makeleaf(dir.path(), "srv", "127.0.0.1", "IP:127.0.0.1", "ca"));
    // Without a pem directory the CA chain is looked for as "chain.pem" in
    // the working folder: the verifying kinds find it only in trusted.
    std::string trusted = dir.file("trusted"), empty = dir.file("empty");
    ASSERT_EQ(mkdir(trusted.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    ASSERT_EQ(system(("cp '" + dir.file("ca.crt") + "' '" + trusted + "/chain.pem'").c_str()), 0);
    // The working directory belongs to the process, so it is noted here and put back once the rows
    // are done.
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    struct {
        const char *kind;
        std::string cwd;
        int code;
        // Tells apart a handshake that took place from a run that ended before it logged any
        // connection.
        bool connects;
    } cases[] = {
        {"ssl", empty, 0, true},
        {"tls", trusted, 0, true},
        // Verification asked for, no CA chain: the library cannot be prepared.
        {"tls", empty, 157, false},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.kind) + " in " + k.cwd);
        ASSERT_EQ(chdir(k.cwd.c_str()), 0);
        // Each row has its own server, which takes one connection and listens on a port the system
        // picks. The row's index in the table ends the file name, so the three servers use
        // s_server.0, s_server.1 and s_server.2.
        kptest::opensslpeer server({"s_server", "-accept", "127.0.0.1:0", "-cert", dir.file("srv.crt"),
                                    "-key", dir.file("srv.key"), "-naccept", "1"},
                                   dir.file("s_server." + std::to_string(&k - cases)));
        // The port can be read only after the server has printed its ACCEPT line, so this wait
        // must come first.
        ASSERT_TRUE(server.ready("ACCEPT"));
        int port = server.acceptedport();
        ASSERT_NE(port, 0);
        kptest::logcapture diag;
        argstore = {"kelsave"};
        argv.clear();
        client *c = make({"/a"}, {"--ping", std::string("--encrypt=") + k.kind, "--hfsaddr=127.0.0.1",
                                  "--hfsport=" + std::to_string(port)});
        EXPECT_EQ(c->runex(), k.code);
        delete c;
        sock::libexit(); // the next case prepares the library afresh
        std::string line = "connecting to 127.0.0.1 at 127.0.0.1:" + std::to_string(port);
        // When the library cannot be prepared the address must not be logged at all, not even with
        // a failing result.
        if (k.connects)
            EXPECT_TRUE(diag.has(line + " returns 0")) << diag.all();
        else
            EXPECT_FALSE(diag.has(line)) << diag.all();
    }
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(clientrun, the_session_log_of_a_backup_is_read_from_its_hidden_folder)
{
    // Without --logfile the name is sessionlog. A prefix goes in front of the hidden folder, so
    // /vol1 with run.log gives /vol1/.system_info/run.log.
    struct {
        std::vector<std::string> args;
        const char *target;
    } cases[] = {
        {{"--showlog"}, ".system_info/sessionlog"},
        {{"--showlog", "--logfile=run.log"}, ".system_info/run.log"},
        {{"--showlog", "--logfile=run.log", "--ndmp-prefix=/vol1"}, "/vol1/.system_info/run.log"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.target);
        argstore = {"kelsave"};
        argv.clear();
        client *c = make({"/a", "/b"}, k.args);
        c->runex();
        // The two asset paths given to make() are gone: the log's path has replaced them as the
        // single target.
        ASSERT_EQ(c->flags.args.size(), 1u);
        EXPECT_STREQ(c->flags.args[0].c_str(), k.target);
        // Showing the log is carried out as an extraction to standard output, which is why these
        // three flags are set together.
        EXPECT_TRUE(c->flags.extract && c->flags.to_stdout && c->flags.internal);
        delete c;
    }
}

TEST_F(clientrun, nouserinfo_stops_name_lookups_and_replication_drops_a_configured_retention_type)
{
    client *c = make({"/a"}, {"--nouserinfo", "--replicate"});
    // Written straight into the flags and not passed as an option, so the run can tell it from a
    // type given on the command line. Replication drops this one and keeps the "weekly" of the
    // second client.
    c->flags.retention_type.push_back(ustring("daily")); // as a configuration file would leave it
    EXPECT_EQ(c->runex(), 0);
    EXPECT_FALSE(unixdb::namelookups);
    EXPECT_TRUE(out.has("Suppressing external name service queries for uids and gids"));
    EXPECT_EQ(c->flags.retention_type.size(), 0u);
    delete c;

    // The second client must not inherit --nouserinfo and --replicate from the first, so both
    // argument lists start over.
    argstore = {"kelsave"};
    argv.clear();
    c = make({"/a"}, {"--replicate", "--retention-type=weekly"});
    EXPECT_EQ(c->runex(), 0);
    ASSERT_EQ(c->flags.retention_type.size(), 1u);
    EXPECT_STREQ(c->flags.retention_type[0].c_str(), "weekly");
    delete c;
}

TEST_F(clientrun, a_good_run_starts_once_and_closes_with_success)
{
    set("DFA_SI_CONTAINER_SIZE", "4");
    client *c = make({"/a"});
    // Goes through run(), the outer entry; the log line checked below shows that it calls runex().
    EXPECT_EQ(c->run(), 0);
    EXPECT_EQ(started.calls, 1);
    EXPECT_EQ(started.ctx, c->ctx);
    EXPECT_EQ(started.flags, &c->flags);
    EXPECT_EQ(started.second, &c->second);
    // The attribute is in gigabytes and the flag in bytes: 4 x 1024 x 1024 x 1024 = 4294967296.
    // The hook saw it, so the conversion is finished before the run starts.
    EXPECT_EQ(started.chunkersize, 4294967296LL);
    EXPECT_TRUE(out.has("Initiating a file based backup."));
    EXPECT_TRUE(out.has("Using container size as 4 GB"));
    EXPECT_TRUE(out.has("<5314>: Command completed (exit code 0: success)"));
    EXPECT_TRUE(log.has("client::runex returns 0"));
    // One target: no parallel paths, whatever the processors.
    EXPECT_FALSE(c->flags.parallel);
    EXPECT_EQ(c->flags.max_host_streams, 1);
    delete c;
}

// A run that fails as a full data target makes it fail: an error with the
// cause, then the fatal lines that follow from it.
int fullstart(nbackmain &)
{
    // This line comes first and holds the cause, which the closing line has to quote in preference
    // to the two fatal lines after it. All three are counted, which gives the "3 errors".
    uapp::outputprint(1, "Unable to write 'demo/1.ss': No space left on device");
    output::global()->fatal("backappend::doappend: Problem calling appenddata for '/a/big' (32)");
    output::global()->fatal("<5155>Backup aborted due to earlier errors.  No backup created on the server.");
    // The fatal lines have already set the exit code in RunStage, so the start returns that code,
    // 171, and not one of its own.
    return (int)RunStage::exitcode();
}

TEST_F(clientrun, a_failed_run_ends_with_one_line_that_names_its_first_error)
{
    nbackmain::start = fullstart;
    client *c = make({"/a"});
    // Left with its initial status, so the failure of the run is what must turn it into FAILURE.
    savesetinfo *a = new savesetinfo();
    a->assetname = "/a";
    c->ctx->add_asset("17976733752", a);
    // An asset of the run cancelled on its own before the failure stays cancelled.
    savesetinfo *b = new savesetinfo();
    b->assetname = "/b";
    b->status = savesetinfo::CANCELED;
    b->active = 0;
    c->ctx->add_asset("17976733753", b);
    EXPECT_EQ(c->runex(), 171);
    EXPECT_EQ(b->status, savesetinfo::CANCELED);
    std::string all = out.text();
    // The fatal lines are lines of their own.
    EXPECT_NE(all.find("(32)\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("(32)unit"), std::string::npos) << all;
    // The asset is failed before the closing line, which is the last one.
    EXPECT_EQ(a->status, savesetinfo::FAILURE);
    // Trailing line ends are removed first; otherwise the text after the last newline would be
    // empty and not the closing line. If no newline is left, npos + 1 wraps to 0 and the whole
    // text is taken.
    while (!all.empty() && all.back() == '\n')
        all.pop_back();
    std::string last = all.substr(all.rfind('\n') + 1);
    EXPECT_NE(
        last.find("<5314>: Command failed (3 errors, exit code 10021: stopped by an error: Unable to write "
                  "'demo/1.ss': No space left on device)"),
        std::string::npos)
        << last;
    // The run failed by its own error, so the output must not claim that it was stopped from
    // outside.
    EXPECT_FALSE(out.has("externally aborted"));
    delete c;
}

TEST_F(clientrun, options_that_cannot_work_end_before_the_run_starts)
{
    // A null line means that only the exit code is checked. In the retention row just "hourly" is
    // reported, because "daily" is an accepted type.
    struct {
        std::vector<std::string> args;
        int code;
        const char *line;
    } cases[] = {
        {{"--no-such-option=1"}, 152, nullptr},
        {{"--retention-type=daily,hourly"}, 152, "Invalid retention type(s) specified: \"hourly\" "},
        {{"--backup-type=14"}, 152, nullptr}, // refused by the option itself
        {{"--acntver=1"}, 151, "<5075>Old accounting no longer supported"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.args[0]);
        // Cleared for each row, so that the call count of 0 is about this client alone.
        started = startrecord();
        argstore = {"kelsave"};
        argv.clear();
        client *c = make({"/a"}, k.args);
        EXPECT_EQ(c->runex(), k.code);
        EXPECT_EQ(started.calls, 0);
        if (k.line != nullptr) {
            EXPECT_TRUE(out.has(k.line));
        }
        delete c;
    }
}

TEST_F(clientrun, the_stream_count_follows_targets_unless_given_explicitly)
{
    {
        client *c = make({"/a", "/b", "/c"});
        // Read after make() and before the run, because runex() multiplies this value by the
        // stream count.
        int32_t files = c->flags.maxparallelfiles;
        ASSERT_EQ(c->runex(), 0);
        EXPECT_EQ(c->flags.max_host_streams, 3); // 2 x 4 processors, then the targets
        EXPECT_EQ(c->flags.maxparallelfiles, files * 3);
        EXPECT_TRUE(c->flags.parallel);
        EXPECT_TRUE(out.has("Host process count: 4. Hence setting the maximum parallel stream count to 8."));
        delete c;
    }
    set("maxstreams", "6");
    set("set_maxstreams_explicit", "TRUE");
    // No extra options were added, so argstore still holds just the program name and only the
    // pointers have to be collected again.
    argv.clear();
    client *c = make({"/a", "/b"});
    int32_t files = c->flags.maxparallelfiles;
    ASSERT_EQ(c->runex(), 0);
    // An explicit count is taken as it is: 6 streams for 2 targets, with no cut to the number of
    // targets and no scaling of the parallel files.
    EXPECT_EQ(c->flags.max_host_streams, 6);
    EXPECT_EQ(c->flags.maxparallelfiles, files);
    EXPECT_TRUE(out.has("Maximum parallel stream count has been supplied explicitly as 6"));
    delete c;
}

TEST_F(clientrun, what_the_run_reports_becomes_the_exit_code)
{
    started.answer = 0;
    client *c = make({"/a"});
    // The start answers 0, so the result comes from the error lines alone. With nothing but 5139
    // and 5328 it is 160; one other error, such as the 5004 below, makes it 170.
    started.errors = {5139, 5328};
    EXPECT_EQ(c->runex(), 160);
    EXPECT_TRUE(out.has("<5314>: Command completed with exceptions (2 errors, exit code 10010: "
                        "completed with only open file errors)"));
    delete c;
    started = startrecord();
    started.errors = {5139, 5004};
    argv.clear();
    c = make({"/a"});
    EXPECT_EQ(c->runex(), 170);
    delete c;
}

TEST_F(clientrun, without_a_run_start_the_run_fails_as_a_miscellaneous_error)
{
    // A missing hook is an ordinary failure with code 157 and a closing line, not a crash.
    // TearDown installs the real start again.
    nbackmain::start = nullptr;
    client *c = make({"/a"});
    EXPECT_EQ(c->runex(), 157);
    EXPECT_TRUE(out.has("<5314>: Command failed ("));
    delete c;
}

TEST(clientclosing, a_failed_run_names_its_cause_and_no_signal_it_did_not_get)
{
    struct {
        int result;
        const char *cause, *line;
    } cases[] = {
        {171, "No space left on the data target",
         "Command failed (1 error, exit code 10021: stopped by an error: No space left on the data target)"},
        {171, "", "Command failed (1 error, exit code 10021: stopped by an error)"},
        {158, "Can't reach the data target folder '/x': Permission denied",
         "Command failed (1 error, exit code 10008: cannot establish connection with server (possible "
         "network or "
         "DNS failure): Can't reach the data target folder '/x': Permission denied)"},
        // Runs that completed keep their own texts: a cause is only for a failure.
        {170, "one file could not be read",
         "Command completed with exceptions (1 error, exit code 10020: completed with errors, client log "
         "should be "
         "examined)"},
        {0, "ignored", "Command completed (1 error, exit code 0: success)"},
    };
    // Each row passes one error and no warnings. An empty cause leaves out the colon as well, so
    // the text ends right after the description.
    for (auto &k : cases)
        EXPECT_EQ(std::string(client::closingline(k.result, 1, 0, k.cause).c_str()), k.line) << k.result;
}

// For most results the number shown is 10000 plus the result less 150, so 152 gives 10002 and 170
// gives 10020. The results 215 and 150 do not follow this and both show 10007.
TEST(clientclosing, results_and_counts_make_the_closing_line)
{
    struct {
        int result, errors, warnings;
        const char *line;
    } cases[] = {
        {0, 0, 0, "Command completed (exit code 0: success)"},
        {170, 1, 2,
         "Command completed with exceptions (1 error, 2 warnings, exit code 10020: "
         "completed with errors, client log should be examined)"},
        {152, 0, 1, "Command failed (1 warning, exit code 10002: invalid command line flag(s))"},
        {158, 0, 0, "Command failed (exit code 10008: "},
        {215, 0, 0, "Command failed (exit code 10007: "},
        {150, 0, 0, "Command failed (exit code 10007: "},
    };
    for (auto &k : cases) {
        std::string l = client::closingline(k.result, k.errors, k.warnings).c_str();
        // Searching backwards from position 0 matches only at the very start, so this is a prefix
        // test and a row may stop before the description.
        EXPECT_EQ(l.rfind(k.line, 0), 0u) << l;
    }
    // A result of 0 becomes 157 when the third argument is not 0. Otherwise two errors give 160 if
    // the last argument is true and 170 if it is false. A result that is already a failure, such
    // as 158, passes through unchanged.
    EXPECT_EQ(client::foldresult(0, 1, 1, false), 157);
    EXPECT_EQ(client::foldresult(0, 2, 0, true), 160);
    EXPECT_EQ(client::foldresult(0, 2, 0, false), 170);
    EXPECT_EQ(client::foldresult(158, 2, 1, true), 158);
    xslots[10] = 1; // open-file errors count as errors
    EXPECT_EQ(client::foldresult(0, 2, 0, true), 170);
    // These cases use no fixture that clears the slots, so the slot is set back by hand.
    xslots[10] = 0;
}

} // namespace
