#pragma once

#include <QByteArray>

// Helpers shared by the command builders.
namespace apdu {

// The exchange error of the communicator, also raised for a command that
// cannot be formed.
[[noreturn]] void throwExchangeError();

// Appends the Lc byte and the command data. Data that a one-byte Lc cannot
// count are refused: a wrapped length would make the card read a different
// command.
void appendData(QByteArray &command, const QByteArray &data);

// Reads a big-endian number of `width` bytes at `pos`; bytes past the end
// count as zero.
uint32_t bigEndian(const QByteArray &bytes, int pos, int width);

} // namespace apdu
