// The REST client against the stand-in: the frame's judgement of every kind
// of answer (statuses, the three error-body shapes, bodies that are not JSON
// objects), the URL and header limits, the header parser, the login with its
// body, token and retries, the logout, the ztree check and the two system
// queries. curl replays the library's requests to show they are the ones a
// plain client sends.
#include "ZQVDiskSDK/ZQRestapi/ZQRestApi.h"
#include "tests/ZQVDiskSDK/zqrest_standin.h"
#include "tests/support/errcaught.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

namespace
{

using zqvtest::Standin;

// No caught error reads as 0, which is why the tables below use a msg of 0 for calls that must
// succeed.
int msgnum(const errinfo *e)
{
    return e == nullptr ? 0 : e->stx.msgnum;
}

std::string text(const errinfo *e)
{
    return e == nullptr || e->text == nullptr ? "" : e->text;
}

ZQRestSession sessionOf(const Standin &s)
{
    ZQRestSession z;
    z.host = "127.0.0.1";
    z.port = std::to_string(s.port);
    return z;
}

// A route of the stand-in that answers status with body.
std::string route(const std::string &key, int status, const std::string &body,
                  const std::string &headers = "{}")
{
    // The body is itself JSON text but has to sit in the configuration as a string, so it is
    // quoted once more: {"a":1} becomes "{\"a\":1}".
    json_t *b = json_string(body.c_str());
    // Without JSON_ENCODE_ANY, jansson refuses to dump a bare string and returns null, because by
    // default it accepts only an object or an array at the top.
    char *quoted = json_dumps(b, JSON_ENCODE_ANY);
    // The result is one member of an object, not an object: callers put it inside the braces of
    // "routes". The text is copied into out before quoted is released.
    std::string out = "\"" + key + "\": [{\"status\": " + std::to_string(status) + ", \"body\": " + quoted +
                      ", \"headers\": " + headers + "}]";
    // json_dumps hands over a malloc'ed string, so it is freed here, separately from the reference
    // to the JSON value.
    free(quoted);
    json_decref(b);
    return out;
}

TEST(ZQRestFrame, AnswersAreJudgedByStatusAndBody)
{
    Standin s;
    // Status decides whether the body is consulted at all. The 409 and 416 rows carry the same
    // body, yet 409 gives message 4690 with code 4711, while 416 gives the general 160575 with
    // 13000. A 202 is refused too, although 200 and 201 with the same body pass.
    struct Case {
        int status;
        const char *body;
        // A 0 means the answer is accepted, and then code and text are not compared. Otherwise the
        // number tells the body's shape: 4690 for details at the top level, 37959 for details
        // under service_status, 160576 for a body that is not a JSON object.
        int msg;
        // The body's own code is used when it has a usable one, such as 4711. Without one, a
        // top-level refusal falls back to 13000 and a nested one to -1, while a nested code of 0
        // becomes 13000.
        int code;
        // The two shapes also differ in punctuation: top-level details get only a newline, nested
        // ones a full stop and a newline.
        const char *text;
    } cases[] = {
        {200, "{\"a\":1}", 0, 0, ""},
        {201, "{\"a\":1}", 0, 0, ""},
        {202, "{\"a\":1}", 160575, 13000, "HTTP response 202 indicates an error: .\n"},
        {204, "", 189735, 13000, "Response is empty.\n"},
        {200, "", 189735, 13000, "Response is empty.\n"},
        {404, "{\"code\":4711,\"details\":\"no such vdisk\"}", 4690, 4711, "no such vdisk\n"},
        {404, "{\"service_status\":{\"Code\":4712,\"DETAILS\":\"pool offline\"}}", 37959, 4712,
         "pool offline.\n"},
        {404, "{\"other\":1}", 160575, 13000, "HTTP response 404 indicates an error: .\n"},
        {409, "{\"code\":4711,\"details\":\"x\"}", 4690, 4711, "x\n"},
        {416, "{\"code\":4711,\"details\":\"x\"}", 160575, 13000,
         "HTTP response 416 indicates an error: .\n"},
        {500, "{\"service_status\":{\"details\":\"down\"}}", 37959, -1, "down.\n"},
        // A refusal without a code must still read as a failure.
        {400, "{\"details\":\"bad request\"}", 4690, 13000, "bad request\n"},
        {500, "{\"service_status\":{\"code\":0,\"details\":\"odd\"}}", 37959, 13000, "odd.\n"},
        {500, "<html><body>Internal Server Error</body></html>", 160576, 13000,
         "Unable to load the response due to an internal error.\n"},
        {200, "not json", 160576, 13000, "Unable to load the response due to an internal error.\n"},
        {200, "[1,2]", 160576, 13000, "Unable to load the response due to an internal error.\n"},
    };
    for (const Case &c : cases) {
        // Each row puts its own answer behind the same key, so the request can stay the same
        // throughout the loop.
        s.configure("{\"routes\": {" + route("GET /rest/x", c.status, c.body) + "}}");
        ZQRestSession z = sessionOf(s);
        ZQRestResponse r;
        errinfo *e = kptest::caught([&] { zqrest_send_request(z, CURL_GET, "rest/x", nullptr, nullptr, r); });
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(msgnum(e), c.msg) << text(e);
        if (c.msg != 0) {
            EXPECT_EQ(e->code, c.code);
            EXPECT_EQ(text(e), c.text);
        }
        // Status and body are kept in the response even when the call raises an error, so a caller
        // can still inspect a refused answer.
        EXPECT_EQ(r.http_code, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(ZQRestFrame, TheTokenTravelsOnceLoggedIn)
{
    Standin s;
    s.configure("{\"routes\": {" + route("GET /rest/x", 200, "{}") + "}}");
    ZQRestSession z = sessionOf(s);
    ZQRestResponse r;
    ASSERT_EQ(kptest::caught([&] { zqrest_send_request(z, CURL_GET, "rest/x", nullptr, nullptr, r); }),
              nullptr);
    // Setting the token by hand is enough: the header depends on the session record alone, not on
    // a login having taken place.
    z.token = "tok";
    ZQRestResponse r2;
    ASSERT_EQ(kptest::caught([&] { zqrest_send_request(z, CURL_GET, "rest/x", nullptr, nullptr, r2); }),
              nullptr);
    auto got = s.requests();
    ASSERT_EQ(got.size(), 2u);
    // Without a token the header must be missing altogether, not sent with an empty value.
    EXPECT_FALSE(got[0].has("X-ZQ-AUTH-TOKEN"));
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[1].header("X-ZQ-AUTH-TOKEN"), "tok");
    EXPECT_EQ(got[1].header("Content-Type"), "application/json");
}

TEST(ZQRestFrame, UrlAndHeaderLimits)
{
    Standin s;
    ZQRestSession z = sessionOf(s);
    // "https://127.0.0.1:PORT/" then the path.
    size_t prefix = strlen("https://127.0.0.1:/") + z.port.size();
    // The whole URL may have 1023 bytes. With a five-digit port the prefix takes 19 + 5 = 24,
    // which leaves 999 for the path.
    std::string fits(1023 - prefix, 'p');
    ZQRestResponse r;
    errinfo *e = kptest::caught([&] { zqrest_send_request(z, CURL_GET, fits.c_str(), nullptr, nullptr, r); });
    // No route was configured for this path, so another error is acceptable here. Only the length
    // error is ruled out, and the record then shows that the path arrived uncut.
    EXPECT_NE(msgnum(e), 160568) << text(e);
    ASSERT_EQ(s.requests().size(), 1u);
    EXPECT_EQ(s.requests()[0].path, "/" + fits);

    // One more byte makes the URL 1024 long, which must be refused.
    std::string over = fits + "p";
    EXPECT_EQ(
        msgnum(kptest::caught([&] { zqrest_send_request(z, CURL_GET, over.c_str(), nullptr, nullptr, r); })),
        160568);
    EXPECT_EQ(msgnum(kptest::caught([&] { zqrest_send_request(z, CURL_GET, nullptr, nullptr, nullptr, r); })),
              189734);
    // The header name with its colon and blank takes 17 bytes, so 2047 - 17 + 1 = 2031 letters
    // make a line of 2048, one past the limit.
    z.token = std::string(2047 - strlen("X-ZQ-AUTH-TOKEN: ") + 1, 't');
    e = kptest::caught([&] { zqrest_send_request(z, CURL_GET, "rest/x", nullptr, nullptr, r); });
    EXPECT_EQ(msgnum(e), 160570);
    // The count is still the one from the path that fitted: the long URL, the null path and the
    // long header were all refused before anything was sent.
    EXPECT_EQ(s.requests().size(), 1u);
}

TEST(ZQRestFrame, HeaderLinesAreCutIntoNamesAndValues)
{
    ZQRestResponse r;
    errinfo *e = kptest::caught([&] {
        // The text holds two header blocks, as happens when an interim answer comes before the
        // final one, together with a doubled colon, a line without a colon and extra blanks.
        parse_response_headers(r, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                                  "X-ZQ-AUTH-TOKEN: abc\r\nLocation:: a: b\r\nx-zq-uuid: u1\r\n"
                                  "Lonely\r\nServer:   stand-in 1\r\n\r\n");
    });
    ASSERT_EQ(e, nullptr);
    // A status line is stored under its protocol name. Both blocks use the same name, so the final
    // "201 Created" has to replace "100 Continue".
    EXPECT_EQ(r.headers["HTTP/1.1"], "201 Created");
    EXPECT_EQ(r.headers["X-ZQ-AUTH-TOKEN"], "abc");
    // The second colon directly after the name is dropped, while the one inside the value stays.
    EXPECT_EQ(r.headers["Location"], "a: b");
    EXPECT_EQ(r.headers["Server"], "stand-in 1");
    // Presence is checked before the value, because operator[] would insert an empty entry for a
    // missing name and the next check would then pass for nothing.
    EXPECT_EQ(r.headers.count("Lonely"), 1u);
    EXPECT_EQ(r.headers["Lonely"], "");
    // Names keep their case.
    EXPECT_EQ(r.headers.count("X-ZQ-UUID"), 0u);
    EXPECT_EQ(r.headers["x-zq-uuid"], "u1");
    // Empty text is an error of its own and not an empty set of headers.
    EXPECT_EQ(msgnum(kptest::caught([&] { parse_response_headers(r, ""); })), 189733);
}

class ZQRestLogin : public ::testing::Test
{
  protected:
    // The scopes are members so that they exist before a test body changes either retry variable.
    kptest::envscope retry{"ZQVDISK_RETRY"};
    kptest::envscope pause{"ZQVDISK_RETRY_PAUSE"};
    Standin s;
    ZQRestApi api;
    // The string is returned by value, so port().c_str() is valid only within the full expression
    // that makes the call. Keeping the pointer for later would leave it dangling.
    std::string port() const { return std::to_string(s.port); }
    // Counts the login attempts recorded since the last clearRecord, refused ones included. The
    // method has to be compared as well, because the logout uses the same path with DELETE.
    size_t logins() const
    {
        size_t n = 0;
        for (const auto &r : s.requests())
            n += r.method == "POST" && r.path == "/rest/v1.0/auth";
        return n;
    }
};

TEST_F(ZQRestLogin, RightPasswordGivesTheTokenAndTheLogoutSendsIt)
{
    ZQRestSession z;
    errinfo *e = kptest::caught(
        [&] { api.zqrest_create_session("127.0.0.1", "vdisk", "s3cret", port().c_str(), nullptr, z); });
    ASSERT_EQ(e, nullptr) << text(e);
    EXPECT_EQ(z.token, "token-1");
    EXPECT_EQ(z.uuid, "uuid-1");
    EXPECT_EQ(z.username, "vdisk");
    EXPECT_EQ(z.password, "s3cret");
    EXPECT_EQ(z.port, port());
    ASSERT_EQ(kptest::caught([&] { api.zqrest_delete_session(nullptr, z); }), nullptr);
    auto got = s.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/rest/v1.0/auth");
    // The text is compared byte for byte, so the order of the keys and the absence of blanks are
    // part of what is checked.
    EXPECT_EQ(got[0].body, "{\"username\":\"vdisk\",\"password\":\"s3cret\"}");
    EXPECT_FALSE(got[0].has("X-ZQ-AUTH-TOKEN"));
    EXPECT_EQ(got[1].method, "DELETE");
    EXPECT_EQ(got[1].path, "/rest/v1.0/auth");
    EXPECT_EQ(got[1].header("X-ZQ-AUTH-TOKEN"), "token-1");
    EXPECT_EQ(got[1].body, "");
    // The session record is left as it was.
    EXPECT_EQ(z.token, "token-1");
}

TEST_F(ZQRestLogin, CurlSendsTheSameRequests)
{
    ZQRestSession z;
    ASSERT_EQ(kptest::caught([&] {
                  api.zqrest_create_session("127.0.0.1", "vdisk", "s3cret", port().c_str(), nullptr, z);
              }),
              nullptr);
    ZQRestResponse r;
    zqv_system_info info{};
    // The curl login further down runs against this configuration too, so the user entry stands
    // beside the route for the query.
    s.configure("{\"users\": {\"vdisk\": \"s3cret\"}, \"routes\": {" +
                route("GET /rest/v2.0/zq-systems/0/systems", 200, "{\"model\":\"m\"}") + "}}");
    ASSERT_EQ(kptest::caught([&] { api.zqrest_get_system_info(nullptr, z, &info); }), nullptr);
    ASSERT_EQ(kptest::caught([&] { api.zqrest_delete_session(nullptr, z); }), nullptr);
    // This is a copy, so it survives the clearRecord below, which lets the replay's record start
    // again at index 0.
    auto lib = s.requests();
    ASSERT_EQ(lib.size(), 3u);
    s.clearRecord();
    std::string base =
        "curl -s -o /dev/null --cacert '" + s.caFile() + "' -H 'Content-Type: application/json' ";
    std::string url = "https://127.0.0.1:" + port();
    // --data-raw sends the text unchanged. The Content-Type in base is needed because curl would
    // otherwise label the body as form data.
    ASSERT_EQ(zqvtest::run(base + "-X POST --data-raw '{\"username\":\"vdisk\",\"password\":\"s3cret\"}' " +
                           url + "/rest/v1.0/auth"),
              0);
    // The token is written out because the answer to curl's own login goes to /dev/null. The order
    // login, query, logout must match the library's, since the two records are compared index by
    // index.
    ASSERT_EQ(zqvtest::run(base + "-H 'X-ZQ-AUTH-TOKEN: token-1' " + url + "/rest/v2.0/zq-systems/0/systems"),
              0);
    ASSERT_EQ(zqvtest::run(base + "-H 'X-ZQ-AUTH-TOKEN: token-1' -X DELETE " + url + "/rest/v1.0/auth"), 0);
    auto replay = s.requests();
    ASSERT_EQ(replay.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(lib[i].method + " " + lib[i].path);
        EXPECT_EQ(lib[i].method, replay[i].method);
        EXPECT_EQ(lib[i].path, replay[i].path);
        EXPECT_EQ(lib[i].body, replay[i].body);
        // Only headers that both clients must agree on are compared by value. The token is
        // compared by presence here, and its value is checked once after the loop.
        for (const char *h : {"Content-Type", "Content-Length", "Host"})
            EXPECT_EQ(lib[i].header(h), replay[i].header(h)) << h;
        EXPECT_EQ(lib[i].has("X-ZQ-AUTH-TOKEN"), replay[i].has("X-ZQ-AUTH-TOKEN"));
    }
    EXPECT_EQ(lib[1].header("X-ZQ-AUTH-TOKEN"), "token-1");
}

TEST_F(ZQRestLogin, RefusalsAndTheirCodes)
{
    struct Case {
        const char *answer; // route of the login, or "" for the stand-in's own check
        const char *password;
        // A 0 marks a login that must succeed. In the last row the body's code is a string, not a
        // number, and so does not count as a refusal.
        int code;
        // A null text in a row that fails selects the check for the composed message 189738, which
        // cannot be a constant because it contains the port.
        const char *text;
    } cases[] = {
        {"", "wrong", 189, "Authentication failed\n"},
        {"401|{\"code\":77,\"details\":\"Locked out\"}", "s3cret", 77, "Locked out\n"},
        {"200|{\"code\":12,\"details\":\"Expired password\"}", "s3cret", 5, nullptr},
        {"201|{\"code\":\"text\"}", "s3cret", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        std::string a = c.answer;
        std::string routes;
        if (!a.empty())
            routes = route("POST /rest/v1.0/auth", atoi(a.substr(0, a.find('|')).c_str()),
                           a.substr(a.find('|') + 1), "{\"X-ZQ-AUTH-TOKEN\": \"t\"}");
        s.configure("{\"users\": {\"vdisk\": \"s3cret\"}, \"routes\": {" + routes + "}}");
        s.clearRecord();
        ZQRestSession z;
        errinfo *e = kptest::caught(
            [&] { api.zqrest_create_session("127.0.0.1", "vdisk", c.password, port().c_str(), nullptr, z); });
        // None of these answers may lead to a second attempt, whether the login is refused or
        // accepted.
        EXPECT_EQ(logins(), 1u);
        if (c.code == 0) {
            EXPECT_EQ(e, nullptr) << text(e);
            continue;
        }
        ASSERT_NE(e, nullptr);
        // How a code travels depends on the HTTP status. With 401 the body's 77 becomes the
        // error's code, whereas with 200 the error has code 5 and the body's 12 appears only in
        // the text.
        EXPECT_EQ(e->code, c.code);
        if (c.text != nullptr) {
            EXPECT_EQ(text(e), c.text);
        } else {
            EXPECT_EQ(msgnum(e), 189738);
            EXPECT_EQ(text(e), "Connecting to '127.0.0.1' failed with username 'vdisk' and port " + port() +
                                   ". ([12] Expired password).");
        }
    }
    // A missing host, password or port is reported as 189737, not as a failed transfer, so these
    // arguments are judged before a connection matters.
    ZQRestSession z;
    EXPECT_EQ(msgnum(kptest::caught(
                  [&] { api.zqrest_create_session(nullptr, "vdisk", "p", port().c_str(), nullptr, z); })),
              189737);
    EXPECT_EQ(msgnum(kptest::caught(
                  [&] { api.zqrest_create_session("h", "vdisk", nullptr, port().c_str(), nullptr, z); })),
              189737);
    EXPECT_EQ(
        msgnum(kptest::caught([&] { api.zqrest_create_session("h", "vdisk", "p", nullptr, nullptr, z); })),
        189737);
    // The byte 0xff never occurs in UTF-8, so jansson cannot make a JSON string of this name. The
    // login must report that instead of sending a body without a proper user name.
    EXPECT_EQ(msgnum(kptest::caught(
                  [&] { api.zqrest_create_session("h", "\xff", "p", port().c_str(), nullptr, z); })),
              189737);
}

TEST_F(ZQRestLogin, BusyAnswersAreRetriedOnlyWhenPermitted)
{
    // The busy sign is the code inside the body. The HTTP status of this answer is 200, so the
    // status alone would not reveal it.
    const std::string busy = "{\"code\":408,\"details\":\"busy\"}";
    s.configure("{\"routes\": {" + route("POST /rest/v1.0/auth", 200, busy) + "}}");
    // The variable has to be removed, not emptied, because its mere presence permits retries.
    unsetenv("ZQVDISK_RETRY");
    ZQRestSession z;
    errinfo *e = kptest::caught(
        [&] { api.zqrest_create_session("127.0.0.1", "vdisk", "s3cret", port().c_str(), nullptr, z); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 5);
    EXPECT_NE(text(e).find("([408] busy)."), std::string::npos) << text(e);
    EXPECT_EQ(logins(), 1u);

    // Permitted (an empty value counts), with the minute's pause made short: five attempts, never a sixth.
    setenv("ZQVDISK_RETRY", "", 1);
    setenv("ZQVDISK_RETRY_PAUSE", "0", 1);
    // Without this, the single attempt made above would be counted with the five expected below.
    s.clearRecord();
    e = kptest::caught(
        [&] { api.zqrest_create_session("127.0.0.1", "vdisk", "s3cret", port().c_str(), nullptr, z); });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, 5);
    EXPECT_EQ(logins(), 5u);

    // Busy once, then an answer without a code: in after one retry.
    s.configure("{\"routes\": {\"POST /rest/v1.0/auth\": [{\"status\": 200, \"body\": \"" +
                std::string("{\\\"code\\\":408}") +
                "\"}, {\"status\": 201, \"body\": \"{}\", \"headers\": {\"X-ZQ-AUTH-TOKEN\": \"t2\"}}]}}");
    s.clearRecord();
    // A fresh session makes sure that the token checked below comes from this login and not from
    // an earlier one.
    ZQRestSession z2;
    e = kptest::caught(
        [&] { api.zqrest_create_session("127.0.0.1", "vdisk", "s3cret", port().c_str(), nullptr, z2); });
    EXPECT_EQ(e, nullptr) << text(e);
    EXPECT_EQ(logins(), 2u);
    EXPECT_EQ(z2.token, "t2");
    // The accepted answer carried no uuid header. That leaves the field empty but does not make
    // the login fail.
    EXPECT_EQ(z2.uuid, "");
}

TEST_F(ZQRestLogin, LogoutAnswers)
{
    // Only a code other than 0 makes a logout fail. Details without a code pass here, whereas the
    // request frame treats them as a refusal when the HTTP status is 400.
    struct Case {
        const char *body;
        int msg;
    } cases[] = {
        {"{}", 0},
        {"{\"code\":0}", 0},
        {"{\"code\":3,\"details\":\"still busy\"}", 189739},
        {"{\"details\":\"gone\"}", 0},
    };
    for (const Case &c : cases) {
        s.configure("{\"routes\": {" + route("DELETE /rest/v1.0/auth", 200, c.body) + "}}");
        ZQRestSession z;
        z.host = "127.0.0.1";
        z.port = port();
        z.token = "t";
        errinfo *e = kptest::caught([&] { api.zqrest_delete_session(nullptr, z); });
        EXPECT_EQ(msgnum(e), c.msg) << c.body;
        if (c.msg != 0) {
            // The body's code 3 is not passed on: the error has the general 13000, and only the
            // details reach the text.
            EXPECT_EQ(e->code, 13000);
            EXPECT_EQ(text(e), "Unable to delete a Dovrel session for still busy.\n");
        }
    }
}

TEST_F(ZQRestLogin, ZtreeCheckLogsInAndOut)
{
    // The name a/b is put below /data/pool1/ and each slash becomes %2F, so the whole path stays a
    // single URL segment. The same string is both the route's key and, further down, the expected
    // method and path.
    const std::string path = "GET /rest/v2.0/zq-systems/0/ztrees/%2Fdata%2Fpool1%2Fa%2Fb";
    s.configure("{\"users\": {\"vdisk\": \"s3cret\"}, \"routes\": {" +
                route(path, 200, "{\"name\":\"a/b\"}") + "}}");
    EXPECT_EQ(kptest::caught([&] {
                  api.zqrest_path_verification("127.0.0.1", "vdisk", "s3cret", "a/b", nullptr,
                                               port().c_str());
              }),
              nullptr);
    auto got = s.requests();
    // One call makes three requests: login, query and logout.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].method + " " + got[1].path, path);
    EXPECT_EQ(got[2].method, "DELETE");

    s.configure("{\"users\": {\"vdisk\": \"s3cret\"}, \"routes\": {" +
                route(path, 200, "{\"code\":44,\"details\":\"no ztree\"}") + "}}");
    // The HTTP status is still 200, so the failure comes from the body alone. Its code and details
    // both go into the message.
    errinfo *e = kptest::caught([&] {
        api.zqrest_path_verification("127.0.0.1", "vdisk", "s3cret", "a/b", nullptr, port().c_str());
    });
    EXPECT_EQ(msgnum(e), 193231);
    EXPECT_EQ(text(e), "Unable to find ztree a/b[44:no ztree].\n");

    s.clearRecord();
    e = kptest::caught([&] {
        api.zqrest_path_verification("127.0.0.1", "vdisk", "s3cret", nullptr, nullptr, port().c_str());
    });
    EXPECT_EQ(msgnum(e), 189740);
    // The null name is noticed only after the login, so the session must still be closed: the
    // record holds the login and the logout, with no query between them.
    ASSERT_EQ(s.requests().size(), 2u);
    EXPECT_EQ(s.requests()[1].method, "DELETE");
    // An overlong name gets a number of its own, different from the 160568 that the request frame
    // uses for long URLs.
    e = kptest::caught([&] {
        api.zqrest_path_verification("127.0.0.1", "vdisk", "s3cret", std::string(1000, 'z').c_str(), nullptr,
                                     port().c_str());
    });
    EXPECT_EQ(msgnum(e), 189742);
    e = kptest::caught(
        [&] { api.zqrest_path_verification("127.0.0.1", "vdisk", "bad", "a", nullptr, port().c_str()); });
    // A failed login comes through with its own code, the same 189 that a direct login with a
    // wrong password gives.
    EXPECT_EQ(e->code, 189);
}

class ZQRestSystem : public ::testing::Test
{
  protected:
    Standin s;
    ZQRestApi api;
    ZQRestSession z;
    // A fatal failure here keeps GoogleTest from running the test body, so the queries are never
    // tried without a token.
    void SetUp() override
    {
        ASSERT_EQ(kptest::caught([&] {
                      api.zqrest_create_session("127.0.0.1", "vdisk", "s3cret",
                                                std::to_string(s.port).c_str(), nullptr, z);
                  }),
                  nullptr);
    }
    // The HTTP status is fixed at 200, so these tests vary only the body.
    void answer(const std::string &key, const std::string &body)
    {
        s.configure("{\"users\": {\"vdisk\": \"s3cret\"}, \"routes\": {" + route(key, 200, body) + "}}");
    }
};

TEST_F(ZQRestSystem, SystemAnswersFillTheRecord)
{
    const std::string key = "GET /rest/v2.0/zq-systems/0/systems";
    // With 70 characters the name is longer than the field, which is expected to keep 63 and the
    // terminator.
    std::string longModel(70, 'M');
    // Keys and feature names are matched without regard to case, and license entries that are no
    // objects or have no feature are skipped. A model that is a number leaves its field alone. The
    // row with details "odd" ends in an error, yet its model has been copied: a failed call does
    // not mean an untouched record.
    struct Case {
        std::string body;
        int msg;
        // The word "keep" stands for a field that the call must not write, and a null model for
        // the shortened long name.
        const char *model, *serial, *version, *replication, *block;
    } cases[] = {
        {"{\"Model\":\"ZQ9800\",\"SERIALNO\":\"SN1\",\"version\":\"7.10\",\"license\":[{\"feature\":"
         "\"REPLICATION\"},"
         "{\"feature\":\"BLOCK-SERVICES-AMBRISOL\"},{\"feature\":\"OTHER\"},3,{\"x\":1}]}",
         0, "ZQ9800", "SN1", "7.10", "REPLICATION", "BLOCK-SERVICES-AMBRISOL"},
        {"{\"model\":\"m\",\"license\":[{\"feature\":\"REPLICATION\"},{\"feature\":\"replication\"}]}", 0,
         "m", "keep", "keep", "REPLICATION", "keep"},
        {"{\"model\":\"" + longModel + "\"}", 0, nullptr, "keep", "keep", "keep", "keep"},
        {"{\"model\":5,\"serialno\":\"S\"}", 0, "keep", "S", "keep", "keep", "keep"},
        {"{\"model\":\"m\",\"code\":0,\"details\":\"odd\"}", 189842, "m", "keep", "keep", "keep", "keep"},
        {"{}", 0, "keep", "keep", "keep", "keep", "keep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        answer(key, c.body);
        zqv_system_info info;
        memset(&info, 0, sizeof info);
        // Filling the fields first makes it possible to tell one that was left alone from one that
        // was emptied.
        for (char *f :
             {info.model, info.serialno, info.version, info.replication_license, info.block_services_license})
            strcpy(f, "keep");
        // This field is not part of the answer. Its text must survive, which also shows that the
        // call does not clear the record before filling it.
        strcpy(info.reserved, "mine");
        errinfo *e = kptest::caught([&] { api.zqrest_get_system_info(nullptr, z, &info); });
        EXPECT_EQ(msgnum(e), c.msg) << text(e);
        if (c.msg != 0) {
            EXPECT_EQ(text(e), "Unable to retrieve ZQ system info , error - odd\n");
        }
        // The expected value for the long name is its first 63 characters.
        EXPECT_STREQ(info.model, c.model != nullptr ? c.model : longModel.substr(0, 63).c_str());
        EXPECT_STREQ(info.serialno, c.serial);
        EXPECT_STREQ(info.version, c.version);
        EXPECT_STREQ(info.replication_license, c.replication);
        EXPECT_STREQ(info.block_services_license, c.block);
        EXPECT_STREQ(info.reserved, "mine");
    }
    // Entry 0 is the login from SetUp, so entry 1 is the first query, and it must carry the token.
    auto got = s.requests();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].header("X-ZQ-AUTH-TOKEN"), "token-1");
}

TEST_F(ZQRestSystem, StreamAnswersSetTheWriteCounters)
{
    // The query string belongs to the key, so a request with another size or field list would not
    // meet this route.
    const std::string key = "GET /rest/v3/zq-systems/0/stats/performance?size=1&include_fields=streams";
    // The write counters are added up over all entries: 3 + 2 + 1 = 6 in the first row, where
    // readSequential is left out, and 3 + 4 = 7 across two entries in the second. An empty list
    // still sets 0 and the limit 800, while a missing list changes nothing. Two values of
    // 9223372036854775807 would overflow a 64-bit sum, so the result must stop at 2147483647.
    struct Case {
        std::string body;
        int msg;
        int active, limit;
    } cases[] = {
        {"{\"statsPerformance\":[{\"streams\":{\"writeSequential\":3,\"WRITERANDOM\":2,\"writeReopened\":1,"
         "\"readSequential\":5}}]}",
         0, 6, 800},
        {"{\"statsPerformance\":[{\"streams\":{\"writeSequential\":3}},{\"streams\":{\"writeRandom\":4}},{"
         "\"x\":1}]}",
         0, 7, 800},
        {"{\"statsPerformance\":[]}", 0, 0, 800},
        {"{\"other\":1}", 0, -1, -2},
        {"{\"statsPerformance\":[{\"streams\":{\"writeSequential\":9223372036854775807,\"writeRandom\":"
         "9223372036854775807}}]}",
         0, 2147483647, 800},
        {"{\"code\":9,\"details\":\"no stats\"}", 189842, -1, -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        answer(key, c.body);
        zqv_stream_counts counts;
        memset(&counts, 0, sizeof counts);
        // Two different negative values, which no row yields as a real count, show for each field
        // separately whether it was written.
        counts.active_write_streams = -1;
        counts.write_stream_limit = -2;
        counts.read_stream_limit = 99;
        errinfo *e = kptest::caught([&] { api.zqrest_zqv_get_stream_counts(nullptr, z, &counts); });
        EXPECT_EQ(msgnum(e), c.msg) << text(e);
        if (c.msg != 0) {
            EXPECT_EQ(text(e), "Unable to get ZQ stream count, error - no stats\n");
        }
        EXPECT_EQ(counts.active_write_streams, c.active);
        EXPECT_EQ(counts.write_stream_limit, c.limit);
        // The call must leave the read limit alone in every row, so the 99 set above has to
        // remain.
        EXPECT_EQ(counts.read_stream_limit, 99);
    }
}

} // namespace
