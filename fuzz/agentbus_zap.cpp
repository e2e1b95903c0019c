// ZAP requests as the agent bus's authentication handler receives them: the
// input is the request's frames separated by NUL bytes (version, request id,
// domain, address, identity, mechanism, the client's key, then any further
// frames), padded with empty frames to the seven a CURVE request has. The
// handler answers every request with six frames: "1.0", the request id, and
// "200" only for the 32-byte key that is the configured public key, "400"
// for anything else. A request whose version frame is empty ends the handler.
#include "agentbase/agentbus/agentbus_proxy.h"
#include "fuzz/fuzzinput.h"

#include <errno.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>
#include <zmq.h>

namespace
{

AgentBusConfig config;
std::string publickey; // the 32 bytes of config.publicKey

std::string receive(void *s, bool &more)
{
    zmq_msg_t m;
    zmq_msg_init(&m);
    int n;
    while ((n = zmq_msg_recv(&m, s, 0)) < 0 && zmq_errno() == EINTR) {
    }
    kpfuzz::check(n >= 0, "the handler answers");
    std::string text((const char *)zmq_msg_data(&m), zmq_msg_size(&m));
    more = zmq_msg_more(&m) != 0;
    zmq_msg_close(&m);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A fixed key, so that seeds can carry it: the bytes 1 to 32.
    uint8_t raw[32];
    for (int i = 0; i < 32; i++)
        raw[i] = (uint8_t)(i + 1);
    publickey.assign((const char *)raw, sizeof raw);
    memset(&config, 0, sizeof config);
    kpfuzz::check(zmq_z85_encode(config.publicKey, raw, sizeof raw) != nullptr, "the public key encodes");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A context per input: its end waits until every socket of the input is gone.
    void *context = zmq_ctx_new();
    kpfuzz::input in(data, size);
    std::vector<std::string> frames;
    while (in.left() > 0 && frames.size() < 32)
        frames.push_back(in.text());
    while (frames.size() < 7)
        frames.push_back(std::string());
    // An endpoint of its own per input: the handler closes its socket in its own time.
    static unsigned long inputs = 0;
    std::string endpoint = "inproc://fuzz-zap-" + std::to_string(inputs++);
    void *rep = zmq_socket(context, ZMQ_REP);
    kpfuzz::check(zmq_bind(rep, endpoint.c_str()) == 0, "the handler's socket binds");
    void *req = zmq_socket(context, ZMQ_REQ);
    kpfuzz::check(zmq_connect(req, endpoint.c_str()) == 0, "the request socket connects");
    std::thread handler(agentbus_zap_handler, rep, config);
    for (size_t i = 0; i < frames.size(); i++)
        zmq_send(req, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
    // The handler reads frames of up to 1024 bytes; what it saw of the key is that much.
    auto seen = [](const std::string &f) { return f.substr(0, 1024); };
    if (!frames[0].empty()) {
        std::vector<std::string> reply;
        bool more = true;
        while (more && reply.size() < 16)
            reply.push_back(receive(req, more));
        kpfuzz::check(reply.size() == 6, "six frames answer");
        kpfuzz::check(reply[0] == "1.0" && reply[1] == seen(frames[1]), "version and request id");
        bool good = seen(frames[6]) == publickey;
        kpfuzz::check(reply[2] == (good ? "200" : "400"), "only the configured key passes");
        // An empty version frame stops the handler.
        zmq_send(req, "", 0, ZMQ_SNDMORE);
        for (int i = 1; i < 7; i++)
            zmq_send(req, "", 0, i < 6 ? ZMQ_SNDMORE : 0);
    }
    handler.join();
    int linger = 0;
    zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
    zmq_close(req);
    zmq_ctx_term(context);
    return 0;
}
