// Telling an input that is plainly not the kind of file its key names (a statics file given
// as the map, the index and data files given the wrong way round) before anything is written,
// while a damaged file of the right kind still runs with its warnings.
#ifndef UPDATEMAP_TOOL_RUN_INPUT_KINDS_H
#define UPDATEMAP_TOOL_RUN_INPUT_KINDS_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"

#include <cstdint>
#include <string>

// Fails, naming label, when map is plainly no map: its size (of a few blocks at least) is no
// whole number of blocks and its first bytes repeat with the stride of statics records or index
// entries rather than that of map cells.
Status checkLooksLikeMap(RandomByteSource &map, const std::string &label);

// Fails, naming both, when most of the index entries read from the start of index that hold
// records start past the end of a data file of dataSize bytes: the two are likely swapped.
Status checkIndexFitsData(RandomByteSource &index, std::uint64_t dataSize,
                          const std::string &indexLabel, const std::string &dataLabel);

#endif // UPDATEMAP_TOOL_RUN_INPUT_KINDS_H
