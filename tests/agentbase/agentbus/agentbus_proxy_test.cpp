// The agent bus proxy with CURVE clients, its ZAP decisions asked directly,
// and key pairs in configuration form; pyzmq's CURVE clients with the right
// and a wrong key against our proxy, and pyzmq and our generator agreeing on
// key pairs.
#include "agentbase/agentbus/agentbus_proxy.h"
#include "liblocal/kp_base64.h"
#include "liblocal/kp_rapcrypt.h"
#include "tests/agentbase/agentbus/busfixture.h"
#include "tests/agentbase/agentbus/pypeer.h"
#include "tests/support/errcaught.h"
#include "tests/support/fdcapture.h"
#include "tests/support/tempdir.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace bustest;

namespace
{

// A port no one listens on now.
std::string free_port()
{
    // The peer is used just to obtain a port. It ends with this function, which gives the port
    // back for a proxy to bind.
    peer p(ZMQ_PAIR);
    return p.port;
}

// A proxy running on its own thread until the object ends.
struct runningproxy {
    // Filled in before the thread starts, so a test can use the proxy's context as soon as the
    // constructor returns.
    AgentBusProxyHandle *h = nullptr;
    std::thread runner;
    bool failed = false;
    // agentbus_start_zap keeps its thread busy for as long as the proxy runs, so it gets a thread
    // of its own, while parsing and set-up stay on the caller's.
    explicit runningproxy(const std::string &json)
    {
        AgentBusConfig cfg;
        EXPECT_NO_THROW(agentbus_parse_config(json.c_str(), &cfg));
        EXPECT_NO_THROW(agentbus_proxy_handle_init(&h, cfg));
        runner = std::thread([this] {
            errinfo *e = kptest::caught([&] { agentbus_start_zap(h); });
            failed = e != nullptr;
            agentbus_free_error(e);
        });
    }
    // Freeing the handle is what makes agentbus_start_zap return, so it has to come before the
    // join; the other way round the join would wait forever. The flag failed is read after the
    // join, when the runner can no longer write it.
    ~runningproxy()
    {
        EXPECT_NO_THROW(agentbus_free_proxy(h));
        runner.join();
        EXPECT_FALSE(failed);
    }
};

// Asks the ZAP handler of ctx about a client key; returns the reply frames.
std::vector<std::string> ask_zap(void *ctx, const std::string &key)
{
    // The request socket is made in the proxy's own context, because the ZAP endpoint is an
    // in-process one and can't be reached from another context.
    void *req = zmq_socket(ctx, ZMQ_REQ);
    // Bounds the wait for a reply. On a timeout zmq_recv returns -1, the loop ends and the caller
    // sees an empty reply.
    int guard = GUARD_MS;
    zmq_setsockopt(req, ZMQ_RCVTIMEO, &guard, sizeof guard);
    zmq_connect(req, AGENTBUS_ZAP_ENDPOINT);
    // The frames stand in ZAP's order: version, request id, domain, address, identity (empty
    // here), mechanism and the client's key. The key is the part that varies between cases.
    std::vector<std::string> frames = {"1.0", "req-7", "DOMAIN", "127.0.0.1", "", "CURVE", key};
    // The first six frames carry ZMQ_SNDMORE and the seventh does not, which makes them one
    // message.
    for (size_t i = 0; i < frames.size(); i++)
        zmq_send(req, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    std::vector<std::string> reply;
    int more = 1;
    while (more) {
        char buf[256];
        int n = zmq_recv(req, buf, sizeof buf, 0);
        if (n < 0) break;
        reply.emplace_back(buf, (size_t)n);
        size_t len = sizeof more;
        zmq_getsockopt(req, ZMQ_RCVMORE, &more, &len);
    }
    // With no linger, an undelivered request can't hold up the end of the context when the proxy
    // is freed.
    int linger = 0;
    zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(req);
    return reply;
}

// Turns the 40 characters of a Z85 key into the 32 raw bytes that a ZAP request carries. The
// string is built with an explicit length, since a raw key may contain zero bytes.
std::string raw_key(const std::string &z85)
{
    uint8_t raw[32];
    EXPECT_NE(zmq_z85_decode(raw, z85.c_str()), nullptr);
    return std::string((const char *)raw, sizeof raw);
}

// A clear Z85 key in the form the configuration carries it.
std::string stored(std::string z85)
{
    // Enciphers the parameter, which is a copy, in place, so the caller's key stays clear. The
    // encoder is then given the size explicitly, because enciphered bytes may include a zero.
    rap_crypt_keyed(&z85[0], rap_default_key());
    char *b64 = nullptr;
    // The encoder allocates its result, which is copied into a string and then freed here.
    EXPECT_GE(base64_enc(z85.data(), &b64, z85.size(), 0), 0);
    std::string r = b64 != nullptr ? b64 : "";
    free(b64);
    return r;
}

} // namespace

TEST(agentbus_proxy, key_pairs_survive_their_configuration_form)
{
    // Deriving the public key from the secret one shows that the two halves belong together, which
    // the length checks alone would not.
    keypair k;
    EXPECT_EQ(k.pub.size(), 40u);
    EXPECT_EQ(k.sec.size(), 40u);
    EXPECT_NE(k.storedpub, k.pub); // stored enciphered
    // Room for 40 Z85 characters and the terminating zero.
    char derived[41];
    ASSERT_EQ(zmq_curve_public(derived, k.sec.c_str()), 0);
    EXPECT_EQ(std::string(derived), k.pub);
    keypair other;
    EXPECT_NE(other.pub, k.pub);
}

TEST(agentbus_proxy, the_zap_handler_accepts_only_the_configured_client)
{
    // The stranger's pair is well formed but missing from the proxy's configuration, so its
    // refusal depends on the key's value and not on its form.
    keypair client, server, stranger;
    runningproxy proxy(config({{"publicKey", client.storedpub},
                               {"serverPrivateKey", server.storedsec},
                               {"ipAddress", "127.0.0.1"},
                               {"writePort", free_port()},
                               {"readPort", free_port()}}));
    // Besides the right and the wrong key, the cases try the right key cut to 31 bytes, so
    // matching a prefix isn't enough, and a credential of 2000 bytes, far longer than a key.
    struct {
        std::string key;
        const char *status;
    } cases[] = {
        {raw_key(client.pub), "200"},
        {raw_key(stranger.pub), "400"},
        {raw_key(client.pub).substr(0, 31), "400"},
        {std::string(2000, 'k'), "400"},
    };
    // The same proxy answers all the cases in turn, so a refusal or an odd length must not stop
    // its handler. The reply repeats the version and the request id "req-7"; the three frames
    // after the status are empty. A failure is labelled with the key's size, as the raw bytes
    // would not print.
    for (const auto &t : cases) {
        std::vector<std::string> reply = ask_zap(proxy.h->context, t.key);
        EXPECT_EQ(reply, (std::vector<std::string>{"1.0", "req-7", t.status, "", "", ""})) << t.key.size();
    }
}

TEST(agentbus_proxy, curve_clients_talk_through_the_proxy_on_every_interface)
{
    patient_publishers patience;
    keypair client, server;
    std::string writeport = free_port(), readport = free_port();
    // One map serves both sides: the proxy reads the client's public key and the server's private
    // key, the clients read their own pair and the server's public key.
    std::map<std::string, std::string> m = {{"publicKey", client.storedpub},
                                            {"privateKey", client.storedsec},
                                            {"serverKey", server.storedpub},
                                            {"serverPrivateKey", server.storedsec},
                                            {"writePort", writeport},
                                            {"readPort", readport},
                                            {"msgFrequency", "2"}};
    runningproxy proxy(config(m)); // no ipAddress: every interface
    // Added after the proxy's configuration was made from the map, so the proxy binds every
    // interface while the clients have an address to connect to.
    m["ipAddress"] = "127.0.0.1";
    AgentBusHandle *pub, *sub;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&pub, config(m).c_str()));
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&sub, config(m).c_str()));

    std::string got, failure = "none";
    // The reader needs a thread of its own, because the publisher below waits for its
    // subscription. Its receive is limited by GUARD_MS, so the join below ends even when nothing
    // arrives.
    std::thread reader([&] {
        errinfo *e = kptest::caught([&] { agentbus_receive(sub, "Progress", got, GUARD_MS); });
        if (e != nullptr) failure = text(e);
        agentbus_free_error(e);
    });
    // Goes out once the reader's subscription has come through the proxy.
    errinfo *pe = kptest::caught([&] { agentbus_topic_progress(pub, "through the proxy", 17); });
    EXPECT_EQ(pe, nullptr);
    agentbus_free_error(pe);
    // got and failure are written by the reader and may be read here once it has been joined.
    reader.join();
    EXPECT_EQ(failure, "none");
    EXPECT_EQ(got, "through the proxy");
    EXPECT_NO_THROW(agentbus_disconnect(pub));
    EXPECT_NO_THROW(agentbus_disconnect(sub));
}

// Without its keys the proxy follows the rule of every bus endpoint: it
// binds nowhere but on a loopback address.
TEST(agentbus_proxy, without_keys_only_a_loopback_address_is_bound)
{
    keypair client, server;
    // None of the rows has both the server's private key and the client's public key. The last two
    // show that either one alone doesn't lift the restriction to loopback addresses.
    struct {
        const char *what;
        std::map<std::string, std::string> members;
    } cases[] = {
        {"no address: every interface", {}},
        {"every IPv4 interface", {{"ipAddress", "0.0.0.0"}}},
        {"a host address", {{"ipAddress", "192.0.2.7"}}},
        {"the server key alone", {{"ipAddress", "0.0.0.0"}, {"serverPrivateKey", server.storedsec}}},
        {"the client key alone", {{"ipAddress", "0.0.0.0"}, {"publicKey", client.storedpub}}},
    };
    for (auto &t : cases) {
        // Each row gets fresh ports, so a refusal can't be mistaken for a clash with an earlier
        // row.
        t.members["writePort"] = free_port();
        t.members["readPort"] = free_port();
        AgentBusConfig cfg;
        ASSERT_NO_THROW(agentbus_parse_config(config(t.members).c_str(), &cfg)) << t.what;
        AgentBusProxyHandle *h = nullptr;
        // Set-up accepts these configurations; the refusal comes when the proxy is started.
        ASSERT_NO_THROW(agentbus_proxy_handle_init(&h, cfg));
        // The promise carries the refusal's text out of the runner, or "ran" if the start returned
        // without an error. Waiting on its future can time out, which a plain join could not.
        std::promise<std::string> refused;
        std::future<std::string> answer = refused.get_future();
        std::thread runner([&] {
            errinfo *e = kptest::caught([&] { agentbus_start_zap(h); });
            refused.set_value(e != nullptr ? text(e) : "ran");
            agentbus_free_error(e);
        });
        // A proxy that binds after all runs until it is stopped.
        if (answer.wait_for(std::chrono::milliseconds(GUARD_MS)) != std::future_status::ready)
            ADD_FAILURE() << t.what << ": the proxy started";
        // Stops a proxy that did start, so the join ends in either case. By then the runner has
        // set its answer, and the get below doesn't block.
        EXPECT_NO_THROW(agentbus_free_proxy(h));
        runner.join();
        EXPECT_EQ(answer.get(), "Agent Bus keys are missing: only a loopback address may be used.") << t.what;
    }
}

TEST(agentbus_proxy, plain_clients_talk_through_a_proxy_without_keys_on_loopback)
{
    patient_publishers patience;
    // The map has no keys at all, so proxy and clients speak plainly; the loopback address is what
    // allows that.
    std::map<std::string, std::string> m = {{"ipAddress", "127.0.0.1"},
                                            {"writePort", free_port()},
                                            {"readPort", free_port()},
                                            {"msgFrequency", "2"}};
    runningproxy proxy(config(m));
    AgentBusHandle *pub, *sub;
    ASSERT_NO_THROW(agentbus_init_write_endpoint(&pub, config(m).c_str()));
    ASSERT_NO_THROW(agentbus_init_read_endpoint(&sub, config(m).c_str()));
    std::string got, failure = "none";
    std::thread reader([&] {
        errinfo *e = kptest::caught([&] { agentbus_receive(sub, "Progress", got, GUARD_MS); });
        if (e != nullptr) failure = text(e);
        agentbus_free_error(e);
    });
    // The last argument is the length of the text in bytes: "plain through the proxy" has 23.
    errinfo *pe = kptest::caught([&] { agentbus_topic_progress(pub, "plain through the proxy", 23); });
    EXPECT_EQ(pe, nullptr);
    agentbus_free_error(pe);
    reader.join();
    EXPECT_EQ(failure, "none");
    EXPECT_EQ(got, "plain through the proxy");
    EXPECT_NO_THROW(agentbus_disconnect(pub));
    EXPECT_NO_THROW(agentbus_disconnect(sub));
}

TEST(agentbus_proxy, refusals)
{
    errinfo *e = kptest::caught([&] { agentbus_start_zap(nullptr); });
    EXPECT_EQ(text(e), "Invalid Input");
    agentbus_free_error(e);
    e = kptest::caught([&] { agentbus_free_proxy(nullptr); });
    EXPECT_EQ(text(e), "Invalid handle");
    agentbus_free_error(e);
    // Starts as a non-null value that is never dereferenced, so the check below proves that a
    // refused configuration sets the handle to null.
    AgentBusProxyHandle *h = (AgentBusProxyHandle *)1;
    e = kptest::caught([&] { agentbus_start_proxy(&h, "{}"); });
    EXPECT_EQ(msgid(e), 6211);
    EXPECT_EQ(h, nullptr);
    agentbus_free_error(e);
    // A proxy refused its binds says why on standard error; the answer names the failure.
    {
        kptest::tempdir dir;
        kptest::fdcapture err(2, dir.file("stderr"));
        // This configuration parses but its address is refused without keys. The caller gets a
        // general error, while the reason is found just in the captured standard error.
        e = kptest::caught([&] {
            agentbus_start_proxy(
                &h,
                config({{"ipAddress", "192.0.2.7"}, {"writePort", free_port()}, {"readPort", free_port()}})
                    .c_str());
        });
        std::string said = err.finish();
        EXPECT_EQ(text(e), "Proxy cannot be started");
        EXPECT_EQ(msgid(e), 6211);
        EXPECT_NE(said.find("Agent Bus keys are missing: only a loopback address may be used."),
                  std::string::npos)
            << said;
        agentbus_free_error(e);
        // Unlike after the refused "{}" above, the handle exists here although the start threw,
        // and the caller has to free it.
        ASSERT_NE(h, nullptr);
        EXPECT_NO_THROW(agentbus_free_proxy(h));
    }
    // A handle that never ran is freed at once.
    AgentBusConfig cfg;
    ASSERT_NO_THROW(agentbus_parse_config(config({}).c_str(), &cfg));
    ASSERT_NO_THROW(agentbus_proxy_handle_init(&h, cfg));
    EXPECT_NO_THROW(agentbus_free_proxy(h));
}

TEST(agentbus_proxy, pyzmq_curve_clients_are_admitted_by_their_key_alone)
{
    patient_publishers patience;
    keypair server;
    // The helper prints a pair as two words, the public key first and the secret one second, both
    // in clear Z85.
    std::vector<std::string> client = pypeer({"keys"}).words();
    std::vector<std::string> stranger = pypeer({"keys"}).words();
    ASSERT_EQ(client.size(), 2u);
    ASSERT_EQ(stranger.size(), 2u);
    std::string writeport = free_port(), readport = free_port();
    // The configuration takes keys in their stored form, so the clear keys from pyzmq go through
    // stored() first; the server's pair already has that form.
    std::map<std::string, std::string> m = {{"publicKey", stored(client[0])},
                                            {"privateKey", stored(client[1])},
                                            {"serverKey", server.storedpub},
                                            {"serverPrivateKey", server.storedsec},
                                            {"ipAddress", "127.0.0.1"},
                                            {"writePort", writeport},
                                            {"readPort", readport}};
    runningproxy proxy(config(m));
    struct {
        const char *what;
        std::vector<std::string> keys;
        const char *answer;
    } cases[] = {
        {"a stranger's key", stranger, "handshake refused 400"},
        {"the configured client", client, "handshake ok"},
    };
    // The stranger comes first, so the second case also shows that the proxy still admits its
    // client after a refusal.
    for (const auto &c : cases) {
        // The Python subscriber gets its keys in clear Z85, unlike our own endpoints, which read
        // the stored form. Both cases use the right server key, so the client's pair alone decides
        // the answer.
        pypeer sub({"curveclient", readport, server.pub, c.keys[0], c.keys[1]});
        ASSERT_EQ(sub.line(), c.answer) << c.what;
        if (std::string(c.answer) != "handshake ok") continue;
        // Our publisher with the same client keys reaches the admitted subscriber.
        AgentBusHandle *pub = nullptr;
        ASSERT_NO_THROW(agentbus_init_write_endpoint(&pub, config(m).c_str()));
        // The message passes from our publisher through the proxy to pyzmq, so the two sides must
        // agree on the topic and the text as well as on the handshake.
        errinfo *e = kptest::caught([&] { agentbus_topic_progress(pub, "through curve", 13); });
        EXPECT_EQ(e, nullptr) << text(e);
        agentbus_free_error(e);
        EXPECT_EQ(sub.line(), "message Progress through curve");
        EXPECT_NO_THROW(agentbus_disconnect(pub));
    }
}

TEST(agentbus_proxy, pyzmq_and_our_generator_agree_on_key_pairs)
{
    // pyzmq derives the public key from our secret one and must arrive at ours. Three fresh pairs
    // are tried, so the agreement doesn't rest on a single key.
    for (int i = 0; i < 3; i++) {
        keypair ours;
        EXPECT_EQ(pypeer({"public", ours.sec}).line(), ours.pub);
    }
    // And a pair pyzmq made reads back through the configuration form unchanged.
    std::vector<std::string> theirs = pypeer({"keys"}).words();
    ASSERT_EQ(theirs.size(), 2u);
    AgentBusConfig c;
    // The opposite direction: parsing must undo what stored() did, giving back both clear keys,
    // and the secret one must still yield the public one.
    ASSERT_NO_THROW(agentbus_parse_config(
        config({{"publicKey", stored(theirs[0])}, {"privateKey", stored(theirs[1])}}).c_str(), &c));
    EXPECT_EQ(std::string(c.publicKey), theirs[0]);
    EXPECT_EQ(std::string(c.privateKey), theirs[1]);
    char derived[41];
    ASSERT_EQ(zmq_curve_public(derived, c.privateKey), 0);
    EXPECT_EQ(std::string(derived), theirs[0]);
}
