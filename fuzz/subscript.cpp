// The clauses of a script option as a user writes them: the input is the
// command, then the clauses, NUL between. The script is made as the engine
// makes it (clauses parsed, then the command split into words); it is not run.
#include "quillet/options/subscript.h"

#include "fuzz/enginestart.h"
#include "fuzz/fuzzinput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    stringlist command;
    command.push_back(ustring(in.text().c_str()));
    stringlist clauses;
    while (in.left() > 0)
        clauses.push_back(ustring(in.text().c_str()));
    subscript *s = subscript::make(nullptr, command, clauses);
    delete s;
    return 0;
}
