// Writing only what changed. A DeltaSink stands between a pass and its output: it compares what
// the pass writes with the final file already there, in large chunks, and writes nothing while
// the two agree. An output that ends byte for byte the final file (same length too) is not
// written at all: the final file is kept (OutputFile::keepFinal). At the first difference the
// output takes over what it can share with the final file:
//
//   - where the filesystem shares blocks (XFS with reflink, btrfs), the whole final file is
//     cloned into the temporary, and from there on only the 4 KiB pages whose bytes differ are
//     written, each whole; when more than half of the first MiB after the difference differs,
//     patching stops and the rest is written as usual. The file is cut to the output's length.
//   - elsewhere the identical prefix is copied inside the kernel, and the rest written as usual.
//
// A pass that writes only some pages of an output that is otherwise its input (a region run)
// clones the input instead, or, where the filesystem cannot clone it, copies it inside the kernel:
// where no final file is there, or where one of those pages is found to differ from it before
// anything is written, so that it cannot be the output.
//
// A refused clone or copy (EXDEV, EOPNOTSUPP, EINVAL, ...) falls back, silently, to the next way
// down, down to reading and writing by hand; a failure to write is an error as ever. A clone
// shares blocks copy-on-write, so patching the temporary never changes the final file.
//
// The final file must be the one that was compared: its device, inode, size, modification and
// change times are recorded when it is opened and checked before anything taken from it counts
// (the prefix copied, the clone, the decision to keep it). A file changed meanwhile fails the
// output with a message that says so; it is never kept on that evidence.
#ifndef UPDATEMAP_TOOL_DELTA_SINK_H
#define UPDATEMAP_TOOL_DELTA_SINK_H

#include "tool/base/byte_stream.h"
#include "tool/base/status.h"
#include "tool/files/output_directory.h"
#include "tool/files/output_file.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

class DeltaSink : public ByteSink {
public:
    // Compares what is written with the final file of place, which out (Writing, nothing written
    // yet; null in a dry run, which only compares) is to replace. With dropCache set, the cached
    // pages of the final file are dropped once the output no longer reads them, so that writing
    // reuses their memory instead of taking memory the system has not touched lately (which on
    // a virtual machine can cost as much as the writing); not for a file the run still reads. A
    // final file that is missing or cannot be read is not compared.
    DeltaSink(OutputFile *out, const OutputPlace &place, bool dropCache);
    ~DeltaSink() override;
    DeltaSink(const DeltaSink &) = delete;
    DeltaSink &operator=(const DeltaSink &) = delete;

    Status write(const std::uint8_t *data, std::size_t count) override;
    // Ends the output: keeps the final file when every byte agreed, or completes the temporary.
    Status finish();
    // For a pass that writes only some pages of its output: makes the output a clone of the
    // file open as input, whole, and stops comparing; later bytes go to writePages. Where the
    // filesystem cannot clone it and no final file is there, the input is copied inside the
    // kernel instead (one copy in the page cache, where reading and writing it would be two).
    // False, with nothing changed, where neither can be done, at any point of the copy, or
    // where it cannot clone and mayCopy is false.
    bool cloneInput(int input, bool mayCopy = true);
    // True while a final file is there and nothing of the output is decided yet: what a pass
    // that writes only some pages asks before finalHolds and copyInputOverFinal.
    bool comparesFinal() const {
        return out_ != nullptr && final_ >= 0 && mode_ == Mode::Compare && position_ == 0;
    }
    // The size of the final file there (0 when there is none).
    std::uint64_t finalSize() const { return final_ >= 0 ? size_ : 0; }
    // Sets holds when the final file has the count bytes of data at offset. Where the output
    // cannot be a clone of the input, a pass that writes only some pages asks this of each
    // before anything is written: when one of them differs, the final file cannot be kept,
    // and copyInputOverFinal makes the output without reading the rest of either file.
    Status finalHolds(std::uint64_t offset, const std::uint8_t *data, std::size_t count,
                      bool &holds);
    // After cloneInput refused and a page found to differ from the final file (finalHolds):
    // copies the whole input into the output inside the kernel, sets copied and stops
    // comparing; later bytes go to writePages, and the final file is replaced. Where the copy
    // is refused at any point, copied is false with nothing changed: the output is compared
    // and written as before. A copy that fails otherwise (no room) fails the output.
    Status copyInputOverFinal(int input, bool &copied);
    // Undoes cloneInput, for a pass that needs another output cloned as well and could not
    // clone it: the output is empty again and compared as before.
    Status dropClonedInput();
    // After cloneInput: writes count bytes at offset of the output. While every page written
    // is the final file's, the output may still turn out to be that file: finish keeps it when
    // the rest of the output shares the final file's blocks (FIEMAP).
    Status writePages(std::uint64_t offset, const std::uint8_t *data, std::size_t count);
    // After finish: true when the output is the final file there.
    bool unchanged() const { return unchanged_; }

    // How the output was made, for tests and the benchmark's notes.
    enum class Way { Compared, Cloned, Copied, Written, ClonedInput, CopiedInput };
    Way way() const { return way_; }

    // A page, the unit of patching.
    static constexpr std::uint64_t kPage = 4096;
    // The span after the first difference over which patching must pay: when more than half its
    // pages differ, the rest is written without comparing.
    static constexpr std::uint64_t kPatchTrial = std::uint64_t{1} << 20;

private:
    enum class Mode { Compare, Patch, Write };
    // True when the final file is still the one opened: same identity, size and times.
    bool finalUnchanged() const;
    bool sameFile(const struct stat &st) const;
    // True when the final name still leads to the file opened.
    bool stillThere() const;
    Status changedMeanwhile() const;
    // Reads count bytes of the final file at offset; got may be fewer at its end.
    Status readFinal(std::uint64_t offset, std::uint8_t *buffer, std::size_t count,
                     std::size_t &got) const;
    // Takes the first difference at offset: clone, copy or nothing, then Patch or Write.
    Status diverge(std::uint64_t offset);
    Status copyPrefix(std::uint64_t length);
    // Copies the whole input into the output; false, with the output emptied, where a copy is
    // refused or fails at any point; where it failed otherwise than by a refusal, *failure
    // (when given) is its errno, else 0.
    bool copyInput(int input, int *failure = nullptr);
    // cloneInput's or copyInputOverFinal's switch to writing pages over the input.
    void fromInput(Way way);
    Status startWriting(std::uint64_t offset);
    Status compare(const std::uint8_t *data, std::size_t count);
    Status patch(const std::uint8_t *data, std::size_t count);
    // Writes the differing pages of the staged bytes.
    Status flushStage();
    Status writeAt(const std::uint8_t *data, std::size_t count, std::uint64_t offset);
    // A descriptor closed when it goes.
    struct FileDescriptor {
        int fd = -1;
        FileDescriptor() = default;
        ~FileDescriptor() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        FileDescriptor(const FileDescriptor &) = delete;
        FileDescriptor &operator=(const FileDescriptor &) = delete;
    };
    // After cloneInput and every page written: sets same when the output is the final file
    // byte for byte, told from the blocks the two share, the pages written, which matched it,
    // and the bytes of the rest.
    Status cloneIsFinal(bool &same);
    // Sets holds when the output's length bytes at offset are the final file's; reader is
    // opened on the output at the first call.
    Status outputHoldsFinal(FileDescriptor &reader, std::uint64_t offset, std::uint64_t length,
                            bool &holds);

    OutputFile *out_;
    OutputPlace place_;
    bool dropCache_;
    int final_ = -1; // the final file, read-only; -1 when there is none to compare with
    std::uint64_t device_ = 0, inode_ = 0, size_ = 0;
    std::int64_t mtimeSec_ = 0, mtimeNsec_ = 0, ctimeSec_ = 0, ctimeNsec_ = 0;
    Mode mode_ = Mode::Write;
    Way way_ = Way::Written;
    Mode modeBeforeClone_ = Mode::Write; // for dropClonedInput
    Way wayBeforeClone_ = Way::Written;
    bool cloned_ = false; // the temporary holds a clone, to be cut to the output's length
    bool unchanged_ = false;
    Status broken_;              // an output that could not be emptied after a copy failed midway
    std::uint64_t position_ = 0; // bytes of the output so far
    ByteBuffer compared_;        // a chunk of the final file
    ByteBuffer stage_;           // Patch: output bytes from stageStart_, page-aligned
    std::size_t staged_ = 0;
    std::uint64_t stageStart_ = 0;
    std::uint64_t patchStart_ = 0;
    std::uint64_t trialPages_ = 0, trialDiffering_ = 0;
    // After cloneInput: the byte ranges written, joined where they meet, while each matched the
    // final file; cleared, with clonedSame_ false, at the first that did not.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> clonedWrites_;
    bool clonedSame_ = false;
};

#endif // UPDATEMAP_TOOL_DELTA_SINK_H
