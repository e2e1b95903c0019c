// The engine's diagnostics: the settings check attempts no connection, the
// result recorder appends one document a call, the pipe test copies files
// through a FIFO, the control client talks to a status server on 127.0.0.1
// until a reply says done, and the backup-list routines read the account's
// list through the account manager.
#include "quillet/base/output.h"
#include "quillet/base/strassoc.h"
#include "quillet/io/sock.h"
#include "quillet/base/xml_message.h"
#include "quillet/options/tsocktype.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/acntmngr.h"
#include "quillet/protocol/message.h"
#include "quillet/protocol/msgx.h"
#include "quillet/restore/utar_commands.h"
#include "quillet/run/netcheck.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"
#include "tests/quillet/outputcapture.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

std::string readall(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(netcheck, two_servers_pass_the_settings_check_without_traffic)
{
    kptest::quietflags<utar_flags_info> flags;
    flags.server = "a,b";
    kptest::logcapture log;
    EXPECT_EQ(validateNetwork(flags), 0);
    EXPECT_TRUE(log.has("validateNetwork returns 0"));
    EXPECT_FALSE(log.has("connecting to"));
}

TEST(netcheck, each_recording_appends_one_document)
{
    kptest::tempdir dir;
    kptest::quietflags<utar_flags_info> flags;
    flags.vardir = dir.path().c_str();
    kptest::outputcapture out;
    for (const char *status : {"ok", "failed"}) {
        xml_message m(ustring("validate"));
        m.setattr(ustring("status"), ustring(status));
        EXPECT_EQ(record_validate_result(flags, &m), 1);
    }
    std::string text = readall(dir.file("validate_network_result.xml"));
    size_t first = text.find("<validate");
    ASSERT_NE(first, std::string::npos) << text;
    size_t second = text.find("<validate", first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_EQ(text.find("<validate", second + 1), std::string::npos) << text;
    EXPECT_NE(text.find("\"ok\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"failed\""), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    // Each recorded document parses on its own.
    xml_message back(ustring(text.substr(second).c_str()), false, false, false);
    EXPECT_EQ(std::string(back.get(ustring("status")).c_str()), "failed");
}

TEST(netcheck, a_recording_without_message_or_folder_is_refused)
{
    kptest::tempdir dir;
    kptest::quietflags<utar_flags_info> flags;
    flags.vardir = dir.file("missing/deeper").c_str();
    kptest::outputcapture out;
    kptest::logcapture log;
    EXPECT_EQ(record_validate_result(flags, nullptr), -1);
    EXPECT_TRUE(log.has("The input xml_msg is NULL"));
    EXPECT_TRUE(out.has("2 Can not record the result"));
    xml_message m(ustring("validate"));
    EXPECT_EQ(record_validate_result(flags, &m), 0);
    EXPECT_TRUE(out.has("2 Unable to open file ")) << out.all();
    EXPECT_TRUE(out.has("The result won't be recorded")) << out.all();
}

TEST(netcheck, the_pipe_test_copies_every_file_into_the_fifo)
{
    kptest::tempdir dir;
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string a = dir.file("a"), b = dir.file("b");
    std::ofstream(a) << "first file, longer than one buffer\n";
    std::ofstream(b) << "second\n";
    std::string got;
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        close(fd);
    });
    kptest::logcapture log;
    bool ok = testpipe({ustring(fifo.c_str()), ustring(a.c_str()), ustring(b.c_str())}, 8);
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, "first file, longer than one buffer\nsecond\n");
    EXPECT_TRUE(log.has("testpipe: pipe opened " + fifo));
    EXPECT_TRUE(log.has("testpipe: writing 8"));
    EXPECT_TRUE(log.has("testpipe: writing 0"));
    EXPECT_TRUE(log.has("testpipe: done with " + b));
    EXPECT_TRUE(log.has("testpipe: done with pipe " + fifo));
}

TEST(netcheck, the_pipe_test_stops_at_a_missing_file)
{
    kptest::tempdir dir;
    std::string fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string a = dir.file("a");
    std::ofstream(a) << "data";
    std::string got;
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            got.append(buf, (size_t)n);
        close(fd);
    });
    kptest::logcapture log;
    bool ok = testpipe({ustring(fifo.c_str()), ustring(dir.file("none").c_str()), ustring(a.c_str())}, 16);
    reader.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(log.has("testpipe: could not open file " + dir.file("none")));
    EXPECT_FALSE(log.has("testpipe: opening " + a));
    EXPECT_FALSE(testpipe({ustring(dir.file("nopipe/x").c_str())}, 16));
    EXPECT_TRUE(log.has("testpipe: could not open pipe"));
}

// A control-port server on 127.0.0.1: answers each request with its own
// number and the key/value payload given for it.
struct controlserver {
    tcpsockp listener;
    std::thread thread;
    std::vector<uint16_t> seen;
    std::map<uint16_t, std::string> payloads;

    controlserver()
    {
        listener = tcpsockp(tcpsock::create(tsocktype::tcp, 0, 0));
        EXPECT_TRUE(listener->open("127.0.0.1"));
        listener->listen(4);
    }
    int port() { return listener->address.port; }
    void start()
    {
        thread = std::thread([this] {
            ipaddress peer;
            tcpsockp c = listener->acceptp(peer, nullptr, false);
            if (c.get() == nullptr) return;
            for (;;) {
                message m = c->recv(30);
                if (m.flags() & message::FLAG_E) break;
                seen.push_back(m.number());
                message reply = message::newbody(m.number());
                reply.setallflags(reply.flags() | message::FLAG_R);
                reply.seterror(MSG_ERR_NONE);
                assoc values;
                values.expand(ustring(payloads[m.number()].c_str()), '\n');
                reply.setdata(values.tofile('\n'));
                if (!c->send(reply, 30)) break;
            }
        });
    }
    ~controlserver()
    {
        if (thread.joinable()) thread.join();
    }
};

TEST(netcheck, the_control_client_asks_until_the_engine_is_done)
{
    kptest::tempdir dir;
    controlserver server;
    server.payloads[MSGNO_CONTROL_EXIT] = "exiting=1";
    server.payloads[MSGNO_CONTROL_RUN] = "debug=on";
    server.payloads[MSGNO_CONTROL_STATUS] = "state=idle\ndone=1";
    server.start();
    kptest::quietflags<utar_flags_info> flags;
    flags.server = "127.0.0.1";
    flags.hfsport = server.port();
    flags.format = "xml";
    flags.internal = true;
    flags.statistics = true;
    kptest::logcapture log;
    kptest::fdcapture out(1, dir.file("stdout"));
    bool ok = controltest(flags);
    std::string printed = out.finish();
    EXPECT_TRUE(ok);
    server.thread.join();
    EXPECT_EQ(server.seen,
              (std::vector<uint16_t>{MSGNO_CONTROL_EXIT, MSGNO_CONTROL_RUN, MSGNO_CONTROL_STATUS}));
    EXPECT_TRUE(log.has("sending exit"));
    EXPECT_TRUE(log.has("sending run - super hack to turn on debugging"));
    EXPECT_TRUE(log.has("state =>idle"));
    EXPECT_TRUE(log.has("done =>1"));
    EXPECT_NE(printed.find("state=idle"), std::string::npos) << printed;
}

TEST(netcheck, the_control_client_reports_a_refused_connection)
{
    int port;
    {
        // A port that was just free: nobody listens there now.
        tcpsockp l(tcpsock::create(tsocktype::tcp, 0, 0));
        ASSERT_TRUE(l->open("127.0.0.1"));
        port = l->address.port;
    }
    kptest::quietflags<utar_flags_info> flags;
    flags.server = "127.0.0.1";
    flags.hfsport = port;
    kptest::logcapture log;
    EXPECT_FALSE(controltest(flags));
    EXPECT_TRUE(log.has("cannot connect to"));
}

// Answers list requests with the backups given, or with an error code.
class listserver : public acntconnection
{
  public:
    std::vector<uint64_t> created;
    int code = MSG_ERR_NONE;
    std::vector<uint16_t> numbers;
    std::vector<MSGX_RANGE_T> ranges;
    message exchange(message &request, uint32_t) override
    {
        msgx copy;
        copy.copybody(request, true);
        // A request below the account's own level travels as an access-child request.
        uint16_t command =
            copy.number() == MSGNO_MSG_CMD_ACCESS_CHILD || copy.number() == MSGNO_MSG_CMD_SEARCH
                ? (uint16_t)copy.submsg()
                : copy.number();
        numbers.push_back(command);
        MSGX_RANGE_T r;
        memcpy(&r, copy.getStruct() + 140, sizeof r);
        ranges.push_back(r);
        msgx reply;
        if (command == MSGNO_MSG_CMD_GET_NAME_LIST) {
            namelist names(2);
            namerec rec{};
            rec.flags = 0x101;
            rec.name.settext("backup-one");
            names.add(&rec);
            reply = msgxauthList::listReply(r, names);
        } else {
            roothashlist l((uint32_t)created.size() + 1);
            for (uint64_t t : created) {
                roothashlistrec rec;
                rec.flags = roothashlistrec::F_USED;
                rec.created = t;
                rec.labelnum = (uint32_t)t;
                rec.roothash.bytes[0] = (unsigned char)t;
                l.add(rec);
            }
            reply = msgxauthList::listReply(r, l);
        }
        msgx out;
        out.copybody(reply, true);
        out.seterror((uint8_t)code);
        return out;
    }
};

TEST(netcheck, the_latest_backup_comes_from_a_one_record_list)
{
    listserver server;
    server.created = {30};
    utar_commands::accountref ref;
    ref.server = &server;
    ref.path = "/clients/c1";
    roothashlistrec latest;
    ASSERT_TRUE(get_latest_backup(ref, latest));
    EXPECT_EQ((uint64_t)latest.created, 30u);
    EXPECT_EQ((int)latest.roothash.bytes[0], 30);
    ASSERT_EQ(server.ranges.size(), 1u);
    EXPECT_EQ(server.numbers[0], MSGNO_MSG_CMD_GET_BACKUP_LIST);
    EXPECT_EQ(server.ranges[0].flags, 31u);
    EXPECT_EQ(server.ranges[0].stop.tonumber(), UINT64_MAX);
}

TEST(netcheck, a_refused_list_is_logged_with_its_error_name)
{
    listserver server;
    server.code = MSG_ERR_AUTH_FAIL;
    utar_commands::accountref ref;
    ref.server = &server;
    kptest::logcapture log;
    kptest::outputcapture out;
    roothashlistrec latest;
    latest.created = 5;
    EXPECT_FALSE(get_latest_backup(ref, latest));
    EXPECT_EQ((uint64_t)latest.created, 0u);
    EXPECT_TRUE(log.has("<5090>Unable to obtain a list of archives  (errcode: 5  MSG_ERR_AUTH_FAIL)"));
    EXPECT_FALSE(print_backup_names(ref));
    EXPECT_TRUE(out.has("1 <5090>Unable to obtain a list of archives  (errcode: 5  MSG_ERR_AUTH_FAIL)"))
        << out.all();
    server.code = MSG_ERR_NONE;
    kptest::tempdir dir;
    kptest::fdcapture printed(1, dir.file("stdout"));
    bool named = print_backup_names(ref);
    std::string text = printed.finish();
    EXPECT_TRUE(named) << out.all();
    EXPECT_NE(text.find("backup-one"), std::string::npos) << text;
    EXPECT_TRUE(out.has("3 <5385>got names - trying to print"));
    EXPECT_EQ(server.numbers.back(), MSGNO_MSG_CMD_GET_NAME_LIST);
}

} // namespace
