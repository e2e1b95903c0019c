// The overwrite question answered from a conflict-answer file: each question
// takes the next reply that is one of n, y, N, Y alone on its line; a longer
// line, even past any buffer, and a letter before a NUL byte are skipped;
// the end of the file answers 'E'.
#include "bxr/libasm/askoverwrite.h"
#include "tests/support/tempdir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace
{

TEST(AskOverwrite, EachQuestionTakesTheNextReplyAloneOnItsLine)
{
    const struct {
        const char *what;
        std::string file;
        std::string answers; // the letters asked until 'E'
    } cases[] = {
        {"plain replies", "y\nn\nY\nN\n", "ynYN"},
        {"the last line without its newline", "n\ny", "ny"},
        {"words and blanks are skipped", "yes\n\n  y\nno\nN\n", "N"},
        {"a letter at the end of a long line is no reply", std::string(255, 'x') + "y\nn\n", "n"},
        {"a letter at the end of a very long line is no reply", std::string(100000, 'x') + "Y\n", ""},
        {"a letter before a NUL byte is no reply", std::string("y\0junk\nY\n", 9), "Y"},
        {"a lone NUL byte is no reply", std::string("\0\nn\n", 4), "n"},
        {"an empty file", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        kptest::tempdir dir;
        std::string path = dir.file("answers");
        std::ofstream(path, std::ios::binary) << c.file;
        set_conflict_answer_file(path.c_str());
        std::string got;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 16; i++) {
            char a = ask_overwrite("/data/f");
            if (a == 'E') break;
            got += a;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.answers);
        set_conflict_answer_file(nullptr);
    }
}

} // namespace
