// Messages of one kind that could come by the thousand are listed up to a limit and then only
// counted, so that a bad input cannot flood the terminal; a closing line gives the total.
#ifndef UPDATEMAP_TOOL_LISTING_H
#define UPDATEMAP_TOOL_LISTING_H

#include <cstddef>
#include <cstdint>
#include <string>

// Items of one kind listed one by one.
constexpr std::size_t kListedItems = 20;

// The closing line after a cut listing: "<count> <what> in all<how>; the first 20 are <where>",
// for example "25 unknown keys in all; the first 20 are shown above".
inline std::string listingTotal(std::uint64_t count, const std::string &what,
                                const std::string &how, const std::string &where) {
    return std::to_string(count) + " " + what + " in all" + how + "; the first " +
           std::to_string(kListedItems) + " are " + where;
}

// Counts the items of one kind and tells which are listed.
class Listing {
public:
    // Counts one more item; true while it is among the first kListedItems.
    bool take() { return ++count_ <= kListedItems; }
    // Items counted so far.
    std::uint64_t count() const { return count_; }
    // True when some items were only counted.
    bool cut() const { return count_ > kListedItems; }
    // The closing line after a cut listing (see listingTotal).
    std::string total(const std::string &what, const std::string &how,
                      const std::string &where) const {
        return listingTotal(count_, what, how, where);
    }

private:
    std::uint64_t count_ = 0;
};

#endif // UPDATEMAP_TOOL_LISTING_H
