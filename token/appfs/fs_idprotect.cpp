/*
 * Maps logical paths onto the card's folders. A path outside the base folder m_base is selected as
 * it stands. A path below the base names either a virtual folder or a file inside one; a virtual
 * folder is a real folder of the base whose 16-byte name element encodes the relative ids. select
 * stores the logical path in m_requested and the card path it resolved to in m_card, and create,
 * list and remove compare the two to choose between plain card commands and virtual-folder
 * handling. Every selectSimple refreshes m_info and m_named from its answer, so walking the base's
 * folders moves the selection: list selects the requested path again afterwards, remove does not.
 */
#include "appfs/fs_idprotect.h"

#include "bertlv.h"
#include "facet_common.h"

#include <algorithm>

namespace libapdu {

namespace {

constexpr unsigned short kMasterFile = 0x3F00;
// Largest piece one read or update binary carries, since its length goes in a single Le or Lc
// byte; bit_size reports the same value.
constexpr std::size_t kPiece = 255;
// A folder name holds 8 ids of 2 bytes each, so a virtual folder lies at most 8 levels below the
// base.
constexpr std::size_t kNameIds = 8;
constexpr std::size_t kNameLength = 16;
// Tag 87 value that marks a folder in a select answer; it is also P1 of a folder create and of a
// folder listing.
constexpr unsigned char kFolderKind = 0x38;
constexpr std::size_t kCapacity = 256;
// Lc of a select by path is one byte.
constexpr std::size_t kMaxPathIds = 127;

bool startsWith(const path& p, const path& prefix)
{
    return p.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), p.begin());
}

path joined(path p, unsigned short id)
{
    p.push_back(id);
    return p;
}

// Two bytes per id, low byte first, zeros after the last.
bytes folderName(const path& relative)
{
    // Example: {0x0B00, 0x0001} gives 00 0B 01 00 followed by twelve zeros; ids past the eighth
    // are dropped, though callers refuse longer paths first.
    bytes name(kNameLength, 0);
    for (std::size_t i = 0; i < relative.size() && i < kNameIds; ++i) {
        name[2 * i] = static_cast<unsigned char>(relative[i]);
        name[2 * i + 1] = static_cast<unsigned char>(relative[i] >> 8);
    }
    return name;
}

path nameIds(const CBERTLV& e)
{
    // The value is padded or cut to 16 bytes and trailing zero ids are dropped, so the name of the
    // example above reads back as {0x0B00, 0x0001}.
    bytes name(kNameLength, 0);
    std::copy_n(e.value, std::min<std::size_t>(e.length, kNameLength), name.begin());
    path ids;
    for (std::size_t i = 0; i < kNameIds; ++i)
        ids.push_back(static_cast<unsigned short>(name[2 * i] | name[2 * i + 1] << 8));
    while (!ids.empty() && ids.back() == 0)
        ids.pop_back();
    return ids;
}

// Zero ids end a folder name: a path below the base with a zero id would
// name one of its ancestors (0000 below E00E/0B00 is E00E/0B00 itself).
path relativeToBase(const path& p, const path& base)
{
    // Callers pass a p that starts with base (checked by startsWith), so the iterator arithmetic
    // stays in range.
    path relative(p.begin() + static_cast<std::ptrdiff_t>(base.size()), p.end());
    if (std::find(relative.begin(), relative.end(), 0) != relative.end())
        LIBAPDU_RAISE(0x6A82);
    return relative;
}

// An element of a select answer: absent is fine, malformed is not.
bool item(const CBERTLV& parent, std::uint32_t tag, CBERTLV& out)
{
    switch (parent.find(tag, nullptr, out)) {
    case CBERTLV::found:
        return true;
    case CBERTLV::absent:
        return false;
    case CBERTLV::malformed:
        break;
    }
    LIBAPDU_RAISE(0x6281);
}

// A status word 6A80 to a folder create means the card has no room.
void raiseCreate(IApplet& applet, const bytes& answer, bool folder)
{
    fsutil::RaiseReplacing(applet, answer, 0x6A80, folder ? 0x6400 : 0x6A80);
}

}  // namespace

CFSIdprotect::CFSIdprotect(IApplet* applet)
    : m_applet(applet), m_base{0x3F00, 0x3000, 0x3002, 0x5000}, m_info(fsutil::NothingSelected())
{
}

CFSIdprotect::~CFSIdprotect() = default;

bool CFSIdprotect::selectSimple(const path& cardPath)
{
    // Lc is twice the id count, so 127 ids give 254, the most one byte holds.
    if (cardPath.size() > kMaxPathIds)
        LIBAPDU_RAISE(0x6A82);
    bytes command{0x80, 0xA4, 0x08, 0x0C, static_cast<unsigned char>(2 * cardPath.size())};
    for (unsigned short id : cardPath)
        fsutil::PutBe16(command, id);
    command.push_back(0x00);
    const bytes answer = Transmit(*m_applet, command, kCapacity);

    // Fields the answer lacks keep their values; nothing changes when the
    // answer is malformed.
    CFileInfo d = m_info;
    bool named = false;
    path name;
    CBERTLV fcp, e;
    if (item(CBERTLV::root(answer), 0x62, fcp)) {
        if (item(fcp, 0x87, e))
            d.type = e.number() == kFolderKind ? 2 : 1;
        if (item(fcp, 0x80, e))
            d.size = static_cast<unsigned short>(e.number());
        if (d.type == 2)
            d.size = 0;
        // A folder's write access is its second access byte and it has no read access; a file
        // takes byte 1 as read and byte 3 as write access, so a shorter element is malformed.
        if ((d.type == 1 || d.type == 2) && item(fcp, 0x86, e)) {
            if (e.length < (d.type == 2 ? 2u : 4u))
                LIBAPDU_RAISE(0x6281);
            d.readAccess = d.type == 2 ? 0 : e.value[1];
            d.writeAccess = d.type == 2 ? e.value[1] : e.value[3];
        }
        if (item(fcp, 0x84, e)) {
            named = true;
            // m_named is the base followed by the name's ids, the logical path the folder stands
            // for; an answer without a name leaves the last one in place.
            name = m_base;
            const path ids = nameIds(e);
            name.insert(name.end(), ids.begin(), ids.end());
        }
    }
    m_info = d;
    if (named)
        m_named = name;
    return named;
}

unsigned short CFSIdprotect::selectName(const path& relative)
{
    if (relative.size() > kNameIds)
        LIBAPDU_RAISE(0x6A82);
    bytes command{0x80, 0xA4, 0x04, 0x0C, static_cast<unsigned char>(kNameLength)};
    const bytes name = folderName(relative);
    command.insert(command.end(), name.begin(), name.end());
    command.push_back(0x00);
    const bytes answer = Transmit(*m_applet, command, kCapacity);
    CBERTLV fcp, id;
    // The fid comes from tag 83; without an FCP holding it there is no way to tell which folder
    // matched.
    if (CBERTLV::root(answer).find(0x62, nullptr, fcp) != CBERTLV::found || fcp.length == 0 ||
        fcp.find(0x83, nullptr, id) != CBERTLV::found)
        LIBAPDU_RAISE(0x6281);
    return static_cast<unsigned short>(id.number());
}

void CFSIdprotect::select(path p)
{
    // A path that does not begin at the master file is taken relative to the base, so {0x0001}
    // becomes 3F00/3000/3002/5000/0001.
    if (p.empty() || p.front() != kMasterFile)
        p.insert(p.begin(), m_base.begin(), m_base.end());
    m_requested = p;
    m_card.clear();

    // Outside the base the logical and card paths are the same.
    if (!startsWith(p, m_base)) {
        m_card = p;
        selectSimple(p);
        return;
    }
    if (p.size() == m_base.size()) {
        m_card = m_base;
        try {
            selectSimple(m_base);
        } catch (const IException&) {
            // The base folder is made on the first select of it that fails.
            selectSimple(path(m_base.begin(), m_base.end() - 1));
            createSimple(m_base.back(), FileMakeDirInfo(AppletToAdapter(m_applet)));
            selectSimple(m_base);
        }
        return;
    }

    // If both attempts below fail, m_card stays the base while m_requested holds p.
    m_card = m_base;
    path relative = relativeToBase(p, m_base);
    selectSimple(m_base);
    // As a virtual folder...
    try {
        // Example: base+{1,2} is first looked up as the folder named {1,2}; failing that, as file
        // 0002 in the folder named {1}.
        const path folder = joined(m_base, selectName(relative));
        selectSimple(folder);
        m_card = folder;
        return;
    } catch (const IException&) {
    }
    // ...else as a file in one.
    const unsigned short last = relative.back();
    relative.pop_back();
    // A single id that names no folder is refused: the base holds only virtual folders.
    if (relative.empty())
        LIBAPDU_RAISE(0x6A82);
    try {
        const path file = joined(joined(m_base, selectName(relative)), last);
        selectSimple(file);
        m_card = file;
    } catch (const IException&) {
        LIBAPDU_RAISE(0x6A82);
    }
}

bool CFSIdprotect::existsBelow(unsigned short id)
{
    try {
        // This select moves m_requested, m_card and m_info to the child, so callers select again
        // afterwards; 0x6A89 propagates, and any other failure counts as absent.
        select(joined(m_requested, id));
    } catch (const IException& e) {
        if (e.code() == 0x6A89)
            throw;
        return false;
    }
    return true;
}

void CFSIdprotect::create(unsigned short id, CFileInfo info)
{
    checkCreateId(id);
    if (info.size >= 0x8000)
        LIBAPDU_RAISE(0x6400);
    if (m_requested.empty())
        LIBAPDU_RAISE(0x6283);

    const bool atBase = m_card == m_base;
    // A plain create is used below a real folder outside the base and for a file in a virtual
    // folder, where m_card differs from m_requested; a folder below a virtual folder, or anything
    // at the base, becomes a new virtual folder.
    if (!atBase && !(info.type == 2 && m_card != m_requested)) {
        if (info.type == 1 && m_card != m_requested) {
            // A file in a virtual folder.
            const path folder = m_requested;
            // existsBelow moved the selection, so the folder is selected again before the create.
            if (existsBelow(id))
                LIBAPDU_RAISE(0x6A89);
            select(folder);
        }
        createSimple(id, info);
        return;
    }

    // A virtual folder: the base folder holds nothing else.
    if (!startsWith(m_requested, m_base))
        LIBAPDU_RAISE(0x6A82);
    path relative = relativeToBase(m_requested, m_base);
    relative.push_back(id);
    // Example: a virtual folder 8 levels deep cannot take a child, because the name would need 9
    // ids.
    if (relative.size() > kNameIds)
        LIBAPDU_RAISE(0x6400);
    if (existsBelow(id))
        LIBAPDU_RAISE(0x6A89);
    selectSimple(m_base);
    const std::vector<unsigned short> used = listSimple(2);
    // Picks the lowest fid from 1 to 0xFF that no folder of the base uses: with {1,2,4} in use,
    // fid 3 is chosen.
    unsigned short fid = 1;
    while (fid <= 0xFF && std::find(used.begin(), used.end(), fid) != used.end())
        ++fid;
    if (fid > 0xFF)
        LIBAPDU_RAISE(0x6400);

    // Folder create with the chosen fid, zero size, the 16-byte name and the access bytes; it
    // lands in the base selected above.
    bytes command{0x00, 0xE0, 0x38, 0x00, 0x2E, 0x62, 0x81, 0x2B, 0x8A, 0x01, 0x04, 0x83, 0x02};
    fsutil::PutBe16(command, fid);
    command.insert(command.end(), {0x80, 0x02, 0x00, 0x00, 0x84, static_cast<unsigned char>(kNameLength)});
    const bytes name = folderName(relative);
    command.insert(command.end(), name.begin(), name.end());
    const unsigned char w = info.writeAccess, r = info.readAccess;
    command.insert(command.end(), {0x86, 0x0C, 0x00, w, 0x00, w, 0x00, w, 0x00, w, 0x00, r, 0x00, 0xFF});
    raiseCreate(*m_applet, SendCommand(*m_applet, command, 0), true);
}

void CFSIdprotect::createSimple(unsigned short id, CFileInfo info)
{
    checkCreateId(id);
    if (info.size >= 0x8000)
        LIBAPDU_RAISE(0x6400);
    const unsigned char w = info.writeAccess, r = info.readAccess;
    bytes command;
    if (info.type == 1) {
        command = {0x00, 0xE0, 0x01, 0x00, 0x18, 0x62, 0x81, 0x15, 0x8A, 0x01, 0x04, 0x83, 0x02};
        fsutil::PutBe16(command, id);
        command.insert(command.end(), {0x80, 0x02});
        fsutil::PutBe16(command, info.size);
        command.insert(command.end(), {0x86, 0x08, 0x00, r, 0x00, w, 0x00, w, 0x00, w});
    } else if (info.type == 2) {
        command = {0x00, 0xE0, 0x38, 0x00, 0x1C, 0x62, 0x81, 0x19, 0x8A, 0x01, 0x04, 0x83, 0x02};
        fsutil::PutBe16(command, id);
        command.insert(command.end(), {0x80, 0x02, 0x00, 0x00, 0x86, 0x0C, 0x00, w, 0x00, w, 0x00, w, 0x00, w,
                                       0x00, w, 0x00, w});
    } else {
        // Only types 1 and 2 can be made.
        LIBAPDU_RAISE(0xFACE);
    }
    raiseCreate(*m_applet, SendCommand(*m_applet, command, 0), info.type == 2);
}

std::vector<unsigned short> CFSIdprotect::listSimple(unsigned char kind)
{
    fsutil::CheckListable(m_info, kind);
    bytes answer;
    // The listing is fetched with chaining into one answer; its trailing status word goes to the
    // applet's error mapper and is then cut off, leaving the TLV list.
    m_applet->pack()->chain(bytes{0x80, 0x30, static_cast<unsigned char>(kind == 1 ? 0x01 : kFolderKind), 0x00, 0x00},
                            answer);
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(answer));
    answer.resize(answer.size() - 2);

    // A listing cut short is an error: a partial one would let remove
    // report success with folders left and create pick a fid in use.
    const CBERTLV root = CBERTLV::root(answer);
    std::vector<unsigned short> ids;
    CBERTLV child, previous;
    const CBERTLV* after = nullptr;
    for (;;) {
        // Each search starts after the previous D2 element; that element is copied to previous so
        // that after stays valid while child is overwritten.
        const CBERTLV::Lookup l = root.find(0xD2, after, child);
        if (l == CBERTLV::absent)
            return ids;
        if (l == CBERTLV::malformed || child.length < 2)
            LIBAPDU_RAISE(0x6281);
        // Each fid is the first two value bytes, high byte first.
        ids.push_back(static_cast<unsigned short>(child.value[0] << 8 | child.value[1]));
        previous = child;
        after = &previous;
    }
}

template <class F>
void CFSIdprotect::forEachNamedFolder(F f)
{
    // Each folder of the base is selected in turn, so m_info, m_named and the card's selection end
    // on the last one.
    selectSimple(m_base);
    for (unsigned short id : listSimple(2)) {
        // Only a folder's own answer names it: a folder without a name is
        // never taken for the one selected before it.
        if (selectSimple(joined(m_base, id)))
            f(m_named);
    }
}

std::vector<unsigned short> CFSIdprotect::list(unsigned char kind)
{
    fsutil::CheckListable(m_info, kind);
    if (kind == 1)
        return listSimple(1);
    // A real folder outside the base lists its own subfolders; the base and virtual folders list
    // the named folders exactly one level below them.
    if (m_card == m_requested && m_card != m_base)
        return listSimple(2);

    const path requested = m_requested;
    std::vector<unsigned short> children;
    forEachNamedFolder([&](const path& named) {
        if (named.size() == requested.size() + 1 && startsWith(named, requested))
            children.push_back(named.back());
    });
    // The walk moved the selection, so the requested path is selected again.
    select(requested);
    return children;
}

void CFSIdprotect::remove()
{
    if (m_requested.empty())
        LIBAPDU_RAISE(0x6283);
    // A file, or a real folder outside the base, is removed with one delete of the current
    // selection.
    if (m_info.type == 1 || (m_card == m_requested && m_card != m_base)) {
        removeSimple();
        return;
    }
    const path requested = m_requested;
    // A virtual folder goes with every virtual folder below it.
    std::size_t removed = 0;
    forEachNamedFolder([&](path named) {
        // Each name is cut or zero-padded to the requested length: for requested base+{1,2},
        // base+{1,2,5} matches, while base+{1} pads to base+{1,0} and does not. When the base
        // itself is requested, every named folder matches. removeSimple deletes the folder just
        // selected by the walk.
        named.resize(requested.size(), 0);
        if (named == requested) {
            removeSimple();
            ++removed;
        }
    });
    // A logical folder that no answer names was not removed: not a success.
    if (removed == 0 && requested != m_base)
        LIBAPDU_RAISE(0x6A82);
}

CFileInfo CFSIdprotect::info()
{
    return m_info;
}

void CFSIdprotect::removeSimple()
{
    // P1 01 deletes a folder and 00 a file, going by the type of the last select answer.
    Transmit(*m_applet, bytes{0x00, 0xE4, static_cast<unsigned char>(m_info.type == 2 ? 0x01 : 0x00), 0x00}, 0);
}

void CFSIdprotect::read_bit(bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_info, offset, n, kPiece, 0x6282);
    if (n == 0)
        return;
    // Read binary with the offset in P1-P2 and n in Le; CheckPiece was given kPiece as the limit,
    // so n fits one byte.
    bytes command{0x00, 0xB0};
    fsutil::PutBe16(command, offset);
    command.push_back(static_cast<unsigned char>(n));
    fsutil::ReadPiece(*m_applet, command, piece);
}

void CFSIdprotect::write_bit(const bytes& piece, unsigned short offset)
{
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_info, offset, n, kPiece, 0x6A84);
    if (n == 0)
        return;
    // The command carries file data, so it is held in SecretBytes.
    SecretBytes command(bytes{0x00, 0xD6});
    fsutil::PutBe16(command.get(), offset);
    command.get().push_back(static_cast<unsigned char>(n));
    command.get().insert(command.get().end(), piece.begin(), piece.end());
    Transmit(*m_applet, command.get(), 0);
}

unsigned short CFSIdprotect::bit_size()
{
    return kPiece;
}

}  // namespace libapdu
