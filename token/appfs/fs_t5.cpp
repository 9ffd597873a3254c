/*
 * Drives the T5 token with its own commands, where ids, offsets and lengths go low byte first.
 * select always sends a full path from 3F00 and keeps the 8-byte descriptor it reads back in
 * m_info. remove, list and the piece checks take the current object's type and size from there.
 * Access bytes are not read from the card but taken from the user PIN's path through
 * PinExtractAccess. Some token status words are raised as others, such as 6407 as 6A82.
 */
#include "appfs/fs_t5.h"

#include "facet_common.h"

#include <cstdint>

namespace libapdu {

namespace {

constexpr unsigned short kMasterFile = 0x3F00;
constexpr std::size_t kReadPiece = 255;
// Lc = piece + 4 must fit one byte.
constexpr unsigned short kWritePiece = 251;
constexpr std::size_t kDescriptor = 8;
// 2050 = 2 leading bytes + 1024 two-byte ids.
constexpr std::size_t kListCapacity = 2050;

// Low byte first: 0x1234 is appended as 34 12.
void putLe16(bytes& b, unsigned v)
{
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

// The answer's data once its status word, `from` read as `to`, passed.
bytes raiseReplacing(IApplet& applet, bytes answer, unsigned short from, unsigned short to)
{
    fsutil::RaiseReplacing(applet, answer, from, to);
    // Drops the two-byte status word that SendCommand leaves at the end of the answer.
    answer.resize(answer.size() - 2);
    return answer;
}

}  // namespace

CFST5::CFST5(IApplet* applet) : m_applet(applet), m_info(fsutil::NothingSelected()) {}

CFST5::~CFST5() = default;

unsigned char CFST5::userAccess()
{
    return PinExtractAccess(m_applet->pin()->pathUser());
}

void CFST5::select(path p)
{
    // A path without 3F00 in front gets it, so {0x5000} is sent as 3F00/5000.
    if (p.empty() || p.front() != kMasterFile)
        p.insert(p.begin(), kMasterFile);
    // Lc = 2 * elements + 2 is one byte.
    if (p.size() > 126)
        LIBAPDU_RAISE(0x6A82);
    // Data is a zero byte, the element count, then each id low byte first; with 126 elements Lc is
    // 254. Le asks for the 8-byte descriptor.
    bytes command{0x00, 0xA4, 0x00, 0x00, static_cast<unsigned char>(2 * p.size() + 2), 0x00,
                  static_cast<unsigned char>(p.size())};
    for (unsigned short id : p)
        putLe16(command, id);
    command.push_back(static_cast<unsigned char>(kDescriptor));
    const bytes d = raiseReplacing(*m_applet, SendCommand(*m_applet, command, kDescriptor), 0x6407, 0x6A82);
    if (d.size() != kDescriptor)
        LIBAPDU_RAISE(0x6281);

    CFileInfo info = fsutil::NothingSelected();
    // Bytes 4 and 5 hold the size, low byte first. Byte 2 equal to 2 marks a folder, and for a
    // file a nonzero byte 3 makes reading need the user's access.
    info.size = static_cast<unsigned short>(d[4] | d[5] << 8);
    const unsigned char user = userAccess();
    if (d[2] == 2) {
        info.type = 2;
        info.readAccess = 0;
    } else {
        info.type = 1;
        info.readAccess = d[3] != 0 ? user : 0;
    }
    // Writing always needs the user's access, for files and folders alike.
    info.writeAccess = user;
    m_info = info;
}

void CFST5::create(unsigned short id, CFileInfo info)
{
    checkCreateId(id);
    // Lc 6: the kind (01 for a file, with its read access and size; 02 for a folder, with three
    // zero bytes), then the id. The final zero is Le.
    bytes command{0x00, 0xE0, 0x00, 0x00, 0x06};
    if (info.type == 1) {
        command.insert(command.end(), {0x01, info.readAccess});
        putLe16(command, info.size);
    } else if (info.type == 2) {
        command.insert(command.end(), {0x02, 0x00, 0x00, 0x00});
    } else {
        LIBAPDU_RAISE(0xFACE);
    }
    putLe16(command, id);
    command.push_back(0x00);
    raiseReplacing(*m_applet, SendCommand(*m_applet, command, 0), 0x6408, 0x6A89);
}

void CFST5::remove()
{
    // Without a select of ours the card's own selection is unknown.
    if (m_info.type == 0)
        LIBAPDU_RAISE(0x6283);
    // The single data byte tells the card whether a folder (02) or a file (01) is deleted; 6406 is
    // raised as 6900.
    const bytes command{0x00, 0xE2, 0x00, 0x00, 0x01, static_cast<unsigned char>(m_info.type == 2 ? 0x02 : 0x01)};
    raiseReplacing(*m_applet, SendCommand(*m_applet, command, 0), 0x6406, 0x6900);
}

CFileInfo CFST5::info()
{
    return m_info;
}

std::vector<unsigned short> CFST5::list(unsigned char kind)
{
    if (m_info.type != 2)
        LIBAPDU_RAISE(0x6283);
    const bytes data = Transmit(
        *m_applet, bytes{0x00, 0xD2, 0x00, 0x00, 0x03, 0x00, 0x04, static_cast<unsigned char>(kind == 2 ? 0x02 : 0x01),
                         0x00},
        kListCapacity);
    // Two leading bytes, then whole ids.
    if (data.size() < 2 || data.size() % 2 != 0)
        LIBAPDU_RAISE(0x6281);
    std::vector<unsigned short> ids;
    // An answer of six bytes ending 05 00 02 01 gives ids 0x0005 and 0x0102.
    for (std::size_t i = 2; i < data.size(); i += 2)
        ids.push_back(static_cast<unsigned short>(data[i] | data[i + 1] << 8));
    return ids;
}

void CFST5::write(const bytes& data, unsigned short offset)
{
    // Passes the write piece of 251 to writeInPieces, while bit_size reports the read piece of
    // 255.
    writeInPieces(data, offset, kWritePiece);
}

void CFST5::read_bit(bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_info, offset, n, kReadPiece, 0x6282);
    // Lc 4 carries offset and length, low byte first; the trailing zero is Le.
    bytes command{0x00, 0xB0, 0x00, 0x00, 0x04};
    putLe16(command, offset);
    putLe16(command, static_cast<unsigned>(n));
    command.push_back(0x00);
    fsutil::ReadPiece(*m_applet, command, piece);
}

void CFST5::write_bit(const bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_info, offset, n, kWritePiece, 0x6A84);
    // Sized once: no copy of the content is left in a freed buffer.
    SecretBytes c;
    bytes& command = c.get();
    // Five header bytes, then offset, length and the piece: Lc = n + 4, so a full 251-byte piece
    // gives Lc 255.
    command.reserve(9 + n);
    command.assign({0x00, 0xD0, 0x00, 0x00, static_cast<unsigned char>(n + 4)});
    putLe16(command, offset);
    putLe16(command, static_cast<unsigned>(n));
    command.insert(command.end(), piece.begin(), piece.end());
    Transmit(*m_applet, command, 0);
}

unsigned short CFST5::bit_size()
{
    return kReadPiece;
}

}  // namespace libapdu
