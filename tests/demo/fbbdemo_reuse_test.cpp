// The reuse checks of an incremental on files larger than the appliance
// reader's cache fill (their regions are summed from raw reads of their own):
// damage in such a file's stored bytes, or in a header of its container, is
// never copied forward, the file is read again and the new backup reads back
// byte for byte equal to its source.
#include "demo/fbbdemo_read.h"
#include "quillet/base/debug.h"
#include "tests/support/changetimes.h"
#include "tests/support/filetext.h"
#include "tests/support/tempdir.h"
#include "tests/support/textfiles.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

using tree = std::map<std::string, std::string>; // path -> content, "<dir>" for a folder

// Runs the demo; its exit code and output.
std::pair<int, std::string> run(const std::string &args)
{
    return kptest::command_result(std::string("'") + KP_FBBDEMO + "' " + args);
}

void writefile(const fs::path &p, const std::string &bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), (std::streamsize)bytes.size());
}

tree ondisk(const fs::path &root)
{
    tree t;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
        t[fs::relative(e.path(), root).string()] =
            e.is_directory() ? "<dir>" : kptest::filetext(e.path().string());
    return t;
}

// What a backup holds, read with every check; the engine's hidden folder is left out.
tree inbackup(const std::string &appliance, const std::string &id)
{
    tree t;
    fbbdemo::readbackup(appliance, id,
                        [&](const fbbdemo::object &o, const DIRELEM &, fbbdemo::nextpiece &next) {
                            if (o.path == "." || o.path.rfind(".system_info", 0) == 0) return;
                            std::string bytes;
                            fileref piece;
                            while (next(piece))
                                bytes += fbbdemo::bytesof(piece);
                            t[o.path] = o.isdir ? "<dir>" : bytes;
                        });
    return t;
}

// Bytes that do not repeat within a file, with a mark placed at an offset.
std::string marked(size_t size, size_t at, const std::string &mark)
{
    std::string s;
    for (unsigned i = 0; s.size() < size; i++)
        s += std::to_string(i * 2654435761u) + ";";
    s.resize(size);
    s.replace(at, mark.size(), mark);
    return s;
}

struct fixture {
    kptest::tempdir dir;
    fs::path src = dir.file("src");
    std::string appliance = dir.file("appliance");
    fixture()
    {
        fs::create_directories(src / "sub");
        writefile(src / "a.txt", "small\n");
        // Regions across raw pieces (its mark past the first MiB), and one that ends inside a fill.
        writefile(src / "sub/large.bin", marked(1500000, 1200000, "MARK-OF-LARGE"));
        writefile(src / "sub/middle.bin", marked(300000, 299000, "MARK-OF-MIDDLE"));
        writefile(src / "z.txt", "last\n");
    }
    std::string backup(bool incremental)
    {
        kptest::backupseconds seconds(src.string());
        auto [code, out] =
            run("backup '" + src.string() + "' '" + appliance + "'" + (incremental ? " --incremental" : ""));
        EXPECT_EQ(code, 0) << out;
        size_t at = out.find("backup ");
        while (at != std::string::npos && !isdigit((unsigned char)out[at + 7]))
            at = out.find("backup ", at + 1);
        if (at == std::string::npos) return std::string();
        return out.substr(at + 7, out.find(' ', at + 7) - at - 7);
    }
    fs::path container(const std::string &id) const
    {
        for (const fs::directory_entry &e :
             fs::recursive_directory_iterator(fs::path(appliance) / "demo/fbbdemo/1/2.0/data_ss"))
            if (e.path().filename() == id + ".ss") return e.path();
        ADD_FAILURE() << "no container of " << id;
        return fs::path();
    }
    std::string log() const { return kptest::filetext(appliance + "/.agent/logs/fbbdemo.log"); }
};

// Inverts count bytes past the first place find lies in file, where the appliance stand-in stores
// them (its zqpstub tool, built beside the demo), so that every file sharing them reads the damage.
void flipat(const fs::path &file, const std::string &find, long long past, int count)
{
    const std::string tool = (fs::path(KP_FBBDEMO).parent_path() / ".." / "platform" / "zqpstub").string();
    std::string bytes;
    if (FILE *p = popen(("'" + tool + "' cat '" + file.string() + "'").c_str(), "r")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            bytes.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << "zqpstub cat " << file;
    }
    size_t at = find.empty() ? 0 : bytes.find(find);
    ASSERT_NE(at, std::string::npos) << find;
    ASSERT_EQ(system(("'" + tool + "' xor '" + file.string() + "' " + std::to_string((long long)at + past) +
                      " " + std::to_string(count))
                         .c_str()),
              0);
}

TEST(fbbdemo_reuse, damage_in_large_reused_files_is_read_again_and_restores_byte_for_byte)
{
    delete debug::setglobal(new debug("fbbdemo_reuse_test", 0, false, false));
    struct damage {
        const char *name;
        std::function<void(const fs::path &)> apply; // on the full backup's container; null: none
        const char *told;                            // what the incremental's log says
    };
    const std::vector<damage> table = {
        {"no damage", nullptr, nullptr},
        {"a byte past the first MiB of a large file",
         [](const fs::path &c) { flipat(c, "MARK-OF-LARGE", 3, 1); }, "is damaged: its checksum"},
        {"the last bytes of a file that ends inside a fill",
         [](const fs::path &c) { flipat(c, "MARK-OF-MIDDLE", 0, 4); }, "is damaged: its checksum"},
        {"the top directory's header", [](const fs::path &c) { flipat(c, "", 40, 8); },
         "is damaged (its container"},
    };
    for (const damage &d : table) {
        SCOPED_TRACE(d.name);
        fixture f;
        std::string full = f.backup(false);
        ASSERT_FALSE(full.empty());
        if (d.apply) d.apply(f.container(full));
        std::string incr = f.backup(true);
        ASSERT_FALSE(incr.empty());
        EXPECT_EQ(inbackup(f.appliance, incr), ondisk(f.src));
        std::string log = f.log();
        if (d.told) {
            EXPECT_NE(log.find(d.told), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("is damaged"), std::string::npos) << log;
        }
    }
}

} // namespace
