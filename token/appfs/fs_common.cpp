#include "appfs/fs_common.h"

#include <algorithm>
#include <cstdint>

namespace libapdu {

namespace {
// Offsets are 16-bit: a transfer must end at or before this.
constexpr std::uint32_t kAddressSpace = 0x10000;
}

CFSCommon::~CFSCommon() = default;

void CFSCommon::read(bytes& buffer, unsigned short offset)
{
    const std::size_t n = buffer.size();
    if (n == 0)
        return;
    if (n > kAddressSpace - offset)
        LIBAPDU_RAISE(0x6282);
    const std::size_t s = bit_size();
    bytes piece(std::min(n, s));
    for (std::size_t p = 0; p < n; p += s) {
        piece.resize(std::min(s, n - p));
        read_bit(piece, static_cast<unsigned short>(offset + p));
        std::copy(piece.begin(), piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(p));
    }
}

void CFSCommon::write(const bytes& data, unsigned short offset)
{
    writeInPieces(data, offset, bit_size());
}

void CFSCommon::writeInPieces(const bytes& data, unsigned short offset, unsigned short pieceSize)
{
    const std::size_t n = data.size();
    if (n == 0)
        return;
    if (n > kAddressSpace - offset)
        LIBAPDU_RAISE(0x6A84);
    const std::size_t s = pieceSize;
    bytes piece(std::min(n, s));
    for (std::size_t p = 0; p < n; p += s) {
        piece.resize(std::min(s, n - p));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(p), piece.size(), piece.begin());
        write_bit(piece, static_cast<unsigned short>(offset + p));
    }
}

void CFSCommon::checkCreateId(unsigned short id)
{
    if (id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF)
        LIBAPDU_RAISE(0x6900);
}

}  // namespace libapdu
