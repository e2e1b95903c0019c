// A run for the tests of the directory walk: the per-run context with its
// options and output captured, a root cycle that ends the loop when its
// directory reports, a file cycle that records the files it is given, an
// asset record that counts, generated trees, and a directory reader that
// fails on demand.
#pragma once

#include "quillet/container/qmsf_container.h"
#include "quillet/cycles/dirwalk.h"
#include "quillet/cycles/nbackdir.h"
#include "quillet/restore/backstate.h"
#include "quillet/run/walkasset.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/run/runfixture.h"
#include "tests/support/tempdir.h"

#include <errno.h>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kptest
{

// Fails the directory reader of every dirwalk: after `after` entries of the
// directory whose path ends in `dirsuffix` (any directory when empty), the
// read fails with `err`.
struct readfault {
    static std::string &dirsuffix()
    {
        static std::string s;
        return s;
    }
    static int &after()
    {
        static int n = -1;
        return n;
    }
    static int &err()
    {
        static int e = 0;
        return e;
    }
    static std::map<DIR *, int> &counts()
    {
        static std::map<DIR *, int> m;
        return m;
    }
    static std::mutex &guard()
    {
        static std::mutex m;
        return m;
    }
    static struct dirent64 *read(DIR *d)
    {
        struct dirent64 *e = ::readdir64(d);
        if (e == nullptr) return e;
        std::lock_guard<std::mutex> g(guard());
        int n = counts()[d]++;
        if (after() >= 0 && n >= after()) {
            errno = err();
            return nullptr;
        }
        return e;
    }
    // Only directories whose path ends in suffix fail; the reader is installed.
    static void arm(const std::string &suffix, int n, int e)
    {
        dirsuffix() = suffix;
        after() = n;
        err() = e;
        counts().clear();
        dirwalk::readentry = suffix.empty() ? read : readsome;
    }
    static struct dirent64 *readsome(DIR *d)
    {
        // Which directory a handle belongs to is known from its descriptor.
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(d));
        ssize_t n = readlink(link, target, sizeof target - 1);
        std::string p = n > 0 ? std::string(target, (size_t)n) : std::string();
        const std::string &s = dirsuffix();
        if (p.size() >= s.size() && p.compare(p.size() - s.size(), s.size(), s) == 0) return read(d);
        return ::readdir64(d);
    }
    static void disarm()
    {
        dirwalk::readentry = ::readdir64;
        after() = -1;
        counts().clear();
    }
};

// The asset record of the tests: counts, keeps statuses and alerts, and
// excludes by name through a table of filter answers.
class testasset : public walkasset
{
  public:
    // A walk with containers gets a QMSF container written in memory, which
    // takes the directory records (the files here write no data into it).
    bool prepare(workelem *info) override
    {
        if (info->use_container && info->container.get() == nullptr) {
            info->container = ucontainer::basep(
                new qmsf_container(fileref(new reservingfile()), 0x201, 2, 1, nullptr, false));
            info->container->finalized = true;
        }
        return prepared = true;
    }
    void set_backup_status(int status, const upath &path) override
    {
        std::lock_guard<std::mutex> g(lock);
        statuses.push_back({status, path.image('/').c_str()});
        if (status == 0 || status == 3) active = false;
    }
    void erroralert(const ustring &text) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (alert.empty()) alert = text.c_str();
    }
    void publish_progress(int kind, const ustring &text, const ustring &) override
    {
        std::lock_guard<std::mutex> g(lock);
        progress.push_back({kind, text.c_str()});
    }
    int filter(const ustring &subasset, const ustring &entrypath, const DIRELEM &, bool) override
    {
        std::string p = entrypath.c_str();
        std::string base = p.substr(p.rfind('/') + 1);
        auto &m = subasset.empty() ? filtered : subfiltered;
        auto i = m.find(base);
        return i == m.end() ? KEEP : i->second;
    }
    void count_subasset_excluded(const ustring &, bool) override { subexcluded++; }

    bool prepared = false;
    std::mutex lock;
    std::vector<std::pair<int, std::string>> statuses;
    std::string alert;
    std::vector<std::pair<int, std::string>> progress;
    std::map<std::string, int> filtered;    // base name -> answer of the asset's filters
    std::map<std::string, int> subfiltered; // base name -> answer of the sub-asset's filters
    int subexcluded = 0;
};

// The cycle at the top: ends the loop when its child reports.
class toproot : public BackCycle
{
  public:
    explicit toproot(context *c) : BackCycle(nullptr, c, nullptr) {}
    void childdone(cycle *child) override
    {
        childerror = child->error;
        reported++;
        add(context::K_DONE, nullptr);
    }
    uint8_t childerror = 0;
    int reported = 0;
};

// What the test file cycles saw, in the order they ran.
struct filelog {
    std::mutex lock;
    std::vector<std::string> paths;
    std::vector<std::string> targets; // target_path of the directory of each file
    int stopafter = -1;               // the run is cancelled when this many files ran
};
inline filelog &files()
{
    static filelog f;
    return f;
}

// A file cycle that records its path, gives its size and a fixed hash back.
class testfile : public BackCycle
{
  public:
    testfile(nbackdir *dir, workelem *w, int64_t index) : BackCycle(dir, nullptr, w) { offset = index; }
    ~testfile() override { delete info; }
    void init() override
    {
        nbackdir *dir = static_cast<nbackdir *>(parent);
        {
            filelog &f = files();
            std::lock_guard<std::mutex> g(f.lock);
            f.paths.push_back(info->path.image('/').c_str());
            f.targets.push_back(dir->target_path.image('/').c_str());
            if (f.stopafter >= 0 && (int)f.paths.size() == f.stopafter)
                RunStage::current().startTermination(163, "test cancel", false);
        }
        spare = (int64_t)info->direlemp->file_size();
        uint8_t raw[20] = {1};
        hash = hashcode(raw);
        notifyparent();
    }
    static cycle *start(nbackdir *dir, workelem *w, int64_t index)
    {
        testfile *c = new testfile(dir, w, index);
        c->add(context::K_FILE, c);
        return c;
    }
};

class walkfixture : public runfixture
{
  protected:
    tempdir dir;
    testasset asset;
    walkasset *(*programfind)(context *, const ustring &) = nullptr; // walkasset::find before the case
    static testasset *&current()
    {
        static testasset *a = nullptr;
        return a;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(runfixture::SetUp());
        for (int c = 0; c < output::CHANNELS; c++)
            output::global()->setlevel(c, 4);
        current() = &asset;
        asset.assetname = "asset";
        programfind = walkasset::find;
        walkasset::find = [](context *, const ustring &) -> walkasset * { return current(); };
        nbackdir::startfile = testfile::start;
        filelog &f = files();
        f.paths.clear();
        f.targets.clear();
        f.stopafter = -1;
    }
    void TearDown() override
    {
        readfault::disarm();
        // The lookup the engine installed for its whole process, not null.
        walkasset::find = programfind;
        nbackdir::startfile = nbackdir::filecycle;
        current() = nullptr;
        if (ctx->runstate != nullptr) delete ctx->runstate;
        ctx->runstate = nullptr;
        runfixture::TearDown();
    }

    void mkdir(const std::string &rel) { ::mkdir(dir.file(rel).c_str(), 0755); }
    void mkfile(const std::string &rel, size_t size = 3)
    {
        std::ofstream(dir.file(rel)) << std::string(size, 'x');
    }
    // n files "f0000".. in rel (rel "" is the top).
    void mkfiles(const std::string &rel, int n)
    {
        for (int i = 0; i < n; i++) {
            char name[32];
            snprintf(name, sizeof name, "f%04d", i);
            mkfile(rel.empty() ? name : rel + "/" + name);
        }
    }
    // The run's backup state over the top directory with the options' lists.
    void runstate()
    {
        backstate *s = new backstate(stringlist(std::vector<ustring>{dir.path().c_str()}), false, 0, false,
                                     stringlist(), false);
        s->checkroots(&flags, true);
        ctx->runstate = s;
    }
    // Walks the top directory (or rel below it) as a top-level target; the
    // root's view of the result.
    toproot *walk(const std::string &rel = "", bool usecontainer = false, multivolumeroot *mvr = nullptr)
    {
        toproot *root = new toproot(ctx);
        if (mvr != nullptr) root->rootinfo = mvr;
        upath p(rel.empty() ? dir.path().c_str() : dir.file(rel).c_str());
        workelem *w = new workelem(nullptr, p, DIRELEMp(new DIRELEM(p)), nullptr);
        w->assetname = "asset";
        w->isdir = 1;
        w->use_container = usecontainer;
        new nbackdir(root, w, 0, false, false, false, true, 1, 0, false, nullptr, usecontainer, false,
                     nullptr, nullptr, true);
        ctx->loop();
        return root;
    }
    // Whether a line said text; a numbered text "<n>: rest" matches the
    // number and the rest apart, since the level's indent comes between.
    bool said(const std::string &text)
    {
        size_t colon = text.find(">: ");
        if (text.rfind("<", 0) != 0 || colon == std::string::npos) return out.has(text) || log.has(text);
        return out.has(text.substr(0, colon + 1)) && out.has(text.substr(colon + 3));
    }
    std::set<std::string> seen()
    {
        std::set<std::string> s;
        for (const std::string &p : files().paths)
            s.insert(p.substr(dir.path().size() + 1));
        return s;
    }
};

} // namespace kptest
