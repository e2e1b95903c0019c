// The changed-extent list of vhdxdemo incr: one "offset length" pair of
// byte counts a line (volume coordinates), blank lines allowed.
#pragma once

#include "agent/backup/bbcapture/DiskExtent.h"

#include <stdint.h>
#include <string>
#include <vector>

// Reads text into out, sorted and with touching or overlapping ranges
// merged; every range must have a length above 0 and lie inside a volume of
// volumeLength bytes. False with error naming the line otherwise.
bool parse_changed_list(const std::string &text, int64_t volumeLength, std::vector<DiskExtent> &out,
                        std::string &error);
