// Attribute resource text ("name: value, value;") as the resource readers
// lex it: the first byte is the size of the pieces the text is handed over
// in (as read from a file buffer by buffer), the rest is the text. Lexing in
// pieces must give the tokens lexing it whole gives, and every word quoted
// by the writer must lex back as that one word (but for a last line feed,
// which the writer drops).
#include "fuzz/fuzzinput.h"
#include "liblocal/kp_attrtext.h"

#include <utility>
#include <vector>

namespace
{

typedef std::vector<std::pair<int, std::string>> tokens;

tokens lex(const std::string &text, size_t piece)
{
    tokens out;
    rap_lexer lx = {};
    rap_token tok = {};
    int line = 0, column = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t n = std::min(piece, text.size() - at);
        const char *cursor = text.data() + at;
        int left = (int)n;
        while (left > 0) {
            if (gettoken_rap(&cursor, &left, &line, &column, &tok, &lx) == 0)
                out.push_back({tok.kind, tok.kind == RAP_TOKEN_WORD && tok.text ? tok.text : ""});
        }
    }
    const char *none = nullptr;
    (void)gettoken_rap(&none, nullptr, &line, &column, &tok, &lx);
    free(tok.text);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 65536) return 0;
    size_t piece = data[0] == 0 ? 1 : data[0];
    std::string text((const char *)data + 1, size - 1);
    tokens whole = lex(text, text.size() == 0 ? 1 : text.size());
    tokens pieces = lex(text, piece);
    kpfuzz::check(whole == pieces, "pieces lex as the whole text");
    for (const auto &t : whole) {
        // The writer drops a value's last line feed (it ends the line anyway).
        if (t.first != RAP_TOKEN_WORD || t.second.empty() || t.second.back() == '\n') continue;
        std::string quoted = std::string(val_str_nowrap(t.second.c_str(), 1)) + ";";
        tokens back = lex(quoted, quoted.size());
        kpfuzz::check(!back.empty() && back[0] == t, "a quoted word lexes back");
    }
    return 0;
}
