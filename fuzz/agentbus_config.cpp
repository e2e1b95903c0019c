// The "agentBus" configuration object as a work order or request carries it:
// the input is the JSON text. Every field must come back terminated within
// its record, and a record read twice must be the same.
#include "agentbase/agentbus/agentbus.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    std::string text = in.rest();
    AgentBusConfig a, b;
    int code = 0, again = 0;
    try {
        agentbus_parse_config(text.c_str(), &a);
    } catch (const errfailure &x) {
        code = x.code();
    }
    try {
        agentbus_read_config(text.c_str(), &b);
    } catch (const errfailure &x) {
        again = x.code();
    }
    kpfuzz::check((code == 0) == (again == 0), "both names give one result");
    if (code != 0) {
        kpfuzz::check(code == AGENTBUS_ERROR_CODE, "error code");
        return 0;
    }
    for (const char *field : {a.publicKey, a.privateKey, a.serverKey, a.serverPrivateKey, a.ipAddress,
                              a.writePort, a.readPort, a.writePortV2, a.readPortV2})
        kpfuzz::check(strnlen(field, 256) < 256, "field terminated");
    kpfuzz::check(memcmp(&a, &b, sizeof a) == 0, "same record twice");
    kpfuzz::check(a.threadSafeSocket <= 1, "switch is 0 or 1");
    // Without all three keys only a loopback address makes a handle.
    bool plain = !agentbus_has_keys(a);
    bool loopback = agentbus_is_loopback(a.ipAddress);
    AgentBusHandle *h = nullptr;
    try {
        agentbus_init_read_endpoint(&h, text.c_str());
    } catch (const errfailure &) {
        return 0;
    }
    kpfuzz::check(!plain || loopback, "a plain bus stays on this host");
    agentbus_disconnect(h);
    return 0;
}
