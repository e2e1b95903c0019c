// Seeds of the de-duplication command output target: a parse-mode byte and
// the lines the console, node tool and engine command write, as the command
// tests' stand-ins print them.
#include "fuzz/seedenc.h"

#include <string>

using kpseed::putfn;

void dedupcmdseeds(putfn put)
{
    static const struct {
        const char *name;
        char mode;
        const char *out;
    } seeds[] = {
        {"deletion-event", 0, "noise\n\n1,22552,Deleted\n1,23001,later\n"},
        {"client-event", 1, "1 , 22263 , refused\n"},
        {"user-events", 2, "2,22601,x\n1,23996,no server\n"},
        {"domain-event", 3, "1,22540,bad name\n"},
        {"query", 4, "x\nDestination Address: node2.corp\nDestination: rep1\n"},
        {"node-tool-error", 5, "x\nbxroruvel_error   the node said no\n"},
        {"engine-exit", 0, "quillet Error: disk\n(exit code 7: failed)\n"},
        {"engine-success", 0, "(exit code 10027: all done)\n"},
        {"deletion-lines", 0, "bxroruvel_ss_deletion 1,0,msg of 1\nbxroruvel_ss_deletion 2,3,failed\n"},
    };
    for (const auto &s : seeds)
        put("corpus", "dedup_output", s.name, std::string(1, s.mode) + s.out);
}
