// The iSCSI information file a later unmount reads to find the server of a
// mounted backup: the input is the file's bytes, read as the unmount reads
// them from the temporary folder. A line is taken only whole, and what it
// gives is what it says; the file is removed only when it was taken.
#include "agent/recover/bbrestore/BbbMount.h"
#include "fuzz/fuzzinput.h"
#include "liblocal/kpinit.h"

#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string folder;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static char dir[] = "/tmp/iscsi_info_file.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        setenv("BXR_DIR_PATH", dir, 1);
        folder = std::string(dir) + "/tmp";
        mkdir(folder.c_str(), 0700);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes((const char *)data, size);
    IscsiInfo parsed;
    bool whole = parse_iscsi_info_line(bytes.data(), bytes.size(), parsed);
    if (whole) {
        kpfuzz::check(parsed.port >= 1 && parsed.port <= 65535, "a port of the range");
        kpfuzz::check(parsed.pid > 1, "no pid of init or below");
        kpfuzz::check(!parsed.executable.empty() && parsed.executable[0] == '/', "an absolute program");
        std::string again = std::to_string(parsed.port) + "_" + std::to_string((int)parsed.pid) + "_" +
                            std::to_string(parsed.startTime) + "_" + parsed.executable;
        IscsiInfo second;
        kpfuzz::check(parse_iscsi_info_line(again.data(), again.size(), second) && second.pid == parsed.pid &&
                          second.port == parsed.port && second.startTime == parsed.startTime &&
                          second.executable == parsed.executable,
                      "the line written back reads the same");
    }
    std::string path = folder + "/iscsi_7";
    kpfuzz::writefile(path, bytes);
    chmod(path.c_str(), 0600);
    int port = 0;
    pid_t pid = 0;
    IscsiInfo read;
    int taken = read_iscsi_info_file("7", &port, &pid, &read);
    // The reader takes the first 1534 bytes; a shorter file is the line above.
    if (size <= 1534) kpfuzz::check(taken == (whole ? 1 : 0), "the file is the line");
    if (taken) kpfuzz::check(access(path.c_str(), F_OK) != 0, "a taken file is removed");
    unlink(path.c_str());
    return 0;
}
