// The directory cycle with the real file, consumer and append cycles: a small
// tree walked into a QMSF container written in memory and read back byte for
// byte, every directory finishing through its consumer.
#include "quillet/base/debugkept.h"
#include "tests/quillet/cycles/filecyclefixture.h"
#include "tests/quillet/cycles/walkfixture.h"

#include <sys/stat.h>

namespace
{

using kptest::pattern;

class dirfilewalk : public kptest::filecyclefixture
{
  protected:
    kptest::testasset walked;
    walkasset *(*programfind)(context *, const ustring &) = nullptr; // walkasset::find before the case

    static kptest::testasset *&current()
    {
        static kptest::testasset *a = nullptr;
        return a;
    }
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(kptest::filecyclefixture::SetUp());
        walked.assetname = "a";
        current() = &walked;
        programfind = walkasset::find;
        walkasset::find = [](context *, const ustring &) -> walkasset * { return current(); };
    }
    void TearDown() override
    {
        // The lookup the engine installed for its whole process, not null.
        walkasset::find = programfind;
        current() = nullptr;
        kptest::filecyclefixture::TearDown();
    }

    // Walks the test's folder as a top-level target into the container.
    kptest::toproot *walk(bool systeminfo = false)
    {
        kptest::toproot *root = new kptest::toproot(ctx);
        upath p(dir.path().c_str());
        workelem *w = new workelem(nullptr, p, DIRELEMp(new DIRELEM(p)), nullptr);
        w->assetname = "a";
        w->isdir = 1;
        w->use_container = 1;
        w->container = container;
        new nbackdir(root, w, 0, false, systeminfo, false, true, 1, 0, false, nullptr, true, false, nullptr,
                     nullptr, true);
        ctx->loop();
        return root;
    }
};

TEST_F(dirfilewalk, a_tree_comes_back_byte_for_byte_through_the_real_file_cycle)
{
    ASSERT_EQ(nbackdir::startfile, &nbackdir::filecycle);
    ASSERT_EQ(nbackdir::startconsumer, &nbackdir::consumercycle);
    ::mkdir(dir.file("sub").c_str(), 0755);
    ::mkdir(dir.file("sub/deeper").c_str(), 0755);
    ::mkdir(dir.file("empty").c_str(), 0755);
    // Empty, one byte, a block and a bit, and several blocks, spread over the levels.
    std::map<std::string, std::string> want = {
        {"top0", pattern(0)},         {"top1", pattern(1)},        {"sub5000", pattern(5000)},
        {"sub70000", pattern(70000)}, {"deep4096", pattern(4096)}, {"deep123457", pattern(123457)},
    };
    auto place = [](const std::string &name) {
        return name.rfind("sub", 0) == 0    ? "sub/" + name
               : name.rfind("deep", 0) == 0 ? "sub/deeper/" + name
                                            : name;
    };
    for (const auto &f : want)
        write(place(f.first), f.second);
    kptest::toproot *root = walk();
    EXPECT_EQ(root->reported, 1);
    EXPECT_EQ(root->childerror, 0);
    EXPECT_EQ(walked.files.load(), (int64_t)want.size());
    EXPECT_EQ(walked.folders.load(), 3);
    EXPECT_TRUE(walked.alert.empty()) << walked.alert;
    EXPECT_EQ(asset->finishedfiles.load(), (int64_t)want.size());
    delete root;
    // Every file comes back inside its own directory, and every directory
    // (the empty one too) comes back at its place in the tree.
    kptest::filecontents tree;
    std::string top = dir.path().substr(dir.path().rfind('/') + 1) + "/";
    for (const auto &f : readback(true)) {
        ASSERT_EQ(f.first.rfind(top, 0), 0u) << f.first << " " << top;
        if (f.first != top) tree[f.first.substr(top.size())] = f.second;
    }
    kptest::filecontents wanttree = {{"sub/", ""}, {"sub/deeper/", ""}, {"empty/", ""}};
    for (const auto &f : want)
        wanttree[place(f.first)] = f.second;
    EXPECT_EQ(tree, wanttree);
}

// What the statistics sink saw when the hidden directory was started.
struct logstats {
    int events = 0;
    int64_t filesdone = -1; // files finished by then
    cycleasset *asset = nullptr;
};

TEST_F(dirfilewalk, the_hidden_directory_closes_the_top_directory_after_every_other_entry)
{
    ::mkdir(dir.file("sub").c_str(), 0755);
    write("a", pattern(300));
    write("sub/b", pattern(5000));
    flags.filestats = 0;
    logstats seen;
    seen.asset = asset;
    debugkept::setsink(
        [](void *self, const char *tag, const std::vector<xml_message *> &messages) {
            logstats *s = static_cast<logstats *>(self);
            EXPECT_STREQ(tag, "LOGSTATS");
            EXPECT_FALSE(messages.empty());
            s->events++;
            s->filesdone = s->asset->finishedfiles.load();
        },
        &seen);
    kptest::toproot *root = walk(true);
    debugkept::setsink(nullptr, nullptr);
    EXPECT_EQ(root->reported, 1);
    EXPECT_EQ(root->childerror, 0);
    delete root;
    EXPECT_EQ(seen.events, 1);
    EXPECT_EQ(seen.filesdone, 2) << "started only once every other child had reported";
    std::string top = dir.path().substr(dir.path().rfind('/') + 1) + "/";
    kptest::filecontents back = readback(true);
    EXPECT_EQ(back[top + "a"], pattern(300));
    EXPECT_EQ(back[top + "sub/b"], pattern(5000));
    EXPECT_EQ(back.count(top + ".system_info/"), 1u);
    for (const char *entry : {"archive_info", "users", "groups", "errors"})
        EXPECT_EQ(back.count(top + ".system_info/" + entry), 1u) << entry;
}

} // namespace
