// Messages as the agent bus receives them from a peer: the input is one
// message's frames separated by NUL bytes (the topic first, then the body's
// frames). The receiver drops the topic and hands out the body's frames
// joined, whatever their number, size and content.
#include "agentbase/agentbus/agentbus.h"
#include "fuzz/fuzzinput.h"

#include <string>
#include <vector>
#include <zmq.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A context per input: its end waits until every socket of the input is gone.
    void *context = zmq_ctx_new();
    kpfuzz::input in(data, size);
    std::vector<std::string> frames;
    do
        frames.push_back(in.text());
    while (in.left() > 0 && frames.size() < 64);
    void *peer = zmq_socket(context, ZMQ_PAIR);
    void *mine = zmq_socket(context, ZMQ_PAIR);
    void *stop = zmq_socket(context, ZMQ_PAIR);
    static unsigned long inputs = 0;
    std::string endpoint = "inproc://fuzz-frames-" + std::to_string(inputs++);
    kpfuzz::check(zmq_bind(mine, endpoint.c_str()) == 0 && zmq_connect(peer, endpoint.c_str()) == 0 &&
                      zmq_bind(stop, (endpoint + "-stop").c_str()) == 0,
                  "the sockets connect");
    std::string body;
    for (size_t i = 0; i < frames.size(); i++) {
        zmq_send(peer, frames[i].data(), frames[i].size(), i + 1 < frames.size() ? ZMQ_SNDMORE : 0);
        if (i > 0) body += frames[i];
    }
    std::string out;
    bool received = true;
    try {
        agentbus_receive_frames(mine, stop, out, -1);
    } catch (const errfailure &) {
        received = false;
    }
    kpfuzz::check(received, "a whole message is received");
    kpfuzz::check(out == body, "the body is every frame after the topic");
    int linger = 0;
    for (void *s : {peer, mine, stop}) {
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(s);
    }
    zmq_ctx_term(context);
    return 0;
}
