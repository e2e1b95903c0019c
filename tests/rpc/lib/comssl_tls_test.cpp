// The wrapper's TLS against the openssl command: comssl_pull_cacerts reads
// the chain that "s_server" presents (depth order, only twenty of a longer
// chain, the size limit of its PEM text); a context of comssl_ssl_ctx_new
// accepts only the partner certificate it names ("s_client" and "s_server"),
// speaks TLS 1.2 at least and still "AES128-SHA" last; and two of our own
// contexts exchange data and shut down over a socketpair.
#include "rpc/lib/comssl.h"
#include "tests/rpc/lib/comssl_openssl.h"
#include "tests/support/tempdir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace comssltest;

// A port that was free a moment ago (bound to 0, read back, closed).
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);
    return ntohs(a.sin_port);
}

// "openssl s_server" on 127.0.0.1 with the arguments, running once it printed
// "ACCEPT" (it is listening then); stopped and reaped by the destructor.
class s_server
{
  public:
    explicit s_server(const std::string &args)
    {
        for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++)
            start(args);
    }
    ~s_server()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) close(input_);
    }
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

  private:
    void start(const std::string &args)
    {
        port_ = free_port();
        // Its standard input stays open and silent: at its end s_server would stop.
        int out[2], in[2];
        if (port_ < 0 || pipe(out) != 0) return;
        if (pipe(in) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        std::string cmd =
            "exec openssl s_server -accept 127.0.0.1:" + std::to_string(port_) + " " + args + " 2>&1";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(in[0], 0);
            close(out[0]);
            close(out[1]);
            close(in[0]);
            close(in[1]);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        // Lines until "ACCEPT"; end of output means it gave up (a port taken meanwhile).
        std::string seen;
        char c;
        bool ready = false;
        while (!ready && read(out[0], &c, 1) == 1) {
            seen += c;
            ready = seen.find("ACCEPT\n") != std::string::npos;
        }
        // The rest of its output is drained by nobody: keep the pipe from blocking it.
        if (ready && fork() == 0) {
            while (read(out[0], &c, 1) == 1) {
            }
            _exit(0);
        }
        close(out[0]);
        if (ready) {
            pid_ = pid;
            input_ = in[1];
        } else {
            close(in[1]);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            output_ = seen;
        }
    }
    pid_t pid_ = -1;
    int port_ = -1;
    int input_ = -1; // write end of its standard input
    std::string output_;
};

std::string pem_of(comssl_cert *cert)
{
    char *pem = nullptr;
    EXPECT_EQ(comssl_cert_to_pem(cert, &pem), nullptr);
    std::string s = pem != nullptr ? pem : "";
    free(pem);
    return s;
}

std::string key_pem_of(comssl_evp *key)
{
    char *pem = nullptr;
    EXPECT_EQ(comssl_key_to_pem(key, &pem), nullptr);
    std::string s = pem != nullptr ? pem : "";
    free(pem);
    return s;
}

// A chain of n certificates on one key (key generation is the slow part):
// [0] the leaf, each issued by the next, [n-1] the self-signed root.
std::vector<std::string> make_chain(comssl_evp *key, int n)
{
    std::vector<std::string> chain(n);
    comssl_cert *issuer = nullptr;
    EXPECT_EQ(
        comssl_make_selfsigned(("CN=link" + std::to_string(n - 1)).c_str(), key, COMSSL_ALG_SHA256, &issuer),
        nullptr);
    chain[n - 1] = pem_of(issuer);
    for (int i = n - 2; i >= 0; i--) {
        comssl_req *req = nullptr;
        EXPECT_EQ(comssl_make_csr(("CN=link" + std::to_string(i)).c_str(), key, 0, &req), nullptr);
        char *req_pem = nullptr;
        EXPECT_EQ(comssl_req_to_pem(req, &req_pem), nullptr);
        comssl_cert *cert = nullptr;
        EXPECT_EQ(comssl_sign_csr(req_pem, key, issuer, COMSSL_ALG_SHA256, &cert), nullptr);
        free(req_pem);
        comssl_req_free(req);
        comssl_cert_free(issuer);
        issuer = cert;
        chain[i] = pem_of(cert);
    }
    comssl_cert_free(issuer);
    return chain;
}

class ComsslTls : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Our test servers write to clients that may have gone (the library leaves SIGPIPE to its programs).
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(comssl_init(), nullptr);
        key = nullptr;
        ASSERT_EQ(comssl_evp_new(&key), nullptr);
        ASSERT_EQ(comssl_evp_pkey_new(key), nullptr);
        ASSERT_EQ(comssl_evp_gen_rsa(key, 2048), nullptr);
        ASSERT_EQ(comssl_evp_set_digest(key, COMSSL_ALG_SHA256), nullptr);
        write_text(dir.file("key.pem"), key_pem_of(key));
    }
    void TearDown() override { comssl_evp_free(key); }

    // s_server presenting chain[0] with the rest of chain behind it.
    std::string serve_and_pull(const std::vector<std::string> &chain, errinfo **error)
    {
        write_text(dir.file("leaf.pem"), chain[0]);
        std::string rest;
        for (size_t i = 1; i < chain.size(); i++)
            rest += chain[i];
        std::string args = "-naccept 1 -cert " + dir.file("leaf.pem") + " -key " + dir.file("key.pem");
        if (!rest.empty()) {
            write_text(dir.file("rest.pem"), rest);
            args += " -cert_chain " + dir.file("rest.pem");
        }
        s_server server(args);
        EXPECT_TRUE(server.running());
        char *pem = nullptr;
        *error = comssl_pull_cacerts("127.0.0.1", server.port(), &pem);
        std::string s = pem != nullptr ? pem : "";
        free(pem);
        return s;
    }

    kptest::tempdir dir;
    comssl_evp *key;
};

TEST_F(ComsslTls, PullCacertsReturnsThePresentedChainInDepthOrder)
{
    std::vector<std::string> chain = make_chain(key, 3);
    errinfo *e = nullptr;
    std::string got = serve_and_pull(chain, &e);
    ASSERT_EQ(e, nullptr) << text_of(e);
    EXPECT_EQ(got, chain[0] + chain[1] + chain[2]);
    // What it gives reads back as a chain: the server's own certificate at depth 0.
    comssl_chain parsed;
    memset(&parsed, 0, sizeof parsed);
    ASSERT_EQ(comssl_chain_parse(got.c_str(), &parsed), nullptr);
    ASSERT_EQ(parsed.count, 3);
    EXPECT_STREQ(parsed.info[0]->subject, "/CN=link0");
    EXPECT_STREQ(parsed.info[0]->issuer, "/CN=link1");
    EXPECT_STREQ(parsed.info[2]->issuer, "/CN=link2");
    comssl_chain_free(&parsed);
}

TEST_F(ComsslTls, PullCacertsKeepsTwentyDepthsOfALongerChain)
{
    std::vector<std::string> chain = make_chain(key, 23);
    errinfo *e = nullptr;
    std::string got = serve_and_pull(chain, &e);
    ASSERT_EQ(e, nullptr) << text_of(e);
    std::string want;
    for (int i = 0; i < COMSSL_CHAIN_MAX; i++)
        want += chain[i];
    EXPECT_EQ(got, want);
}

TEST_F(ComsslTls, PullCacertsRefusesAChainBeyondItsTextLimitAndAnAbsentServer)
{
    // One certificate whose PEM form alone is beyond 204799 bytes.
    std::string cnf = "[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=big\n[ext]\n"
                      "nsComment=\"" +
                      std::string(160000, 'x') + "\"\n";
    write_text(dir.file("big.cnf"), cnf);
    result r = run("openssl req -x509 -new -key " + dir.file("key.pem") + " -config " + dir.file("big.cnf") +
                   " -days 1 -out " + dir.file("big.pem"));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string big = read_text(dir.file("big.pem"));
    ASSERT_GT(big.size(), (size_t)COMSSL_CHAIN_PEM_MAX);
    errinfo *e = nullptr;
    std::string got = serve_and_pull({big}, &e);
    EXPECT_EQ(got, "");
    EXPECT_EQ(text_of(e), "Not enough memory to store certificate data.");

    // Nobody listening: message 164310.
    int port = free_port();
    char *pem = reinterpret_cast<char *>(1);
    e = comssl_pull_cacerts("127.0.0.1", port, &pem);
    EXPECT_EQ(pem, nullptr);
    EXPECT_EQ(text_of(e), "Unable to retrieve certificate(s) from host '127.0.0.1' and port '" +
                              std::to_string(port) + "'");
    e = comssl_pull_cacerts("no-such-host.invalid", port, &pem);
    EXPECT_EQ(msgnum_of(e), 90481);
}

// A listening socket on 127.0.0.1 port 0; *port gets the port.
int listen_any(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(getsockname(fd, (sockaddr *)&a, &len), 0);
    *port = ntohs(a.sin_port);
    return fd;
}

// One accept on lfd with ctx: null when the handshake succeeded (then "hello" is sent).
errinfo *serve_one(int lfd, SSL_CTX *ctx)
{
    int fd = accept(lfd, nullptr, nullptr);
    SSL *ssl = nullptr;
    errinfo *e = comssl_ssl_new(ctx, &ssl);
    if (e == nullptr) e = comssl_ssl_set_fd(ssl, fd);
    if (e == nullptr) e = comssl_ssl_accept(ssl);
    if (e == nullptr) {
        int n = 0;
        char buf[64];
        e = comssl_ssl_write(ssl, "hello", 5, &n);
        // Until the client goes away.
        while (e == nullptr)
            e = comssl_ssl_read(ssl, buf, sizeof buf, &n);
        err_free(e);
        e = nullptr;
    }
    comssl_ssl_free(ssl);
    close(fd);
    return e;
}

TEST_F(ComsslTls, ServerContextAcceptsOnlyTheNamedPeerAtTls12OrLater)
{
    comssl_cert *server_cert = nullptr;
    ASSERT_EQ(comssl_make_selfsigned("CN=garrison-server", key, COMSSL_ALG_SHA256, &server_cert), nullptr);
    write_text(dir.file("server.pem"), pem_of(server_cert));
    comssl_cert_free(server_cert);
    char *client_key = nullptr, *client_cert = nullptr, *other_key = nullptr, *other_cert = nullptr;
    ASSERT_EQ(comssl_gen_selfsigned("CN=garrison-client", &client_key, &client_cert, 2048, COMSSL_ALG_SHA256),
              nullptr);
    ASSERT_EQ(comssl_gen_selfsigned("CN=garrison-client", &other_key, &other_cert, 2048, COMSSL_ALG_SHA256),
              nullptr);
    write_text(dir.file("client.key"), client_key);
    write_text(dir.file("client.pem"), client_cert);
    write_text(dir.file("other.key"), other_key);
    write_text(dir.file("other.pem"), other_cert);

    SSL_CTX *ctx = nullptr;
    std::string server_pem = read_text(dir.file("server.pem"));
    std::string key_pem = read_text(dir.file("key.pem"));
    ASSERT_EQ(comssl_ssl_ctx_new(&ctx, key_pem.c_str(), server_pem.c_str(), client_cert, 1), nullptr);

    std::string named = " -cert " + dir.file("client.pem") + " -key " + dir.file("client.key");
    struct {
        const char *what;
        std::string args;
        bool accepted;
        const char *cipher; // in s_client's output when accepted, or null
    } cases[] = {
        {"named peer", named, true, nullptr},
        {"named peer over TLS 1.2", named + " -tls1_2", true, "Ciphersuite: ECDHE-RSA-AES256-GCM-SHA384"},
        {"named peer speaking only AES128-SHA", named + " -tls1_2 -cipher AES128-SHA", true,
         "Ciphersuite: AES128-SHA"},
        {"named peer over TLS 1.1", named + " -tls1_1 -cipher DEFAULT:@SECLEVEL=0", false, nullptr},
        {"another certificate of the same name",
         " -cert " + dir.file("other.pem") + " -key " + dir.file("other.key"), false, nullptr},
        {"no certificate", "", false, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        int lfd = listen_any(&port);
        // An errinfo lives in its thread's ring: only its code and text leave the thread.
        int served = -1;
        std::string served_text;
        std::thread server([&] {
            errinfo *e = serve_one(lfd, ctx);
            served = e != nullptr ? e->code : 0;
            served_text = text_of(e);
        });
        result r = run("openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " +
                       dir.file("server.pem") + " -verify_return_error" + c.args);
        server.join();
        close(lfd);
        if (c.accepted) {
            EXPECT_EQ(served, 0) << served_text;
            EXPECT_NE(r.output.find("Verification: OK"), std::string::npos) << r.output;
            if (c.cipher != nullptr) {
                EXPECT_NE(r.output.find(c.cipher), std::string::npos) << r.output;
            }
        } else {
            EXPECT_EQ(ERR_CODE_TYPE(served), ERR_TYPE_SSL) << served_text << r.output;
        }
    }
    comssl_ssl_ctx_free(ctx);

    // The client side: our context accepts the server it names, not another.
    ASSERT_EQ(comssl_ssl_ctx_new(&ctx, client_key, client_cert, server_pem.c_str(), 0), nullptr);
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        std::string args = "-naccept 1 -Verify 1 -CAfile " + dir.file("client.pem") +
                           (right ? " -cert " + dir.file("server.pem") + " -key " + dir.file("key.pem")
                                  : " -cert " + dir.file("other.pem") + " -key " + dir.file("other.key"));
        s_server server(args);
        ASSERT_TRUE(server.running());
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)server.port());
        ASSERT_EQ(connect(fd, (sockaddr *)&a, sizeof a), 0);
        SSL *ssl = nullptr;
        ASSERT_EQ(comssl_ssl_new(ctx, &ssl), nullptr);
        ASSERT_EQ(comssl_ssl_set_fd(ssl, fd), nullptr);
        errinfo *e = comssl_ssl_connect(ssl);
        if (right) {
            EXPECT_EQ(e, nullptr) << text_of(e);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code % 10000 % 1000, COMSSL_SSL_ERROR_SSL);
            err_free(e);
        }
        comssl_ssl_free(ssl);
        close(fd);
    }
    comssl_ssl_ctx_free(ctx);

    // Texts that are no PEM are named in the error.
    EXPECT_EQ(msgnum_of(comssl_ssl_ctx_new(&ctx, "junk", client_cert, client_cert, 1)), 101051);
    EXPECT_EQ(msgnum_of(comssl_ssl_ctx_new(&ctx, client_key, "junk", client_cert, 1)), 101052);
    EXPECT_EQ(msgnum_of(comssl_ssl_ctx_new(&ctx, client_key, client_cert, "junk", 1)), 101053);
    // A key that is not the certificate's.
    errinfo *e = comssl_ssl_ctx_new(&ctx, other_key, client_cert, client_cert, 1);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(ctx, nullptr);
    err_free(e);
    free(client_key);
    free(client_cert);
    free(other_key);
    free(other_cert);
}

TEST_F(ComsslTls, TwoOfOurContextsExchangeDataAndShutDown)
{
    char *skey = nullptr, *scert = nullptr, *ckey = nullptr, *ccert = nullptr;
    ASSERT_EQ(comssl_gen_selfsigned("server", &skey, &scert, 2048, COMSSL_ALG_SHA256), nullptr);
    ASSERT_EQ(comssl_gen_selfsigned("client", &ckey, &ccert, 2048, COMSSL_ALG_SHA256), nullptr);
    SSL_CTX *sctx = nullptr, *cctx = nullptr;
    ASSERT_EQ(comssl_ssl_ctx_new(&sctx, skey, scert, ccert, 1), nullptr);
    ASSERT_EQ(comssl_ssl_ctx_new(&cctx, ckey, ccert, scert, 0), nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string server_got;
    int server_kind = 0;
    std::string server_shutdown = "not run";
    std::thread server([&] {
        SSL *ssl = nullptr;
        if (comssl_ssl_new(sctx, &ssl) != nullptr || comssl_ssl_set_fd(ssl, sv[1]) != nullptr ||
            comssl_ssl_accept(ssl) != nullptr)
            return;
        char buf[16];
        int n = 0;
        if (comssl_ssl_read(ssl, buf, sizeof buf, &n) == nullptr) server_got.assign(buf, (size_t)n);
        comssl_ssl_write(ssl, "pong", 4, &n);
        // The client's close_notify ends the stream.
        errinfo *e = comssl_ssl_read(ssl, buf, sizeof buf, &n);
        server_kind = e != nullptr ? ERR_CODE_NUMBER(e->code) : 0;
        err_free(e);
        server_shutdown = text_of(comssl_ssl_shutdown(ssl));
        comssl_ssl_free(ssl);
    });
    SSL *ssl = nullptr;
    ASSERT_EQ(comssl_ssl_new(cctx, &ssl), nullptr);
    ASSERT_EQ(comssl_ssl_set_fd(ssl, sv[0]), nullptr);
    ASSERT_EQ(comssl_ssl_connect(ssl), nullptr);
    int n = 0;
    ASSERT_EQ(comssl_ssl_write(ssl, "ping", 4, &n), nullptr);
    EXPECT_EQ(n, 4);
    char buf[16];
    ASSERT_EQ(comssl_ssl_read(ssl, buf, sizeof buf, &n), nullptr);
    EXPECT_EQ(std::string(buf, (size_t)n), "pong");
    // Our close_notify is out, the server's not yet in.
    EXPECT_EQ(text_of(comssl_ssl_shutdown(ssl)), "SSL shutdown is not yet finished");
    server.join();
    EXPECT_EQ(server_got, "ping");
    EXPECT_EQ(server_kind, COMSSL_SSL_ERROR_ZERO_RETURN);
    EXPECT_EQ(server_shutdown, "");
    int flags = 0;
    ASSERT_EQ(comssl_ssl_get_shutdown(ssl, &flags), nullptr);
    EXPECT_EQ(flags & SSL_SENT_SHUTDOWN, SSL_SENT_SHUTDOWN);
    comssl_ssl_free(ssl);
    close(sv[0]);
    close(sv[1]);
    comssl_ssl_ctx_free(sctx);
    comssl_ssl_ctx_free(cctx);
    free(skey);
    free(scert);
    free(ckey);
    free(ccert);
}

} // namespace

namespace
{

TEST(ComsslTlsKinds, AConnectionOverEmptyMemoryBiosWantsToRead)
{
    ASSERT_EQ(comssl_init(), nullptr);
    const SSL_METHOD *method = nullptr;
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    BIO *rbio = nullptr, *wbio = nullptr;
    ASSERT_EQ(comssl_ssl_client_method(11, &method), nullptr);
    ASSERT_EQ(comssl_ssl_ctx_create(method, &ctx), nullptr);
    ASSERT_EQ(comssl_ssl_new(ctx, &ssl), nullptr);
    const BIO_METHOD *mem = nullptr;
    ASSERT_EQ(comssl_bio_s_mem(&mem), nullptr);
    ASSERT_EQ(comssl_bio_new(mem, &rbio), nullptr);
    ASSERT_EQ(comssl_bio_new(mem, &wbio), nullptr);
    // An empty read side means "no bytes yet", not the end.
    ASSERT_EQ(comssl_bio_set_mem_eof_return(rbio, -1), nullptr);
    ASSERT_EQ(comssl_ssl_set_bio(ssl, rbio, wbio), nullptr);
    ASSERT_EQ(comssl_ssl_set_connect_state(ssl), nullptr);
    errinfo *e = comssl_ssl_handshake(ssl);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ERR_CODE_TYPE(e->code), ERR_TYPE_SSL);
    EXPECT_EQ(ERR_CODE_NUMBER(e->code), COMSSL_SSL_ERROR_WANT_READ);
    err_free(e);
    int kind = 0;
    ASSERT_EQ(comssl_ssl_get_error(ssl, -1, &kind), nullptr);
    EXPECT_EQ(kind, COMSSL_SSL_ERROR_WANT_READ);
    ASSERT_EQ(comssl_ssl_get_error(ssl, 1, &kind), nullptr);
    EXPECT_EQ(kind, COMSSL_SSL_ERROR_NONE);
    // The ClientHello waits in the write side.
    char *data = nullptr;
    long len = 0;
    ASSERT_EQ(comssl_bio_get_mem_data(wbio, &data, &len), nullptr);
    EXPECT_GT(len, 0);
    EXPECT_EQ(data[0], 0x16); // a handshake record
    int pending = -1;
    ASSERT_EQ(comssl_ssl_pending(ssl, &pending), nullptr);
    EXPECT_EQ(pending, 0);
    comssl_ssl_free(ssl);
    comssl_ssl_ctx_free(ctx);
}

} // namespace
