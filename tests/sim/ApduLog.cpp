/*
 * Queries and formats the card's APDU log and checks recorded commands against scripts of hex
 * patterns. The describe functions build failure text and hide the data of secret exchanges,
 * keeping only the header and status word. The log queries filter records by received index or by
 * CLA/INS and return copies. The script checker turns each pattern into tokens, matches one
 * pattern per command, and reports the first step that differs.
 */
#include "sim/ApduLog.h"

#include <cctype>
#include <stdexcept>

namespace sim {

std::uint16_t ApduRecord::sw() const
{
    if (response.size() < 2)
        return 0;
    // SW1 SW2 are the last two response bytes. A pulled card leaves the response empty, which
    // reads as 0.
    return std::uint16_t(response[response.size() - 2] << 8 | response.back());
}

bool ApduRecord::is(std::uint8_t cla, std::uint8_t ins) const
{
    return command.size() >= 2 && command[0] == cla && command[1] == ins;
}

std::string describeCommand(const ApduRecord& r)
{
    // A secret command keeps its five header bytes (CLA INS P1 P2 Lc); only the byte count of the
    // rest is shown.
    if (!r.secret || r.command.size() <= 5)
        return toHex(r.command);
    return toHex(r.command.data(), 5) + " <" + std::to_string(r.command.size() - 5) + " bytes hidden>";
}

std::string describe(const ApduRecord& r)
{
    std::string s = "#" + std::to_string(r.index) + " " + describeCommand(r) + " -> ";
    if (r.pulled)
        return s + "(card pulled)";
    // For a secret answer the data are counted but not shown, while SW1 SW2 stay visible. An
    // answer of just two bytes is shown in full.
    if (r.secret && r.response.size() > 2)
        return s + "<" + std::to_string(r.response.size() - 2) + " bytes hidden> " +
               toHex(r.response.data() + r.response.size() - 2, 2);
    return s + toHex(r.response);
}

std::string describe(const std::vector<ApduRecord>& records)
{
    std::string s;
    for (const auto& r : records)
        s += describe(r) + "\n";
    return s;
}

// Filters on each record's own index, not on its position in the vector, so an index from
// Card::apduCount() still works after clearLog() dropped earlier records.
ApduLog ApduLog::since(std::size_t index) const
{
    ApduLog out;
    for (const auto& r : records)
        if (r.index >= index)
            out.records.push_back(r);
    return out;
}

std::size_t ApduLog::count(std::uint8_t cla, std::uint8_t ins) const { return with(cla, ins).size(); }

std::vector<ApduRecord> ApduLog::with(std::uint8_t cla, std::uint8_t ins) const
{
    std::vector<ApduRecord> out;
    for (const auto& r : records)
        if (r.is(cla, ins))
            out.push_back(r);
    return out;
}

std::vector<Bytes> ApduLog::commands() const
{
    std::vector<Bytes> out;
    for (const auto& r : records)
        out.push_back(r.command);
    return out;
}

std::vector<Bytes> ApduLog::commands(std::uint8_t cla, std::uint8_t ins) const
{
    std::vector<Bytes> out;
    for (const auto& r : records)
        if (r.is(cla, ins))
            out.push_back(r.command);
    return out;
}

namespace {

// One pattern element: a literal byte, `count` bytes of any value, or the rest of the command.
struct Token {
    enum Kind { byte, any, rest } kind;
    std::uint8_t value = 0;
    std::size_t count = 1;
};

std::vector<Token> tokens(const std::string& pattern)
{
    std::vector<Token> out;
    std::size_t i = 0;
    auto skipSpace = [&] {
        while (i < pattern.size() && std::isspace(static_cast<unsigned char>(pattern[i])))
            ++i;
    };
    for (skipSpace(); i < pattern.size(); skipSpace()) {
        if (pattern[i] == '*') {
            out.push_back({Token::rest});
            ++i;
            continue;
        }
        if (pattern.compare(i, 2, "??") == 0) {
            i += 2;
            std::size_t n = 1;
            if (i < pattern.size() && pattern[i] == '{') {
                std::size_t end = pattern.find('}', i);
                if (end == std::string::npos)
                    throw std::invalid_argument("unclosed {n} in pattern \"" + pattern + "\"");
                // std::stoul throws std::invalid_argument when the braces hold no number.
                n = std::stoul(pattern.substr(i + 1, end - i - 1));
                i = end + 1;
            }
            out.push_back({Token::any, 0, n});
            continue;
        }
        // Each literal byte must be two adjacent hex digits. A lone digit or a digit followed by a
        // space makes hex() throw for an odd number of digits.
        Bytes b = hex(pattern.substr(i, 2));
        out.push_back({Token::byte, b[0]});
        i += 2;
    }
    return out;
}

} // namespace

// Walks the tokens with a byte position. A "*" accepts at once, so any tokens after it are never
// checked.
bool matchesPattern(const Bytes& bytes, const std::string& pattern)
{
    std::size_t pos = 0;
    for (const Token& t : tokens(pattern)) {
        switch (t.kind) {
        case Token::rest:
            return true;
        case Token::any:
            pos += t.count;
            if (pos > bytes.size())
                return false;
            break;
        case Token::byte:
            if (pos >= bytes.size() || bytes[pos] != t.value)
                return false;
            ++pos;
            break;
        }
    }
    // Without "*", the pattern must cover the command exactly. Leftover command bytes make it
    // fail.
    return pos == bytes.size();
}

// Pairs record i with script line i. Steps in the messages are counted from 1. Mismatches are
// checked first, then an extra command, then a missing command.
std::string checkScript(const std::vector<ApduRecord>& records, const std::vector<std::string>& script)
{
    const std::size_t n = std::min(records.size(), script.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!matchesPattern(records[i].command, script[i]))
            return "at step " + std::to_string(i + 1) + ": unexpected command " + describeCommand(records[i]) +
                   ", expected " + script[i];
    }
    if (records.size() > script.size())
        return "at step " + std::to_string(n + 1) + ": unexpected command " + describeCommand(records[n]) +
               ", expected the end of the script";
    if (records.size() < script.size())
        return "at step " + std::to_string(n + 1) + ": no command, expected " + script[n];
    return {};
}

} // namespace sim
