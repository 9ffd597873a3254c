#pragma once
// What a simulated card received and answered, kept for assertions.

#include "sim/Bytes.h"

#include <string>
#include <vector>

namespace sim {

struct ApduRecord {
    std::size_t index = 0; // counts every APDU the card received, from 0
    Bytes command;
    Bytes response;        // data + SW1 SW2; empty when the card was pulled
    std::string applet;    // the applet that answered ("" when none did)
    bool secret = false;   // the command carries a PIN, key or MAC
    bool pulled = false;   // the card vanished instead of answering

    std::uint16_t sw() const;
    bool is(std::uint8_t cla, std::uint8_t ins) const;
};

// Formats for failure messages: the data of a secret command and its answer
// are replaced by their length, never shown.
std::string describeCommand(const ApduRecord& r);
std::string describe(const ApduRecord& r);
std::string describe(const std::vector<ApduRecord>& records);

class ApduLog {
public:
    std::vector<ApduRecord> records;

    std::size_t size() const { return records.size(); }
    bool empty() const { return records.empty(); }
    const ApduRecord& operator[](std::size_t i) const { return records.at(i); }
    const ApduRecord& back() const { return records.back(); }

    // Records whose index is at least `index` (see Card::apduCount()).
    ApduLog since(std::size_t index) const;
    std::size_t count(std::uint8_t cla, std::uint8_t ins) const;
    std::vector<ApduRecord> with(std::uint8_t cla, std::uint8_t ins) const;
    std::vector<Bytes> commands() const;
    std::vector<Bytes> commands(std::uint8_t cla, std::uint8_t ins) const;
    std::string describe() const { return sim::describe(records); }
};

// Compares the recorded commands with a script of patterns. A pattern is hex
// bytes where "??" stands for any one byte, "??{n}" for n bytes of any value,
// and a final "*" for any remaining bytes. Returns "" when every command
// matches, else a message such as
//   "at step 3: unexpected command 80 12 00 00 08, expected 80 10 00 11 0A ??{10}".
// Write PIN, key and MAC bytes as ?? so that no failure message shows them;
// the recorded side of a secret command is shown without its data.
std::string checkScript(const std::vector<ApduRecord>& records, const std::vector<std::string>& script);
bool matchesPattern(const Bytes& bytes, const std::string& pattern);

} // namespace sim
