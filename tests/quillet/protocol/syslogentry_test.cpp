// Server log entries: escaping of the log text, the stored XML checked by
// xmllint and read back, refused texts, and the SYSLOG packer's round trip.
#include "quillet/protocol/syslogentry.h"
#include "quillet/protocol/msgpack.h"
#include "quillet/base/server_exception.h"
#include "tests/quillet/logcapture.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

// The length comes from s.size(), so the bytes handed over carry no terminating null.
fileref textfile(const std::string &s)
{
    fileref f;
    f.create_filemem_copy(s.data(), (uint32_t)s.size());
    return f;
}

} // namespace

TEST(syslogentry, escapesandstoresvalidxml)
{
    kptest::tempdir dir;
    syslogentry e(ustring("a\tb\xe9 <&\"> end"));
    // The tab becomes %09 and the byte E9 becomes %E9, while <, &, the quote and > stay raw in
    // msg. Making those fit for XML is therefore left to store(). The space after \xe9 also ends
    // the hex escape, which would take in a following hex digit.
    EXPECT_EQ(e.msg, ustring("a%09b%E9 <&\"> end"));
    EXPECT_FALSE(e.time.empty());
    fileref f;
    e.store(f);
    std::string path = dir.file("entry.xml");
    FILE *out = fopen(path.c_str(), "w");
    fwrite(f.data(), 1, f.size(), out);
    // Closing flushes the buffered text to disk before xmllint, a separate process, opens the
    // file.
    fclose(out);
    EXPECT_EQ(system(("xmllint --noout " + path).c_str()), 0);

    syslogentry back;
    back.load(f);
    // msg comes back in its percent form, so load() must not turn %09 into a tab again.
    EXPECT_EQ(back.msg, e.msg);
    EXPECT_EQ(back.host, e.host);
    EXPECT_EQ(back.time, e.time);
    EXPECT_EQ(back.build.oneline(), e.build.oneline());
    EXPECT_EQ(back.image(), e.image());
}

TEST(syslogentry, refusedtexts)
{
    kptest::logcapture log;
    // trace is the log text a refusal must leave, or nullptr where none is checked. The second row
    // expects the logged copy to read XRROR where the input said ERROR.
    struct {
        const char *what, *text, *trace;
    } cases[] = {{"no loghost", "<syslogentry logmsg=\"m\" logtime=\"t\"><build/></syslogentry>",
                  "syslogentry::load missing attribute"},
                 {"not well formed", "<syslogentry logmsg=\"ERROR\"", "syslogentry::load bad data s=<syslogentry logmsg=\"XRROR\""},
                 {"no build", "<syslogentry logmsg=\"m\" loghost=\"h\" logtime=\"t\"/>", nullptr}};
    for (auto &c : cases) {
        syslogentry e;
        try {
            e.load(textfile(c.text));
            // Reached when load() returns without throwing. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << c.what;
        } catch (server_exception &x) {
            EXPECT_NE(std::string(x.text().c_str()).find("MSG_ERR_INVALID_PARAMETERS"), std::string::npos) << c.what;
        }
        if (c.trace) {
            EXPECT_TRUE(log.has(c.trace)) << c.what;
        }
    }
    EXPECT_FALSE(log.has("logmsg=\"ERROR\""));
}

TEST(syslogentry, lineformandthepacker)
{
    syslogentry e;
    // Text that is not XML is read by position: message, host, time, one to a line.
    e.load(textfile("the message\nthe host\nthe time\n"));
    EXPECT_EQ(e.msg, ustring("the message"));
    EXPECT_EQ(e.host, ustring("the host"));
    EXPECT_EQ(e.time, ustring("the time"));

    syslogentry sent(ustring("line"));
    message m;
    msgpack_base::packbase p(m);
    msgpack_c::syslog(p, msgpack_base::PACK, sent);
    syslogentry got;
    msgpack_base::packbase q(m);
    msgpack_c::syslog(q, msgpack_base::UNPACK, got);
    EXPECT_EQ(got.image(), sent.image());
}
