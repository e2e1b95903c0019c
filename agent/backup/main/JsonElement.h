// The element step the agent's JSON cursors share.
#pragma once

#include "agentbase/json/JSONNode.h"

#include <stdint.h>

namespace jsonelement
{
// The element at index of array, held in element; throws the extractor's
// InvalidNodeTypeException "Root node for extraction is not a JSON object"
// when there is no such element or it is no object.
json_t *at(const libcpp::JSONNode &array, uint64_t index, libcpp::JSONNode &element);
} // namespace jsonelement
