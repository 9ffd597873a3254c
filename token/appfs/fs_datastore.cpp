#include "appfs/fs_datastore.h"

#include "appinfo/info_common.h"
#include "facet_common.h"

#include <algorithm>
#include <array>
#include <set>

namespace libapdu {

namespace {

constexpr unsigned short kMasterFile = 0x3F00;
constexpr unsigned short kMasterTag = 0x3F3F;
constexpr unsigned short kNoObject = 0xFFFF;
constexpr std::size_t kRecord = 7;
constexpr std::size_t kPiece = 240;
constexpr unsigned short kMaxSize = 0x4000;
// A parent is named by one byte of its children's tags.
constexpr unsigned short kLastParent = 0xFF;

const unsigned short kCodeTable[][2] = {
    {0x3F, 0x3F00}, {0xEE, 0xE00E}, {0x0B, 0x0B00}, {0x0C, 0x0C00}, {0x1C, 0x0C01}, {0xC0, 0xCC00},
    {0xC1, 0xCC01}, {0xC2, 0xCC02}, {0xC3, 0xCC03}, {0xC4, 0xCC04}, {0xC5, 0xCC05}, {0xC6, 0xCC06},
    {0xC7, 0xCC07}, {0xC8, 0xCC08}, {0xC9, 0xCC09}, {0xCA, 0xCC10}, {0xCB, 0xCC11}, {0xCC, 0xCC12},
    {0xCD, 0xCC13}, {0xCE, 0xCC14}, {0xCF, 0xCC15}, {0xF0, 0xF000}, {0xF1, 0xF001}, {0xF2, 0xF002},
    {0xF3, 0xF003}, {0xF4, 0xF004}, {0xF5, 0xF005}, {0xF6, 0xF006}, {0xF7, 0xF007}, {0xDE, 0xDE01},
    {0xDF, 0xDE02}, {0xA1, 0x7210}, {0xA2, 0xBAD0}, {0xA3, 0xE1F8}, {0xA4, 0x0043}, {0xA5, 0x1213},
    {0xA6, 0x7000}, {0xA7, 0x130A}, {0xA8, 0x1805}, {0xA9, 0x0001}, {0xAA, 0xA002}, {0xAB, 0x1212},
    {0xAC, 0x5555}, {0xAD, 0x6666}, {0xAE, 0x7777}, {0xAF, 0x0001},
};

unsigned short be16(const bytes& b, std::size_t at)
{
    return static_cast<unsigned short>(b[at] << 8 | b[at + 1]);
}

bytes command(unsigned char p1, std::initializer_list<unsigned char> data)
{
    bytes c;
    c.reserve(data.size() + 6);
    c.assign({0x80, 0x20, p1, 0x00, static_cast<unsigned char>(data.size())});
    for (unsigned char b : data)
        c.push_back(b);
    c.push_back(0x00);
    return c;
}

bytes allocate(unsigned short size)
{
    return command(0x10, {static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)});
}

bytes removal(unsigned short object)
{
    return command(0x20, {static_cast<unsigned char>(object >> 8), static_cast<unsigned char>(object)});
}

// Read directory from `start` on.
bytes directory(unsigned start)
{
    return command(0x60, {static_cast<unsigned char>(start >> 8), static_cast<unsigned char>(start)});
}

// Commit as a new object; returns the new object's id.
unsigned short commitNew(IApplet& applet, bool readProtected, unsigned short tag)
{
    const bytes answer = Transmit(applet,
                                  command(0x50, {0x01, static_cast<unsigned char>(readProtected ? 1 : 0),
                                                 static_cast<unsigned char>(tag >> 8), static_cast<unsigned char>(tag)}),
                                  254);
    if (answer.size() < 2)
        LIBAPDU_RAISE(0x6281);
    return be16(answer, 0);
}

}  // namespace

CFSDataStore::CFSDataStore(IApplet* applet) : m_applet(applet)
{
    m_current.info = fsutil::NothingSelected();
    for (const auto& pair : kCodeTable)
        m_codes.emplace(pair[0], pair[1]);
}

CFSDataStore::~CFSDataStore() = default;

unsigned char CFSDataStore::userAccess() const
{
    return PinExtractAccess(m_applet->pin()->pathUser());
}

unsigned short CFSDataStore::codeOf(unsigned short id) const
{
    for (const auto& c : m_codes)
        if (c.second == id)
            return c.first;
    return 0;
}

bytes CFSDataStore::directoryFrom(unsigned start)
{
    const bytes answer = SendCommand(*m_applet, directory(start), 256);
    IAppError* mapper = m_applet->error();
    const unsigned short sw = mapper->extractSW(answer);
    // More data waiting is not the end of the directory.
    if ((sw >> 8) == 0x61)
        LIBAPDU_RAISE(0x6281);
    mapper->raiseSW(sw);
    bytes data = AnswerData(answer);
    if (data.size() % kRecord != 0)
        LIBAPDU_RAISE(0x6281);
    return data;
}

void CFSDataStore::init()
{
    const unsigned char user = userAccess();
    // Built aside: a directory that fails half-way leaves the old table.
    std::vector<CFileInfoEx> table;
    unsigned start = 0;
    for (;;) {
        const bytes data = directoryFrom(start);
        if (data.empty())
            break;
        unsigned last = 0;
        for (std::size_t at = 0; at < data.size(); at += kRecord) {
            const unsigned object = be16(data, at);
            // Every record must lie past the one before: ids only grow, so
            // the reading ends.
            if (object < start)
                LIBAPDU_RAISE(0x6281);
            start = object + 1;
            last = object;
            const unsigned short tag = be16(data, at + 2);
            const auto code = m_codes.find(tag & 0xFF);
            if (code == m_codes.end())
                continue;
            CFileInfoEx r;
            const unsigned short size = be16(data, at + 5);
            r.info.type = size == 0 ? 2 : 1;
            r.info.size = size;
            r.info.readAccess = data[at + 4] != 0 ? user : 0;
            r.info.writeAccess = user;
            r.id = code->second;
            r.object = static_cast<unsigned short>(object);
            r.tag = tag;
            table.push_back(r);
        }
        if (last == 0xFFFF)
            break;
    }

    // Paths: the first master object is 3F00; every other record hangs
    // below the first record of its parent's object id, as far as that one
    // already has its path.
    const auto master = std::find_if(table.begin(), table.end(),
                                     [](const CFileInfoEx& r) { return r.tag == kMasterTag; });
    if (master != table.end())
        master->location.assign(1, kMasterFile);
    // Only the first record of each object id up to 255 can be a parent.
    std::array<const CFileInfoEx*, kLastParent + 1> parents{};
    for (const CFileInfoEx& r : table)
        if (r.object <= kLastParent && !parents[r.object])
            parents[r.object] = &r;
    for (auto r = table.begin(); r != table.end(); ++r) {
        if (r == master)
            continue;
        if (const CFileInfoEx* p = parents[r->tag >> 8])
            r->location = p->location;
        r->location.push_back(r->id);
    }
    if (table.empty()) {
        CFileInfoEx m;
        m.info.type = 2;
        m.info.size = 0;
        m.info.readAccess = 0;
        m.info.writeAccess = user;
        m.location.assign(1, kMasterFile);
        m.id = kMasterFile;
        m.object = kNoObject;
        m.tag = 0xFFFF;
        table.push_back(m);
    }
    m_table.swap(table);
    m_loaded = true;
}

const CFSDataStore::CFileInfoEx* CFSDataStore::find(const path& p) const
{
    return hosttree::Find(m_table, p);
}

CFSDataStore::CFileInfoEx* CFSDataStore::tableRecord(const CFileInfoEx& r)
{
    for (CFileInfoEx& q : m_table)
        if (q.location == r.location && q.object == r.object)
            return &q;
    return nullptr;
}

void CFSDataStore::select(path p)
{
    if (!m_loaded)
        init();
    m_current = hosttree::Lookup(m_table, std::move(p));
    m_checked = false;
}

void CFSDataStore::checkSelected()
{
    // Every call selects its file first: one check per call serves both
    // the size and the read.
    if (m_checked)
        return;
    checkPath(m_current);
    m_checked = true;
}

void CFSDataStore::newFile(CFileInfoEx& record, unsigned short parent)
{
    const unsigned short code = codeOf(record.id);
    if (code == 0)
        LIBAPDU_RAISE(0x6B00);
    const unsigned short tag = static_cast<unsigned short>((parent << 8) | code);
    Transmit(*m_applet, allocate(record.info.size), 0);
    record.object = commitNew(*m_applet, record.info.readAccess != 0, tag);
    record.tag = tag;
}

void CFSDataStore::create(unsigned short id, CFileInfo info)
{
    const unsigned short size = hosttree::CreatedSize(m_current.info, id, info, kMaxSize);
    if (size != 0 && m_applet->info()->memoryFree() < size)
        LIBAPDU_RAISE(0x6400);
    path p = m_current.location;
    p.push_back(id);
    if (const CFileInfoEx* known = find(p)) {
        // Found on the card by the look of an earlier create in this
        // sequence (a path of several folders): opened as it would have
        // been then.
        if (known->foundByCreate && (known->info.type == 2) == (info.type == 2))
            return;
        LIBAPDU_RAISE(0x6A89);
    }
    if (codeOf(id) == 0)
        LIBAPDU_RAISE(0x6B00);
    // A child's tag has one byte for its parent.
    if (m_current.object != kNoObject && m_current.object > kLastParent)
        LIBAPDU_RAISE(0x6400);
    try {
        // Another context or program may have made the path, or the master
        // object, since the table was read: the directory as it is now
        // decides, and what it holds at the path is opened, never made
        // twice. The folder is the one at its path now.
        std::set<path> known;
        for (const CFileInfoEx& r : m_table)
            known.insert(r.location);
        init();
        for (CFileInfoEx& r : m_table)
            r.foundByCreate = known.count(r.location) == 0;
        const CFileInfoEx* here = find(m_current.location);
        if (!here || here->info.type != 2)
            LIBAPDU_RAISE(0x6A82);
        m_current = *here;
        if (const CFileInfoEx* made = find(p)) {
            if ((made->info.type == 2) != (info.type == 2))
                LIBAPDU_RAISE(0x6A89);
            return;
        }
        if (m_current.location.size() == 1 && m_current.object == kNoObject) {
            CFileInfoEx* master = tableRecord(m_current);
            newFile(m_current, kMasterTag);
            if (master) {
                master->object = m_current.object;
                master->tag = m_current.tag;
            }
        }
        // A child's tag has one byte for its parent.
        if (m_current.object > kLastParent)
            LIBAPDU_RAISE(0x6400);

        CFileInfoEx r;
        r.info.type = info.type;
        r.info.size = size;
        r.info.readAccess = info.readAccess;
        r.info.writeAccess = info.writeAccess;
        r.location = p;
        r.id = id;
        newFile(r, m_current.object);
        m_table.push_back(r);
    } catch (...) {
        // The card may hold what the table does not: read it again.
        m_loaded = false;
        throw;
    }
}

bool CFSDataStore::holds(const std::map<unsigned short, unsigned short>& objects)
{
    // The directory answers in ascending ids from the one asked for: an id
    // up to the answer's last record that it does not name is gone, and
    // only ids beyond that record need another answer.
    auto want = objects.begin();
    while (want != objects.end()) {
        const unsigned asked = want->first;
        const bytes data = directoryFrom(asked);
        if (data.empty())
            return false;
        unsigned previous = asked;
        for (std::size_t at = 0; at < data.size() && want != objects.end(); at += kRecord) {
            const unsigned object = be16(data, at);
            if (object < previous || (at != 0 && object == previous))
                LIBAPDU_RAISE(0x6281);
            previous = object;
            if (want->first < object)
                return false;
            if (want->first == object) {
                if (be16(data, at + 2) != want->second)
                    return false;
                ++want;
            }
        }
    }
    return true;
}

bool CFSDataStore::pathObjects(const CFileInfoEx& r, std::map<unsigned short, unsigned short>& objects) const
{
    // Each folder is the record of its path whose object the tag below it
    // names: a record of a folder that another program removed may share
    // its object id with the one made since.
    const CFileInfoEx* at = &r;
    path up = r.location;
    while (at->object != kNoObject) {
        if (!objects.emplace(at->object, at->tag).second)
            return false;
        if (at->tag == kMasterTag)
            return true;
        if (up.size() < 2)
            return false;
        up.pop_back();
        const unsigned short parent = at->tag >> 8;
        const auto folder = std::find_if(m_table.begin(), m_table.end(), [&](const CFileInfoEx& q) {
            return q.object == parent && q.location == up;
        });
        if (folder == m_table.end())
            return false;
        at = &*folder;
    }
    return true;
}

void CFSDataStore::checkPath(const CFileInfoEx& r)
{
    std::map<unsigned short, unsigned short> objects;
    if (pathObjects(r, objects) && holds(objects))
        return;
    // Another program removed an object of the path and the card may have
    // given its id to another file or folder: nothing goes to it, and the
    // next select reads the directory again.
    m_loaded = false;
    m_checked = false;
    LIBAPDU_RAISE(0x6A82);
}

void CFSDataStore::dropShadows()
{
    bool first = true;
    for (auto it = m_table.begin(); it != m_table.end();) {
        if (it->location != m_current.location) {
            ++it;
            continue;
        }
        if (first) {
            first = false;
            ++it;
            continue;
        }
        // One that is gone already may have left its object id to another
        // file.
        if (holds({{it->object, it->tag}}))
            Transmit(*m_applet, removal(it->object), 256);
        else
            m_loaded = false;
        it = m_table.erase(it);
    }
}

void CFSDataStore::remove()
{
    hosttree::CheckRemovable(m_table, m_current);
    m_checked = false;
    try {
        checkPath(m_current);
        dropShadows();
        Transmit(*m_applet, removal(m_current.object), 256);
    } catch (...) {
        m_loaded = false;
        throw;
    }
    hosttree::DropFirst(m_table, m_current.location);
}

CFileInfo CFSDataStore::info()
{
    // A file's size is the card's only while its object is still that file.
    if (m_current.info.type == 1 && m_current.object != kNoObject)
        checkSelected();
    return m_current.info;
}

std::vector<unsigned short> CFSDataStore::list(unsigned char kind)
{
    // Shadows of one file name it once.
    return hosttree::List(m_table, m_current, kind);
}

void CFSDataStore::write(const bytes& data, unsigned short offset)
{
    const std::size_t n = data.size();
    if (n == 0)
        return;
    if (m_current.info.type != 1 || m_current.id == 0)
        LIBAPDU_RAISE(0x6283);
    const unsigned short size = m_current.info.size;
    if (offset > size || n > static_cast<std::size_t>(size - offset))
        LIBAPDU_RAISE(0x6A84);

    SecretBytes content(bytes(size, 0));
    try {
        checkPath(m_current);
        if (offset != 0 || n != size)
            CFSCommon::read(content.get(), 0);
        std::copy(data.begin(), data.end(), content.get().begin() + offset);

        dropShadows();
        const bytes answer = SendCommand(*m_applet, allocate(size), 0);
        IAppError* mapper = m_applet->error();
        const unsigned short sw = mapper->extractSW(answer);
        // 6F00: the card cannot rewrite the object in place; the content
        // goes into a new object, and the old one is deleted only once the
        // new one is committed.
        const bool recreate = sw == 0x6F00;
        if (recreate)
            Transmit(*m_applet, allocate(size), 0);
        else
            mapper->raiseSW(sw);

        SecretBytes piece;
        piece.get().reserve(kPiece);
        for (std::size_t p = 0; p < size; p += kPiece) {
            const std::size_t k = std::min(kPiece, size - p);
            piece.get().assign(content.get().begin() + static_cast<std::ptrdiff_t>(p),
                               content.get().begin() + static_cast<std::ptrdiff_t>(p + k));
            write_bit(piece.get(), static_cast<unsigned short>(p));
        }

        if (recreate) {
            const unsigned short old = m_current.object;
            const unsigned short fresh = commitNew(*m_applet, m_current.info.readAccess != 0, m_current.tag);
            CFileInfoEx* r = tableRecord(m_current);
            m_current.object = fresh;
            if (r)
                r->object = fresh;
            Transmit(*m_applet, removal(old), 256);
        } else {
            Transmit(*m_applet, command(0x50, {0x00, static_cast<unsigned char>(m_current.object >> 8),
                                               static_cast<unsigned char>(m_current.object)}),
                     254);
        }
    } catch (...) {
        m_loaded = false;
        throw;
    }
}

void CFSDataStore::read(bytes& buffer, unsigned short offset)
{
    if (buffer.empty())
        return;
    if (m_current.info.type != 1 || m_current.id == 0)
        LIBAPDU_RAISE(0x6283);
    fsutil::CheckPiece(m_current.info, offset, buffer.size(), kMaxSize, 0x6282);
    // Before any piece: the object may be another file's now.
    checkSelected();
    CFSCommon::read(buffer, offset);
}

void CFSDataStore::write_bit(const bytes& piece, unsigned short offset)
{
    if (m_current.info.type != 1 || m_current.id == 0)
        LIBAPDU_RAISE(0x6283);
    const std::size_t n = piece.size();
    // The length byte counts offset and length too.
    fsutil::CheckPiece(m_current.info, offset, n, 251, 0x6A84);
    if (n == 0)
        return;
    // Sized once: no copy of the content is left in a freed buffer.
    SecretBytes c;
    c.get().reserve(n + 10);
    c.get().assign({0x80, 0x20, 0x40, 0x00, static_cast<unsigned char>(n + 4)});
    fsutil::PutBe16(c.get(), offset);
    fsutil::PutBe16(c.get(), static_cast<unsigned>(n));
    c.get().insert(c.get().end(), piece.begin(), piece.end());
    c.get().push_back(0x00);
    hosttree::RefusedIfProtected(m_current.info, [&] { Transmit(*m_applet, c.get(), 0); });
}

void CFSDataStore::read_bit(bytes& piece, unsigned short offset)
{
    if (m_current.info.type != 1 || m_current.id == 0)
        LIBAPDU_RAISE(0x6283);
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_current.info, offset, n, 256, 0x6282);
    if (n == 0)
        return;
    bytes c = command(0x30, {static_cast<unsigned char>(m_current.object >> 8),
                             static_cast<unsigned char>(m_current.object), static_cast<unsigned char>(offset >> 8),
                             static_cast<unsigned char>(offset), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n)});
    hosttree::RefusedIfProtected(m_current.info, [&] {
        SecretBytes answer(Transmit(*m_applet, c, 256));
        if (answer.get().size() < n)
            LIBAPDU_RAISE(0x6282);
        std::copy_n(answer.get().begin(), n, piece.begin());
    });
}

unsigned short CFSDataStore::bit_size()
{
    return kPiece;
}

}  // namespace libapdu
