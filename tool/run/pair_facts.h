// What a run found out about a statics pair (index and data file) that costs a read of the
// whole pair to find out again, remembered in the user's cache folder by the identity of the
// two files: whether the index is packed, and whether every record lies on its entry's own
// block. A region run over the same pair then skips the index's check, and reads only the
// entries of blocks that meet a region, where a record could otherwise lie up to 255 cells away.
//
// Trusted as the record of a run is (remembered_run.h): both files on a filesystem with
// fine-grained times, every time older than kRacyWindowNs when the facts were noted, and the
// device, inode, size and both times of each file as they were then.
#ifndef UPDATEMAP_TOOL_PAIR_FACTS_H
#define UPDATEMAP_TOOL_PAIR_FACTS_H

#include <string>

struct PairFacts {
    bool packed = false;          // each entry's records right after the previous entry's
    bool recordsInBlocks = false; // no record's x or y offset is 8 or more
};

// The facts noted for the open pair of descriptors indexFd and dataFd, where they can be
// trusted; otherwise none (both false).
PairFacts recallPairFacts(int indexFd, int dataFd);
// Notes facts of the open pair, replacing what was noted of it; does nothing when the pair
// cannot be trusted later or there is no cache folder. Never fails.
void notePairFacts(int indexFd, int dataFd, const PairFacts &facts);

#endif // UPDATEMAP_TOOL_PAIR_FACTS_H
