// The connect timer against real loopback connects (a listener whose accept
// queue is full never answers a further connect), and the scrambler.
#include "quillet/io/munge.h"
#include "quillet/io/socktimer.h"
#include "tests/quillet/logcapture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

void nothing(int) {}

// The SIGALRM handler the socket library installs: no restart, so a blocking
// connect returns when the timer wakes its thread.
void catchalarm()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = nothing;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

struct listener {
    int fd;
    struct sockaddr_in addr;
    explicit listener(int backlog)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&addr, sizeof addr);
        socklen_t l = sizeof addr;
        getsockname(fd, (struct sockaddr *)&addr, &l);
        listen(fd, backlog);
    }
    ~listener() { close(fd); }
};

} // namespace

TEST(socktimer, connect_before_timeout_keeps_socket)
{
    catchalarm();
    listener l(8);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    socktimer *t = new socktimer(fd, 30.0);
    t->start();
    int rc = connect(fd, (struct sockaddr *)&l.addr, sizeof l.addr);
    EXPECT_FALSE(t->stop());
    delete t;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(send(fd, "x", 1, MSG_NOSIGNAL), 1); // still open and connected
    close(fd);
}

TEST(socktimer, unanswered_connect_is_ended)
{
    catchalarm();
    kptest::logcapture log;
    listener l(0);
    // Nothing accepts: once the accept queue is full, further connects get no
    // answer, and the timer has to end one.
    std::vector<int> queued;
    bool expired = false;
    int rc = 0, err = 0;
    for (int i = 0; i < 16 && !expired; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        socktimer *t = new socktimer(fd, 1.0);
        t->start();
        rc = connect(fd, (struct sockaddr *)&l.addr, sizeof l.addr);
        err = errno;
        expired = t->stop();
        delete t;
        queued.push_back(fd);
    }
    ASSERT_TRUE(expired);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(log.has("socktimer::body closing socket"));
    // The owner still holds its descriptor and closes it itself.
    EXPECT_NE(fcntl(queued.back(), F_GETFD), -1);
    for (int fd : queued)
        close(fd);
}

TEST(socktimer, submillisecond_timeout_waits_until_stopped)
{
    socktimer *t = new socktimer(-1, 0.0004);
    t->start();
    EXPECT_FALSE(t->stop());
    delete t;
}

TEST(munge, whole_words_only_and_check_values)
{
    uint8_t buf[10];
    for (int i = 0; i < 10; i++)
        buf[i] = (uint8_t)(i * 17 + 3);
    uint8_t orig[10];
    memcpy(orig, buf, 10);
    uint32_t *w = (uint32_t *)buf;
    uint32_t enc = munge::encode(5, w, 10);
    uint32_t w0, w1;
    memcpy(&w0, buf, 4);
    memcpy(&w1, buf + 4, 4);
    EXPECT_EQ(enc, w0 ^ w1);
    uint32_t ow0;
    memcpy(&ow0, orig, 4);
    EXPECT_EQ(w0, ow0 ^ scramblertable[5]);
    EXPECT_EQ(buf[8], orig[8]);
    EXPECT_EQ(buf[9], orig[9]);
    // Key 261 selects the same word as 5; decoding restores and agrees.
    EXPECT_EQ(munge::decode(261, w, 10), enc);
    EXPECT_EQ(memcmp(buf, orig, 10), 0);

    uint8_t three[4] = {1, 2, 3, 9};
    EXPECT_EQ(munge::encode(1, (uint32_t *)three, 3), 0u);
    EXPECT_EQ(munge::decode(1, (uint32_t *)three, 3), 0u);
    EXPECT_EQ(three[0], 1);
    EXPECT_EQ(three[2], 3);
}
