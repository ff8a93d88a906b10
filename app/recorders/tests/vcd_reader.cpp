/*
 * Reads a dump token by token in two phases: the declarations fill `signals` under dotted scope
 * names, then time lines and value records append changes to those traces through a private
 * identifier map. The first fault ends the read with a message, and what was parsed up to then
 * stays in the caller's record. The value lookups walk a trace from its start and stop at the
 * first later change, so they depend on the time order the reader enforces.
 */
#include "app/recorders/tests/vcd_reader.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace {

// Brings a vector to its declared width so that equal values compare equal as text: "101" at width
// 8 becomes "00000101", "x" at width 4 becomes "xxxx". Empty digits become all zeros.
std::string extend(const std::string &bits, uint32_t width)
{
    if (bits.size() >= width) return bits;
    // Left extension as the format has it: x extends with x, 0 and 1 with 0.
    const char fill = bits.empty() || bits[0] == '1' ? '0' : (bits[0] == 'x' ? 'x' : '0');
    return std::string(width - bits.size(), fill) + bits;
}

} // namespace

bool read_vcd(const std::string &text, VcdFile *file, std::string *error)
{
    std::istringstream in(text);
    std::map<std::string, std::string> names; // id -> SCOPE.name
    std::vector<std::string> scopes;
    std::string token;
    bool definitions = true, in_dumpvars = false;
    int64_t now = -1;
    const auto fail = [&](const std::string &what) {
        *error = what;
        return false;
    };
    const auto change = [&](const std::string &id, std::string bits) {
        const auto name = names.find(id);
        if (name == names.end()) return fail("undeclared identifier '" + id + "'");
        // `now` stays -1 until the first time line, which is how a value without a time is
        // noticed.
        if (now < 0) return fail("a value before the first time line");
        VcdTrace &trace = file->signals[name->second];
        // Strings and reals keep their text as it stands; the width and digit checks hold for the
        // other kinds.
        if (trace.kind != "string" && trace.kind != "real") {
            if (bits.size() > trace.width) return fail("value " + bits + " wider than " + name->second);
            for (const char c : bits)
                if (c != '0' && c != '1' && c != 'x') return fail("bad digit in " + bits + " of " + name->second);
            bits = extend(bits, trace.width);
        }
        trace.changes.push_back({now, bits});
        return true;
    };
    while (in >> token) {
        if (definitions) {
            if (token == "$timescale") {
                in >> file->timescale >> token;
            } else if (token == "$scope") {
                std::string kind, name;
                in >> kind >> name >> token;
                scopes.push_back(name);
            } else if (token == "$upscope") {
                if (scopes.empty()) return fail("$upscope without a scope");
                scopes.pop_back();
                in >> token;
            } else if (token == "$var") {
                VcdTrace trace;
                std::string id, name, rest;
                in >> trace.kind >> trace.width >> id >> name;
                // A vector's range, such as [7:0], may stand between the name and $end; it is
                // skipped, as the width was already given.
                while (in >> rest && rest != "$end") {}
                std::string full;
                for (const std::string &scope : scopes) full += scope + ".";
                full += name;
                if (names.count(id) != 0) return fail("identifier '" + id + "' declared twice");
                names[id] = full;
                file->signals[full] = trace;
            } else if (token == "$enddefinitions") {
                in >> token;
                definitions = false;
            } else if (token[0] == '$') {
                while (in >> token && token != "$end") {}
            }
            continue;
        }
        if (token[0] == '#') {
            const int64_t t = std::stoll(token.substr(1));
            if (t < now) return fail("time runs backwards at " + token);
            now = t;
            if (file->first_time < 0) file->first_time = t;
            file->last_time = t;
        } else if (token == "$dumpvars") {
            if (file->dumpvars_time >= 0) return fail("a second $dumpvars block");
            file->dumpvars_time = now;
            // Records inside the block take the normal path below and count as changes at `now`;
            // the flag just tells the block's $end from a stray one.
            in_dumpvars = true;
        } else if (token == "$end") {
            if (!in_dumpvars) return fail("$end outside a block");
            in_dumpvars = false;
        } else if (token == "$comment") {
            while (in >> token && token != "$end") {}
        } else if (token[0] == 'b' || token[0] == 'B') {
            std::string id;
            in >> id;
            if (!change(id, token.substr(1))) return false;
        } else if (token[0] == 'r' || token[0] == 'R') {
            std::string id;
            in >> id;
            const std::string value = token.substr(1);
            char *end = nullptr;
            (void)std::strtod(value.c_str(), &end);
            // The whole text must be consumed; "nan" passes, since strtod accepts it.
            if (value.empty() || *end != '\0') return fail("bad real " + token);
            if (!change(id, value)) return false;
        } else if (token[0] == 's') {
            std::string id;
            in >> id;
            if (!change(id, token.substr(1))) return false;
        } else if (token[0] == '0' || token[0] == '1' || token[0] == 'x') {
            // One-bit records have no blank: "1!" is digit 1 for identifier "!".
            if (!change(token.substr(1), token.substr(0, 1))) return false;
        } else {
            return fail("unexpected '" + token + "'");
        }
    }
    if (definitions) return fail("no $enddefinitions");
    return true;
}

int64_t vcd_value_at(const VcdTrace &trace, int64_t time)
{
    const std::string *bits = nullptr;
    for (const VcdChange &c : trace.changes) {
        // Several changes may share a time and the last of them counts, so the walk ends at a
        // strictly later one.
        if (c.time > time) break;
        bits = &c.bits;
    }
    // A single unknown digit makes the whole number unknown.
    if (bits == nullptr || bits->find('x') != std::string::npos) return VCD_UNKNOWN;
    int64_t value = 0;
    for (const char c : *bits) value = value * 2 + (c == '1' ? 1 : 0);
    return value;
}

double vcd_real_at(const VcdTrace &trace, int64_t time)
{
    double value = std::nan("");
    for (const VcdChange &c : trace.changes) {
        if (c.time > time) break;
        value = std::strtod(c.bits.c_str(), nullptr);
    }
    return value;
}

int64_t vcd_signed_at(const VcdTrace &trace, int64_t time)
{
    const int64_t value = vcd_value_at(trace, time);
    // Tested before the cast, because the low 32 bits of VCD_UNKNOWN are zero and would read as 0.
    if (value == VCD_UNKNOWN) return value;
    // 4294967295 becomes -1.
    return int64_t(int32_t(uint32_t(value)));
}
