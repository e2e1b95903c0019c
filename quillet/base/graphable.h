// graphable: the root of the engine's object tree. Every counted engine object
// can describe itself as a node of a Graphviz graph and write the graph of the
// objects it refers to, which is how object webs are inspected when diagnosing.
//
// Thread safety: the walk locks its own set of written objects; the objects
// walked must not change while a graph is written.
#pragma once

#include <stdio.h>

class ustring;

class graphable {
public:
    // What one graph walk carries: the open file and the objects already written.
    class graphstate;

    graphable() = default;
    virtual ~graphable();

    // Node name "G%p" of this object.
    virtual void nodename(ustring &out) const;
    // Node label; "???" unless a class names itself.
    virtual void label(ustring &out) const;
    // Node colour; "white" unless a class says otherwise.
    virtual void color(ustring &out) const;
    // Writes the whole graph reachable from this object to f, with an edge from
    // a node called root (may be null: "root").
    virtual void dot(FILE *f, const char *root) const;
    // Writes this node (after everything it reaches) once per walk.
    virtual void dotnode(graphstate &state) const;
    // Edges to the objects this one refers to; a class calls dotedge for each.
    virtual void dotchildren(graphstate &state) const;
    // Writes the target's node, then one edge from this node to it.
    virtual void dotedge(graphstate &state, const graphable *target, const char *colour,
                         const char *text) const;
};
