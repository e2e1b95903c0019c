// Seeds of the exclusion file target: files written line by line from the
// patterns a user names, in both modes, with comments, blank lines, line
// ends of both kinds, drive patterns and one line longer than a path; of the
// recover-list recognizer; and of the recover shell's prompt lines.
#include <string>
#include <vector>

namespace
{

// The file of these lines, each ended by eol, after the mode byte.
std::string exclusionfile(char mode, const std::vector<std::string> &lines, const char *eol)
{
    std::string s(1, mode);
    for (const std::string &l : lines)
        s += l + eol;
    return s;
}

} // namespace

void recoverexclseeds(void (*put)(const char *, const char *, const std::string &, const std::string &))
{
    const char *t = "exclusionfile";
    std::vector<std::string> paths = {"# left out of the recover",
                                      "",
                                      "/home/*/tmp",
                                      "/home/user/**",
                                      "  /etc/passwd",
                                      "\t# /C/Temp",
                                      "*.o",
                                      "/var/log/*"};
    std::vector<std::string> drives = {"C:\\Temp\\*", "C:/Users/*/AppData/", "D:", "/C/Temp/x"};
    put("corpus", t, "tree-paths", exclusionfile('\0', paths, "\n"));
    put("corpus", t, "tree-drives-crlf", exclusionfile('\0', drives, "\r\n"));
    put("corpus", t, "list-paths", exclusionfile('\1', paths, "\n"));
    put("corpus", t, "list-drives", exclusionfile('\1', drives, "\r\n"));
    put("corpus", t, "tree-longline",
        exclusionfile('\0', {"/home/" + std::string(12300, 'a') + "/etc", "/home/user/notes"}, "\n"));
    // Recover lists: the plain form with browse times, the tagged form with
    // every block, tags in other cases, a document left open, CRLF lines.
    const char *r = "recover_list_state";
    put("corpus", r, "plain", "/home/a\n-t 01/02/2024\n/home/b\n-t\n01/05/24 10:00:00\n/home/sub/\n");
    put("corpus", r, "tagged",
        "<xml>\n<browsetime>\n01/02/2024\n</browsetime>\nnoise\n<recoverpath>\n/home/b\n/home/c d\n"
        "</recoverpath>\n<excludepath>\n/home/sub/*.tmp\n</excludepath>\n</xml>\n");
    put("corpus", r, "tagged-case-crlf",
        "<XML>\r\n<RecoverPath>\r\n/data/x\r\n</RECOVERPATH>\r\n</Xml>\r\n<xml>\r\n<recoverpath>\r\n/y\r\n");
    put("corpus", r, "open-document", "<xml>\n<excludepath>\n*.o\n");
    // NDMP configuration files: pairs, comments, blanks, a second '=', CRLF, a line longer than the buffer.
    const char *n = "ndmp_config";
    put("corpus", n, "pairs",
        "BXR_NDMP_DDAR=1\n# NDMP_RECOVER_LIMIT=4\n  \tNDMP_RECOVER_LIMIT=3\nA=b=c\n\nnoequals\n");
    put("corpus", n, "crlf", "BXR_NDMP_NDAR=yes\r\n=empty\r\nBXR_NDMP_RECOVER_DIR=\r\n");
    put("corpus", n, "longline", "LONG=" + std::string(13000, 'v') + "\nAFTER=1");
    // Lines at the recover shell's prompt: plain commands, abbreviations,
    // quotes and escapes, patterns that match and that do not, an open quote.
    const char *s = "recover_shell_line";
    put("corpus", s, "cd", "cd /home/sub\n");
    put("corpus", s, "add-quoted", "add \"a b\" 'f.txt' a\\ b\n");
    put("corpus", s, "add-patterns", "add -q *.txt sub/* /home/[a-f]*\n");
    put("corpus", s, "no-match", "add /home/*.zip f.txt\n");
    put("corpus", s, "ambiguous", "c sub\n");
    put("corpus", s, "dir-wide", "DIR/W sub\n");
    put("corpus", s, "open-quote", "delete \"a b\n");
    put("corpus", s, "versions", "vers f.txt \"\" ''\n");
}
