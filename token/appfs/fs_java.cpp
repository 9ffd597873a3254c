/*
 * Drives the Java and Joker applets' file systems through one class. Each subclass constructor
 * picks a static table with seven class and instruction pairs. select turns a path into one
 * relative to 3F00, sends it, and keeps the parsed descriptor and the absolute path; create,
 * remove, list and the piece transfers rely on both. create and remove end with volatile_update,
 * which sends a fresh random stamp, and reads and writes go in pieces that fsutil::CheckPiece
 * bounds by the kept descriptor.
 */
#include "appfs/fs_java.h"

#include "facet_common.h"
#include "libapdu_crypto.h"

#include <cstdint>

namespace libapdu {

namespace {

// Pairs follow the order of the JavaFsCodes fields: select, list, read, write, create, remove,
// volatileUpdate. Both tables have static storage, so the reference m_codes in each object stays
// valid for the whole program.
const JavaFsCodes kJavaCodes = {
    {0x00, 0xA4}, {0x80, 0x01}, {0x80, 0x18}, {0x80, 0x15}, {0x80, 0x16}, {0x00, 0xE4}, {0x80, 0x1B},
};
const JavaFsCodes kJokerCodes = {
    {0x80, 0x03}, {0x80, 0x0D}, {0x80, 0x1C}, {0x80, 0x1B}, {0x80, 0x09}, {0x80, 0x01}, {0x80, 0x1D},
};

constexpr unsigned short kMasterFile = 0x3F00;
// Largest write piece: with six bytes of tags, offset and length, Lc = n + 6 stays within one byte
// (245 + 6 = 251).
constexpr std::size_t kPiece = 245;
constexpr std::size_t kMaxDepth = 30;
// list asks for pages whose start index grows by 100; the loop stops at 65400, so at most 655
// pages are requested.
constexpr unsigned kPageSize = 100;
constexpr unsigned kLastPage = 65400;

bytes header(const unsigned char (&ci)[2], unsigned char p1, unsigned char p2)
{
    return bytes{ci[0], ci[1], p1, p2};
}

// 6707 to create or remove means the card refuses the operation.
void raiseRefusal(IApplet& applet, const bytes& answer)
{
    fsutil::RaiseReplacing(applet, answer, 0x6707, 0x6900);
}

}  // namespace

CFSJavaFamily::CFSJavaFamily(IApplet* applet, const JavaFsCodes& codes)
    : m_applet(applet), m_info(fsutil::NothingSelected()), m_codes(codes)
{
}

CFSJavaFamily::~CFSJavaFamily() = default;

void CFSJavaFamily::select(path p)
{
    path rel;
    // A path from the master file is sent without 3F00. Any other path is taken as relative to the
    // application root, so {0x0001} is sent as 6666/5000/0001.
    if (!p.empty() && p.front() == kMasterFile) {
        rel.assign(p.begin() + 1, p.end());
    } else {
        rel = {0x6666, 0x5000};
        rel.insert(rel.end(), p.begin(), p.end());
    }
    const bytes fci =
        Transmit(*m_applet, fsutil::SelectByPath(m_codes.select[0], m_codes.select[1], 0x04, rel), 256);

    CFileInfo d = fsutil::NothingSelected();
    tlv::Element e;
    if (tlv::Find(fci, 0x03, e))
        d.size = static_cast<unsigned short>(tlv::Number(e));
    if (tlv::Find(fci, 0x01, e))
        d.type = tlv::Number(e) == 1 && e.length > 0 ? 2 : 1;
    if (tlv::Find(fci, 0x04, e)) {
        // A file carries read then write access; a folder carries only a write byte and reads as
        // 0. Shorter values leave the defaults of NothingSelected in place.
        if (d.type == 1 && e.length >= 2) {
            d.readAccess = e.value[0];
            d.writeAccess = e.value[1];
        } else if (d.type == 2 && e.length >= 1) {
            d.readAccess = 0;
            d.writeAccess = e.value[0];
        }
    }
    m_info = d;
    // m_path keeps the absolute form, 3F00 first, whichever form the caller used.
    m_path.assign(1, kMasterFile);
    m_path.insert(m_path.end(), rel.begin(), rel.end());
}

void CFSJavaFamily::create(unsigned short id, CFileInfo info)
{
    checkCreateId(id);
    // Sizes from 0x8000 up and paths deeper than 30 elements are refused with 6400 before anything
    // is sent.
    if (info.size >= 0x8000)
        LIBAPDU_RAISE(0x6400);
    if (m_path.size() > kMaxDepth)
        LIBAPDU_RAISE(0x6400);
    bytes command = header(m_codes.create, 0x01, 0x00);
    // Lc 0x12 = 18: tag 01 (3 bytes), tag 02 with the id (4), tag 03 with the size (4), tag 04
    // with five access bytes (7). A folder sends size 0 and fills all five access bytes with its
    // write byte.
    command.push_back(0x12);
    if (info.type == 1) {
        command.insert(command.end(), {0x01, 0x01, 0x02, 0x02, 0x02});
        fsutil::PutBe16(command, id);
        command.insert(command.end(), {0x03, 0x02});
        fsutil::PutBe16(command, info.size);
        command.insert(command.end(), {0x04, 0x05, info.readAccess, info.writeAccess, info.writeAccess,
                                       info.writeAccess, info.writeAccess});
    } else if (info.type == 2) {
        command.insert(command.end(), {0x01, 0x01, 0x01, 0x02, 0x02});
        fsutil::PutBe16(command, id);
        command.insert(command.end(), {0x03, 0x02, 0x00, 0x00});
        command.insert(command.end(), {0x04, 0x05, info.writeAccess, info.writeAccess, info.writeAccess,
                                       info.writeAccess, info.writeAccess});
    } else {
        LIBAPDU_RAISE(0xFACE);
    }
    raiseRefusal(*m_applet, SendCommand(*m_applet, command, 256));
    volatile_update();
}

void CFSJavaFamily::remove()
{
    // The id that fsutil::SelectParent returns for m_path becomes the two data bytes of the delete
    // command.
    const unsigned short id = fsutil::SelectParent(*this, m_path);
    bytes command = header(m_codes.remove, 0x00, 0x00);
    command.push_back(0x02);
    fsutil::PutBe16(command, id);
    raiseRefusal(*m_applet, SendCommand(*m_applet, command, 0));
    volatile_update();
}

CFileInfo CFSJavaFamily::info()
{
    return m_info;
}

std::vector<unsigned short> CFSJavaFamily::list(unsigned char kind)
{
    fsutil::CheckListable(m_info, kind);
    std::vector<unsigned short> ids;
    for (unsigned start = 0;; start += kPageSize) {
        // P1 02 asks for files and 01 for folders; the data is tag 09 with the big-endian start
        // index.
        bytes command = header(m_codes.list, kind == 1 ? 0x02 : 0x01, 0x00);
        command.insert(command.end(), {0x04, 0x09, 0x02});
        fsutil::PutBe16(command, start);
        command.push_back(0xCD);
        const bytes page = Transmit(*m_applet, command, 256);

        tlv::Element e;
        // Tag 0A holds the page's ids as big-endian pairs, so an odd length is raised as 6281.
        if (!tlv::Find(page, 0x0A, e) || e.length % 2 != 0)
            LIBAPDU_RAISE(0x6281);
        for (std::size_t i = 0; i < e.length; i += 2)
            ids.push_back(static_cast<unsigned short>(e.value[i] << 8 | e.value[i + 1]));
        if (!tlv::Find(page, 0x0B, e))
            LIBAPDU_RAISE(0x6281);
        // A zero in tag 0B ends the listing.
        if (tlv::Number(e) == 0 || start == kLastPage)
            break;
    }
    return ids;
}

void CFSJavaFamily::read_bit(bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    // The piece is capped at 255, the most a one-byte Le can ask for.
    fsutil::CheckPiece(m_info, offset, n, 0xFF, 0x6282);
    bytes command = header(m_codes.read, 0x00, 0x00);
    command.insert(command.end(), {0x04, 0x0E, 0x02});
    fsutil::PutBe16(command, offset);
    command.push_back(static_cast<unsigned char>(n));
    fsutil::ReadPiece(*m_applet, command, piece);
}

void CFSJavaFamily::write_bit(const bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_info, offset, n, kPiece, 0x6A84);
    // Sized once: no copy of the content is left in a freed buffer.
    SecretBytes c(header(m_codes.write, 0x00, 0x00));
    bytes& command = c.get();
    // Four header bytes, Lc and six bytes of tags, offset and length, plus the piece: for n = 245
    // this reserves 256 bytes and Lc is 251.
    command.reserve(command.size() + 7 + n);
    command.insert(command.end(), {static_cast<unsigned char>(n + 6), 0x0E, 0x02});
    fsutil::PutBe16(command, offset);
    command.insert(command.end(), {0x10, static_cast<unsigned char>(n)});
    command.insert(command.end(), piece.begin(), piece.end());
    Transmit(*m_applet, command, 0);
}

unsigned short CFSJavaFamily::bit_size()
{
    return kPiece;
}

void CFSJavaFamily::volatile_update()
{
    bytes stamp(16, 0);
    crypto_random(stamp.data(), static_cast<unsigned int>(stamp.size()));
    // Setting the lowest bit makes the first stamp byte nonzero.
    stamp[0] |= 0x01;
    bytes command = header(m_codes.volatileUpdate, 0x00, 0x00);
    // Lc 0x12 = 18 covers tag 10, its length 16 and the 16 stamp bytes.
    command.insert(command.end(), {0x12, 0x10, 0x10});
    command.insert(command.end(), stamp.begin(), stamp.end());
    Transmit(*m_applet, command, 0);
}

// The Java and Joker classes differ only in the code table passed here.
CFSJava::CFSJava(IApplet* applet) : CFSJavaFamily(applet, kJavaCodes) {}
CFSJava::~CFSJava() = default;

CFSJoker::CFSJoker(IApplet* applet) : CFSJavaFamily(applet, kJokerCodes) {}
CFSJoker::~CFSJoker() = default;

}  // namespace libapdu
