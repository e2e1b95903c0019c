// The tagged recover-list recognizer, line by line over a table of lists:
// the states each line leaves, tags in any case, lines outside blocks, a
// second document, and the end of input inside and outside a document.
#include "bxr/browser/recoverlistfmt.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

std::vector<int> states(const std::vector<const char *> &lines)
{
    std::vector<int> out;
    int state = RLIST_PLAIN;
    for (const char *l : lines)
        out.push_back(state = recover_list_state(l, state));
    return out;
}

TEST(RecoverListFormat, EachLineLeavesItsState)
{
    struct {
        const char *what;
        std::vector<const char *> lines; // null: the end of input
        std::vector<int> want;
    } rows[] = {
        {"a plain list", {"/a", "-t", "01/02/2024", "/b", nullptr}, {0, 0, 0, 0, 0}},
        {"every block",
         {"<xml>", "<browsetime>", "01/02/2024", "</browsetime>", "noise", "<recoverpath>", "/a", "/b",
          "</recoverpath>", "<excludepath>", "*.o", "</excludepath>", "</xml>", nullptr},
         {1, 6, 7, 1, 3, 4, 5, 5, 1, 8, 9, 1, 2, 3}}, // the end of input after a document: 3
        {"tags in any case, a second document",
         {"<XML>", "<RecoverPath>", "/a", "</RECOVERPATH>", "</Xml>", "/after", "<xml>", "<recoverpath>",
          "/b"},
         {1, 4, 5, 1, 2, 0, 1, 4, 5}},
        {"a document left open ends ignored", {"<xml>", "<excludepath>", "*.o", nullptr}, {1, 8, 9, 3}},
        {"a tag inside a block is a line of the block",
         {"<xml>", "<recoverpath>", "<xml>", "</xml>"},
         {1, 4, 5, 5}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(states(r.lines), r.want) << r.what;
    EXPECT_EQ(recover_list_state("x", 42), RLIST_IGNORED); // a state the recognizer never gives
}

} // namespace
