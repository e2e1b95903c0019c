// What the debug log keeps for the end of a run: the texts the hidden
// metadata directory stores ("mounts", "statsfile", "workorder"), and the
// event sink that receives tagged lists of messages ("LOGSTATS").
//
// Thread safety: every function may be called from any thread; the state is
// process-wide and guarded by one lock. The sink is called outside it.
#pragma once

#include "quillet/base/ustring.h"

#include <vector>

class xml_message;

namespace debugkept
{
// Keeps text under name; an empty text forgets it.
void keeptext(const char *name, const ustring &text);
// The text kept under name; empty when none.
ustring kepttext(const char *name);
// Whether a text is kept under name.
bool haskepttext(const char *name);

// Receives a tag and its messages (the caller's; valid during the call).
typedef void (*eventsink)(void *userdata, const char *tag, const std::vector<xml_message *> &messages);
// Attaches sink (null detaches).
void setsink(eventsink sink, void *userdata);
// Hands messages to the attached sink; nothing without one.
void event(const char *tag, const std::vector<xml_message *> &messages);
} // namespace debugkept
