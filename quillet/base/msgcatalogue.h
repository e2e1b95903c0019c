// The engine's message catalogue as data: one entry per numbered message
// text, in rising number order, ended by an entry with a null text. Numbers
// are 1 to 1511 (first array), 5000 to 19999 and 40000 to 43961 (second).
#pragma once

struct msgcatalogue_entry {
    int number;       // the message number
    const char *text; // its format text, without the number prefix
};

extern const msgcatalogue_entry msgcatalogue_entries[];

// Entries of the first array (numbered from 0) and of the second (from 5000
// to 19999, then from 40000), gaps included.
enum : int { MSGCATALOGUE_FIRST = 1512, MSGCATALOGUE_SECOND = 18962 };
