// What the target's tests share: VHDX chains written by the image builders
// into a storage-unit folder tree, and the target program started as its
// parents start it (argument vector, g_pwdenctd alone in its environment, a
// pipe for -P) with the raw-PDU client reading the port and speaking to it.
#pragma once

#include "agent/backup/vhdx/Guid.h"
#include "agent/backup/vhdx/VHDxDiffDiskBuilder.h"
#include "agent/backup/vhdx/VHDxDynamicDiskBuilder.h"
#include "liblocal/kp_rapcrypt.h"
#include "quillet/base/errfailure.h"
#include "tests/agent/backup/vhdx/vhdxfixture.h"

#include <fcntl.h>
#include <fstream>
#include <jansson.h>
#include <map>
#include <memory>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace iscsitest
{

using namespace vhdxtest;

const uint64_t DISK = 8 * MiB;

// The text of the errfailure run throws; "" when it throws none.
template <class F> std::string failure_of(F run)
{
    try {
        run();
    } catch (const errfailure &x) {
        return x.what();
    }
    return "";
}

// The whole of a file (empty when it cannot be read).
inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whether tool is on PATH.
inline bool have(const char *tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// The data-target password the parents hand the target (g_pwdenctd), in the
// installation's stored form.
inline std::string stored_password(const std::string &plain = "appliance-secret")
{
    std::string s = plain;
    rap_crypt_keyed(s.data(), rap_default_key());
    return s;
}

// A started target: its pid and the port it reported.
struct started_target {
    pid_t pid = -1;
    int port = -1;
    int status = -1;         // exit status once ended
    bool secret_sent = true; // the CHAP secret went whole down its pipe
    bool reported = false;   // the four bytes of the port report came
};

// Starts program as the recover program does: args (the -P value "@" is replaced by the
// port pipe's descriptor), password as g_pwdenctd alone in its environment, its standard
// output to /dev/null; with chap ("name\nsecret\n"), the CHAP name and secret on an
// inherited pipe named by -K (added last). Reads the port it reports (-1 when it reported none).
inline started_target spawn_target(const std::string &program, std::vector<std::string> args,
                                   const std::string &password, const std::string &chap = "")
{
    started_target t;
    int port[2], key[2] = {-1, -1};
    if (pipe(port) != 0) return t;
    if (!chap.empty() && pipe(key) != 0) return t;
    for (std::string &a : args)
        if (a == "@") a = std::to_string(port[1]);
    if (!chap.empty()) {
        args.push_back("-K");
        args.push_back(std::to_string(key[0]));
    }
    std::string pw = "g_pwdenctd=" + password;
    t.pid = fork();
    if (t.pid == 0) {
        close(port[0]);
        if (key[1] >= 0) close(key[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        char *envp[] = {pw.data(), nullptr};
        execve(program.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(port[1]);
    if (!chap.empty()) {
        close(key[0]);
        t.secret_sent = write(key[1], chap.data(), chap.size()) == ssize_t(chap.size());
        close(key[1]);
    }
    unsigned char b[4];
    size_t got = 0;
    ssize_t n;
    while (got < 4 && (n = read(port[0], b + got, 4 - got)) > 0)
        got += size_t(n);
    close(port[0]);
    t.reported = got == 4;
    if (t.reported)
        t.port = int(int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]));
    return t;
}

// Output (standard output and error) and exit status of a shell command.
struct run_output {
    int status = -1;
    std::string text;
};

inline run_output shell(const std::string &command)
{
    run_output r;
    FILE *f = popen((command + " 2>&1").c_str(), "r");
    if (f == nullptr) return r;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        r.text.append(buffer, n);
    int st = pclose(f);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::wstring wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

inline void make_dirs(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// A base image at basePath and, when leafPath is given, an increment over it
// whose parent locator reads locator; expected gets the disk the chain serves.
inline void write_chain(const std::string &basePath, const std::string &leafPath, const std::string &locator,
                        std::vector<uint8_t> *expected = nullptr)
{
    make_dirs(basePath.substr(0, basePath.rfind('/')));
    MemoryDisk base(DISK, {{0, 3 * MiB}, {5 * MiB, 1 * MiB}}, 3);
    Guid g;
    CreateGuid(&g);
    VHDxDynamicDiskBuilder b(base.stream(), VHDX_BLOCK_SIZE, DISK, 2048, g, nullptr);
    std::unique_ptr<BuiltStream> bi(b.Build());
    write_image(*bi, basePath);
    std::vector<uint8_t> disk = base.bytes;
    if (!leafPath.empty()) {
        make_dirs(leafPath.substr(0, leafPath.rfind('/')));
        const std::vector<DiskExtent> changes = {{1 * MiB + 512, 4096}, {6 * MiB, 1 * MiB}};
        MemoryDisk leaf(DISK, changes, 17);
        for (const DiskExtent &e : changes)
            memcpy(disk.data() + e.offset, leaf.bytes.data() + e.offset, e.length);
        std::map<std::wstring, std::wstring> loc = {
            {L"parent_linkage", L"{01234567-89ab-cdef-0123-456789abcdef}"},
            {L"relative_path", wide(locator)}};
        Guid lg;
        CreateGuid(&lg);
        VHDxDiffDiskBuilder d(leaf.stream(), VHDX_BLOCK_SIZE, DISK, 2048, loc, lg);
        std::unique_ptr<BuiltStream> li(d.Build());
        write_image(*li, leafPath);
    }
    if (expected != nullptr) *expected = disk;
}

// The end of one run of the target.
struct run_result {
    int status = -1;        // exit status, -1 when it did not exit normally
    json_t *out = nullptr;  // the client's JSON (owned)
    std::string stdoutText; // what the target wrote on standard output
    ~run_result() { json_decref(out); }
    long integer(const char *path) const
    {
        json_t *v = out;
        std::string p = path;
        size_t at = 0;
        while (v != nullptr && at <= p.size()) {
            size_t dot = p.find('.', at);
            v = json_object_get(
                v, p.substr(at, dot == std::string::npos ? std::string::npos : dot - at).c_str());
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        if (json_is_true(v)) return 1;
        if (json_is_false(v)) return 0;
        return json_is_integer(v) ? long(json_integer_value(v)) : -999;
    }
    std::string text(const char *path) const
    {
        json_t *v = out;
        std::string p = path;
        size_t dot = p.find('.');
        v = json_object_get(v, p.substr(0, dot).c_str());
        if (dot != std::string::npos) v = json_object_get(v, p.substr(dot + 1).c_str());
        return json_is_string(v) ? json_string_value(v) : "";
    }
};

inline std::string read_fd(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    return text;
}

inline std::string read_line(int fd)
{
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// Starts program with args (the -P value "@" is replaced by the pipe's descriptor) and
// password as g_pwdenctd (null: an empty environment), runs the client's scenario against it,
// and waits for both. With terminate, the target gets SIGTERM once the client's first line came.
// env: further NAME=VALUE entries (the stand-ins' settings). script_name: the client run (in this folder).
inline void run_target(run_result &r, const std::string &program, std::vector<std::string> args,
                       const char *password, const std::string &scenario, bool terminate = false,
                       const std::string &record = "", const std::vector<std::string> &env = {},
                       const std::string &script_name = "pduclient.py")
{
    int port[2], client[2], target[2];
    if (pipe(port) != 0 || pipe(client) != 0 || pipe(target) != 0) throw std::runtime_error("pipe");
    for (std::string &a : args)
        if (a == "@") a = std::to_string(port[1]);
    pid_t t = fork();
    if (t == 0) {
        close(port[0]);
        close(client[0]);
        close(client[1]);
        dup2(target[1], 1);
        close(target[0]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> entries = env;
        if (password != nullptr) entries.push_back(std::string("g_pwdenctd=") + password);
        std::vector<char *> envp;
        for (std::string &e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(port[1]);
    close(target[1]);
    pid_t c = fork();
    if (c == 0) {
        dup2(client[1], 1);
        close(client[0]);
        std::string fd = std::to_string(port[0]);
        std::string script = std::string(KP_ISCSI_TEST_DIR) + "/" + script_name;
        std::vector<const char *> argv = {"python3", script.c_str(), fd.c_str(), scenario.c_str()};
        if (!record.empty()) argv.push_back(record.c_str());
        argv.push_back(nullptr);
        execvp("python3", const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(port[0]);
    close(client[1]);
    std::string text;
    if (terminate) {
        text = read_line(client[0]);
        kill(t, SIGTERM);
    }
    text = read_fd(client[0]);
    close(client[0]);
    int st = 0;
    waitpid(c, &st, 0);
    r.stdoutText = read_fd(target[0]);
    close(target[0]);
    waitpid(t, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    json_error_t err;
    r.out = json_loads(text.c_str(), 0, &err);
}

} // namespace iscsitest
