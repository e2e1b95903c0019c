// Backup statistics by reason and data kind, and running sample statistics
// with histograms.
#include "quillet/base/stats.h"

#include "liblocal/kp_funcname.h"
#include "quillet/base/debug.h"
#include "quillet/base/hashtype.h"
#include "quillet/base/lowhash.h"
#include "quillet/base/memman.h"
#include "quillet/base/output.h"

#include <libxml/tree.h>
#include <limits>
#include <math.h>
#include <stdlib.h>
#include <string>

namespace
{

const char *const names[stats::REASONS] = {"noreason",  "excluded",  "skipped",   "hardlink",
                                           "filecache", "reduced",   "hashcache", "ispresent",
                                           "sent",      "zqpresent", "zqsent"};
const char *const abbrevs[stats::REASONS] = {"non", "ex",  "skp", "lnk",  "fc",   "red",
                                             "hc",  "ipr", "snt", "zqpr", "zqsnt"};

// The row of a hash's kind: composite, directory recipe, plain data; -1 for none.
int rowof(const hashcode &hash)
{
    hashtype kind(hash.bytes[0]);
    if (kind.iscomposite()) return stats::COMPOSITE;
    if (kind.isdiratomic()) return stats::DIRRECIPE;
    if (kind.isatomicdata()) return stats::PLAIN;
    return -1;
}

} // namespace

stats::stats() = default;

stats::~stats()
{
    double n = incompletecopies.get();
    if (n > 0)
        if (output *o = output::global())
            o->printlevel(3, 2,
                          "During incremental backup %s directories were copied forward which had incomplete "
                          "statistics information.  You may run a full backup against this target to receive "
                          "full statistics information during future incrementals.",
                          ustring::sprintf("%.0f", n).c_str());
}

void *stats::operator new(size_t size)
{
    return memman::getspace(size, "stats");
}

void stats::operator delete(void *p, size_t size)
{
    memman::freespace(p, size, "stats");
}

const char *stats::reasonname(int why)
{
    return why >= 0 && why < REASONS ? names[why] : "";
}

const char *stats::reasonabbrev(int why)
{
    return why >= 0 && why < REASONS ? abbrevs[why] : "";
}

double stats::update(int why, const hashcode &hash, bool suppress, double value)
{
    if (suppress) return value;
    int row;
    if (why >= EXCLUDED && why <= FILECACHE) {
        row = PLAIN;
    } else if (why >= REDUCED && why <= ZQSENT) {
        row = rowof(hash);
        if (row < 0) {
            debug::print("%s why = '%s' but kind is %s", KP_FUNC, reasonname(why),
                         hashtype_text(hash.bytes[0]).c_str());
            return 0;
        }
    } else {
        debug::print("%s switch (why) of why %d (%s) fell through", KP_FUNC, why, reasonname(why));
        return 0;
    }
    bytecells[row][why].add(value);
    return countcells[row][why].add(1.0);
}

void stats::add(int row, int why, double bytes, double items)
{
    if (row < 0 || row >= KINDS || why < 0 || why >= REASONS) return;
    bytecells[row][why].add(bytes);
    countcells[row][why].add(items);
}

void stats::multiple_by(int why, int32_t factor, const hashcode &hash)
{
    if (why >= EXCLUDED && why <= ISPRESENT) return;
    if (why != SENT) {
        debug::print("stats::update switch (why) of why %d (%s) fell through", why, reasonname(why));
        return;
    }
    int row = rowof(hash);
    if (row < 0) {
        debug::print("%s why = '%s' but kind is %s", KP_FUNC, reasonname(why),
                     hashtype_text(hash.bytes[0]).c_str());
        return;
    }
    bytecells[row][why].set(bytecells[row][why].get() * factor);
    countcells[row][why].set(countcells[row][why].get() * factor);
}

// ---------------------------------------------------------------- statvalue

statvalue::statvalue()
{
    reset();
}

void statvalue::reset()
{
    count = 0;
    last = low = high = total = squares = 0;
    bounds.clear();
    counts.clear();
    histsamples = 0;
}

void statvalue::add(double x)
{
    // Counts stop at their largest value rather than wrap.
    if (count < std::numeric_limits<int32_t>::max()) count++;
    last = x;
    if (count == 1) {
        low = high = x;
    } else {
        if (x < low) low = x;
        if (x > high) high = x;
    }
    total += x;
    squares += x * x;
    if (bounds.empty()) return;
    if (histsamples < std::numeric_limits<int64_t>::max()) histsamples++;
    for (size_t i = 0; i < bounds.size(); i++) {
        if (bounds[i] >= x) {
            counts[i]++;
            return;
        }
    }
    counts.back()++;
}

double statvalue::average() const
{
    return count == 0 ? 0 : total / count;
}

double statvalue::stddev() const
{
    if (count == 0) return 0;
    double m = average();
    double v = (squares - 2 * m * total + m * m * count) / count;
    return v > 0 ? sqrt(v) : 0;
}

bool statvalue::setbounds(const double *values, int n)
{
    if (n <= 0 || values == nullptr) return false;
    bounds.clear();
    counts.clear();
    histsamples = 0;
    for (int i = 0; i < n; i++) {
        if (!bounds.empty() && !(values[i] > bounds.back())) return false;
        bounds.push_back(values[i]);
        counts.push_back(0);
    }
    counts.push_back(0);
    return true;
}

ustring statvalue::text() const
{
    return ustring::sprintf("(%5.3f [%5.3f..%5.3f] sd=%5.3f n=%4d)", average(), low, high, stddev(), count);
}

ustring statvalue::shorttext() const
{
    return ustring::sprintf("[%g,%g,%g,%g]", average(), low, high, stddev());
}

ustring statvalue::histtext() const
{
    // Bounds without their overflow cell (a refused setbounds) show nothing.
    if (histsamples == 0 || bounds.empty() || counts.size() != bounds.size() + 1) return ustring("(none)");
    std::string s;
    double n = (double)histsamples;
    for (size_t i = 0; i < bounds.size(); i++)
        s += ustring::sprintf("<=%0.3f:%-1.0f(%1.0f%%) ", bounds[i], counts[i], 100 * counts[i] / n).c_str();
    s += ustring::sprintf(">%0.3f:%-1.0f(%1.0f%%) ", bounds.back(), counts.back(), 100 * counts.back() / n)
             .c_str();
    return ustring(s);
}

namespace
{

const xmlChar *x(const char *s)
{
    return reinterpret_cast<const xmlChar *>(s);
}

void setnumber(xmlNodePtr node, const char *name, int decimals, double value)
{
    xmlSetProp(node, x(name), x(ustring::sprintf("%.*f", decimals, value).c_str()));
}

void setinteger(xmlNodePtr node, const char *name, long long value)
{
    xmlSetProp(node, x(name), x(ustring::sprintf("%lld", value).c_str()));
}

xmlNodePtr childnamed(xmlNodePtr parent, const char *name)
{
    for (xmlNodePtr c = parent ? parent->children : nullptr; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, x(name)) == 0) return c;
    return nullptr;
}

// The attribute as a number; 0 when absent or not a number.
double getnumber(xmlNodePtr node, const char *name)
{
    xmlChar *v = xmlGetProp(node, x(name));
    if (v == nullptr) return 0;
    double d = strtod(reinterpret_cast<const char *>(v), nullptr);
    xmlFree(v);
    return d;
}

// A count read from outside: NaN and negative numbers give 0, and a number
// above the type's range its largest value (a plain cast of such a number is
// undefined).
template <class T> T getcount(xmlNodePtr node, const char *name)
{
    double d = getnumber(node, name);
    if (!(d > 0)) return 0;
    if (d >= (double)std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return (T)d;
}

} // namespace

void statvalue::toxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("statvalue"), nullptr);
    setinteger(n, "count", count);
    setnumber(n, "last", 4, last);
    setnumber(n, "mean", 4, average());
    setnumber(n, "min", 4, low);
    setnumber(n, "max", 4, high);
    setnumber(n, "sdev", 4, stddev());
}

void statvalue::torawxml(xmlNodePtr parent) const
{
    xmlNodePtr n = xmlNewChild(parent, nullptr, x("rawstatvalue"), nullptr);
    setinteger(n, "count", count);
    setnumber(n, "last", 8, last);
    setnumber(n, "min", 8, low);
    setnumber(n, "max", 8, high);
    setnumber(n, "sum_x", 8, total);
    setnumber(n, "sum_x2", 8, squares);
    setinteger(n, "histn", histsamples);
    if (histsamples == 0) return;
    xmlNodePtr range = xmlNewChild(n, nullptr, x("histrange"), nullptr);
    for (size_t i = 0; i < bounds.size(); i++) {
        xmlNodePtr v = xmlNewChild(range, nullptr, x("value"), nullptr);
        setinteger(v, "i", (long long)i);
        setnumber(v, "v", 2, bounds[i]);
    }
    xmlNodePtr hc = xmlNewChild(n, nullptr, x("histcount"), nullptr);
    for (size_t i = 0; i < counts.size(); i++) {
        xmlNodePtr v = xmlNewChild(hc, nullptr, x("value"), nullptr);
        setinteger(v, "i", (long long)i);
        setnumber(v, "v", 2, counts[i]);
    }
}

void statvalue::fromrawxml(xmlNodePtr parent)
{
    xmlNodePtr n = childnamed(parent, "rawstatvalue");
    if (n == nullptr) return;
    count = getcount<int32_t>(n, "count");
    last = getnumber(n, "last");
    low = getnumber(n, "min");
    high = getnumber(n, "max");
    total = getnumber(n, "sum_x");
    squares = getnumber(n, "sum_x2");
    int64_t histn = getcount<int64_t>(n, "histn");
    xmlNodePtr range = childnamed(n, "histrange");
    if (histn == 0 || range == nullptr) return;
    // Indexes come from outside: only those that fit the children counted
    // place a value; anything else is ignored.
    std::vector<double> b;
    for (xmlNodePtr v = range->children; v != nullptr; v = v->next)
        if (v->type == XML_ELEMENT_NODE && xmlStrcmp(v->name, x("value")) == 0) b.push_back(0);
    for (xmlNodePtr v = range->children; v != nullptr; v = v->next) {
        if (v->type != XML_ELEMENT_NODE || xmlStrcmp(v->name, x("value")) != 0) continue;
        double i = getnumber(v, "i");
        if (i >= 0 && i < (double)b.size()) b[(size_t)i] = getnumber(v, "v");
    }
    if (!setbounds(b.data(), (int)b.size())) return;
    histsamples = histn;
    xmlNodePtr hc = childnamed(n, "histcount");
    for (xmlNodePtr v = hc ? hc->children : nullptr; v != nullptr; v = v->next) {
        if (v->type != XML_ELEMENT_NODE || xmlStrcmp(v->name, x("value")) != 0) continue;
        double i = getnumber(v, "i");
        if (i >= 0 && i < (double)counts.size()) counts[(size_t)i] = getnumber(v, "v");
    }
}
