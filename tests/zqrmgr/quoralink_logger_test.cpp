// The appliance library's log callback called directly: level prefixes in the
// session manager's log, the library log file read back, levels outside 0-4,
// no session manager, and a log file that cannot be opened.
#include "tests/zqrmgr/zqrmgr_fixture.h"

#include <fstream>
#include <string>
#include <vector>

namespace
{

class quoralinklog : public zqrtest::appliance
{
  protected:
    std::vector<std::string> filelines(const std::string &path)
    {
        std::vector<std::string> out;
        std::ifstream in(path);
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

TEST_F(quoralinklog, lines_reach_the_manager_log_by_level_and_always_the_file)
{
    ASSERT_NO_FATAL_FAILURE(init());
    std::string path = dir.file("lib.log");
    SessionMgr::SetLibraryLogPath(path.c_str());
    struct {
        int level;
        const char *text;
        const char *managerline; // null: none
    } cases[] = {{0, "zero", "[Quoralink]-NONE\tzero"},
                 {1, "boom", "[Quoralink]-ERROR\tboom"},
                 {2, "hmm", "[Quoralink]-WARNING\thmm"},
                 {3, "fine", "[Quoralink]-INFO\tfine"},
                 {4, "chatter", "[Quoralink]-DEBUG\tchatter"},
                 {7, "seven", nullptr},
                 {-1, "negative", nullptr}};
    for (auto &c : cases) {
        EXPECT_EQ(quoralink_logger(nullptr, c.text, c.level), 0) << c.text;
        if (c.managerline) {
            EXPECT_EQ(zqrtest::count_lines(c.managerline), 1) << c.text;
            EXPECT_EQ(zqrtest::level_of(c.managerline), 6) << c.text;
        } else {
            EXPECT_EQ(zqrtest::count_lines(std::string("\t") + c.text), 0) << c.text;
        }
    }
    std::vector<std::string> lines = filelines(path);
    ASSERT_EQ(lines.size(), 7u);
    for (size_t i = 0; i < lines.size(); i++) {
        std::string want = std::string("\t") + cases[i].text;
        EXPECT_EQ(lines[i].substr(lines[i].size() - want.size()), want);
        EXPECT_EQ(lines[i].size(), 24 + want.size()) << lines[i]; // the ctime text, without its line end
    }
}

TEST_F(quoralinklog, without_a_manager_only_the_file_and_an_unopenable_file_answers_0)
{
    ASSERT_EQ(zqr_sessionmgr(), nullptr);
    std::string path = dir.file("alone.log");
    SessionMgr::SetLibraryLogPath(path.c_str());
    EXPECT_EQ(quoralink_logger(nullptr, "alone", 3), 0);
    EXPECT_EQ(filelines(path).size(), 1u);
    EXPECT_EQ(zqrtest::count_lines("alone"), 0);

    std::string blocked = dir.file("notadir");
    std::ofstream(blocked) << "x";
    SessionMgr::SetLibraryLogPath((blocked + "/lib.log").c_str());
    EXPECT_EQ(quoralink_logger(nullptr, "lost", 1), 0);
    SessionMgr::SetLibraryLogPath("");
}

} // namespace
