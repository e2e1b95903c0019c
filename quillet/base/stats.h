// Two statistics types of the engine.
//
// stats counts the bytes and items a backup handles, in a table of data
// kind (plain data, directory recipe, composite) by reason (excluded,
// skipped, found in the file cache, sent, ...). The data kind comes from the
// first byte of the hash code that stands for the data. Every cell is an
// atomic double: any number of threads may update one object at once.
//
// statvalue keeps running sample statistics (count, last, minimum, maximum,
// sum, sum of squares) with an optional histogram, and reads and writes them
// as XML. It has no synchronisation; it belongs to one thread at a time.
#pragma once

#include "quillet/base/atomic.h"
#include "quillet/base/countptr.h"
#include "quillet/base/ustring.h"

#include <stdint.h>
#include <vector>

class hashcode;
typedef struct _xmlNode *xmlNodePtr;

class stats : public countptr
{
  public:
    // Why an item was handled as it was.
    enum reason : int {
        NOREASON = 0,
        EXCLUDED = 1,
        SKIPPED = 2,
        HARDLINK = 3,
        FILECACHE = 4,
        REDUCED = 5,
        HASHCACHE = 6,
        ISPRESENT = 7,
        SENT = 8,
        ZQPRESENT = 9,
        ZQSENT = 10,
        REASONS = 11
    };
    // Rows of the tables.
    enum kind : int { PLAIN = 0, DIRRECIPE = 1, COMPOSITE = 2, KINDS = 3 };

    stats();
    // Prints the note about directories with incomplete statistics (level 2)
    // when any were copied forward.
    ~stats() override;

    // Adds value to the byte cell and 1 to the count cell of the reason's
    // column; the row is plain data for reasons 1-4, else the hash's kind.
    // Returns the cell's new count, value itself when suppressed, 0 when
    // nothing was recorded.
    double update(int why, const hashcode &hash, bool suppress, double value);
    // For "sent" only: multiplies the byte and count cell of the hash's kind.
    void multiple_by(int why, int32_t factor, const hashcode &hash);
    // Adds bytes and items to the cell of row and reason (nothing for a row
    // or reason out of range). A whole element's totals are added by
    // stats_addelement (quillet/direlem/stats_element.h).
    void add(int row, int why, double bytes, double items);
    // Counts a directory copied forward without stored totals.
    void addincomplete() { incompletecopies.add(1.0); }

    double bytes(int row, int why) const { return bytecells[row][why].get(); }
    double count(int row, int why) const { return countcells[row][why].get(); }
    double incomplete() const { return incompletecopies.get(); }

    // "noreason", "excluded", ... ; empty for other values.
    static const char *reasonname(int why);
    // "non", "ex", ... ; empty for other values.
    static const char *reasonabbrev(int why);

    static void *operator new(size_t size);
    static void operator delete(void *p, size_t size);

  private:
    atomicdouble bytecells[KINDS][REASONS];
    atomicdouble countcells[KINDS][REASONS];
    atomicdouble incompletecopies; // directories copied forward without stored totals
};

class statvalue
{
  public:
    statvalue();
    // All numbers 0, no histogram.
    void reset();
    void add(double x);
    double average() const;
    double sum() const { return total; }
    double stddev() const;
    int32_t samples() const { return count; }
    double minimum() const { return low; }
    double maximum() const { return high; }
    double lastvalue() const { return last; }
    // Histogram bounds, strictly rising; false (bounds so far kept) at the
    // first that is not, or for n <= 0 (nothing changed).
    bool setbounds(const double *values, int n);
    // Count of histogram cell i (the last cell: above every bound).
    double histcount(size_t i) const { return i < counts.size() ? counts[i] : 0; }
    ustring text() const;
    ustring shorttext() const;
    ustring histtext() const;
    // Adds "statvalue" with count, last, mean, min, max and sdev.
    void toxml(xmlNodePtr parent) const;
    // Adds "rawstatvalue" with everything needed to read the value back.
    void torawxml(xmlNodePtr parent) const;
    // Reads the "rawstatvalue" child of parent (nothing when absent).
    void fromrawxml(xmlNodePtr parent);

  private:
    int32_t count;              // samples
    double last;                // the last sample
    double low;                 // smallest sample
    double high;                // largest sample
    double total;               // sum
    double squares;             // sum of squares
    std::vector<double> bounds; // histogram upper bounds, rising
    std::vector<double> counts; // one per bound, then the overflow cell
    int64_t histsamples;        // samples counted in the histogram
};
