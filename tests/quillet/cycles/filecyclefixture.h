// A run for the file and data cycles: a context with its asset set, one
// asset "a", a QMSF container written in memory with an open root
// directory, a parent that ends the loop once its children reported, and
// the read-back of every file the container holds (a file's continuation
// objects joined to it).
#pragma once

#include "quillet/base/memman.h"
#include "quillet/container/qmsf_container.h"
#include "quillet/container/udirelem.h"
#include "quillet/direlem/direlem.h"
#include "quillet/restore/file_index_ex.h"
#include "quillet/run/cycleassets.h"
#include "quillet/run/workelem.h"
#include "tests/quillet/container/containertest.h"
#include "tests/quillet/run/runfixture.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kptest
{

// The parent of the cycles under test: records each child's error and hash
// and ends the loop once `expect` children reported.
class parentcycle : public BackCycle
{
  public:
    explicit parentcycle(context *c) : BackCycle(nullptr, c, nullptr) {}
    void childdone(cycle *child) override
    {
        reports++;
        errors.push_back(error);
        hashes.push_back(hash);
        atomics.push_back(child->isatomic);
        if (reports == expect) ctx->add(context::K_DONE, nullptr, 0);
    }
    int expect = 1;
    int reports = 0;
    std::vector<uint8_t> errors; // this cycle's error flag after each report
    std::vector<hashcode> hashes;
    std::vector<uint8_t> atomics;
};

// A previous backup's index whose marks of one record fail as a full disk
// fails them; every other call is the index's own.
class refusingindex : public file_index_ex
{
  public:
    refusingindex(const std::string &path, const ustring &refused)
        : file_index_ex(ustring(path.c_str()), true), refused(refused)
    {
    }
    void mark_current(const ustring &id) override
    {
        if (id == refused) {
            refusals++;
            throw Exception(SQLITE_FULL, "database or disk is full");
        }
        file_index_ex::mark_current(id);
    }
    ustring refused;
    int refusals = 0;
};

// Files read back from a container: name to content.
typedef std::map<std::string, std::string> filecontents;

class filecyclefixture : public runfixture
{
  protected:
    tempdir dir;
    cycleassets *assets = nullptr;
    cycleasset *asset = nullptr;
    fileref transport;
    ucontainer::basep container;
    DIRELEM root;
    parentcycle *parent = nullptr;
    int emptycontinuations = 0; // continuation objects without data met by readback

    // Large blocks given before the memory manager starts are never freed.
    static void SetUpTestSuite() { memman::init(0, nullptr); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(runfixture::SetUp());
        flags.blocksize = 4096;
        emptycontinuations = 0;
        assets = new cycleassets(ctx);
        asset = assets->get(ustring("a"));
        transport = fileref(new reservingfile());
        container = ucontainer::basep(new qmsf_container(transport, 0x201, 2, 1, nullptr, false));
        container->finalized = true;
        root.setname(ustring("/"));
        root.set_isdir(true);
        root.set_unixattrs(0755, 0, 0);
        ASSERT_EQ(container->begindir(root), 0);
        ASSERT_EQ(container->begindircontent(root), 0);
        parent = new parentcycle(ctx);
        parent->setautodelete(false);
    }
    void TearDown() override
    {
        delete parent;
        container.release();
        delete assets;
        runfixture::TearDown();
    }

    // A new run for the next case of a table.
    void fresh()
    {
        TearDown();
        SetUp();
    }

    std::string write(const std::string &name, const std::string &content)
    {
        std::string p = dir.file(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    // The workelem of the entry at path, for asset "a", into the container.
    workelem *entry(const std::string &path)
    {
        DIRELEMp e(new DIRELEM(upath(ustring(path.c_str()))));
        workelem *w = new workelem(nullptr, upath(ustring(path.c_str())), e, nullptr);
        w->assetname = ustring("a");
        w->use_container = 1;
        w->container = container;
        return w;
    }

    // Runs the loop until the parent heard from n children.
    uint8_t runfor(int n)
    {
        parent->expect = n;
        return ctx->loop();
    }

    // Closes the root and the container and reads every file back; with
    // paths each file is named by the directories it lies in below the root
    // ("dir/sub/name"), and each directory that comes back appears as
    // "dir/sub/" with empty content.
    filecontents readback(bool paths = false)
    {
        EXPECT_EQ(container->enddir(root, 0), 0);
        EXPECT_EQ(container->get_error(), 0);
        container->close_container();
        std::string bytes = contentof(transport);
        fileref in(new seqfile(bytes));
        ucontainer::basep rc(new qmsf_container(in, 0x2, 2, 1, nullptr, false));
        ucontainer::base &reader = *rc;
        filecontents files;
        std::vector<std::string> levels;
        auto prefix = [&]() {
            std::string s;
            for (size_t i = 1; i < levels.size(); i++)
                s += levels[i] + "/";
            return s;
        };
        for (int guard = 0; guard < 1000; guard++) {
            udirelemp e;
            fileoffset size = 0;
            if (reader.getobj(e, size) != 0) break;
            if (e->isAscend()) {
                // A file's end comes back as its own ascend; only a directory's closes a level.
                if (e->isdir() && !levels.empty()) levels.pop_back();
                continue;
            }
            if (e->isdir()) {
                levels.push_back(e->getname().c_str());
                if (paths && levels.size() > 1) files[prefix()] = "";
                continue;
            }
            std::string data;
            while (reader.get_bytes_remaining() > 0) {
                fileref piece;
                if (reader.getdata(1 << 20, piece) != 0) break;
                if (piece.size64() == 0) break;
                data += contentof(piece);
            }
            // Data past the size a file began with comes in continuation
            // objects of the same name: the file's bytes go on there.
            std::string &to = files[(paths ? prefix() : std::string()) + e->getname().c_str()];
            if (e->isContinue()) {
                to += data;
                if (data.empty()) emptycontinuations++;
            } else
                to = data;
        }
        return files;
    }
};

// Bytes that show a slice written twice or out of order.
inline std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)(i * 7 + i / 4096);
    return s;
}

} // namespace kptest
