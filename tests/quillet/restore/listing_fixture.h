// Backups the engine made onto the local-folder appliance, read back through
// their container catalogues, for the tests of the listing, history and
// support commands: one store over several backups, a provider that hands
// out their catalogue records, and an output capture kept per channel.
#pragma once

#include "quillet/base/output.h"
#include "quillet/base/runstage.h"
#include "quillet/direlem/hfs_info.h"
#include "quillet/fbb/context.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/restore/container_catalogue.h"
#include "quillet/restore/utar_commands.h"
#include "tests/quillet/fbb/clientrun.h"
#include "tests/quillet/options/flagrecorder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace listtest
{

namespace fs = std::filesystem;

// A full backup of folder as save set id in a child process (the engine's
// globals serve one run a process); the run's exit code, -1 when none came.
inline int backup(const std::string &folder, const std::string &appliance, const std::string &id)
{
    int pipefd[2];
    EXPECT_EQ(pipe(pipefd), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        int code = kptest::applianceBackup(folder, appliance, id, "").code;
        ssize_t w = write(pipefd[1], &code, sizeof code);
        _exit(w == (ssize_t)sizeof code ? 0 : 98);
    }
    close(pipefd[1]);
    int code = -1;
    ssize_t n = read(pipefd[0], &code, sizeof code);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return n == (ssize_t)sizeof code ? code : -1;
}

// The container files of backup id in container order.
inline std::vector<ustring> containers(const std::string &appliance, const std::string &id)
{
    std::map<unsigned long, std::string> found;
    for (const fs::directory_entry &d : fs::recursive_directory_iterator(appliance)) {
        std::string name = d.path().filename().string();
        if (name == id + ".ss") found[1] = d.path().string();
        if (name.rfind(id + "_", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".ss") == 0)
            found[strtoul(name.c_str() + id.size() + 1, nullptr, 10)] = d.path().string();
    }
    std::vector<ustring> out;
    for (auto &f : found)
        out.push_back(ustring(f.second.c_str()));
    return out;
}

// The catalogues of several backups as one store and data reader: each id
// belongs to one catalogue, which answers 1 for the ids of the others.
class multistore : public hfs_metadatastore, public hfs_datareader
{
  public:
    std::vector<std::unique_ptr<container_catalogue>> catalogues;
    int get(const ustring &, std::shared_ptr<hfs_metadatainterface> &) override { return 1; }
    int get(const location_types::MetadataId &id, std::shared_ptr<hfs_metadatainterface> &out) override
    {
        for (auto &c : catalogues)
            if (c->get(id, out) == 0) return 0;
        return 1;
    }
    bool read(const DIRELEM &element, fileref &out) override
    {
        for (auto &c : catalogues)
            if (c->read(element, out)) return true;
        return false;
    }
};

// Hands out fixed records, newest first; records are what it was given.
class provider : public backuplistprovider
{
  public:
    std::vector<backupmeta> records;
    int calls = 0;
    uint32_t lasttype = 0;
    int getBackups(backupmetalist &list, const blockref &, const MSGX_AUTH_T &, int32_t, uint64_t, uint64_t,
                   bool, bool, bool, uint32_t, uint32_t type, uint32_t, const pluginidlist *) override
    {
        calls++;
        lasttype = type;
        for (const backupmeta &b : records)
            list.push_back(b);
        list.sort(backupmetalist::newestfirst);
        return 1;
    }
};

// The run's output kept per channel (every channel at level 2, no console).
class capture
{
  public:
    capture()
    {
        output *o = new output("unit");
        o->setconsole(false);
        for (int c = 0; c < output::CHANNELS; c++)
            o->setlevel(c, 2);
        o->sethook(
            [](void *self, int channel, int, bool newline, const char *line) {
                capture *me = static_cast<capture *>(self);
                std::lock_guard<std::mutex> hold(me->guard);
                std::string l(line);
                if (newline && (l.empty() || l.back() != '\n')) l += "\n";
                me->kept.push_back({channel, l});
            },
            this);
        delete output::setglobal(o);
    }
    ~capture() { delete output::setglobal(nullptr); }
    // Everything channel received, in order.
    std::string text(int channel)
    {
        std::lock_guard<std::mutex> hold(guard);
        std::string t;
        for (auto &k : kept)
            if (k.first == channel) t += k.second;
        return t;
    }
    // Its lines (split at line ends).
    std::vector<std::string> lines(int channel)
    {
        std::vector<std::string> out;
        std::stringstream ss(text(channel));
        std::string l;
        while (std::getline(ss, l))
            out.push_back(l);
        return out;
    }
    bool has(int channel, const std::string &needle)
    {
        return text(channel).find(needle) != std::string::npos;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> hold(guard);
        std::string t;
        for (auto &k : kept)
            t += std::to_string(k.first) + ": " + k.second;
        return t;
    }

  private:
    std::mutex guard;
    std::vector<std::pair<int, std::string>> kept;
};

// One command object over a store, a provider and a run context.
struct session {
    kptest::quietflags<utar_flags_info> flags;
    utar_flags_info second;
    capture out;
    hfs_info hfs;
    provider list;
    std::unique_ptr<context> ctx;
    std::unique_ptr<utar_commands> commands;

    explicit session(multistore *store)
    {
        RunStage::reset();
        hfs.store = store;
        hfs.data = store;
        ctx.reset(new context(&flags));
    }
    // The command object, made once the options are set.
    utar_commands &cmd()
    {
        if (!commands) {
            utar_commands::accountref ref;
            ref.hfs = &hfs;
            ref.provider = &list;
            ref.ctx = ctx.get();
            ref.path = "/acct";
            commands.reset(new utar_commands(&flags, ref, &second));
        }
        return *commands;
    }
    void args(const std::vector<std::string> &a)
    {
        std::vector<ustring> v;
        for (const std::string &s : a)
            v.push_back(ustring(s.c_str()));
        flags.args = stringlist(v);
    }
};

inline std::string filetext(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Standard output of a shell command.
inline std::string shell(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

} // namespace listtest
