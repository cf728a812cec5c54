// The report of a run as JSON (docs/report.md), and the counting of ids it lists. The JSON
// library is used in this file only, so that it costs the rest of the build nothing.
#include "tool/run/run_record.h"

#include "tool/base/little_endian.h"
#include "tool/base/wording.h"
#include "tool/cli/version.h"
#include "tool/files/group_swap.h"
#include "tool/files/output_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

UnitIdCounter::UnitIdCounter(std::size_t unitSize, std::size_t first, std::size_t step,
                             std::size_t count, IdTable &counts)
    : unitSize_(unitSize), first_(first), step_(step), count_(count), counts_(counts),
      lanes_(kLanes * kLaneStride * sizeof(std::uint32_t)) {
    counts_.zero();
}

UnitIdCounter::~UnitIdCounter() {
    flush();
}

std::uint32_t *UnitIdCounter::lanes() const {
    // ZeroedMemory's start suits any type.
    void *at = lanes_.data();
    return static_cast<std::uint32_t *>(at);
}

void UnitIdCounter::flush() {
    std::uint32_t *lanes = this->lanes();
    std::uint64_t *counts = counts_.data();
    // Only the ids counted are written, so that the pages of the others take no memory.
    for (std::size_t id = 0; id < IdTable::kIds; ++id) {
        std::uint64_t units = 0;
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            units += lanes[lane * kLaneStride + id];
        }
        if (units != 0) {
            counts[id] += units;
            for (std::size_t lane = 0; lane < kLanes; ++lane) {
                lanes[lane * kLaneStride + id] = 0;
            }
        }
    }
    pending_ = 0;
}

void UnitIdCounter::countUnit(const std::uint8_t *unit) {
    // Neighbouring ids are often equal: counted in turn into separate lanes, they do not
    // wait for each other's increments. A round's ids are all read before any is counted, as
    // the map pass's counter does.
    std::uint32_t *lanes = this->lanes();
    const std::uint8_t *id = unit + first_;
    std::size_t i = 0;
    for (; i + kLanes <= count_; i += kLanes, id += kLanes * step_) {
        std::uint16_t ids[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            ids[lane] = le::load16(id + lane * step_);
        }
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
            ++lanes[lane * kLaneStride + ids[lane]];
        }
    }
    for (; i < count_; ++i, id += step_) {
        ++lanes[le::load16(id)];
    }
    pending_ += count_;
    if (pending_ > kFlushEvery) {
        flush();
    }
}

void UnitIdCounter::add(const std::uint8_t *data, std::size_t size) {
    if (!partial_.empty()) {
        const std::size_t take = std::min(size, unitSize_ - partial_.size());
        partial_.insert(partial_.end(), data, data + take);
        data += take;
        size -= take;
        if (partial_.size() < unitSize_) {
            return;
        }
        countUnit(partial_.data());
        partial_.clear();
    }
    for (; size >= unitSize_; data += unitSize_, size -= unitSize_) {
        countUnit(data);
    }
    partial_.assign(data, data + size);
}

IdTable countsAfter(const std::uint64_t *before, const std::uint64_t *translated,
                    const TranslationTable &table) {
    IdTable after;
    after.copy(before);
    const std::uint64_t *moved = translated != nullptr ? translated : before;
    for (const std::uint16_t id : table.keys()) {
        after[id] -= moved[id];
        after[table.lookup(id)] += moved[id];
    }
    return after;
}

Status CountingSource::read(std::uint8_t *buffer, std::size_t capacity, std::size_t &got) {
    Status s = source_.read(buffer, capacity, got);
    if (s.ok()) {
        counter_.add(buffer, got);
    }
    return s;
}

Status CountingIdSink::write(const std::uint8_t *data, std::size_t count) {
    counter_.add(data, count);
    return sink_.write(data, count);
}

namespace {

using nlohmann::json;

// Text as valid UTF-8: each byte that is no part of a valid character becomes U+FFFD.
std::string validUtf8(const std::string &text) {
    std::string out;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = bytes[i];
        std::size_t length = 0;
        std::uint32_t low = 0x80; // the least a character of that length may be
        if (b < 0x80) {
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            low = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            low = 0x10000;
        }
        bool valid = length != 0 && i + length <= n;
        std::uint32_t code = length == 1   ? b
                             : length == 2 ? b & 0x1FU
                             : length == 3 ? b & 0x0FU
                                           : b & 0x07U;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (bytes[i + k] & 0xC0U) == 0x80U;
            code = code << 6U | (bytes[i + k] & 0x3FU);
        }
        valid = valid && (length == 1 || code >= low) && code <= 0x10FFFF &&
                (code < 0xD800 || code > 0xDFFF);
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

json nullable(const std::string &text) {
    return text.empty() ? json(nullptr) : json(validUtf8(text));
}

// [{"id": id, "before": n, "after": n}, ...] for the ids that occur before or after.
json inventoryOf(const IdCounts &counts) {
    json list = json::array();
    for (std::size_t id = 0; id < counts.before.size() && id < counts.after.size(); ++id) {
        if (counts.before[id] != 0 || counts.after[id] != 0) {
            list.push_back(
                {{"id", id}, {"before", counts.before[id]}, {"after", counts.after[id]}});
        }
    }
    return list;
}

// Appends to text the list of the ids that occur before or after, one row a line:
// {"id": id, "before": n, "after": n}, indented as the library indents this depth.
void appendInventory(const IdCounts &counts, std::string &text) {
    const std::size_t ids = std::min(counts.before.size(), counts.after.size());
    bool any = false;
    char number[24];
    const auto append = [&](std::uint64_t value) {
        const std::to_chars_result r = std::to_chars(number, number + sizeof number, value);
        text.append(number, r.ptr);
    };
    for (std::size_t id = 0; id < ids; ++id) {
        const std::uint64_t before = counts.before[id];
        const std::uint64_t after = counts.after[id];
        if (before == 0 && after == 0) {
            continue;
        }
        text += any ? ",\n   {\"id\": " : "[\n   {\"id\": ";
        any = true;
        append(id);
        text += ", \"before\": ";
        append(before);
        text += ", \"after\": ";
        append(after);
        text += "}";
    }
    text += any ? "\n  ]" : "[]";
}

// What the report says of one mapping line.
struct MappingRow {
    const MappingLine *line;
    std::uint64_t matched;
    std::uint64_t changed;
    bool counted;    // matched and changed are known (else null)
    std::size_t ids; // ids the line gives a value
};

// Calls visit(row) for each mapping line of r in line order, those that gave no id a value
// among them.
template <typename Visit>
void forEachMapping(const RunRecord &r, Visit visit) {
    const bool counted = r.matched.size() == r.mappings.size() && !r.mappings.empty();
    std::size_t i = 0;
    std::size_t k = 0;
    while (i < r.mappings.size() || k < r.idleMappings.size()) {
        const bool idle =
            i == r.mappings.size() ||
            (k < r.idleMappings.size() && r.idleMappings[k].number < r.mappings[i].number);
        if (idle) {
            visit(MappingRow{&r.idleMappings[k++], 0, 0, true, 0});
        } else {
            const MappingLine &m = r.mappings[i];
            visit(MappingRow{&m, counted ? r.matched[i] : 0, counted ? r.changed[i] : 0,
                             counted && m.type != 0, m.ids});
            ++i;
        }
    }
}

json mappingOf(const MappingRow &row) {
    const MappingLine &m = *row.line;
    return json{{"line", m.number},
                {"type", std::string(1, m.type)},
                {"first", m.first},
                {"last", m.last},
                {"target", m.target},
                {"read_as_written", !m.readOtherwise},
                {"text", validUtf8(m.written)},
                {"ids", row.ids},
                {"matched", row.counted ? json(row.matched) : json(nullptr)},
                {"changed", row.counted ? json(row.changed) : json(nullptr)}};
}

// Appends to text the list of mapping lines, one object a line, indented as the library
// indents this depth of the report. Its strings are written by the library itself.
void appendMappings(const RunRecord &r, std::string &text) {
    bool any = false;
    char number[24];
    const auto member = [&](const char *name, std::uint64_t value, bool known = true) {
        text += ", \"";
        text += name;
        text += "\": ";
        if (known) {
            const std::to_chars_result c = std::to_chars(number, number + sizeof number, value);
            text.append(number, c.ptr);
        } else {
            text += "null";
        }
    };
    forEachMapping(r, [&](const MappingRow &row) {
        const MappingLine &m = *row.line;
        text += any ? ",\n  {\"line\": " : "[\n  {\"line\": ";
        any = true;
        const std::to_chars_result c = std::to_chars(number, number + sizeof number, m.number);
        text.append(number, c.ptr);
        text += ", \"type\": ";
        text += json(std::string(1, m.type)).dump();
        member("first", m.first);
        member("last", m.last);
        member("target", m.target);
        text += m.readOtherwise ? ", \"read_as_written\": false" : ", \"read_as_written\": true";
        member("ids", row.ids);
        member("matched", row.matched, row.counted);
        member("changed", row.changed, row.counted);
        text += ", \"text\": ";
        text += json(validUtf8(m.written)).dump();
        text += "}";
    });
    text += any ? "\n ]" : "[]";
}

bool startsWith(const std::string &text, const std::string &start) {
    return text.compare(0, start.size(), start) == 0;
}

// What an error or warning line of the run is about, from the subject it starts with (the
// messages are "subject: why"): "configuration", "input", "output", "report", "picture",
// "backup", "resources" (memory, open files) or "run" (anything else: another run, a signal).
std::string kindOf(const std::string &text, const std::string &config) {
    const std::string configName = config == "-" ? "standard input" : config;
    if (startsWith(text, configName + ":") || startsWith(text, "configuration")) {
        return "configuration";
    }
    for (const char *key : {"MAP input", "IDX input", "STATIC input"}) {
        if (startsWith(text, key)) {
            return "input";
        }
    }
    if (startsWith(text, "--report")) {
        return "report";
    }
    if (startsWith(text, "--picture") || startsWith(text, "change picture")) {
        return "picture";
    }
    if (startsWith(text, "backup")) {
        return "backup";
    }
    if (startsWith(text, "out of memory") || startsWith(text, "the run needs")) {
        return "resources";
    }
    const std::string subject = text.substr(0, text.find(": "));
    for (const char *name : {"map.mul", "staidx.mul", "statics.mul"}) {
        const std::string n = name;
        if (subject == n ||
            (subject.size() > n.size() &&
             subject.compare(subject.size() - n.size() - 1, std::string::npos, "/" + n) == 0)) {
            return "output";
        }
    }
    if (startsWith(text, "output") || startsWith(text, "two outputs") ||
        startsWith(text, "statics data output") || startsWith(text, "map output") ||
        text.find(" not written") != std::string::npos) {
        return "output";
    }
    return "run";
}

// A path as the configuration writes it, without the blanks around it that reading drops.
std::string pathAsRead(const std::string &path) {
    const char *const blanks = " \t\v\f";
    const std::size_t start = path.find_first_not_of(blanks);
    if (start == std::string::npos) {
        return path;
    }
    return path.substr(start, path.find_last_not_of(blanks) + 1 - start);
}

} // namespace

std::string reportText(const RunRecord &r) {
    json j;
    j["format"] = kReportFormat;
    j["version"] = kUpdatemapVersion;
    json arguments = json::array();
    for (const std::string &a : r.arguments) {
        arguments.push_back(validUtf8(a));
    }
    j["arguments"] = arguments;
    j["config"] = validUtf8(r.config);
    j["dry_run"] = r.dryRun;
    j["exit_status"] = r.exitStatus;
    json inputs = json::array();
    for (const RecordedInput &in : r.inputs) {
        inputs.push_back({{"key", in.key},
                          {"path", validUtf8(pathAsRead(in.path))},
                          {"opened", nullable(in.opened)},
                          {"size", in.opened.empty() ? json(nullptr) : json(in.size)},
                          {"regular", in.regular}});
    }
    j["inputs"] = inputs;
    json outputs = json::array();
    for (const RecordedOutput &out : r.outputs) {
        outputs.push_back({{"name", validUtf8(out.name)},
                           {"path", validUtf8(out.path)},
                           {"size", out.hasSize ? json(out.size) : json(nullptr)},
                           {"outcome", out.outcome},
                           {"backup", nullable(out.backup)}});
    }
    j["outputs"] = outputs;
    // The configuration's warnings are among the run's warnings; its lines that did not
    // convert are its problems.
    json problems = json::array();
    json warnings = json::array();
    for (const ConfigProblem &p : r.problems) {
        json item = {{"line", p.line},
                     {"kind", p.kind},
                     {"text", validUtf8(p.text)},
                     {"message", validUtf8(p.message)}};
        (p.kind == "not-converted" ? problems : warnings).push_back(std::move(item));
    }
    j["problems"] = problems;
    j["unlisted_problems"] = r.unlistedProblems;
    // The mapping lines, hundreds of objects in a long configuration, are written as text into
    // the place the library leaves for them, as the inventory's lists are.
    j["mappings"] = json::array();
    json passes = json::object();
    if (r.map.ran) {
        passes["map"] = {{"cells", r.map.units},
                         {"terrain_changed", r.map.changed},
                         {"bytes_in", r.map.bytesIn},
                         {"bytes_out", r.map.bytesOut},
                         {"seconds", r.map.seconds}};
    }
    if (r.statics.ran) {
        passes["statics"] = {
            {"records", r.statics.units},          {"art_changed", r.statics.changed},
            {"hue_changed", r.statics.hueChanged}, {"bytes_in", r.statics.bytesIn},
            {"bytes_out", r.statics.bytesOut},     {"seconds", r.statics.seconds}};
    }
    j["passes"] = passes;
    if (r.hasMapSize) {
        json regions = json::array();
        for (const CellRect &c : r.regions) {
            regions.push_back({c.x1, c.y1, c.x2, c.y2});
        }
        j["map"] = {{"width", r.geometry.width},
                    {"height", r.geometry.height},
                    {"regions", regions},
                    {"picture", nullable(r.picture)}};
    }
    // The inventory's lists, thousands of rows at full size, are written as text into the
    // place the library leaves for them: built as values they cost more than counting the
    // records did.
    j["inventory"] = {{"terrain", json::array()}, {"art", json::array()}, {"hue", json::array()}};
    json errors = json::array();
    for (const std::string &e : r.errors) {
        errors.push_back({{"kind", kindOf(e, r.config)}, {"message", validUtf8(e)}});
    }
    j["errors"] = errors;
    for (const std::string &w : r.warnings) {
        warnings.push_back({{"line", nullptr},
                            {"kind", kindOf(w, r.config)},
                            {"text", nullptr},
                            {"message", validUtf8(w)}});
    }
    j["warnings"] = warnings;
    const std::string head = j.dump(1);
    // A line break inside a string is written as an escape, so these texts with their line
    // breaks can only be the report's own places for the lists.
    static const std::string kEmptyInventory =
        "\n \"inventory\": {\n  \"art\": [],\n  \"hue\": [],\n  \"terrain\": []\n }";
    static const std::string kEmptyMappings = "\n \"mappings\": []";
    const std::size_t inventoryAt = head.find(kEmptyInventory);
    const std::size_t mappingsAt = head.find(kEmptyMappings);
    if (inventoryAt == std::string::npos || mappingsAt == std::string::npos ||
        mappingsAt < inventoryAt + kEmptyInventory.size()) {
        // Not met with this library's layout; the lists as values then.
        j["inventory"] = {{"terrain", inventoryOf(r.inventory.terrain)},
                          {"art", inventoryOf(r.inventory.art)},
                          {"hue", inventoryOf(r.inventory.hue)}};
        json mappings = json::array();
        forEachMapping(r, [&](const MappingRow &row) { mappings.push_back(mappingOf(row)); });
        j["mappings"] = mappings;
        return j.dump(1) + "\n";
    }
    // About 50 bytes an inventory row, 200 a mapping line; the text grows if that is short.
    std::string text;
    text.reserve(head.size() + (r.mappings.size() + r.idleMappings.size()) * 200 +
                 std::size_t{256} * 1024);
    text.append(head, 0, inventoryAt);
    text += "\n \"inventory\": {\n  \"art\": ";
    appendInventory(r.inventory.art, text);
    text += ",\n  \"hue\": ";
    appendInventory(r.inventory.hue, text);
    text += ",\n  \"terrain\": ";
    appendInventory(r.inventory.terrain, text);
    text += "\n }";
    const std::size_t afterInventory = inventoryAt + kEmptyInventory.size();
    text.append(head, afterInventory, mappingsAt - afterInventory);
    text += "\n \"mappings\": ";
    appendMappings(r, text);
    text.append(head, mappingsAt + kEmptyMappings.size(), std::string::npos);
    text += "\n";
    return text;
}

namespace {

// Writes the whole of text to fd; a failure says how much of it went out, where some did (the
// report is then there, cut short).
Status writeWhole(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            return Status::failure(because("cannot write the report", error) +
                                   (done == 0
                                        ? std::string()
                                        : "; it is cut short after " + std::to_string(done) +
                                              " of " + std::to_string(text.size()) + " bytes"));
        }
        done += static_cast<std::size_t>(n);
    }
    return Status();
}

} // namespace

bool reportCutShort(const Status &s) {
    return s.message().find("; it is cut short after ") != std::string::npos;
}

Status writeReportStraight(const std::string &text, const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return Status::failure(because("cannot open", errno));
    }
    Status s = writeWhole(fd, text);
    if (::close(fd) != 0 && errno != EINTR && s.ok()) {
        return Status::failure(because("cannot write the report", errno));
    }
    return s;
}

Status writeReport(const std::string &text, const OutputPlace *place, bool durable,
                   const std::string &backupSuffix, bool *replaced) {
    if (replaced != nullptr) {
        *replaced = false;
    }
    if (place == nullptr) {
        // Whatever the run wrote to standard output before goes first.
        if (std::fflush(stdout) == EOF) {
            return Status::error("standard output", because("cannot write the report", errno));
        }
        const Status s = writeWhole(STDOUT_FILENO, text);
        return s.ok() ? s : Status::error("standard output", s.message());
    }
    OutputFile file;
    Status s = file.create(*place, WarningHandler());
    file.keepBackupAs(backupSuffix);
    if (s.ok()) {
        s = file.write(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    }
    if (s.ok()) {
        s = file.finish(durable);
    }
    if (!s.ok()) {
        file.discard();
        s.add(file.takeLeftBehind());
        return s;
    }
    PublishOptions options;
    options.durable = durable;
    options.background = false;
    const PublishResult r = publishGroup({&file}, options);
    if (replaced != nullptr) {
        *replaced = r.state != Published::Kept;
    }
    Status all = r.status;
    for (const Status &removal : r.removals) {
        all.add(removal);
    }
    return all;
}
