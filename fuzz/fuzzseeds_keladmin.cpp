// Seeds of keladmin's targets: the command lines of its usage texts, one
// word a line, and record-file rows as kelsave's catalogue holds them.
#include <string>

using putfn = void (*)(const char *, const char *, const std::string &, const std::string &);

// Each input is plain text without a leading selector byte. In the two-credential settings text
// the first credential has every element, with fcServiceName empty and self-closed, while the
// second leaves out fcEnabled, fcServiceName and protocol.
void keladminseeds(putfn put)
{
    // Newlines separate the words and none follows the last, so that word ends with the input. The
    // C escapes halve: the drive entry's path arrives as c: and two backslashes. The last entry is
    // the clean command with an extra -x.
    const struct {
        const char *name, *words;
    } lines[] = {
        {"local", "backup\nquery\n-local\n-v=/home/\n-t=5d"},
        {"remote", "backup\nquery\n-remote\n-d=zq1\n-s=su1\n-u=backup\n-c=host\n-f=/cert.pem"},
        {"help", "backup\nquery-help"},
        {"time", "backup\nquery\n-l\n-t=+30000D"},
        {"drive", "backup\nquery\n-local\n-v=c:\\\\"},
        {"keycoffer_set", "keycoffer\n-set\n-d=zq1\n-u=backup\n-s=/su1\n-l=/kc"},
        {"keycoffer_query", "keycoffer\n-query"},
        {"sync", "sync\n-d=zq1\n-u=backup\n-s=/su1\n-c=host"},
        {"clean", "clean\n-metarec"},
        {"unknown", "clean\n-metarec\n-x"},
    };
    for (auto &l : lines)
        put("corpus", "keladmin_args", l.name, l.words);
    // The first line is no row: it holds a path and a time. The rows after it have seven
    // tab-separated fields, and the third field of the second row is the two characters \N.
    put("corpus", "backup_listing", "rows",
        "/home\t1700000000\n1700000000\tfull\tbackup\tsu1\tzq1\t123\t/home\n"
        "1700000500\tincr\t\\N\tsu1\tzq1\t4\t/home\n");
    // Here the first line is empty, so the row follows with neither path nor time given.
    put("corpus", "backup_listing", "all", "\n5\tf\tu\ts\th\t1\t/a\n");
    put("corpus", "backup_listing", "empty", "");
    // As the settings writer lays it out: tab indent, "utf-8" declaration.
    put("corpus", "app_settings_credentials", "two",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n\t<credentials>\n\t\t<credential>\n"
        "\t\t\t<zqHostName>zq1</zqHostName>\n\t\t\t<devicePath>/su1</devicePath>\n\t\t\t<fcEnabled>false</"
        "fcEnabled>\n"
        "\t\t\t<fcServiceName/>\n\t\t\t<zqUser>backup</zqUser>\n\t\t\t<type>primary</type>\n"
        "\t\t\t<protocol>quoralink</protocol>\n\t\t</credential>\n\t\t<credential>\n"
        "\t\t\t<zqHostName>a-long-appliance-name.example</zqHostName>\n\t\t\t<devicePath>/unit</devicePath>\n"
        "\t\t\t<zqUser>u</zqUser>\n\t\t\t<type>primary</type>\n\t\t</credential>\n\t</credentials>\n</"
        "settings>\n");
    put("corpus", "app_settings_credentials", "empty",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<settings>\n\t<credentials/>\n</settings>\n");
}
