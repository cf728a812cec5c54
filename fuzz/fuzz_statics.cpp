// Feeds arbitrary bytes to the statics translation: art and hue mappings first, then an index
// and a data file.
#include "fixtures.h"
#include "fuzz_input.h"
#include "tool/passes/statics_pass.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using fixture::get16;
using fixture::get32;

// Records counted while translating by the rules.
struct Counts {
    // A record that an input mapping leaves at its old value adds to records but not to the two
    // others, so these totals compare directly with the result's own.
    std::uint64_t records = 0, artChanged = 0, hueChanged = 0;
};

// The record at source translated by the rules: art first, then the hue of the new art id.
std::string translated(const std::string &source, const TranslationTable &art,
                       const TranslationTable &hue, Counts &counts) {
    std::string out = source;
    // Records are 7 bytes, the art id at 0 and the hue at 5. A last part shorter than that stays
    // as copied: of 17 bytes, the records at 0 and 7 are translated and 3 bytes are left alone.
    for (std::size_t at = 0; at + 7 <= out.size(); at += 7) {
        const std::uint16_t id = get16(source, at);
        const std::uint16_t newId = art.contains(id) ? art.lookup(id) : id;
        ++counts.records;
        counts.artChanged += newId != id ? 1U : 0U;
        // The hue is looked up by the new id: with art 3 to 4 and hue 4 to 9, a record of art 3
        // gets hue 9. It counts only when it differs from the hue in source.
        counts.hueChanged +=
            hue.contains(newId) && hue.lookup(newId) != get16(source, at + 5) ? 1U : 0U;
        out[at] = static_cast<char>(newId & 0xFF);
        out[at + 1] = static_cast<char>(newId >> 8);
        if (hue.contains(newId)) {
            out[at + 5] = static_cast<char>(hue.lookup(newId) & 0xFF);
            out[at + 6] = static_cast<char>(hue.lookup(newId) >> 8);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
    FuzzInput input(bytes, size);
    static MappingTables tables; // kept from input to input, cleared
    TranslationTable &art = tables.art;
    TranslationTable &hue = tables.hue;
    // Without clearing, mappings of an earlier input would stay, and a failure could not be
    // repeated from its input alone.
    art.clear();
    hue.clear();
    input.table(art, 8);
    input.table(hue, 8);
    const std::size_t readSize = input.readSize();
    // The count may ask for more than is left, and take then gives what there is. The index must
    // be taken before rest, which does not consume anything.
    const std::string index(input.take(input.u16()));
    const std::string data(input.rest());

    MemorySource in(index, readSize);
    MemoryRandomSource records(data);
    MemorySink indexOut;
    MemorySink dataOut;
    StaticsResult result;
    std::uint64_t reported = 0;
    const Status s = translateStatics(
        {in, records, indexOut, dataOut}, tables,
        [&](std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t) { ++reported; }, result);
    // Whatever the bytes, translation has to end well: odd entries are to be handled and counted,
    // not refused.
    if (!s.ok()) {
        std::abort();
    }
    const std::string &newIndex = indexOut.bytes();
    const std::string &newData = dataOut.bytes();
    if (newIndex.size() != index.size() || result.dataBytes != newData.size() ||
        reported != result.shortEntries + result.missingEntries) {
        std::abort();
    }
    // Where the next entry's data must start. Entries may share source bytes, so the new data can
    // outgrow the old; the sum is kept in 64 bits.
    std::uint64_t position = 0;
    Counts counts;
    // Entries are 12 bytes; of a 30-byte index, 24 are checked one by one and the last 6 are
    // compared as they stand below.
    const std::size_t whole = index.size() / 12 * 12;
    for (std::size_t at = 0; at < whole; at += 12) {
        const std::uint32_t offset = get32(index, at);
        const std::uint32_t length = get32(index, at + 4);
        const std::uint32_t newOffset = get32(newIndex, at);
        const std::uint32_t newLength = get32(newIndex, at + 4);
        // The third field passes through for every entry, also for those without data.
        if (get32(newIndex, at + 8) != get32(index, at + 8)) {
            std::abort();
        }
        // An entry empty from the start keeps offset and length as written, even offset 5 with
        // length 0, and takes no room.
        if (offset == 0xFFFFFFFF || length == 0) {
            if (newOffset != offset || newLength != length) {
                std::abort();
            }
            continue;
        }
        // With 100 bytes of data, offset 90 and length 20 leave 10, and offset 100 leaves 0.
        // Testing the offset first keeps the subtraction from wrapping.
        const std::uint64_t present =
            offset < data.size() ? std::min<std::uint64_t>(length, data.size() - offset) : 0;
        // An entry that claims data wholly past the end is rewritten as an empty one, unlike the
        // entries above that were empty already.
        if (present == 0) {
            if (newOffset != 0xFFFFFFFF || newLength != 0) {
                std::abort();
            }
            continue;
        }
        // Entries are packed in order, point inside the new data and hold the translated bytes.
        if (newOffset != position || newLength != present ||
            newOffset + static_cast<std::uint64_t>(newLength) > newData.size() ||
            newData.compare(newOffset, newLength,
                            translated(data.substr(offset, present), art, hue, counts)) != 0) {
            std::abort();
        }
        position += present;
    }
    // The new data must end where the last entry does, with no stray bytes. Records that two
    // entries share are counted twice, on both sides.
    if (position != newData.size() || counts.records != result.records ||
        counts.artChanged != result.artChanged || counts.hueChanged != result.hueChanged ||
        newIndex.compare(whole, std::string::npos, index, whole) != 0) {
        std::abort();
    }
    return 0;
}
