// The statistics of a whole directory element: kept with the elements, since
// the statistics (quillet/base/stats.h) know the element only by name.
#pragma once

class stats;
class DIRELEM;

// Adds a whole element to s under reason why: its size and one item, or for
// a directory its stored totals (bytes and files as plain data, bytes and
// directories plus itself as directory recipe), counting it incomplete when
// it has none. Nothing for a reason out of range.
void stats_addelement(stats &s, const DIRELEM &element, int why);
