// Zeroed memory for the large tables a run fills as it goes, such as a change picture's
// pixels, taken from the system in huge pages where it can be: touching each 4 KiB page of a
// fresh mapping costs a fault, which on a virtual machine can cost more than the work done on
// the page.
#ifndef UPDATEMAP_TOOL_ZEROED_MEMORY_H
#define UPDATEMAP_TOOL_ZEROED_MEMORY_H

#include <cstddef>
#include <cstdint>

class ZeroedMemory {
public:
    ZeroedMemory() = default;
    // size zeroed bytes; throws std::bad_alloc when they cannot be had. Pages the caller never
    // touches cost nothing, so a table larger than it turns out to need stays cheap.
    explicit ZeroedMemory(std::size_t size);
    ~ZeroedMemory();
    ZeroedMemory(ZeroedMemory &&other) noexcept;
    ZeroedMemory &operator=(ZeroedMemory &&other) noexcept;
    ZeroedMemory(const ZeroedMemory &) = delete;
    ZeroedMemory &operator=(const ZeroedMemory &) = delete;

    std::uint8_t *data() const { return data_; }

private:
    void release();

    std::uint8_t *data_ = nullptr;
    void *mapping_ = nullptr; // what to unmap, when the bytes were mapped rather than allocated
    std::size_t mapped_ = 0;
};

// Gives the whole pages inside data .. data + size back to the system, where it can: they
// read as zeros after it and take memory again only once written. The bytes there must be
// zeros already and belong to private memory (the heap, or ZeroedMemory). A table of counts
// per id, zeroed whole and then written only at the ids a file holds, keeps only the pages of
// those ids.
void dropZeroedPages(void *data, std::size_t size);

#endif // UPDATEMAP_TOOL_ZEROED_MEMORY_H
