// Tests of the NDMP file history: history lines fed in one table of orders
// (directories before and after their children, hard links, child lists
// deleted again), the questions of the data side answered through the
// run's context, damaged lines, and the two threads over the todo queue
// with both ways of ending.
#include "quillet/fbb/context.h"
#include "quillet/fbb/ndmphistory.h"
#include "quillet/options/utar_flags_info.h"
#include "quillet/protocol/msgqueue.h"
#include "tests/quillet/logcapture.h"
#include "tests/quillet/options/flagrecorder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A processor used alone, its handlers called on the test's thread.
struct standalone {
    msgqueue q{'n', 1, false};
    ndmp_history::processhist h{q, nullptr};
};

typedef ndmp_history::processhist::element_child_list elem;

// "name off/links d n=done [child,child]" of inode's first entry; "-" when absent.
std::string shape(ndmp_history::processhist &h, uint32_t inode)
{
    auto it = h.tree.nodes.find(inode);
    if (it == h.tree.nodes.end()) return "-";
    const elem *e = it->second;
    std::string s = std::string(e->elemname.c_str()) + " " + e->streamoffset.c_str() + "/" +
                    std::to_string(e->link_count) + (e->done ? " d" : "") +
                    " n=" + std::to_string(e->nchildrendone) + " [";
    for (size_t i = 0; i < e->childlist.size(); i++)
        s += (i ? "," : "") + std::string(e->childlist[i]->elemname.c_str());
    return s + "]";
}

struct linecase {
    const char *what;
    std::vector<std::pair<const char *, int>> lines; // line, result of the line
    std::vector<std::pair<uint32_t, const char *>> shapes;
};

TEST(ndmphistory, lines_build_the_tree)
{
    kptest::logcapture log;
    const std::vector<linecase> cases = {
        {"directories before their children, offsets after",
         {{"<hist num=\"2\" parent=\"2\" name=\".\"/>", 2},
          {"<hist num=\"10\" parent=\"2\" name=\"a\"/>", 2},
          {"<hist num=\"11\" parent=\"10\" name=\"f1\"/>", 10},
          {"<HIST num=\"12\" parent=\"10\" name=\"f2\"/>", 10},
          {"<node num=\"2\" off=\"100\" links=\"3\"/>", 0},
          {"<node num=\"10\" off=\"200\" links=\"2\"/>", 0},
          {"<node num=\"11\" off=\"300\"/>", 0},
          {"<node num=\"12\" off=\"400\" links=\"1\"/>", 0}},
         {{2, "/ 100/3 n=2 [/,a]"}, {10, "a 200/2 n=2 [f1,f2]"}, {11, "f1 300/1 n=0 []"}}},
        {"offsets before names: a child counts as done at once",
         {{"<node num=\"11\" off=\"300\"/>", -3},
          {"<hist num=\"2\" parent=\"2\" name=\"x\"/>", 2},
          {"<hist num=\"10\" parent=\"2\" name=\"a\"/>", 2},
          {"<hist num=\"11\" parent=\"10\" name=\"f1\"/>", 10}},
         {{10, "a /1 n=1 [f1]"}, {11, "f1 300/1 n=0 []"}}},
        {"a directory after its children: the children stay out of its list",
         {{"<hist num=\"2\" parent=\"2\" name=\"/\"/>", 2},
          {"<hist num=\"11\" parent=\"10\" name=\"f1\"/>", -3},
          {"<hist num=\"10\" parent=\"2\" name=\"a\"/>", 2},
          {"<hist num=\"12\" parent=\"10\" name=\"f2\"/>", 10}},
         {{2, "/ /1 n=0 [/,a]"}, {10, "a /1 n=0 [f2]"}, {11, "f1 /1 n=0 []"}}},
        {"a hard link in two directories shares links and offset",
         {{"<hist num=\"2\" parent=\"2\" name=\"/\"/>", 2},
          {"<hist num=\"10\" parent=\"2\" name=\"a\"/>", 2},
          {"<hist num=\"20\" parent=\"2\" name=\"x\"/>", 2},
          {"<node num=\"20\" off=\"500\" links=\"2\"/>", 0},
          {"<hist num=\"20\" parent=\"10\" name=\"y\"/>", 10},
          {"<node num=\"20\" off=\"900\"/>", -2}},
         {{10, "a /1 n=1 [y]"}}},
        {"names: entities and the hex form",
         {{"<hist num=\"2\" parent=\"2\" name=\"/\"/>", 2},
          {"<hist num=\"3\" parent=\"2\" name=\"a&amp;b&lt;\"/>", 2},
          {"<hist num=\"4\" parent=\"2\" name=\"@c3a9@\"/>", 2},
          {"<hist num=\"5\" parent=\"2\" name=\"@zz@\"/>", 2}},
         {{3, "a&b< /1 n=0 []"}, {4, "\xc3\xa9 /1 n=0 []"}, {5, "@zz@ /1 n=0 []"}}},
        {"damaged lines change nothing",
         {{"<hist num=\"2\" parent=\"2\" name=\"/\"/>", 2},
          {"not xml at all", -1},
          {"<dir num=\"3\" parent=\"2\"/>", -1},
          {"<hist num=\"3\" parent=\"2\" name=\"a\"", -1},
          {"", -1},
          {"<hist num=\"3\" parent=\"2\" name=\"a\"/>", 2},
          {"<hist num=\"3\" parent=\"2\" name=\"a\"/>", -3}},
         {{2, "/ /1 n=0 [/,a]"}, {3, "a /1 n=0 []"}}},
        {"a circle of parents ends",
         {{"<hist num=\"3\" parent=\"4\" name=\"p\"/>", -3},
          {"<hist num=\"4\" parent=\"3\" name=\"q\"/>", 3},
          {"<hist num=\"4\" parent=\"3\" name=\"q\"/>", -3}},
         {{3, "p /1 n=0 [q]"}}},
    };
    for (const linecase &c : cases) {
        SCOPED_TRACE(c.what);
        standalone s;
        ndmp_history::processhist &h = s.h;
        for (auto &l : c.lines)
            EXPECT_EQ(h.read_and_enter_xml(l.first), l.second) << l.first;
        for (auto &s : c.shapes)
            EXPECT_EQ(shape(h, s.first), s.second) << s.first;
    }
    EXPECT_GE(log.count("unknown history string"), 4);
    EXPECT_EQ(log.count("<8671>"), 2);
    EXPECT_TRUE(log.has("hardlinks in the same directory"));
}

TEST(ndmphistory, a_change_of_parent_closes_the_directory)
{
    kptest::logcapture log;
    standalone s;
    ndmp_history::processhist &h = s.h;
    for (const char *l :
         {"<hist num=\"2\" parent=\"2\" name=\"/\"/>", "<hist num=\"10\" parent=\"2\" name=\"a\"/>",
          "<hist num=\"11\" parent=\"10\" name=\"b\"/>", "<bogus/>"})
        h.handle_ndmphistlistline(l);
    EXPECT_EQ(shape(h, 2), "/ /1 d n=0 [/,a]");
    EXPECT_EQ(shape(h, 10), "a /1 n=0 [b]");
    h.finish(true);
    EXPECT_EQ(shape(h, 10), "a /1 d n=0 [b]");
}

// A cycle of the run that collects the answers posted to it; after
// expected answers it ends the context's loop.
class asker : public cycle
{
  public:
    explicit asker(context *c) : cycle(nullptr, c) {}
    void init() override {}
    void response(const message &m) override
    {
        ustring offset;
        bool done = false;
        uint32_t inode = 0;
        EXPECT_TRUE(ndmp_history::answer(m, offset, done, inode));
        got.push_back(std::string(offset.c_str()) + (done ? " done " : " open ") + std::to_string(inode));
        if (got.size() == expected) ctx->add(context::K_DONE, nullptr, 0);
    }
    void notifyparent() override {}
    void childdone(cycle *) override {}

    // A question whose answer comes to this cycle.
    message ask(const char *offset, uint32_t nchildren)
    {
        message m = ndmp_history::request(ustring(offset), nchildren, &itable, &hlitable, &hardlinknames);
        m.setlocalword((uint64_t)(uintptr_t)this);
        return m;
    }
    // Hands the answers queued so far to response.
    void drain()
    {
        while (ctx->todo_queue->count(context::K_RESPONSE) > 0) {
            todoelem *t = static_cast<todoelem *>(ctx->todo_queue->dequeue());
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->cycle, this);
            response(t->message);
            delete t;
        }
    }

    std::vector<std::string> got;
    size_t expected = 0;
    ndmphist_itable itable;
    ndmphist_hlitable hlitable;
    std::vector<ustring> hardlinknames{ustring("h")};
};

struct run {
    run(int throttle = 0)
    {
        flags.ndmpmemthrottlethresh = throttle;
        ctx.open("1", "0", "", "");
    }
    kptest::quietflags<utar_flags_info> flags;
    context ctx{&flags};
};

TEST(ndmphistory, questions_are_answered_when_the_directory_is_complete)
{
    kptest::logcapture log;
    run r;
    asker a(&r.ctx);
    standalone s;
    ndmp_history::processhist &h = s.h;
    for (const char *l : {"<hist num=\"2\" parent=\"2\" name=\"/\"/>", "<node num=\"2\" off=\"100\"/>",
                          "<hist num=\"10\" parent=\"2\" name=\"d\"/>", "<node num=\"10\" off=\"200\"/>"})
        h.handle_ndmphistlistline(l);
    h.handle_getndmphistlist(a.ask("200", 3));
    h.handle_getndmphistlist(a.ask("200", 1)); // already pending: dropped
    EXPECT_TRUE(log.has("<8668>"));
    h.handle_getndmphistlist(a.ask("100", 0)); // known directory, no children asked: at once
    ASSERT_NO_FATAL_FAILURE(a.drain());
    ASSERT_EQ(a.got, std::vector<std::string>({"100 done 2"}));
    a.itable.clear();
    a.hlitable.clear();

    h.handle_ndmphistlistline("<hist num=\"11\" parent=\"10\" name=\"f\"/>");
    h.handle_ndmphistlistline("<hist num=\"12\" parent=\"10\" name=\"h\"/>");
    h.handle_ndmphistlistline("<hist num=\"13\" parent=\"10\" name=\"g\"/>");
    h.handle_ndmphistlistline("<node num=\"11\" off=\"300\" links=\"1\"/>");
    h.handle_ndmphistlistline("<node num=\"12\" off=\"400\" links=\"2\"/>");
    ASSERT_NO_FATAL_FAILURE(a.drain());
    EXPECT_EQ(a.got.size(), 1u); // not yet: one child has no offset and the list is open
    h.handle_ndmphistlistline("<node num=\"13\" off=\"500\" links=\"1\"/>");
    ASSERT_NO_FATAL_FAILURE(a.drain());
    EXPECT_EQ(a.got.size(), 1u);
    h.handle_ndmphistlistline("<hist num=\"20\" parent=\"2\" name=\"z\"/>"); // back to the root closes d
    ASSERT_NO_FATAL_FAILURE(a.drain());
    ASSERT_EQ(a.got.size(), 2u);
    EXPECT_EQ(a.got[1], "200 done 10");
    std::vector<std::string> rows;
    for (auto &e : a.itable)
        rows.push_back(std::to_string(e.inode) + ":" + e.name.c_str() + ":" + e.offset.c_str());
    EXPECT_EQ(rows, std::vector<std::string>({"11::300,1", "13::500,1"}));
    ASSERT_EQ(a.hlitable.size(), 1u);
    EXPECT_EQ(a.hlitable.begin()->second, 12u);

    h.handle_getndmphistlist(a.ask("777", 2)); // never known
    h.handle_getndmphistlist(a.ask("200", 9)); // asks more than there are
    EXPECT_EQ(h.pending(), 2u);
    h.finish(true);
    EXPECT_EQ(h.pending(), 0u);
    EXPECT_TRUE(log.has("<8667>"));
    ASSERT_NO_FATAL_FAILURE(a.drain());
    EXPECT_EQ(a.got, std::vector<std::string>({"100 done 2", "200 done 10", "200 open 10", "777 open 0"}));
}

// The whole history with its two threads: lines and questions go through
// send; without a memory throttle the end of the data stream ends the todo
// queue and the processor closes the last directory and answers the rest;
// with one, the history's destructor ends it.
TEST(ndmphistory, the_threads_answer_through_the_run_context)
{
    kptest::logcapture log;
    int64_t before = ndmp_history::handledlines.load();
    for (int throttle : {0, 6144}) {
        SCOPED_TRACE(throttle);
        run r(throttle);
        asker a(&r.ctx);
        a.expected = 3;
        {
            ndmp_history hist(&r.ctx, upath(ustring("/nonexistent/hist.pipe")), upath(ustring("")));
            EXPECT_EQ(hist.throttle(), throttle);
            hist.send(&a, ndmp_history::line(ustring("<hist num=\"2\" parent=\"2\" name=\"/\"/>")));
            hist.send(&a, ndmp_history::line(ustring("<node num=\"2\" off=\"100\"/>")));
            hist.send(&a, ndmp_history::line(ustring("<hist num=\"10\" parent=\"2\" name=\"a\"/>")));
            hist.send(&a, ndmp_history::line(ustring("<node num=\"10\" off=\"200\" links=\"2\"/>")));
            hist.send(&a, a.ask("100", 2)); // the root and a: complete once the root is closed
            hist.send(&a, ndmp_history::line(ustring("<hist num=\"11\" parent=\"10\" name=\"f\"/>")));
            hist.send(&a, ndmp_history::line(ustring("<node num=\"11\" off=\"300\"/>")));
            hist.send(&a, a.ask("200", 1)); // a: its list is still open
            hist.send(&a, a.ask("999", 1)); // never known
            message odd = ndmp_history::line(ustring("x"));
            odd.setnumber(MSGNO_CLIENTONLY_GETNDMPHISTLIST64);
            hist.send(&a, odd);
            // With a throttle the queue stays open: the history's end closes it.
            hist.data_stream_done();
        }
        EXPECT_EQ(r.ctx.loop(), 0);
        std::vector<std::string> got = a.got;
        std::sort(got.begin(), got.end());
        // Without a throttle the processor closes directory a itself; with
        // one, a stays open and is answered unfinished.
        if (throttle <= 0)
            EXPECT_EQ(got, std::vector<std::string>({"100 done 2", "200 done 10", "999 open 0"}));
        else
            EXPECT_EQ(got, std::vector<std::string>({"100 done 2", "200 open 10", "999 open 0"}));
    }
    EXPECT_EQ(ndmp_history::handledlines.load() - before, 12) << "six lines a history, the odd message not";
    EXPECT_TRUE(log.has("strange message"));
    EXPECT_TRUE(log.has("ndmp_history::data_stream_done terminating todoqueue"));
}

TEST(ndmphistory, a_child_list_deleted_again)
{
    kptest::logcapture log;
    standalone s;
    ndmp_history::processhist &h = s.h;
    for (const char *l :
         {"<hist num=\"2\" parent=\"2\" name=\"/\"/>", "<hist num=\"10\" parent=\"2\" name=\"a\"/>",
          "<hist num=\"11\" parent=\"10\" name=\"f1\"/>", "<hist num=\"12\" parent=\"10\" name=\"f2\"/>",
          "<hist num=\"13\" parent=\"11\" name=\"deep\"/>", "<node num=\"11\" off=\"300\"/>"})
        h.read_and_enter_xml(l);
    EXPECT_EQ(shape(h, 10), "a /1 n=1 [f1,f2]");
    EXPECT_TRUE(h.delete_child_elems(0));
    EXPECT_TRUE(h.delete_child_elems(10));
    EXPECT_EQ(shape(h, 10), "a /1 n=0 []");
    EXPECT_EQ(shape(h, 11), "-");
    EXPECT_EQ(shape(h, 12), "-");
    EXPECT_EQ(h.tree.off2elem.count("300"), 0u);
    EXPECT_EQ(shape(h, 13), "deep /1 n=0 []"); // its parent's list went, it did not
    // The directory's list can be filled again.
    EXPECT_EQ(h.read_and_enter_xml("<hist num=\"14\" parent=\"10\" name=\"f3\"/>"), 10);
    EXPECT_EQ(shape(h, 10), "a /1 n=0 [f3]");
    // The root keeps its own entry.
    EXPECT_TRUE(h.delete_child_elems(2));
    EXPECT_EQ(shape(h, 2), "/ /1 n=0 [/]");
    EXPECT_FALSE(h.delete_child_elems(99));
    EXPECT_TRUE(log.has("<8676>"));
}

} // namespace
