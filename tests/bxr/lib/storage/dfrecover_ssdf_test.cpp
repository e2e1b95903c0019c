// A save set kept on a file device as a folder of section files (as a clone
// for such a device leaves it) is recovered client-direct through the
// caller's stream opener: the opener joins the sections into one stream, the
// recover reads it byte for byte without seeking and hands the stream back to
// the opener when it ends. Without an opener the folder is refused and the
// recover falls back to the daemon; an opener that cannot open gives the same.
#include "bxr/lib/storage/dfinfo.h"
#include "bxr/lib/storage/dfread.h"
#include "bxr/lib/storage/dfrecover.h"
#include "tests/bxr/lib/storage/dfr_standin.h"
#include "tests/support/loopback_names.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 31 + seed + i / 613);
    return s;
}

// The caller's opener: the folder's sections, in name order, joined into one file it opens.
struct sections_opener {
    dfa_ssdf_opener o = {};
    std::string joined;             // where the stream is put together
    std::vector<std::string> opens; // folders opened
    std::vector<int> closes;        // descriptors handed back
    bool refuse = false;            // the open fails

    explicit sections_opener(const std::string &where) : joined(where)
    {
        o.fd = -1;
        o.open = open_fn;
        o.close = close_fn;
        o.arg = this;
    }
    static errinfo *open_fn(dfa_ssdf_opener *o, fsys_handle *h, const char *path, int *fd)
    {
        sections_opener *s = static_cast<sections_opener *>(o->arg);
        s->opens.push_back(path);
        EXPECT_EQ(h->kind, DEV_TYPE_AFTD);
        if (s->refuse) return msg_create(0, 15000 + EACCES, "%s", STX_KIND_TEXT, "sections unreadable");
        std::string cmd = "cat '" + std::string(path) + "'/section.* > '" + s->joined + "'";
        if (system(cmd.c_str()) != 0) return msg_create(0, 15000 + EIO, "%s", STX_KIND_TEXT, "cat failed");
        *fd = open(s->joined.c_str(), O_RDONLY);
        return *fd >= 0 ? nullptr : msg_create(0, 15000 + errno, "%s", STX_KIND_TEXT, strerror(errno));
    }
    static errinfo *close_fn(dfa_ssdf_opener *o, int fd)
    {
        static_cast<sections_opener *>(o->arg)->closes.push_back(fd);
        close(fd);
        return nullptr;
    }
};

struct DfRetrieveSsdf : ::testing::Test {
    kptest::tempdir dir;
    std::unique_ptr<dfrstandin::daemon> dp;
    std::unique_ptr<dfrstandin::handle> mm;
    std::string folder, data;
    rlist_t rl{};
    recstream_info info{};
    XDR *x = nullptr;

    void SetUp() override
    {
        kptest::name_v6_loopback();
        dp = std::make_unique<dfrstandin::daemon>();
        ASSERT_GT(dp->port, 0);
        mm = std::make_unique<dfrstandin::handle>(dp->port);
        ASSERT_NE(mm->h.clnt, nullptr);
        folder = dir.path() + "/4242";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (int i = 0; i < 3; i++) {
            std::string part = pattern(70000 + 1000 * i, (unsigned)i);
            std::ofstream(folder + "/section." + std::to_string(i), std::ios::binary) << part;
            data += part;
        }
        dp->setup_name = folder;
        dp->retrieve_name = folder;
        dp->chunks = {{0, 50000}, {90000, data.size() - 90000}};
        rl.ssid = dp->ssid;
        rl.first = 1700000000;
        info.rlist = &rl;
    }
    void TearDown() override
    {
        if (x != nullptr) xdrdfr_detach(x, nullptr);
        mm.reset();
        dp.reset();
    }
    std::string want() const { return data.substr(0, 50000) + data.substr(90000); }
};

TEST_F(DfRetrieveSsdf, FolderSaveSetIsReadThroughTheOpenerByteForByte)
{
    sections_opener op(dir.path() + "/joined");
    XDR **p = df_retrieve(3, &info, &mm->h, &x, &op.o);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(dfr_established(), 1);
    EXPECT_EQ(op.opens, std::vector<std::string>{folder});
    ASSERT_GE(op.o.fd, 0);
    drfile_info_t *rec = dfr_record(x);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ssdf, &op.o);
    EXPECT_EQ(rec->noseek, 1) << "a stream is read in order";

    std::string got;
    char buf[6000];
    while (got.size() < want().size()) {
        unsigned int n = (unsigned int)std::min<size_t>(sizeof buf, want().size() - got.size());
        ASSERT_TRUE(x->x_ops->x_getbytes(x, buf, n)) << got.size();
        got.append(buf, n);
    }
    EXPECT_TRUE(got == want());
    long end = -1;
    EXPECT_TRUE(x->x_ops->x_getlong(x, &end));
    EXPECT_EQ(end, 0);
    int fd = op.o.fd;
    xdrdfr_detach(x, &op.o);
    x = nullptr;
    EXPECT_EQ(op.closes, std::vector<int>{fd}) << "the stream goes back to the opener";
    EXPECT_EQ(op.o.fd, -1);
    EXPECT_EQ(op.o.target.info, nullptr);
}

TEST_F(DfRetrieveSsdf, FolderWithoutAWorkingOpenerFallsBack)
{
    EXPECT_EQ(df_retrieve(3, &info, &mm->h, &x, nullptr), nullptr);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(dfr_established(), 0);

    sections_opener op(dir.path() + "/joined");
    op.refuse = true;
    EXPECT_EQ(df_retrieve(3, &info, &mm->h, &x, &op.o), nullptr);
    EXPECT_EQ(x, nullptr);
    EXPECT_EQ(op.opens.size(), 1u);
    EXPECT_TRUE(op.closes.empty()) << "nothing was opened";
    EXPECT_EQ(op.o.fd, -1);
    EXPECT_EQ(op.o.target.info, nullptr) << "the target is not left lent to the opener";
}

} // namespace
