// Comparing an output with the file there, keeping it when identical, and cloning and
// patching where the filesystem shares blocks (see delta_sink.h).
#include "tool/files/delta_sink.h"

#include "tool/platform/linux_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bytes asked of one in-kernel copy: large enough to be few calls, small enough that a copy a
// signal interrupts has not done much. UPDATEMAP_COPY_PIECE (bytes, a whole number of 4 KiB
// pages) sets another, so that tests of a copy in several pieces need only small files.
constexpr std::uint64_t kCopyPiece = std::uint64_t{8} << 20;
std::uint64_t copyPiece() {
    const char *text = std::getenv("UPDATEMAP_COPY_PIECE");
    char *end = nullptr;
    const unsigned long long piece = text != nullptr ? std::strtoull(text, &end, 10) : 0;
    return end != text && end != nullptr && *end == '\0' && piece != 0 && piece % 4096 == 0
               ? piece
               : kCopyPiece;
}

std::size_t smaller(std::uint64_t a, std::size_t b) {
    return a < b ? static_cast<std::size_t>(a) : b;
}

// A run of a file's bytes on disk, as FIEMAP reports it.
struct Extent {
    std::uint64_t logical, physical, length;
    bool plain; // on blocks of its own address, which another file sharing them reads alike
};

// Extents a file may have for its blocks to be compared: a file in more pieces is compared
// no further (as if it differed), so that the list stays small.
constexpr std::size_t kMostExtents = std::size_t{1} << 14;

// The extents of the file open as fd, its cached changes written first; false where the
// filesystem cannot tell or the file has too many.
bool extentsOf(int fd, std::vector<Extent> &extents) {
    constexpr unsigned kBatch = 256;
    // As 64-bit words, for the alignment of the structures.
    std::vector<std::uint64_t> room(
        (sizeof(fiemap) + kBatch * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
    auto *map = reinterpret_cast<fiemap *>(room.data());
    extents.clear();
    std::uint64_t start = 0;
    for (;;) {
        std::memset(map, 0, sizeof(fiemap));
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_flags = start == 0 ? FIEMAP_FLAG_SYNC : 0;
        map->fm_extent_count = kBatch;
        if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) {
            return false;
        }
        if (map->fm_mapped_extents == 0) {
            return true;
        }
        // Extents whose blocks do not say what they hold: not yet placed, packed with others
        // or compressed, or preallocated.
        constexpr std::uint32_t kNotPlain = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                            FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                                            FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED |
                                            FIEMAP_EXTENT_UNWRITTEN;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent &e = map->fm_extents[i];
            extents.push_back(
                {e.fe_logical, e.fe_physical, e.fe_length, (e.fe_flags & kNotPlain) == 0});
            if ((e.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return true;
            }
        }
        if (extents.size() > kMostExtents) {
            return false;
        }
        start = extents.back().logical + extents.back().length;
    }
}

// The extent of extents (sorted) that holds offset, or null in a hole; from the one at
// *next on, which moves on past those before offset.
const Extent *extentAt(const std::vector<Extent> &extents, std::size_t &next,
                       std::uint64_t offset) {
    while (next < extents.size() && extents[next].logical + extents[next].length <= offset) {
        ++next;
    }
    return next < extents.size() && extents[next].logical <= offset ? &extents[next] : nullptr;
}

// Where the extent or hole of extents at offset ends.
std::uint64_t endAt(const std::vector<Extent> &extents, std::size_t next, std::uint64_t offset) {
    if (next >= extents.size()) {
        return UINT64_MAX;
    }
    const Extent &e = extents[next];
    return e.logical <= offset ? e.logical + e.length : e.logical;
}

} // namespace

DeltaSink::DeltaSink(OutputFile *out, const OutputPlace &place, bool dropCache)
    : out_(out), place_(place), dropCache_(dropCache) {
    if (place.directory == nullptr) {
        return;
    }
    // Not blocking, in case something other than a file has taken the name.
    const int fd = openat(place.directory->fd(), place.base.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    final_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    size_ = static_cast<std::uint64_t>(st.st_size);
    mtimeSec_ = st.st_mtim.tv_sec;
    mtimeNsec_ = st.st_mtim.tv_nsec;
    ctimeSec_ = st.st_ctim.tv_sec;
    ctimeNsec_ = st.st_ctim.tv_nsec;
    mode_ = Mode::Compare;
    way_ = Way::Compared;
    compared_ = makeByteBuffer(kChunkBytes);
}

DeltaSink::~DeltaSink() {
    if (final_ >= 0) {
        ::close(final_);
    }
}

bool DeltaSink::finalUnchanged() const {
    struct stat st {};
    return fstat(final_, &st) == 0 && sameFile(st) &&
           static_cast<std::uint64_t>(st.st_size) == size_ && st.st_mtim.tv_sec == mtimeSec_ &&
           st.st_mtim.tv_nsec == mtimeNsec_ && st.st_ctim.tv_sec == ctimeSec_ &&
           st.st_ctim.tv_nsec == ctimeNsec_;
}

bool DeltaSink::sameFile(const struct stat &st) const {
    return st.st_dev == device_ && st.st_ino == inode_;
}

bool DeltaSink::stillThere() const {
    struct stat st {};
    return fstatat(place_.directory->fd(), place_.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(st);
}

Status DeltaSink::changedMeanwhile() const {
    return Status::error(place_.label, "the file there changed while this run compared it with its "
                                       "new contents; run again");
}

Status DeltaSink::readFinal(std::uint64_t offset, std::uint8_t *buffer, std::size_t count,
                            std::size_t &got) const {
    got = 0;
    while (got < count) {
        const ssize_t n =
            pread(final_, buffer + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Status::error(place_.label, because("cannot read the file there", errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return Status();
}

Status DeltaSink::writeAt(const std::uint8_t *data, std::size_t count, std::uint64_t offset) {
    const int fd = out_->descriptor();
    const std::uint64_t start = offset;
    const std::size_t bytes = count;
    while (count > 0) {
        const ssize_t n = pwrite(fd, data, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Status::error(place_.label, because("cannot write", n < 0 ? errno : EIO));
        }
        data += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    out_->wrotePages(start, bytes);
    return Status();
}

bool DeltaSink::cloneInput(int input, bool mayCopy) {
    if (out_ == nullptr || position_ != 0) {
        return false;
    }
    // A copy only where no file is there: the file there could not be kept from a copy, whose
    // blocks are its own, without reading both whole, and comparing keeps an identical output.
    // (Where a page is known to differ from it, copyInputOverFinal makes the copy.)
    const bool cloned = cloneFile(out_->descriptor(), input) == 0;
    if (!cloned && (!mayCopy || final_ >= 0 || !copyUnsupported(errno) || !copyInput(input))) {
        return false;
    }
    fromInput(cloned ? Way::ClonedInput : Way::CopiedInput);
    clonedSame_ = final_ >= 0;
    return true;
}

Status DeltaSink::finalHolds(std::uint64_t offset, const std::uint8_t *data, std::size_t count,
                             bool &holds) {
    holds = final_ >= 0 && offset <= size_ && count <= size_ - offset;
    for (std::size_t at = 0; holds && at < count;) {
        const std::size_t piece = std::min(count - at, kChunkBytes);
        std::size_t got = 0;
        Status s = readFinal(offset + at, compared_.get(), piece, got);
        if (!s.ok()) {
            return s;
        }
        holds = got == piece && std::memcmp(compared_.get(), data + at, piece) == 0;
        at += piece;
    }
    return Status();
}

Status DeltaSink::copyInputOverFinal(int input, bool &copied) {
    // What the final file holds no longer matters: the output differs from it, and is the
    // input but for the pages still to be written. Its cached pages are left to go when it
    // is removed: dropping them first, as the written path does, cost the run more processor
    // time than the copy's pages gained.
    int failure = 0;
    copied = comparesFinal() && copyInput(input, &failure);
    if (!broken_.ok()) {
        return broken_;
    }
    if (failure != 0) {
        // No room, or the disk failing: as it would fail the writing.
        return Status::error(place_.label, because("cannot write", failure));
    }
    if (copied) {
        fromInput(Way::CopiedInput);
        clonedSame_ = false;
    }
    return Status();
}

void DeltaSink::fromInput(Way way) {
    modeBeforeClone_ = mode_;
    wayBeforeClone_ = way_;
    way_ = way;
    mode_ = Mode::Write;
}

bool DeltaSink::copyInput(int input, int *failure) {
    if (failure != nullptr) {
        *failure = 0;
    }
    struct stat st {};
    if (fstat(input, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const int fd = out_->descriptor();
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t piece = copyPiece();
    std::uint64_t done = 0;
    while (done < length) {
        const long long n = copyRange(input, done, fd, done, std::min(length - done, piece));
        if (n > 0) {
            // Handed to the disk as it is copied, as written pages are.
            out_->wrotePages(done, static_cast<std::uint64_t>(n));
            done += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Refused, short or failed: the output is written in full instead, which meets a
            // failure to write (no room) as any output does.
            if (failure != nullptr && n < 0 && !copyUnsupported(errno)) {
                *failure = errno;
            }
            break;
        }
    }
    if (done == length) {
        return true;
    }
    if (setSize(fd, 0) != 0) {
        // What was copied cannot be taken back: the output fails rather than be written over it.
        broken_ = Status::error(place_.label, because("cannot write", errno));
    }
    return false;
}

Status DeltaSink::writePages(std::uint64_t offset, const std::uint8_t *data, std::size_t count) {
    // Whether the pages are the final file's, until one is not.
    if (clonedSame_) {
        Status s = finalHolds(offset, data, count, clonedSame_);
        if (!s.ok()) {
            return s;
        }
    }
    if (clonedSame_) {
        if (!clonedWrites_.empty() && clonedWrites_.back().second == offset) {
            clonedWrites_.back().second += count;
        } else if (clonedWrites_.size() < kMostExtents) {
            clonedWrites_.emplace_back(offset, offset + count);
        } else {
            clonedSame_ = false;
        }
    }
    if (!clonedSame_) {
        clonedWrites_.clear();
        clonedWrites_.shrink_to_fit();
    }
    return writeAt(data, count, offset);
}

Status DeltaSink::cloneIsFinal(bool &same) {
    same = false;
    struct stat st {};
    if (!clonedSame_ || fstat(out_->descriptor(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != size_) {
        return Status();
    }
    // Blocks both files have at the same address hold the same bytes, and so do stretches where
    // neither has blocks: those are not read. Every other stretch not written (which matched)
    // is compared byte for byte: the file there need not share blocks with the input (the
    // output of a run over the whole map, a file btrfs keeps inline in its metadata, one
    // copied by hand), and its bytes, not its blocks, say whether it may be kept.
    std::vector<Extent> output, there;
    const bool mapped = extentsOf(out_->descriptor(), output) && extentsOf(final_, there);
    if (!mapped) {
        output.clear();
        there.clear();
    }
    FileDescriptor reader;
    std::size_t a = 0, b = 0, w = 0;
    for (std::uint64_t at = 0; at < size_;) {
        std::uint64_t end = size_;
        bool known = false;
        if (mapped) {
            const Extent *x = extentAt(output, a, at);
            const Extent *y = extentAt(there, b, at);
            end = std::min({size_, endAt(output, a, at), endAt(there, b, at)});
            known = (x == nullptr && y == nullptr) ||
                    (x != nullptr && y != nullptr && x->plain && y->plain &&
                     x->physical + (at - x->logical) == y->physical + (at - y->logical));
        }
        for (std::uint64_t from = at; !known && from < end;) {
            while (w < clonedWrites_.size() && clonedWrites_[w].second <= from) {
                ++w;
            }
            if (w < clonedWrites_.size() && clonedWrites_[w].first <= from) {
                from = std::min(end, clonedWrites_[w].second);
                continue;
            }
            const std::uint64_t to =
                w < clonedWrites_.size() ? std::min(end, clonedWrites_[w].first) : end;
            bool holds = false;
            Status s = outputHoldsFinal(reader, from, to - from, holds);
            if (!s.ok() || !holds) {
                return s;
            }
            from = to;
        }
        at = end;
    }
    same = true;
    return Status();
}

Status DeltaSink::outputHoldsFinal(FileDescriptor &reader, std::uint64_t offset,
                                   std::uint64_t length, bool &holds) {
    holds = false;
    if (reader.fd < 0) {
        // The temporary is open for writing only: it is read through a descriptor of its own.
        const std::string self = "/proc/self/fd/" + std::to_string(out_->descriptor());
        reader.fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (reader.fd < 0) {
            return Status(); // not to be told here: the output replaces the file there
        }
        if (stage_ == nullptr) {
            stage_ = makeByteBuffer(kChunkBytes);
        }
    }
    while (length > 0) {
        const std::size_t piece = smaller(length, kChunkBytes);
        std::size_t got = 0;
        Status s = readFinal(offset, compared_.get(), piece, got);
        if (!s.ok() || got != piece) {
            return s;
        }
        for (std::size_t done = 0; done < piece;) {
            const ssize_t n = pread(reader.fd, stage_.get() + done, piece - done,
                                    static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return Status::error(place_.label,
                                     because("cannot read the new contents back", errno));
            }
            if (n == 0) {
                return Status(); // shorter than it was: not the file there
            }
            done += static_cast<std::size_t>(n);
        }
        if (std::memcmp(stage_.get(), compared_.get(), piece) != 0) {
            return Status();
        }
        offset += piece;
        length -= piece;
    }
    holds = true;
    return Status();
}

Status DeltaSink::dropClonedInput() {
    if (way_ != Way::ClonedInput && way_ != Way::CopiedInput) {
        return Status();
    }
    if (ftruncate(out_->descriptor(), 0) != 0) {
        return Status::error(place_.label, because("cannot write", errno));
    }
    mode_ = modeBeforeClone_;
    way_ = wayBeforeClone_;
    return Status();
}

Status DeltaSink::write(const std::uint8_t *data, std::size_t count) {
    if (!broken_.ok()) {
        return broken_;
    }
    switch (mode_) {
    case Mode::Compare:
        return compare(data, count);
    case Mode::Patch:
        return patch(data, count);
    case Mode::Write:
        break;
    }
    position_ += count;
    return out_ == nullptr ? Status() : out_->write(data, count);
}

Status DeltaSink::compare(const std::uint8_t *data, std::size_t count) {
    while (count > 0) {
        const std::size_t piece = std::min(count, kChunkBytes);
        const std::size_t wanted = position_ < size_ ? smaller(size_ - position_, piece) : 0;
        std::size_t got = 0;
        Status s = readFinal(position_, compared_.get(), wanted, got);
        if (!s.ok()) {
            return s;
        }
        const std::uint8_t *there = compared_.get();
        // memcmp is vectorised; the byte of the difference is looked for only once there is one.
        const std::size_t same =
            got == piece && std::memcmp(data, there, piece) == 0
                ? piece
                : static_cast<std::size_t>(std::mismatch(data, data + got, there).first - data);
        if (same == piece) {
            position_ += piece;
            data += piece;
            count -= piece;
            continue;
        }
        s = diverge(position_ + same);
        return s.ok() ? write(data + same, count - same) : s;
    }
    return Status();
}

Status DeltaSink::diverge(std::uint64_t offset) {
    position_ = offset;
    if (out_ == nullptr) {
        mode_ = Mode::Write;
        return Status();
    }
    if (!finalUnchanged()) {
        return changedMeanwhile();
    }
    if (cloneFile(out_->descriptor(), final_) == 0) {
        // The clone holds the file as it was at this moment, which must be the one compared.
        if (!finalUnchanged()) {
            return changedMeanwhile();
        }
        cloned_ = true;
        way_ = Way::Cloned;
        mode_ = Mode::Patch;
        stage_ = makeByteBuffer(kChunkBytes);
        // The page of the difference is staged from its start; the bytes before the
        // difference are the final file's.
        stageStart_ = offset / kPage * kPage;
        patchStart_ = stageStart_;
        Status s = readFinal(stageStart_, stage_.get(),
                             static_cast<std::size_t>(offset - stageStart_), staged_);
        if (s.ok() && staged_ != offset - stageStart_) {
            s = changedMeanwhile();
        }
        return s;
    }
    if (!copyUnsupported(errno)) {
        return Status::error(place_.label, because("cannot write", errno));
    }
    way_ = Way::Copied;
    Status s = copyPrefix(offset);
    if (s.ok() && !finalUnchanged()) {
        s = changedMeanwhile();
    }
    return s.ok() ? startWriting(offset) : s;
}

Status DeltaSink::copyPrefix(std::uint64_t length) {
    const int fd = out_->descriptor();
    const std::uint64_t piece = copyPiece();
    std::uint64_t done = 0;
    while (done < length) {
        const long long n = copyRange(final_, done, fd, done, std::min(length - done, piece));
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) {
            return changedMeanwhile(); // it ended early: it was cut short
        }
        if (errno == EINTR) {
            continue;
        }
        if (!copyUnsupported(errno)) {
            return Status::error(place_.label, because("cannot write", errno));
        }
        // The rest by hand.
        while (done < length) {
            std::size_t got = 0;
            Status s = readFinal(done, compared_.get(), smaller(length - done, kChunkBytes), got);
            if (s.ok() && got == 0) {
                s = changedMeanwhile();
            }
            if (s.ok()) {
                s = writeAt(compared_.get(), got, done);
            }
            if (!s.ok()) {
                return s;
            }
            done += got;
        }
    }
    return Status();
}

Status DeltaSink::startWriting(std::uint64_t offset) {
    // Writing over shared blocks copies each one first: the clone's blocks from here on are
    // cut off, so that the rest goes to blocks of its own.
    if (mode_ == Mode::Patch && setSize(out_->descriptor(), offset) != 0) {
        return Status::error(place_.label, because("cannot write", errno));
    }
    mode_ = Mode::Write;
    if (dropCache_) {
        // The output no longer reads the file it replaces.
        adviseDropCache(final_);
    }
    return out_->seekTo(offset);
}

Status DeltaSink::patch(const std::uint8_t *data, std::size_t count) {
    while (count > 0 && mode_ == Mode::Patch) {
        const std::size_t piece = std::min(count, kChunkBytes - staged_);
        std::memcpy(stage_.get() + staged_, data, piece);
        staged_ += piece;
        position_ += piece;
        data += piece;
        count -= piece;
        if (staged_ == kChunkBytes) {
            Status s = flushStage();
            if (!s.ok()) {
                return s;
            }
        }
    }
    return count == 0 ? Status() : write(data, count);
}

Status DeltaSink::flushStage() {
    std::size_t got = 0;
    const std::size_t wanted = stageStart_ < size_ ? smaller(size_ - stageStart_, staged_) : 0;
    Status s = readFinal(stageStart_, compared_.get(), wanted, got);
    if (!s.ok()) {
        return s;
    }
    const std::uint8_t *stage = stage_.get();
    std::size_t differing = 0;
    std::size_t runStart = 0;
    std::size_t runEnd = 0; // the run of differing pages not yet written: [runStart, runEnd)
    for (std::size_t page = 0; page < staged_; page += kPage) {
        const std::size_t length = std::min<std::size_t>(kPage, staged_ - page);
        const bool same =
            page + length <= got && std::memcmp(stage + page, compared_.get() + page, length) == 0;
        if (same) {
            continue;
        }
        ++differing;
        if (runEnd != page) {
            if (runEnd > runStart) {
                s = writeAt(stage + runStart, runEnd - runStart, stageStart_ + runStart);
                if (!s.ok()) {
                    return s;
                }
            }
            runStart = page;
        }
        runEnd = page + length;
    }
    if (runEnd > runStart) {
        s = writeAt(stage + runStart, runEnd - runStart, stageStart_ + runStart);
        if (!s.ok()) {
            return s;
        }
    }
    if (stageStart_ - patchStart_ < kPatchTrial) {
        trialPages_ += (staged_ + kPage - 1) / kPage;
        trialDiffering_ += differing;
    }
    stageStart_ += staged_;
    staged_ = 0;
    if (trialDiffering_ * 2 > kPatchTrial / kPage ||
        (stageStart_ - patchStart_ >= kPatchTrial && trialDiffering_ * 2 > trialPages_)) {
        // Most pages differ: comparing costs more than it saves.
        return startWriting(stageStart_);
    }
    return Status();
}

Status DeltaSink::finish() {
    if (!broken_.ok()) {
        return broken_;
    }
    if (mode_ == Mode::Compare) {
        if (position_ == size_) {
            // Kept, the file must also still be the one under the final name.
            if (!finalUnchanged() || !stillThere()) {
                return changedMeanwhile();
            }
            unchanged_ = true;
            if (out_ != nullptr) {
                out_->keepFinal(final_);
                final_ = -1;
            }
            return Status();
        }
        // The output is a part of the final file: it differs where it ends.
        Status s = diverge(position_);
        if (!s.ok()) {
            return s;
        }
    }
    bool same = false;
    if (way_ == Way::ClonedInput && final_ >= 0) {
        Status s = cloneIsFinal(same);
        if (!s.ok()) {
            return s;
        }
    }
    if (same) {
        // A region run again over its own outputs: the file there is kept, if it is still the
        // one compared and under the final name.
        if (!finalUnchanged() || !stillThere()) {
            return changedMeanwhile();
        }
        unchanged_ = true;
        out_->keepFinal(final_);
        final_ = -1;
        return Status();
    }
    if (out_ == nullptr || way_ == Way::ClonedInput || way_ == Way::CopiedInput) {
        return Status();
    }
    if (mode_ == Mode::Patch && staged_ > 0) {
        Status s = flushStage();
        if (!s.ok()) {
            return s;
        }
    }
    if (!cloned_) {
        return Status();
    }
    // Pages that were not written are the clone's: the final file must be as it was compared.
    if (mode_ == Mode::Patch && !finalUnchanged()) {
        return changedMeanwhile();
    }
    // Cut only when the length differs: cutting within the last block would unshare it.
    struct stat st {};
    if (fstat(out_->descriptor(), &st) != 0 ||
        (static_cast<std::uint64_t>(st.st_size) != position_ &&
         setSize(out_->descriptor(), position_) != 0)) {
        return Status::error(place_.label, because("cannot write", errno));
    }
    return Status();
}
