// Graphviz output of the engine's object tree.
#include "quillet/base/graphable.h"

#include "quillet/base/tassoc.h"
#include "quillet/base/ustring.h"

// The file of one walk and the objects it has written (a locked set).
class graphable::graphstate {
public:
    explicit graphstate(FILE *f) : f(f) {}
    // True the first time an object is offered.
    bool firstvisit(const graphable *g)
    {
        bool seen = false;
        return written.add(scalar<const graphable *>(g), true, seen);
    }
    FILE *f;

private:
    tassoc<scalar<const graphable *>, bool> written{32, true};
};

graphable::~graphable() = default;

// The address makes the name unique among live objects, and the leading G makes it begin with a
// letter. An override must also give the same name on each call, since edges and nodes ask for it
// separately.
void graphable::nodename(ustring &out) const
{
    out = ustring::sprintf("G%p", (const void *)this);
}

void graphable::label(ustring &out) const
{
    out = "???";
}

void graphable::color(ustring &out) const
{
    out = "white";
}

void graphable::dot(FILE *f, const char *root) const
{
    graphstate state(f);
    ustring name;
    nodename(name);
    fprintf(f, "digraph G {\n");
    fprintf(f, "\t%s -> %s;\n", root ? root : "root", name.c_str());
    dotnode(state);
    fprintf(f, "}\n");
}

void graphable::dotnode(graphstate &state) const
{
    // The object is marked before its children are walked, so a cycle such as A to B to A ends
    // here instead of recursing forever.
    if (!state.firstvisit(this)) return;
    dotchildren(state);
    ustring name, text, colour;
    nodename(name);
    label(text);
    color(colour);
    fprintf(state.f, "\t%s [label=\"%s\",style=filled,color=%s];\n", name.c_str(), text.c_str(), colour.c_str());
}

void graphable::dotchildren(graphstate &) const {}

void graphable::dotedge(graphstate &state, const graphable *target, const char *colour, const char *text) const
{
    // A null target draws nothing, so callers can pass optional members unchecked.
    if (target == nullptr) return;
    // Does nothing for a target already written, but the edge below is still drawn: a shared
    // object appears once with all its incoming edges.
    target->dotnode(state);
    ustring from, to;
    nodename(from);
    target->nodename(to);
    fprintf(state.f, "\t%s -> %s [label=\"%s\", color=%s];\n", from.c_str(), to.c_str(), text ? text : "",
            colour ? colour : "black");
}
