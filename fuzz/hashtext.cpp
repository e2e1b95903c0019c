// Texts of hash codes and kernel versions as peers and other hosts give them:
// the input is the text. fromhex reads any text; what it reads writes back as
// 40 digits that read back to the same code, and 40 hex digits write back as
// themselves in lower case. The kernel verdict is only ever yes for a text
// that says "Linux version" (blanks optional).
#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/timer.h"

#include <ctype.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string text = in.text();
    ustring u(text);
    hashcode h = hashcode::fromhex(u);
    ustring hex = h.hexdigest();
    kpfuzz::check(hex.length() == 2 * hashcode::length, "40 digits");
    kpfuzz::check(hashcode::fromhex(hex) == h, "hex round trip");
    if (text.size() == 2 * hashcode::length &&
        text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        std::string lower = text;
        for (char &c : lower)
            c = (char)tolower((unsigned char)c);
        kpfuzz::check(lower == hex.c_str(), "digits write back as read");
    }

    bool per = probekernelcpu(u);
    // The reader's blanks match none or many ("Linuxversion3.2" reads too).
    kpfuzz::check(!per || (text.compare(0, 5, "Linux") == 0 && text.find("version") != std::string::npos),
                  "verdict only for a kernel version text");
    return 0;
}
