// The HTTPS transfer against the stand-in: what goes on the wire for each
// method (bodies, header order), what comes back (status, joined chunks), and
// every failure road: refused and silent ports, a certificate for another
// name or from another authority, an empty URL and an unknown method.
#include "ZQVDiskSDK/ZQRestapi/CurlWrapper.h"
#include "tests/ZQVDiskSDK/zqrest_standin.h"
#include "tests/support/errcaught.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using zqvtest::Standin;

std::string url(int port, const std::string &path)
{
    return "https://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// A null pointer means that nothing was caught and reads as 0, so one comparison serves both for
// success and for a particular failure.
int msgnum(const errinfo *e)
{
    return e == nullptr ? 0 : e->stx.msgnum;
}

// Null errors and errors without text both give an empty string, so the result can be streamed
// into a failure message unchecked.
std::string text(const errinfo *e)
{
    return e == nullptr || e->text == nullptr ? "" : e->text;
}

TEST(CurlWrapper, EachMethodSendsItsBodyOrNone)
{
    Standin s;
    s.configure(
        R"({"routes": {"GET /x": [{"status": 200, "body": "{}"}], "DELETE /x": [{"status": 200, "body": "{}"}],
                   "POST /x": [{"status": 200, "body": "{}"}], "PUT /x": [{"status": 200, "body": "{}"}],
                   "PATCH /x": [{"status": 200, "body": "{}"}]}})");
    // Here body is what the caller sets and sent is what must reach the wire. GET and DELETE are
    // given a body on purpose, to show that it is dropped.
    struct Case {
        curl_request_type type;
        const char *body;
        const char *method;
        const char *sent;
    } cases[] = {
        {CURL_GET, "{\"a\":1}", "GET", ""},
        {CURL_DELETE, "{\"a\":1}", "DELETE", ""},
        {CURL_POST, "{\"a\":1}", "POST", "{\"a\":1}"},
        {CURL_POST, "", "POST", ""},
        {CURL_PUT, "{\"b\":2}", "PUT", "{\"b\":2}"},
        {CURL_PATCH, "{\"c\":3}", "PATCH", "{\"c\":3}"},
    };
    for (const Case &c : cases) {
        s.clearRecord();
        CurlWrapper w;
        w.url = url(s.port, "x");
        w.request_type = c.type;
        w.request_body = c.body;
        errinfo *e = kptest::caught([&] { w.executeRequest(); });
        ASSERT_EQ(e, nullptr) << c.method << ": " << text(e);
        EXPECT_EQ(w.response_code, 200);
        auto got = s.requests();
        ASSERT_EQ(got.size(), 1u) << c.method;
        EXPECT_EQ(got[0].method, c.method);
        EXPECT_EQ(got[0].body, c.sent) << c.method;
        // A POST with an empty body must still announce a length of zero, whereas GET and DELETE
        // must not carry the header at all.
        if (c.type == CURL_POST && *c.body == '\0') {
            EXPECT_EQ(got[0].header("Content-Length"), "0");
        }
        if (c.type == CURL_GET || c.type == CURL_DELETE) {
            EXPECT_FALSE(got[0].has("Content-Length")) << c.method;
        }
    }
}

TEST(CurlWrapper, HeaderLinesGoInByteOrder)
{
    Standin s;
    s.configure(R"({"routes": {"GET /x": [{"status": 200, "body": "{}"}]}})");
    CurlWrapper w;
    w.url = url(s.port, "x");
    w.header_lines.insert("X-ZQ-AUTH-TOKEN: t1");
    w.header_lines.insert("Content-Type: application/json");
    // The same line is inserted twice, and the count below shows that it goes out once.
    w.header_lines.insert("Content-Type: application/json");
    ASSERT_EQ(kptest::caught([&] { w.executeRequest(); }), nullptr);
    auto got = s.requests();
    ASSERT_EQ(got.size(), 1u);
    // The value -1 means "not seen". A missing Content-Type is caught by the ASSERT_GE, since -1
    // would pass the order check; a missing token makes the order check itself fail.
    int type = -1, token = -1, count = 0;
    for (size_t i = 0; i < got[0].headers.size(); i++) {
        if (got[0].headers[i].first == "Content-Type") type = static_cast<int>(i), count++;
        if (got[0].headers[i].first == "X-ZQ-AUTH-TOKEN") token = static_cast<int>(i);
    }
    EXPECT_EQ(count, 1);
    ASSERT_GE(type, 0);
    // 'C' sorts before 'X', although the token line was inserted first.
    EXPECT_LT(type, token);
    EXPECT_EQ(got[0].header("X-ZQ-AUTH-TOKEN"), "t1");
}

TEST(CurlWrapper, AnswersAreCollectedWhateverTheirStatus)
{
    Standin s;
    // Plain letters need no escaping, so the text can be spliced straight into the JSON
    // configuration.
    std::string big(300000, 'b');
    s.configure(R"({"routes": {"GET /missing": [{"status": 404, "body": "{\"code\":1}"}],
                   "GET /big": [{"status": 200, "body": ")" +
                big + R"("}],
                   "GET /none": [{"status": 200, "body": ""}]}})");
    CurlWrapper missing;
    missing.url = url(s.port, "missing");
    ASSERT_EQ(kptest::caught([&] { missing.executeRequest(); }), nullptr);
    // A 404 is a completed transfer at this level: nothing is raised, and judging the status is
    // left to the caller.
    EXPECT_EQ(missing.response_code, 404);
    EXPECT_EQ(missing.response_body, "{\"code\":1}");
    EXPECT_NE(missing.response_headers.find("HTTP/1.1 404"), std::string::npos);
    EXPECT_NE(missing.response_headers.find("\r\n"), std::string::npos);

    // Many chunks, joined in order.
    CurlWrapper joined;
    joined.url = url(s.port, "big");
    ASSERT_EQ(kptest::caught([&] { joined.threadExecuteRequest(); }), nullptr);
    EXPECT_EQ(joined.response_body, big);

    CurlWrapper none;
    none.url = url(s.port, "none");
    ASSERT_EQ(kptest::caught([&] { none.executeRequest(); }), nullptr);
    EXPECT_EQ(none.response_code, 200);
    EXPECT_EQ(none.response_body, "");
}

TEST(CurlWrapper, TheApplianceIsVerifiedByTheDefaultStoreOrTheGivenBundle)
{
    {
        Standin s;
        s.configure(R"({"routes": {"GET /x": [{"status": 200, "body": "{}"}]}})");
        CurlWrapper bundle;
        bundle.url = url(s.port, "x");
        bundle.ca_file = s.caFile();
        // OpenSSL takes its default authorities from this variable. With a path that does not
        // exist, the first transfer can succeed only through ca_file, and the second, which has no
        // ca_file, must fail.
        setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
        errinfo *e = kptest::caught([&] { bundle.executeRequest(); });
        EXPECT_EQ(e, nullptr) << text(e);
        // Neither the test's authority nor the given bundle: the appliance is not trusted.
        CurlWrapper untrusted;
        untrusted.url = url(s.port, "x");
        e = kptest::caught([&] { untrusted.executeRequest(); });
        EXPECT_EQ(msgnum(e), 189730) << text(e);
        EXPECT_EQ(e->code, 13000);
    }
    Standin other(true);
    CurlWrapper w;
    w.url = url(other.port, "x");
    errinfo *e = kptest::caught([&] { w.executeRequest(); });
    EXPECT_EQ(msgnum(e), 189730) << text(e);
    // No status was received, so the code must read -1, and the empty record below shows that the
    // request itself was never delivered.
    EXPECT_EQ(w.response_code, -1);
    EXPECT_TRUE(other.requests().empty());
}

TEST(CurlWrapper, TransportFailuresNameTheirCause)
{
    // A port nobody listens on: the socket is closed before the transfer.
    int refused;
    {
        zqvtest::SilentPort p;
        refused = p.port;
    }
    CurlWrapper w;
    w.url = url(refused, "x");
    errinfo *e = kptest::caught([&] { w.executeRequest(); });
    ASSERT_EQ(msgnum(e), 189730);
    EXPECT_EQ(e->code, 13000);
    std::string t = text(e);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(t.rfind("Unable to send request: ", 0), 0u) << t;
    // libcurl's detailed text fills the second placeholder.
    EXPECT_EQ(t.find("()"), std::string::npos) << t;
    EXPECT_NE(t.find(std::to_string(refused)), std::string::npos) << t;

    CurlWrapper empty;
    // The URL was never set. The number differs from the 189730 of a failed transfer, so callers
    // can tell the two apart.
    EXPECT_EQ(msgnum(kptest::caught([&] { empty.executeRequest(); })), 189727);
    CurlWrapper unknown;
    unknown.url = url(refused, "x");
    // The URL points at the refused port, so getting 189728 instead of 189730 shows that the
    // method is rejected before a connection failure could be reported.
    unknown.request_type = static_cast<curl_request_type>(7);
    EXPECT_EQ(msgnum(kptest::caught([&] { unknown.executeRequest(); })), 189728);
}

TEST(CurlWrapper, AnApplianceThatNeverAnswersEndsInATimeOut)
{
    // Both scopes must stand before the setenv calls, because after those the variables' earlier
    // values are gone.
    kptest::envscope keep(CurlWrapper::TRANSFER_TIMEOUT_ENV);
    kptest::envscope keepConnect(CurlWrapper::CONNECT_TIMEOUT_ENV);
    setenv(CurlWrapper::TRANSFER_TIMEOUT_ENV, "1", 1);
    setenv(CurlWrapper::CONNECT_TIMEOUT_ENV, "1", 1);
    // Unlike the refused port above, this object stays alive during the transfer, so only the
    // one-second limits can end the wait.
    zqvtest::SilentPort p;
    CurlWrapper w;
    w.url = url(p.port, "rest/v1.0/auth");
    w.request_type = CURL_POST;
    errinfo *e = kptest::caught([&] { w.executeRequest(); });
    ASSERT_EQ(msgnum(e), 189730);
    EXPECT_NE(text(e).find("Timeout was reached"), std::string::npos) << text(e);
}

TEST(CurlWrapper, WriteCallbackTakesEveryByte)
{
    std::string target = "a";
    char data[] = "bcdef";
    // Size times count is 2 * 2 = 4, so "bcde" is appended and 'f' is left out. libcurl takes a
    // return value other than the number of bytes offered as a write error.
    EXPECT_EQ(CurlWrapper::WriteCallback(data, 2, 2, &target), 4u);
    EXPECT_EQ(target, "abcde");
    EXPECT_EQ(CurlWrapper::WriteCallback(data, 1, 0, &target), 0u);
    EXPECT_EQ(target, "abcde");
}

TEST(CurlWrapper, WipedTextsAreOverwrittenBeforeTheyAreEmptied)
{
    std::string secret(100, 's');
    // The address is taken before the wipe, because afterwards the string has length 0 and no
    // longer shows its former bytes.
    const char *bytes = secret.data();
    wipe_text(secret);
    EXPECT_TRUE(secret.empty());
    // clear() keeps the buffer: its former bytes must be zeros now.
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(bytes[i], '\0') << i;
}

} // namespace
