// Media descriptions: the text forms (descriptor, socket, XML, disk, field
// list, pipe path), field reads, validity, the masked copy, and raw
// containers opened from descriptions of a disk file, an inherited pipe and
// a socket to a peer the test listens with on 127.0.0.1.
#include "quillet/container/raw_container.h"
#include "quillet/direlem/location.h"
#include "tests/quillet/container/containertest.h"
#include "tests/support/tempdir.h"
#include "zqrmgr/mediadesc.h"

#include <arpa/inet.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

typedef raw_container testraw;

// The raw containers below are made from media descriptions.
const bool openerset = (raw_container::setmediaopener(mediadesc::openraw), true);

std::string text(const ustring &u)
{
    return std::string(u.c_str(), u.length());
}

TEST(MediadescTest, TextForms)
{
    struct {
        const char *in;
        int type;
        const char *field;
        int kind;
    } cases[] = {
        {"&3", location::media_pipe, "3", mediadesc::f_intfd},
        {":5000", location::media_socket, ":5000", mediadesc::f_streamdesc},
        {";;host:5000", location::media_socket, ";;host:5000", mediadesc::f_streamdesc},
        {" /tmp/a b", location::media_disk, "/tmp/a b", mediadesc::f_path},
        {"type=disk,path=/tmp/a", location::media_disk, "/tmp/a", mediadesc::f_path},
        {"type=disk, path = '/tmp/a,b'", location::media_disk, "/tmp/a,b", mediadesc::f_path},
        {"&0x10", location::media_pipe, "16", mediadesc::f_intfd},
        {"type=disk,colour=red", location::media_pipe, "type=disk,colour=red", mediadesc::f_path},
        {"error=1", location::media_pipe, "error=1", mediadesc::f_path},
        {"/some/fifo", location::media_pipe, "/some/fifo", mediadesc::f_path},
        {"<media type=\"zqr\" path=\"d/container.1.raw\" backupid=\"7\"/>", location::media_zqr,
         "d/container.1.raw", mediadesc::f_path},
    };
    for (auto &c : cases) {
        mediadesc m{ustring(c.in)};
        EXPECT_TRUE(m.isValid()) << c.in;
        EXPECT_EQ(m.getType(), c.type) << c.in;
        EXPECT_EQ(text(m.getText(c.kind)), c.field) << c.in;
    }
    mediadesc neg{ustring("&-1")};
    EXPECT_FALSE(neg.has(mediadesc::f_type));
    fileref f;
    EXPECT_FALSE(neg.open(f, 0));

    mediadesc x{ustring("<media type=\"zqr\" path=\"d/container.1.raw\" backupid=\"7\"/>")};
    EXPECT_EQ(text(x.applianceDirectory()), "d");
    EXPECT_EQ(text(x.applianceFileName()), "container.1.raw");
    EXPECT_EQ(x.getLong(mediadesc::f_backupid), 7);
    EXPECT_EQ(x.getLong(mediadesc::f_streamindex), -1);
    mediadesc broken{ustring("<media type=")};
    EXPECT_FALSE(broken.isValid());
    EXPECT_STREQ(mediafield_name(22).c_str(), "serverDiscoveryHostnames");
    EXPECT_STREQ(mediafield_name(24).c_str(), "unassigned");
}

TEST(MediadescTest, FieldsValidityAndMaskedCopy)
{
    mediadesc m;
    m.setSocketFd(7, true, 30);
    EXPECT_TRUE(m.getBool(mediadesc::f_serverside));
    m.setText(mediadesc::f_serverside, "TRUE");
    EXPECT_TRUE(m.getBool(mediadesc::f_serverside));
    m.setText(mediadesc::f_path, "a&amp;b");
    EXPECT_EQ(text(m.path()), "a&amp;b");
    m.setText(mediadesc::f_password, "secret");
    xml_messagep shown = m.maskedCopy();
    EXPECT_EQ(text(shown->get("password")), "XXX");
    EXPECT_EQ(text(m.getText(mediadesc::f_password)), "secret");

    mediadesc cloud{ustring("type=tallowfs,server=s")};
    EXPECT_FALSE(cloud.isValid());
    EXPECT_EQ(cloud.validType(), 0);
    EXPECT_FALSE(cloud.createdirectories("/tmp/x"));
    EXPECT_FALSE(cloud.authenticate());
    mediadesc copy = cloud;
    copy.setText(mediadesc::f_share, "sh");
    EXPECT_TRUE(copy.isValid());
    EXPECT_FALSE(cloud.isValid()); // the copy is deep

    mediadesc zqr;
    zqr.setAppliance(1, "c1", 9, 2);
    zqr.setPath("dir/container.2.raw");
    mediadesc::setMediaDirectory(ustring());
    fileref f;
    EXPECT_FALSE(zqr.open(f, 1)); // no media directory: nothing is created
}

TEST(MediadescTest, DiskMediaFoldersAndRawContainerRoundTrip)
{
    kptest::tempdir dir;
    std::string file = dir.path() + "/sub/deeper/c.raw";
    mediadesc disk{ustring((" " + file).c_str())};
    EXPECT_TRUE(disk.createdirectories(ustring((dir.path() + "/sub/deeper").c_str())));
    disk.setText(mediadesc::f_dirpath, ustring(dir.path().c_str()));
    EXPECT_TRUE(disk.subdirectory_exists("sub/deeper"));
    EXPECT_FALSE(disk.subdirectory_exists("sub/none"));
    {
        ucontainer::basep w(new testraw(ustring((" " + file).c_str()), 0x1, 3, 1));
        w->finalized = true;
        ASSERT_EQ(w->get_error(), 0);
        EXPECT_EQ(w->appenddataf(kptest::bytesof("raw bytes")), 0);
        w->close_container();
    }
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "raw bytes");
    EXPECT_TRUE(disk.rename(ustring(file.c_str()), "d.raw"));
    ucontainer::basep missing(new testraw(ustring((" " + file).c_str()), 0x2, 3, 1));
    EXPECT_EQ(missing->get_error(), 2);
}

TEST(MediadescTest, PipeAndSocketMedia)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        ucontainer::basep w(new testraw(ustring(("&" + std::to_string(p[1])).c_str()), 0x1, 4, 1));
        w->finalized = true;
        ASSERT_EQ(w->get_error(), 0);
        EXPECT_EQ(w->appenddataf(kptest::bytesof("through a pipe")), 0);
        w->close_container();
    }
    char buf[64] = {0};
    ssize_t n = read(p[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "through a pipe");
    close(p[0]);

    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t len = sizeof a;
    getsockname(l, (sockaddr *)&a, &len);
    mediadesc s;
    s.setSocketAddress("127.0.0.1", ntohs(a.sin_port), false, 30);
    fileref f;
    ASSERT_TRUE(s.open(f, 1));
    f->setslice64(0, kptest::bytesof("over tcp"));
    EXPECT_TRUE(f->commit());
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string got;
    while ((n = read(c, buf, sizeof buf)) > 0)
        got.append(buf, (size_t)n);
    EXPECT_EQ(got, "over tcp");
    close(c);
    close(l);
}

TEST(MediadescTest, ServerSideSocketDescriptorAcceptsItsLoopbackPeer)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t len = sizeof a;
    getsockname(l, (sockaddr *)&a, &len);
    // The peer is queued before the description accepts it.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(write(c, "from the peer", 13), 13);
    shutdown(c, SHUT_WR);
    mediadesc m{ustring(ustring::sprintf("type=socket,sockfd=%d,serverside=yes,timeout_secs=30", l))};
    ASSERT_EQ(m.getType(), location::media_socket);
    EXPECT_TRUE(m.getBool(mediadesc::f_serverside));
    fileref f;
    ASSERT_TRUE(m.open(f, 0)); // takes over the listening socket
    char buf[32] = {0};
    EXPECT_EQ(f->readfilenext(13, buf), 13);
    EXPECT_EQ(std::string(buf, 13), "from the peer");
    f->commit(); // closes the accepted connection
    close(c);
}

} // namespace
