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
    errinfo *e = agentbus_parse_config(text.c_str(), &a);
    errinfo *again = agentbus_read_config(text.c_str(), &b);
    kpfuzz::check((e == nullptr) == (again == nullptr), "both names give one result");
    agentbus_free_error(again);
    if (e != nullptr) {
        kpfuzz::check(e->code == AGENTBUS_ERROR_CODE, "error code");
        agentbus_free_error(e);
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
    errinfo *refused = agentbus_init_read_endpoint(&h, text.c_str());
    if (refused == nullptr) {
        kpfuzz::check(!plain || loopback, "a plain bus stays on this host");
        agentbus_disconnect(h);
    }
    agentbus_free_error(refused);
    return 0;
}
