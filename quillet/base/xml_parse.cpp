// Reading XML text into elements: the standard parser over rapidxml, the
// legacy tokenizing parser, the session-ticket search and XML files.
#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/output.h"
#include "quillet/base/sessionticket.h"
#include "quillet/base/xml_message.h"

#include <ctype.h>
#include <rapidxml/rapidxml.hpp>
#include <string.h>
#include <string_view>
#include <strings.h>
#include <unordered_map>

xml_message::parseswitches xml_message::switches = {false, false, false, false, false, false, false};

namespace
{

// Non-destructive: no data nodes, no string terminators, no entity translation.
const int parseflags = rapidxml::parse_no_data_nodes | rapidxml::parse_no_string_terminators |
                       rapidxml::parse_no_entity_translation;
static_assert(parseflags == 13, "the parser's flags");

const char secureticketname[] = "secure_st_connection";
const char plainticketname[] = "session-ticket";

#define PARSETRACE(...)                                                                                      \
    do {                                                                                                     \
        if (xml_message::switches.trace) debug::print(__VA_ARGS__);                                          \
    } while (0)

// The first occurrence of needle at or after p, or null. A plain walk: the
// library searches measure the whole rest of the text on every call under
// some tools, which makes a scan of a large text quadratic.
const char *findtext(const char *p, const char *needle)
{
    for (; *p != 0; p++) {
        int i = 0;
        while (needle[i] != 0 && p[i] == needle[i])
            i++;
        if (needle[i] == 0) return p;
    }
    return nullptr;
}

// Moves p past the first occurrence of end (or to the terminating zero).
const char *skippast(const char *p, const char *end)
{
    const char *at = findtext(p, end);
    if (at != nullptr) return at + strlen(end);
    while (*p != 0)
        p++;
    return p;
}

// True when the element nesting of the zero-terminated text stays within
// limit. Both parsers descend recursively, so hostile input must not reach
// them with a nesting that would exhaust the thread's stack. Quotes inside
// tags, comments, CDATA and declarations are honoured; it is a guard, not a
// parser, and errs on the side of counting deeper.
bool nestingwithin(const char *p, int limit)
{
    int depth = 0;
    while (*p != 0) {
        if (*p != '<') {
            p++;
            continue;
        }
        if (strncmp(p, "<!--", 4) == 0) {
            p = skippast(p + 4, "-->");
        } else if (strncmp(p, "<![CDATA[", 9) == 0) {
            p = skippast(p + 9, "]]>");
        } else if (p[1] == '!' || p[1] == '?') {
            p = skippast(p + 1, ">");
        } else if (p[1] == '/') {
            if (depth > 0) depth--;
            p = skippast(p + 1, ">");
        } else {
            char quote = 0;
            const char *q = p + 1;
            for (; *q != 0; q++) {
                if (quote != 0) {
                    if (*q == quote) quote = 0;
                } else if (*q == '"' || *q == '\'') {
                    quote = *q;
                } else if (*q == '>') {
                    break;
                }
            }
            bool selfclosed = *q == '>' && q[-1] == '/';
            if (!selfclosed && ++depth > limit) return false;
            p = *q != 0 ? q + 1 : q;
        }
    }
    return true;
}

} // namespace

// Builds elements from the parser's nodes; with sharing, one string body per
// distinct element and attribute name for the duration of one parse.
class xmlbuilder
{
  public:
    explicit xmlbuilder(bool share) : share(share) {}

    // Fills e from node; children too when deep.
    void build(xml_message &e, rapidxml::xml_node<char> *node, bool deep)
    {
        fill(e, node);
        if (!deep) return;
        // Iterative, so that the build's own stack use does not grow with depth.
        struct frame {
            xml_message *element;
            rapidxml::xml_node<char> *next;
        };
        std::vector<frame> stack;
        stack.push_back({&e, node->first_node()});
        while (!stack.empty()) {
            frame &top = stack.back();
            rapidxml::xml_node<char> *child = top.next;
            while (child != nullptr && child->type() != rapidxml::node_element)
                child = child->next_sibling();
            if (child == nullptr) {
                stack.pop_back();
                continue;
            }
            top.next = child->next_sibling();
            xml_message *c = new xml_message();
            fill(*c, child);
            top.element->children.push_back(xml_messagep(c));
            stack.push_back({c, child->first_node()});
        }
    }

  private:
    ustring elementname(const char *p, size_t n) { return sharedname(elementnames, p, n); }
    ustring attributename(const char *p, size_t n) { return sharedname(attributenames, p, n); }

    ustring sharedname(std::unordered_map<std::string_view, ustring> &names, const char *p, size_t n)
    {
        if (!share) return ustring(p, (int)n);
        auto it = names.find(std::string_view(p, n));
        if (it != names.end()) return it->second;
        ustring name(p, (int)n);
        names.emplace(std::string_view(p, n), name);
        return name;
    }

    void fill(xml_message &e, rapidxml::xml_node<char> *node)
    {
        e.name = elementname(node->name(), node->name_size());
        e.bytesize += e.name.length() + 6;
        for (rapidxml::xml_attribute<char> *a = node->first_attribute(); a != nullptr;
             a = a->next_attribute())
            e.strassoc::set(attributename(a->name(), a->name_size()),
                            ustring(a->value(), (int)a->value_size()));
        xml_message::bytesizeiter sizer(&e);
        e.foreach (sizer);
        e.text.create_filemem_copy(node->value_size() > 0 ? node->value() : "", (uint32_t)node->value_size());
        e.valid = true;
    }

    bool share;                                                   // names are shared
    std::unordered_map<std::string_view, ustring> elementnames;   // element names met so far
    std::unordered_map<std::string_view, ustring> attributenames; // attribute names met so far
};

// ---------------------------------------------------------------- construction from input

xml_message::xml_message(const ustring &text, bool intern, bool ticketsearch, bool legacy)
    : intern(intern), legacy(legacy), bytesize(0), valid(false), ticketsearch(ticketsearch)
{
    children.reserve(1);
    parse(text);
    validname(name);
}

xml_message::xml_message(const fileref &file, bool intern, bool ticketsearch, bool deep)
    : intern(intern), legacy(false), bytesize(0), valid(false), ticketsearch(ticketsearch)
{
    children.reserve(1);
    parse(file, deep);
    validname(name);
}

// ---------------------------------------------------------------- standard parser

bool xml_message::parse(const ustring &input)
{
    source.release();
    if (switches.legacy || legacy) return parselegacy(input);
    if (input.empty()) return true;
    return parse(input.c_str(), true);
}

bool xml_message::parse(const fileref &file, bool deep)
{
    if (deep || switches.legacy || legacy) source.release();
    if (switches.legacy || legacy) return parselegacy(file);
    if (file.get() == nullptr || file.size() == 0) return true;
    const unsigned char *mem = file.data();
    uint32_t n = file.size();
    if (mem != nullptr && mem[n - 1] == 0) {
        bool ok = parse((const char *)mem, deep);
        if (!deep) source = file;
        return ok;
    }
    ustring text;
    file.getdata(text);
    return parse(text);
}

bool xml_message::parse(const char *buffer, bool deep)
{
    if (buffer == nullptr) return true;
    if ((unsigned char)buffer[0] == 0xEF && (unsigned char)buffer[1] == 0xBB &&
        (unsigned char)buffer[2] == 0xBF)
        buffer += 3;
    if (!nestingwithin(buffer, maxdepth)) {
        debug::print("%s parse error: %s at %p in input", KP_FUNC, "elements nested too deeply",
                     (const void *)buffer);
        valid = false;
        return false;
    }
    rapidxml::xml_document<char> doc;
    try {
        // The flags keep the parser from writing into the input.
        doc.parse<parseflags>(const_cast<char *>(buffer));
    } catch (const rapidxml::parse_error &e) {
        debug::print("%s parse error: %s at %p in input", KP_FUNC, e.what(), e.where<void>());
        valid = false;
        return false;
    }
    rapidxml::xml_node<char> *top = doc.first_node();
    while (top != nullptr && top->type() != rapidxml::node_element)
        top = top->next_sibling();
    if (top == nullptr) return true;
    xmlbuilder builder(intern && !switches.nointern);
    builder.build(*this, top, deep);
    valid = true;
    if (!ticketsearch || switches.noticket) return true;
    return searchticket(buffer, &doc);
}

bool xml_message::searchticket(const char *buffer, const void *document)
{
    const auto *doc = static_cast<const rapidxml::xml_document<char> *>(document);
    auto named = [](rapidxml::xml_node<char> *n, const char *want) {
        return n->type() == rapidxml::node_element && n->name_size() == strlen(want) &&
               memcmp(n->name(), want, n->name_size()) == 0;
    };
    if (!switches.nosecureticket) {
        for (rapidxml::xml_node<char> *n = doc->first_node(); n != nullptr; n = n->next_sibling()) {
            if (!named(n, secureticketname)) continue;
            ticket = ustring("<");
            ticket += ustring(n->name());
            securesessionticket check(ticket);
            if (!check.isvalid()) {
                // The ticket is a secret: only its length and digest are logged.
                debug::error("xml_message::parse secure session ticket has an invalid format ticket=%s",
                             ticket_logform(ticket).c_str());
                if (output *o = output::global())
                    o->print(1, "The secure session ticket has an invalid format.");
                ticket = ustring();
            }
            return valid;
        }
    }
    for (rapidxml::xml_node<char> *n = doc->first_node(); n != nullptr; n = n->next_sibling()) {
        if (!named(n, plainticketname)) continue;
        rapidxml::xml_node<char> *child = n->first_node();
        while (child != nullptr && child->type() != rapidxml::node_element)
            child = child->next_sibling();
        if (child != nullptr) {
            debug::print("xml_message::parse found %s child element in %s, ignoring.",
                         ustring(child->name(), (int)child->name_size()).c_str(), plainticketname);
            break;
        }
        const char *from = n->name();
        const char *lt = findtext(from, "<");
        ticket = ustring("<");
        ticket += lt != nullptr ? ustring(from, (int)(lt - from)) : ustring(from);
        break;
    }
    (void)buffer;
    return valid;
}

// ---------------------------------------------------------------- legacy parser

bool xml_message::parselegacy(const fileref &file)
{
    ustring text;
    file.getdata(text);
    return parselegacy(text);
}

bool xml_message::parselegacy(const ustring &text)
{
    if (text.empty()) return true;
    if (text.length() < 3) {
        expand(text, '\n');
        return false;
    }
    if (ticketsearch) ticket = extract_ticket(text);
    if (!nestingwithin(text.c_str(), maxdepth)) {
        debug::print("xml_message::parse not valid");
        valid = false;
        return false;
    }
    stringlist tokens = switches.alttokenizer ? tokenize_alt(text) : tokenize(text);
    int index = 0;
    valid = parsetokens(tokens, index, 0);
    if (index != (int)tokens.size()) debug::print("xml_message::parse - %d != %d", index, (int)tokens.size());
    if (!valid) debug::print("xml_message::parse not valid");
    return valid;
}

bool xml_message::parse(const stringlist &tokens, int &index)
{
    return parsetokens(tokens, index, 0);
}

namespace
{

bool startsnocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool isheader(const char *p)
{
    return startsnocase(p, "<!DOCTYPE") || startsnocase(p, "<?xml") || startsnocase(p, "<!--");
}

// The token without its trailing white space, appended when something is left.
void pushtoken(stringlist &out, const char *p, size_t n)
{
    while (n > 0 && isspace((unsigned char)p[n - 1]))
        n--;
    if (n > 0) out.push_back(ustring(p, (int)n));
}

} // namespace

stringlist xml_message::tokenize(const ustring &text)
{
    stringlist out;
    const char *p = text.c_str();
    while (true) {
        while (*p != 0 && isspace((unsigned char)*p))
            p++;
        if (*p == 0) break;
        if (*p == '<') {
            const char *gt = findtext(p, ">");
            if (gt == nullptr) break;
            if ((p[1] == '!' || p[1] == '?') && isheader(p)) {
                p = gt + 1;
                continue;
            }
            pushtoken(out, p, (size_t)(gt - p + 1));
            p = gt + 1;
            continue;
        }
        const char *end = findtext(p, "</");
        if (end == nullptr) {
            pushtoken(out, p, strlen(p));
            break;
        }
        pushtoken(out, p, (size_t)(end - p));
        p = end;
    }
    return out;
}

stringlist xml_message::tokenize_alt(const ustring &text)
{
    stringlist out;
    // Positions into the text instead of copies of the rest, so that a long
    // text is cut in one pass.
    const std::string all(text.c_str(), (size_t)text.length());
    auto isblank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
    size_t b = 0, e = all.size();
    while (e > b && isblank(all[e - 1]))
        e--;
    while (true) {
        while (b < e && isblank(all[b]))
            b++;
        if (b >= e) break;
        if (all[b] == '<') {
            size_t gt = all.find('>', b);
            size_t end = gt == std::string::npos || gt >= e ? e : gt + 1;
            std::string token = all.substr(b, end - b);
            b = end;
            if (token.size() > 1 && (token[1] == '?' || token[1] == '!')) {
                PARSETRACE("xml_message::parse possible header found------\n   %s\n\n***\n", token.c_str());
                if (isheader(token.c_str())) continue;
            }
            out.push_back(ustring(token));
            continue;
        }
        // Text runs up to the next "</" (further '<' stay inside it).
        size_t start = b;
        while (b < e) {
            size_t lt = all.find('<', b + 1);
            b = lt == std::string::npos || lt >= e ? e : lt;
            if (e - b >= 5 && all[b] == '<' && all[b + 1] == '/') break;
        }
        out.push_back(ustring(all.substr(start, b - start)));
    }
    return out;
}

bool xml_message::parsetokens(const stringlist &tokens, int &index, int depth)
{
    int n = (int)tokens.size();
    PARSETRACE("xml_message::parse stringlist len:%d index:%d", n, index);
    if (n == 0) return true;
    if (index < 0 || index >= n) return false;
    const ustring &tag = tokens[(unsigned)index];
    if (tag.first() != '<') {
        debug::print("unexpected xml syntax: %s", tag.c_str());
        return false;
    }
    if (depth > maxdepth) {
        debug::print("unexpected xml syntax: %s", tag.c_str());
        return false;
    }
    std::vector<ustring> words = ustring(tag.c_str() + 1).tokenizequoted(' ', true).tovector();
    while (!words.empty() && words.back().empty())
        words.pop_back();
    if (!words.empty() && words.front().empty()) words.erase(words.begin());
    if (!words.empty()) {
        const ustring &last = words.back();
        if (last.length() > 2 && last.containschar('=') && last.last() == '>') {
            int q = last.rfindchar('"');
            if (q >= 0) {
                ustring attr(last.c_str(), q + 1);
                ustring rest(last.c_str() + q + 1);
                words.back() = attr;
                words.push_back(rest);
            }
        }
    }
    if (words.empty() || words[0].first() == '/') {
        debug::print("unexpected xml syntax: %s", tag.c_str());
        return false;
    }
    ustring nm = words[0];
    while (nm.last() == '>')
        nm = ustring(nm.c_str(), nm.length() - 1);
    name = nm;
    bytesize += name.length() + 6;
    PARSETRACE("xml_message::parse Starting command \"%s\"", name.c_str());
    bool result = true;
    int nwords = (int)words.size();
    for (int i = 1; i + 1 < nwords; i++) {
        const ustring &w = words[(size_t)i];
        if (!w.containschar('=')) {
            storeescaped(w, ustring("1"));
            continue;
        }
        std::vector<ustring> parts = w.tokenizequoted('=').tovector();
        if (parts.size() != 2) {
            debug::error("bad argument in expand [%d]=%s (size=%d)", i, w.c_str(), nwords);
            result = false;
            continue;
        }
        ustring value = parts[1];
        if (value.length() > 1) {
            value = value.strip(0, '"');
            if (value.last() == '"') value = value.strip(1, '"');
        }
        storeescaped(parts[0], value);
    }
    index++;
    ustring closing = ustring::concat(ustring("/"), name);
    if (nwords >= 2) {
        const ustring &last = words.back();
        if (last.equalnocase(ustring("/>")) ||
            (last.length() >= closing.length() &&
             strncasecmp(last.c_str(), closing.c_str(), closing.length()) == 0)) {
            PARSETRACE("xml_message::parse Done with \"%s\"", name.c_str());
            return result;
        }
    }
    PARSETRACE("xml_message::parse command \"%s\" has children", name.c_str());
    while (index < n) {
        const ustring &tok = tokens[(unsigned)index];
        PARSETRACE("xml_message::parse lines[index] %d:%s", index, tok.c_str());
        if (tok.first() != '<') {
            if (text.get() == nullptr) text.create_filelist((uint32_t)tok.length());
            text.append(tok.c_str(), (uint32_t)tok.length());
            PARSETRACE("xml_message::parse command \"%s\" has value", name.c_str());
            index++;
            if (index >= n) return false;
            continue;
        }
        if (tok.length() - 1 >= closing.length() &&
            strncasecmp(tok.c_str() + 1, closing.c_str(), closing.length()) == 0) {
            index++;
            return result;
        }
        PARSETRACE("Parsing children - %s != %s", tok.c_str(), closing.c_str());
        int before = index;
        xml_message *child = new xml_message();
        xml_messagep held(child);
        child->valid = child->parsetokens(tokens, index, depth + 1);
        children.push_back(held);
        if (index == before) return false;
    }
    return false;
}

// ---------------------------------------------------------------- tickets and files

ustring xml_message::extract_ticket(const ustring &text)
{
    if (text.empty()) return ustring();
    if (!switches.nosecureticket) {
        // What "(<name.*</name>)" matches across lines: the first opening
        // through the last closing tag.
        const char *s = text.c_str();
        std::string open = std::string("<") + secureticketname;
        std::string close = std::string("</") + secureticketname + ">";
        const char *from = findtext(s, open.c_str());
        if (from != nullptr) {
            std::string_view rest(from);
            size_t end = rest.rfind(close);
            if (end != std::string_view::npos && end >= open.size()) {
                ustring found(from, (int)(end + close.size()));
                PARSETRACE("%s found ticket=%s", KP_FUNC, ticket_logform(found).c_str());
                return found;
            }
        }
    }
    std::vector<ustring> pieces = text.tokenize('<').tovector();
    for (size_t i = 0; i < pieces.size(); i++) {
        PARSETRACE("%s findit[%d] length=%d", KP_FUNC, (int)i, pieces[i].length());
        if (pieces[i].length() > 14 && strncasecmp(pieces[i].c_str(), plainticketname, 14) == 0) {
            ustring found = ustring::concat(ustring("<"), pieces[i]);
            PARSETRACE("%s found ticket [%d]:%s", KP_FUNC, (int)i, ticket_logform(found).c_str());
            return found;
        }
    }
    return ustring();
}
