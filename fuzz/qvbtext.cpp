// The module library's readers of lines and NAME=VALUE texts, as the
// controller's module configuration reaches them. The first byte picks the
// reader. 0: a file of lines, then the same file as NAME=VALUE lines into an
// attribute list and back to comma text; 1: a comma text into an attribute
// list; 2: one token with the separator and end character of the next two
// bytes; 3: a command text split into arguments; 4: search and replace.
#include "agentbase/qvb/qvb_text.h"
#include "fuzz/fuzzinput.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

std::string scratch()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/kpfuzz-qvbtext.XXXXXX";
        kpfuzz::check(mkdtemp(tmpl) != nullptr, "scratch folder can be made");
        kpfuzz::remove_at_exit(tmpl);
        path = std::string(tmpl) + "/module.cfg";
    }
    return path;
}

void released(qvb_err_t *err)
{
    qvb_err_free(err);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kpfuzz::input in(data, size);
    switch (in.byte() % 5) {
    case 0: {
        int utf8 = in.byte() & 1;
        std::string content = in.rest();
        kpfuzz::writefile(scratch(), content);
        vallist lines = nullptr;
        qvb_err_t *err = qvb_read_lines_from_file(scratch().c_str(), &lines, utf8);
        std::string joined;
        for (val *v = lines; v != nullptr; v = v->next)
            joined += v->text;
        // Without the UTF-8 mark the stream's text is converted from the locale.
        if (err == nullptr && utf8 && content.find('\0') == std::string::npos)
            kpfuzz::check(joined == content, "the lines are the file");
        kpfuzz::check(err == nullptr || lines == nullptr, "a refused file gives no lines");
        released(err);
        vallist_free(lines);
        attrlist list = nullptr;
        released(qvb_read_attrlist_from_file(scratch().c_str(), &list, utf8, in.left() & 1));
        char *text = nullptr;
        released(qvb_attrlist_to_comma_str(list, &text));
        free(text);
        attrlist_free(list);
        break;
    }
    case 1: {
        attrlist list = nullptr;
        released(qvb_comma_str_to_attrlist(&list, in.text().c_str()));
        attrlist_free(list);
        break;
    }
    case 2: {
        char separator = (char)in.byte(), end = (char)in.byte();
        int strip = in.byte() & 1;
        std::string text = in.text();
        char *name = nullptr;
        vallist values = nullptr;
        int consumed = -1;
        qvb_err_t *err =
            qvb_parse_name_val_token(nullptr, text.c_str(), &name, &values, &consumed, separator, end, strip);
        kpfuzz::check(consumed >= 0 && (size_t)consumed <= strlen(text.c_str()),
                      "the token lies in the text");
        kpfuzz::check(err == nullptr || (name == nullptr && values == nullptr && consumed == 0),
                      "a refused token gives nothing");
        released(err);
        free(name);
        vallist_free(values);
        break;
    }
    case 3: {
        int argc = 0;
        char **argv = nullptr;
        std::string text = in.text();
        released(qvb_string_to_argv(text.c_str(), &argc, &argv));
        kpfuzz::check(argc == 0 || (argv != nullptr && argv[argc] == nullptr), "the array ends with null");
        for (int i = 0; i < argc; i++) {
            kpfuzz::check(strlen(argv[i]) <= text.size(), "an argument is part of the text");
            free(argv[i]);
        }
        free(argv);
        break;
    }
    default: {
        std::string text = in.text(), pattern = in.text(), replacement = in.text();
        char *out = nullptr;
        qvb_err_t *err = qvb_str_substitute(&out, text.c_str(), pattern.c_str(), replacement.c_str());
        kpfuzz::check(out == nullptr || strlen(out) <= QVB_SUBSTITUTE_SIZE - 2, "the result fits its buffer");
        released(err);
        free(out);
        break;
    }
    }
    return 0;
}
