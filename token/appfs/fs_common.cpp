/*
 * Cuts reads and writes of any length into pieces of at most the family's piece size and passes
 * each to read_bit or write_bit at its running offset, refusing any transfer that would run past
 * offset 0xFFFF. Each piece travels through one wiped buffer. The fsutil helpers build path
 * selects, bound-check single pieces, remap status words and select a file's folder before its
 * removal.
 */
#include "appfs/fs_common.h"

#include "facet_common.h"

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
    // kAddressSpace - offset is at least 1, so the test never wraps; with offset 0xFFF0, 16 bytes
    // pass and 17 raise 0x6282 before any command is sent.
    if (n > kAddressSpace - offset)
        LIBAPDU_RAISE(0x6282);
    const std::size_t s = bit_size();
    // Pieces only shrink: the one buffer holds every piece and is wiped.
    SecretBytes piece(bytes(std::min(n, s)));
    // With n = 500 and s = 240, pieces of 240, 240 and 20 bytes go to offsets 0, 240 and 480.
    for (std::size_t p = 0; p < n; p += s) {
        piece.get().resize(std::min(s, n - p));
        // offset + p stays below 0x10000 by the check above, so the cast keeps the offset whole.
        read_bit(piece.get(), static_cast<unsigned short>(offset + p));
        std::copy(piece.get().begin(), piece.get().end(), buffer.begin() + static_cast<std::ptrdiff_t>(p));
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
    // The same bound as read, but with the write status 0x6A84.
    if (n > kAddressSpace - offset)
        LIBAPDU_RAISE(0x6A84);
    const std::size_t s = pieceSize;
    SecretBytes piece(bytes(std::min(n, s)));
    for (std::size_t p = 0; p < n; p += s) {
        piece.get().resize(std::min(s, n - p));
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(p), piece.get().size(), piece.get().begin());
        write_bit(piece.get(), static_cast<unsigned short>(offset + p));
    }
}

namespace fsutil {

CFileInfo NothingSelected()
{
    CFileInfo i;
    i.type = 0;
    i.size = 0;
    i.readAccess = 0xFF;
    i.writeAccess = 0xFF;
    return i;
}

void PutBe16(bytes& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}

void CheckPiece(const CFileInfo& info, unsigned short offset, std::size_t n, std::size_t most, unsigned short sw)
{
    // offset is tested against info.size before the subtraction, so info.size - offset is never
    // negative.
    if (n > most || offset > info.size || n > static_cast<std::size_t>(info.size - offset))
        LIBAPDU_RAISE(sw);
}

void CheckListable(const CFileInfo& info, unsigned char kind)
{
    if (info.type != 2)
        LIBAPDU_RAISE(0x6283);
    if (kind != 1 && kind != 2)
        LIBAPDU_RAISE(0xFACE);
}

void RaiseReplacing(IApplet& applet, const bytes& answer, unsigned short from, unsigned short to)
{
    IAppError* mapper = applet.error();
    unsigned short sw = mapper->extractSW(answer);
    if (sw == from)
        sw = to;
    mapper->raiseSW(sw);
}

void ReadPiece(IApplet& applet, const bytes& command, bytes& piece)
{
    SecretBytes data(Transmit(applet, command, piece.size()));
    if (data.get().size() != piece.size())
        LIBAPDU_RAISE(0x6282);
    piece.swap(data.get());
}

bytes SelectByPath(unsigned char cla, unsigned char ins, unsigned char p2, const path& rel)
{
    if (rel.size() > 127)
        LIBAPDU_RAISE(0x6A82);
    if (rel.empty())
        return bytes{cla, ins, 0x00, p2, 0x00};
    // Lc is two bytes per id: rel {0x6666, 0x1002} gives Lc 04, then 66 66 10 02 and Le 00. 127
    // ids give Lc 254.
    bytes command{cla, ins, 0x08, p2, static_cast<unsigned char>(2 * rel.size())};
    for (unsigned short id : rel)
        PutBe16(command, id);
    command.push_back(0x00);
    return command;
}

unsigned short SelectParent(IAppFS& fs, const path& current)
{
    if (current.empty())
        LIBAPDU_RAISE(0x6283);
    if (current.size() == 1)
        LIBAPDU_RAISE(0x6900);   // the master file itself
    const unsigned short id = current.back();
    // This changes the current file to the folder, where the caller then removes the returned id.
    fs.select(path(current.begin(), current.end() - 1));
    return id;
}

}  // namespace fsutil

void CFSCommon::checkCreateId(unsigned short id)
{
    if (id == 0x0000 || id == 0x3F00 || id == 0x3FFF || id == 0xFFFF)
        LIBAPDU_RAISE(0x6900);
}

}  // namespace libapdu
