/*
 * Drives the Zul card and its Zul4 model. select resolves a path: relative ones go under 6666, and
 * also under 5000 on FIPS cards. It parses type, size and access from the 6F template of the
 * answer into m_info and keeps the absolute path for remove. create and remove call
 * volatile_update afterwards, which writes a random stamp to 3F00/6666/0001; that select leaves
 * the stamp file as the current object. CFSZul4 differs in its create templates and in the tag for
 * a file's size.
 */
#include "appfs/fs_zul.h"

#include "facet_common.h"
#include "libapdu_crypto.h"

#include <algorithm>
#include <cstdint>

namespace libapdu {

namespace {

constexpr unsigned short kMasterFile = 0x3F00;
constexpr unsigned short kAppRoot = 0x6666;
constexpr unsigned short kFipsRoot = 0x5000;
constexpr unsigned short kStampFile = 0x0001;
constexpr std::size_t kPiece = 255;
constexpr std::size_t kStampLength = 16;
constexpr unsigned char kFolderMark = 0x38;
// The count of ids gathered so far goes into P2, a single byte, so listing stops once more than
// 255 are collected.
constexpr unsigned kMaxListed = 255;
// P1 bit 8 of READ and UPDATE BINARY selects a short EF: offsets stop below.
constexpr std::uint32_t kOffsetLimit = 0x8000;

// The value of `tag` inside the first 6F template of the answer's data.
bool findInFci(const bytes& data, unsigned char tag, tlv::Element& out)
{
    tlv::Element fci;
    // Both lookups must succeed; a tag outside the first 6F template is not found.
    return tlv::Find(data, 0x6F, fci) && tlv::Find(fci, tag, out);
}

// CREATE FILE up to the file id, for a file and for a folder, as each model
// writes its template.
struct CreateHeads {
    // Each head ends with tag 83 and length 02, so the id follows directly.
    bytes file, folder;
};
// Template 6F with descriptor 82 03, whose first byte is 01 for a file and 38 for a folder. For a
// file, Lc 0x1D = 29: 14 bytes of head data, 2 of id, 4 of size tag and 9 of access tag.
const CreateHeads kZulHeads{
    {0x00, 0xE0, 0x00, 0x00, 0x1D, 0x6F, 0x1B, 0x82, 0x03, 0x01, 0x00, 0x00, 0x85, 0x03, 0x00, 0x00, 0x00, 0x83, 0x02},
    {0x00, 0xE0, 0x00, 0x00, 0x1E, 0x6F, 0x1C, 0x82, 0x03, 0x38, 0x00, 0x00, 0x85, 0x03, 0x00, 0x00, 0x00, 0x83, 0x02}};
// Template 62 with one-byte 82 and 85 values; a file's Lc 0x19 = 25, a folder's 0x1A = 26.
const CreateHeads kZul4Heads{
    {0x00, 0xE0, 0x00, 0x00, 0x19, 0x62, 0x17, 0x82, 0x01, 0x01, 0x85, 0x01, 0x00, 0x83, 0x02},
    {0x00, 0xE0, 0x00, 0x00, 0x1A, 0x62, 0x18, 0x82, 0x01, 0x38, 0x85, 0x01, 0x00, 0x83, 0x02}};

// The head, the id, then a file's size under `sizeTag` (a folder's is
// 81 02 00 00) and the access bytes.
bytes createCommand(const CreateHeads& heads, unsigned char sizeTag, unsigned short id, const CFileInfo& info)
{
    const unsigned char w = info.writeAccess;
    bytes command;
    if (info.type == 1) {
        command = heads.file;
        fsutil::PutBe16(command, id);
        command.insert(command.end(), {sizeTag, 0x02});
        fsutil::PutBe16(command, info.size);
        // A file gets its read access and then six copies of the write access; a folder gets eight
        // copies of the write access.
        command.insert(command.end(), {0x86, 0x07, info.readAccess, w, w, w, w, w, w});
    } else if (info.type == 2) {
        command = heads.folder;
        fsutil::PutBe16(command, id);
        command.insert(command.end(), {0x81, 0x02, 0x00, 0x00, 0x86, 0x08, w, w, w, w, w, w, w, w});
    } else {
        LIBAPDU_RAISE(0xFACE);
    }
    return command;
}

}  // namespace

CFSZul::CFSZul(IApplet* applet) : m_applet(applet), m_info(fsutil::NothingSelected()) {}

CFSZul::~CFSZul() = default;

void CFSZul::select(path p)
{
    path rel;
    if (!p.empty() && p.front() == kMasterFile) {
        rel.assign(p.begin() + 1, p.end());
    } else {
        // Relative paths go under 6666, and also under 5000 when the card reports FIPS mode.
        rel.push_back(kAppRoot);
        if (m_applet->info()->isFips())
            rel.push_back(kFipsRoot);
        rel.insert(rel.end(), p.begin(), p.end());
    }
    const bytes fci = Transmit(*m_applet, fsutil::SelectByPath(0x00, 0xA4, 0x00, rel), 256);

    CFileInfo d = fsutil::NothingSelected();
    tlv::Element e;
    if (findInFci(fci, 0x82, e)) {
        // A descriptor byte is what tells a folder from a file.
        if (e.length == 0)
            LIBAPDU_RAISE(0x6281);
        // 0x38 in the first descriptor byte marks a folder. Only a file's size is read, under the
        // tag tag_file_size returns.
        const bool folder = e.value[0] == kFolderMark;
        d.type = folder ? 2 : 1;
        tlv::Element size;
        if (!folder && findInFci(fci, tag_file_size(), size))
            d.size = static_cast<unsigned short>(tlv::Number(size));
    }
    // Without a descriptor the type stays 0 and access is not parsed.
    if (d.type != 0 && findInFci(fci, 0x86, e)) {
        if (e.length == 0)
            LIBAPDU_RAISE(0x6281);
        if (d.type == 2) {
            d.readAccess = 0;
            d.writeAccess = e.value[0];
        } else {
            d.readAccess = e.value[0];
            // A file whose access value has only one byte gets write access 0xFF.
            d.writeAccess = e.length > 1 ? e.value[1] : 0xFF;
        }
    }
    m_info = d;
    m_path.assign(1, kMasterFile);
    m_path.insert(m_path.end(), rel.begin(), rel.end());
}

void CFSZul::sendCreate(const bytes& command)
{
    // 6A80 is raised as 6A89.
    fsutil::RaiseReplacing(*m_applet, SendCommand(*m_applet, command, 256), 0x6A80, 0x6A89);
    volatile_update();
}

void CFSZul::create(unsigned short id, CFileInfo info)
{
    checkCreateId(id);
    sendCreate(createCommand(kZulHeads, tag_file_size(), id, info));
}

void CFSZul::remove()
{
    const unsigned short id = fsutil::SelectParent(*this, m_path);
    bytes command{0x00, 0xE4, 0x00, 0x00, 0x02};
    fsutil::PutBe16(command, id);
    // The id from fsutil::SelectParent is sent big-endian; 6981 is raised as 6900.
    fsutil::RaiseReplacing(*m_applet, SendCommand(*m_applet, command, 0), 0x6981, 0x6900);
    volatile_update();
}

CFileInfo CFSZul::info()
{
    return m_info;
}

std::vector<unsigned short> CFSZul::list(unsigned char kind)
{
    if (m_info.type != 2)
        LIBAPDU_RAISE(0x6283);
    std::vector<unsigned short> ids;
    for (;;) {
        const std::size_t before = ids.size();
        // P1 00 asks for folders and 01 for files. P2 is the count already gathered: after a first
        // page of 40 ids, the next request uses P2 = 40.
        const bytes page = Transmit(
            *m_applet,
            bytes{0x80, 0x16, static_cast<unsigned char>(kind == 2 ? 0x00 : 0x01),
                  static_cast<unsigned char>(before), 0x00},
            256);
        std::size_t pos = 0;
        tlv::Element entry;
        // Each 6F entry is searched for after the previous one, and pos moves past its value.
        // Entries without tag 86 are skipped; the id is read from tag 86.
        while (pos < page.size() && tlv::Find(page.data() + pos, page.size() - pos, 0x6F, entry)) {
            pos = static_cast<std::size_t>(entry.value - page.data()) + entry.length;
            tlv::Element id;
            if (!tlv::Find(entry, 0x86, id))
                continue;
            if (id.length < 2)
                LIBAPDU_RAISE(0x6281);
            ids.push_back(static_cast<unsigned short>(tlv::Number(id)));
        }
        // A page that adds nothing ends the listing, as does passing 255 ids, which keeps P2
        // within one byte.
        if (ids.size() == before || ids.size() > kMaxListed)
            break;
    }
    return ids;
}

void CFSZul::read_bit(bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    // An offset from 0x8000 up would set the top bit of P1.
    if (offset >= kOffsetLimit)
        LIBAPDU_RAISE(0x6282);
    fsutil::CheckPiece(m_info, offset, n, kPiece, 0x6282);
    fsutil::ReadPiece(*m_applet,
                      bytes{0x00, 0xB0, static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset),
                            static_cast<unsigned char>(n)},
                      piece);
}

void CFSZul::write_bit(const bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    if (offset >= kOffsetLimit)
        LIBAPDU_RAISE(0x6A84);
    fsutil::CheckPiece(m_info, offset, n, kPiece, 0x6A84);
    // Sized at once for header and piece. CLA stays 00, P1 and P2 take the offset big-endian, and
    // P3 the length.
    SecretBytes c(bytes(5 + piece.size(), 0x00));
    bytes& command = c.get();
    command[1] = 0xD6;
    command[2] = static_cast<unsigned char>(offset >> 8);
    command[3] = static_cast<unsigned char>(offset);
    command[4] = static_cast<unsigned char>(n);
    std::copy(piece.begin(), piece.end(), command.begin() + 5);
    Transmit(*m_applet, command, 0);
}

unsigned short CFSZul::bit_size()
{
    return kPiece;
}

unsigned char CFSZul::tag_file_size() const
{
    return 0x81;
}

void CFSZul::volatile_update()
{
    // After this select, m_path and m_info describe the stamp file, not the object just created or
    // removed.
    try {
        bytes stamp(kStampLength, 0);
        crypto_random(stamp.data(), static_cast<unsigned int>(stamp.size()));
        select(path{kMasterFile, kAppRoot, kStampFile});
        write(stamp, 0);
    } catch (const IException&) {
        // The stamp only tells other readers that something changed.
    }
}

CFSZul4::CFSZul4(IApplet* applet) : CFSZul(applet) {}
CFSZul4::~CFSZul4() = default;

void CFSZul4::create(unsigned short id, CFileInfo info)
{
    checkCreateId(id);
    // Same as CFSZul::create but with the 62 templates and size tag 0x80.
    sendCreate(createCommand(kZul4Heads, tag_file_size(), id, info));
}

unsigned char CFSZul4::tag_file_size() const
{
    return 0x80;
}

}  // namespace libapdu
