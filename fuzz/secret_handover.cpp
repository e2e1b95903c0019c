// The secret hand-over file as a child finds it in the tmp folder: the input
// is the file's content, read with the key text its parent would hand over.
// A read must end in a NUL-terminated secret within the buffer or a failure,
// and the file must be gone either way.
#include "agentbase/agentbus/secret_handover.h"

#include "fuzz/fuzzscratch_meta.h"

#include <sys/stat.h>
#include <unistd.h>

// The key text fuzzseeds writes its seed files with.
static const char seed_key[] = "fuzz hand-over key";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &file = kpfuzz::scratch_file();
    std::string folder = file.substr(0, file.rfind('/'));
    std::string name = file.substr(file.rfind('/') + 1);
    kpfuzz::writefile(file, std::string((const char *)data, size));
    chmod(file.c_str(), 0600);
    static char secret[SECRET_HANDOVER_BUFFER + 1];
    memset(secret, 'x', sizeof secret);
    int r = secret_handover_file(seed_key, secret, name.c_str(), 0, folder.c_str());
    if (r == 1)
        kpfuzz::check(memchr(secret, 0, SECRET_HANDOVER_BUFFER) != nullptr, "secret ends in the buffer");
    kpfuzz::check(r == 1 || r <= 0, "result is 1 or a failure");
    kpfuzz::check(access(file.c_str(), F_OK) != 0, "the file is gone after a read");
    return 0;
}
