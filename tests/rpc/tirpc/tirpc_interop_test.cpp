// Record marking against libtirpc: its record-marking stream writes records
// of many fragments into a socketpair that our stream (in a separate peer
// program, over plain and vector transfer functions) reads; ours sends each
// back cut into fragments of its own, with direct writes, and libtirpc reads
// them. This program links libtirpc only, never our runtime.
#include <gtest/gtest.h>
#include <rpc/rpc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

int t_read(void *h, void *buf, int len)
{
    ssize_t n = read(*static_cast<int *>(h), buf, (size_t)len);
    return n <= 0 ? -1 : (int)n;
}

int t_write(void *h, void *buf, int len)
{
    const char *p = static_cast<const char *>(buf);
    int left = len;
    while (left > 0) {
        ssize_t n = write(*static_cast<int *>(h), p, (size_t)left);
        if (n <= 0) return -1;
        p += n;
        left -= (int)n;
    }
    return len;
}

std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 31 + (size_t)seed);
    return s;
}

TEST(TirpcInterop, RecordsCrossBothWaysInManyFragments)
{
    for (const char *kind : {"plain", "vector"}) {
        SCOPED_TRACE(kind);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sv[0]);
            std::string fd = std::to_string(sv[1]);
            execl(KP_XDRREC_PEER, KP_XDRREC_PEER, fd.c_str(), kind, (char *)nullptr);
            _exit(127);
        }
        close(sv[1]);
        int fd = sv[0];
        XDR x;
        // 1024-byte buffers: every record above a kilobyte leaves libtirpc in several fragments.
        xdrrec_create(&x, 1024, 1024, &fd, t_read, t_write);
        const unsigned int sizes[] = {0, 1, 3, 1021, 4000, 7999, 8001, 9000, 100000, 262144};
        int n = 1;
        for (unsigned int size : sizes) {
            SCOPED_TRACE(size);
            std::string data = pattern(size, n);
            x.x_op = XDR_ENCODE;
            int num = n;
            char *p = data.data();
            u_int len = size;
            ASSERT_TRUE(xdr_int(&x, &num));
            ASSERT_TRUE(xdr_bytes(&x, &p, &len, 1u << 24));
            ASSERT_TRUE(xdrrec_endofrecord(&x, TRUE));

            x.x_op = XDR_DECODE;
            ASSERT_TRUE(xdrrec_skiprecord(&x));
            int back = 0;
            char *got = nullptr;
            u_int glen = 0;
            ASSERT_TRUE(xdr_int(&x, &back));
            ASSERT_TRUE(xdr_bytes(&x, &got, &glen, 1u << 24));
            EXPECT_EQ(back, -n);
            EXPECT_EQ(glen, size);
            EXPECT_TRUE(std::string(got != nullptr ? got : "", glen) == data);
            x.x_op = XDR_FREE;
            xdr_bytes(&x, &got, &glen, 1u << 24);
            n++;
        }
        xdr_destroy(&x);
        shutdown(fd, SHUT_WR); // the peer's next read ends its loop
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        close(fd);
    }
}

} // namespace
