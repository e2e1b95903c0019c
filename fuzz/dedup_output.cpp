// The output of the de-duplication node commands as the client reads it
// back from a command's output file: the node tool's error line, the engine
// command's exit-code line, the console's event lines in every parse mode,
// and the replication node of a query. The first byte picks the console
// mode; the rest is the file.
#include "bxr/lib/media/dedup_cmd.h"
#include "fuzz/fuzzinput.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>

namespace
{

void judged(errinfo *e)
{
    if (e != nullptr) kpfuzz::check(e->text != nullptr, "a refusal has its text");
    err_free(e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536) return 0;
    static const int modes[] = {2, 3, 4, 6, 7, 1};
    int mode = modes[data[0] % 6];
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dedup_output.XXXXXX";
    char *path = &name[0];
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    kpfuzz::check(write(fd, data + 1, size - 1) == (ssize_t)(size - 1), "the output file is written");
    close(fd);
    judged(parse_bxroruvel_log_for_err(path));
    judged(parse_quillet_log_for_err(path));
    judged(parse_pondcli_log_for_err(path, mode));
    char node[64];
    memset(node, 'x', sizeof node);
    errinfo *e = parse_pondcli_server_call_result(path, 7, node);
    kpfuzz::check(memchr(node, '\0', sizeof node) != nullptr, "the node name is terminated");
    if (e == nullptr) kpfuzz::check(node[0] != '\0', "a found node is named");
    err_free(e);
    unlink(path);
    return 0;
}
