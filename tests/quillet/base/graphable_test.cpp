// Graphviz output of object graphs: the default node, and a cycle in which
// every node is written once and every edge appears.
#include "quillet/base/graphable.h"
#include "quillet/base/ustring.h"
#include "tests/support/streamcapture.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>

namespace
{
class node : public graphable
{
  public:
    explicit node(const char *name) : name(name) {}
    void nodename(ustring &out) const override { out = name; }
    void label(ustring &out) const override { out = ustring::sprintf("L%s", name); }
    void color(ustring &out) const override { out = "red"; }
    void dotchildren(graphstate &state) const override
    {
        if (next) dotedge(state, next, "blue", "next");
    }
    const char *name;
    const node *next = nullptr;
};

int occurrences(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}
} // namespace

TEST(graphable, default_node)
{
    graphable g;
    ustring name;
    g.nodename(name);
    std::string text = kptest::streamtext([&](FILE *f) { g.dot(f, "root"); });
    std::string n(name.c_str());
    EXPECT_EQ(text, "digraph G {\n\troot -> " + n + ";\n\t" + n +
                        " [label=\"???\",style=filled,color=white];\n}\n");
}

TEST(graphable, a_cycle_writes_each_node_once)
{
    node a("A"), b("B");
    a.next = &b;
    b.next = &a;
    std::string text = kptest::streamtext([&](FILE *f) { a.dot(f, "top"); });
    EXPECT_EQ(occurrences(text, "\tA [label=\"LA\",style=filled,color=red];\n"), 1) << text;
    EXPECT_EQ(occurrences(text, "\tB [label=\"LB\",style=filled,color=red];\n"), 1);
    EXPECT_EQ(occurrences(text, "\tA -> B [label=\"next\", color=blue];\n"), 1);
    EXPECT_EQ(occurrences(text, "\tB -> A [label=\"next\", color=blue];\n"), 1);
    EXPECT_EQ(text.find("digraph G {\n\ttop -> A;\n"), 0u);
    // A node's line follows the lines of what it reaches.
    EXPECT_LT(text.find("\tB [label"), text.find("\tA [label"));
}
