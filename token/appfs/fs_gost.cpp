#include "appfs/fs_gost.h"

#include "facet_common.h"

#include <algorithm>
#include <set>

namespace libapdu {

namespace {

constexpr unsigned short kMasterFile = 0x3F00;
constexpr std::uint32_t kPathAttribute = 0x8000F11E;
constexpr std::uint32_t kSizeAttribute = 0x161;
constexpr std::uint32_t kValueAttribute = 0x11;
constexpr std::uint32_t kPrivateLink = 0x8000BADA;
constexpr std::uint32_t kPrivateAttribute = 0x02;
constexpr unsigned char kFileClass = 4;
constexpr unsigned short kMaxSize = 0x4000;
constexpr std::size_t kReadCapacity = 16384;
// A read attribute answer puts 8 bytes before the value.
constexpr std::size_t kValueOffset = 8;
// The largest content that can be read back whole.
constexpr unsigned short kMaxContent = kReadCapacity - kValueOffset;
constexpr int kCreateReserve = 8192;
// The master file and the 127 ids below it that a select by path can name;
// a longer path attribute is malformed.
constexpr std::size_t kMaxPathIds = 128;

// The content object a read-protected file links to, low byte first. A
// link too short to name one is malformed: the file must not be taken for
// one whose content lies in its own object.
unsigned short privateHandle(const bytes& link)
{
    if (link.size() < 2)
        LIBAPDU_RAISE(0x6281);
    return static_cast<unsigned short>(link[0] | link[1] << 8);
}

void putAttribute(bytes& b, std::uint32_t a)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(a >> (8 * i)));
}

// The ids of a path attribute, low byte first; an odd last byte is
// dropped.
path pathOf(const bytes& value)
{
    path p;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
        p.push_back(static_cast<unsigned short>(value[i] | value[i + 1] << 8));
    return p;
}

bytes pathValue(const path& p)
{
    bytes v;
    for (unsigned short id : p) {
        v.push_back(static_cast<unsigned char>(id));
        v.push_back(static_cast<unsigned char>(id >> 8));
    }
    return v;
}
}  // namespace

CFSGost::CFSGost(IApplet* applet) : m_applet(applet)
{
    m_current.info = fsutil::NothingSelected();
}

CFSGost::~CFSGost() = default;

std::vector<unsigned short> CFSGost::listFile()
{
    const bytes data = Transmit(*m_applet, bytes{0x80, 0x12, 0x10, 0x00, 0x00}, 256);
    if (data.size() < 3)
        LIBAPDU_RAISE(0x6281);
    const std::size_t count = static_cast<std::size_t>(data[1] << 8 | data[2]);
    if (data.size() - 3 != 3 * count)
        LIBAPDU_RAISE(0x6281);
    std::vector<unsigned short> handles;
    for (std::size_t at = 3; at < data.size(); at += 3)
        if (data[at + 2] == kFileClass)
            handles.push_back(static_cast<unsigned short>(data[at] << 8 | data[at + 1]));
    return handles;
}

std::vector<CFSGost::CAtribute> CFSGost::listAtr(unsigned short handle)
{
    bytes c{0x80, 0x13, 0x40, 0x00, 0x02};
    fsutil::PutBe16(c, handle);
    c.push_back(0x00);
    SecretBytes data(Transmit(*m_applet, c, 18432));
    const bytes& d = data.get();
    std::vector<CAtribute> out;
    std::size_t at = 0;
    while (at < d.size()) {
        const std::size_t left = d.size() - at;
        if (left < 6)
            LIBAPDU_RAISE(0x6281);
        CAtribute a;
        a.number = static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
                   static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
        const std::size_t n = static_cast<std::size_t>(d[at + 4] << 8 | d[at + 5]);
        if (n > left - 6)
            LIBAPDU_RAISE(0x6281);
        a.value.assign(d.begin() + static_cast<std::ptrdiff_t>(at + 6),
                       d.begin() + static_cast<std::ptrdiff_t>(at + 6 + n));
        out.push_back(std::move(a));
        at += 6 + n;
    }
    return out;
}

unsigned short CFSGost::newFile()
{
    const bytes data = Transmit(*m_applet, bytes{0x80, 0x12, 0x20, 0x00, 0x01, kFileClass, 0x00}, 256);
    if (data.size() < 2)
        LIBAPDU_RAISE(0x6281);
    return static_cast<unsigned short>(data[0] << 8 | data[1]);
}

void CFSGost::removeFile(unsigned short handle)
{
    bytes c{0x80, 0x12, 0x30, 0x00, 0x02};
    fsutil::PutBe16(c, handle);
    c.push_back(0x00);
    Transmit(*m_applet, c, 256);
}

void CFSGost::setAtr(unsigned short handle, std::uint32_t attribute, const bytes& value)
{
    const bytes empty{0x00};
    const bytes& v = value.empty() ? empty : value;
    const std::size_t lc = v.size() + 8;
    if (v.size() > 0xFFFF)
        LIBAPDU_RAISE(0x6A84);
    // Sized once: no copy of the value is left in a freed buffer.
    SecretBytes c;
    bytes& b = c.get();
    b.reserve(v.size() + 16);
    b.assign({0x80, 0x13, 0x30, 0x00});
    if (lc > 255) {
        b.push_back(0x00);
        b.push_back(static_cast<unsigned char>(lc >> 8));
    }
    b.push_back(static_cast<unsigned char>(lc));
    fsutil::PutBe16(b, handle);
    putAttribute(b, attribute);
    fsutil::PutBe16(b, static_cast<unsigned>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
    b.push_back(0x00);
    Transmit(*m_applet, b, 0);
}

bytes CFSGost::getAtr(unsigned short handle, std::uint32_t attribute)
{
    bytes c{0x80, 0x13, 0x20, 0x00, 0x06};
    fsutil::PutBe16(c, handle);
    putAttribute(c, attribute);
    c.push_back(0x00);
    SecretBytes data(Transmit(*m_applet, c, kReadCapacity));
    if (data.get().size() < kValueOffset)
        LIBAPDU_RAISE(0x6281);
    return bytes(data.get().begin() + kValueOffset, data.get().end());
}

CFSGost::CFileInfoEx CFSGost::folderRecord(path p) const
{
    CFileInfoEx r;
    r.info.type = 2;
    r.info.size = 0;
    r.info.readAccess = 0;
    r.info.writeAccess = PinExtractAccess(m_applet->pin()->pathUser());
    r.location = std::move(p);
    return r;
}

void CFSGost::init()
{
    const unsigned char user = PinExtractAccess(m_applet->pin()->pathUser());
    // Built aside: a listing that fails half-way leaves the table empty, and
    // the next select reads it again.
    std::vector<path> folders = {{kMasterFile}, {kMasterFile, 0xE00E}};
    std::set<path> known(folders.begin(), folders.end());
    std::vector<CFileInfoEx> table;
    std::set<unsigned short> privates;
    for (unsigned short handle : listFile()) {
        CFileInfoEx r;
        bool named = false;
        const bytes* link = nullptr;
        std::vector<CAtribute> attributes = listAtr(handle);
        for (const CAtribute& a : attributes) {
            if (a.value.empty())
                continue;
            if (a.number == kPathAttribute) {
                r.location.clear();
                if (a.value.size() / 2 > kMaxPathIds) {
                    // Malformed: the object is no file.
                    named = false;
                    continue;
                }
                r.location = pathOf(a.value);
                named = true;
            } else if (a.number == kSizeAttribute) {
                unsigned v = 0;
                for (unsigned char b : a.value)
                    v = (v << 8 | b) & 0xFFFF;
                r.info.size = static_cast<unsigned short>(v);
            } else if (a.number == kPrivateLink) {
                link = &a.value;
                r.info.readAccess = 1;   // marked; the reference is set below
            } else if (a.number == kPrivateAttribute && a.value == bytes{0x01}) {
                privates.insert(handle);
            }
        }
        const bool shortLink = link && link->size() < 2;
        if (link && !shortLink)
            r.priv = privateHandle(*link);
        // The list holds contents too.
        for (CAtribute& a : attributes)
            Wipe(a.value);
        if (!named || r.location.empty())
            continue;
        if (shortLink)
            LIBAPDU_RAISE(0x6281);
        r.info.type = 1;
        r.info.readAccess = r.info.readAccess ? user : 0;
        r.info.writeAccess = user;
        r.handle = handle;
        for (path up(r.location.begin(), r.location.end() - 1); !up.empty(); up.pop_back()) {
            if (!known.insert(up).second)
                break;
            folders.push_back(up);
        }
        table.push_back(std::move(r));
    }
    // A link to a free handle or to no private object is what a remove cut
    // off after the private object leaves: the handle may go to another
    // file's object later.
    for (CFileInfoEx& r : table)
        r.doubtful = r.priv != 0 && privates.count(r.priv) == 0;
    for (path& f : folders)
        table.push_back(folderRecord(std::move(f)));
    m_table.swap(table);
}

const CFSGost::CFileInfoEx* CFSGost::find(const path& p) const
{
    return hosttree::Find(m_table, p);
}

void CFSGost::select(path p)
{
    if (m_table.empty())
        init();
    m_current = hosttree::Lookup(m_table, std::move(p));
}

void CFSGost::create(unsigned short id, CFileInfo info)
{
    const unsigned short size = hosttree::CreatedSize(m_current.info, id, info, kMaxSize);
    // A path the load would not take, refused as a select of it is.
    if (m_current.location.size() + 1 > kMaxPathIds)
        LIBAPDU_RAISE(0x6A82);
    // Content beyond what one read attribute returns could never be read
    // back.
    if (size > kMaxContent)
        LIBAPDU_RAISE(0x6400);
    if (size != 0 && m_applet->info()->memoryFree() < size + kCreateReserve)
        LIBAPDU_RAISE(0x6400);
    const path p = hosttree::NewChild(m_table, m_current, id);

    if (info.type == 2) {
        m_table.push_back(folderRecord(p));
        return;
    }

    // Another context or program may have made the file since the table
    // was read: one that the objects hold at the path is opened, as a
    // select of it would, never made twice.
    if (holdsFile(p)) {
        // The folders made here stay.
        std::vector<CFileInfoEx> folders;
        for (const CFileInfoEx& f : m_table)
            if (f.info.type == 2)
                folders.push_back(f);
        try {
            init();
        } catch (...) {
            m_table.clear();
            throw;
        }
        for (CFileInfoEx& f : folders)
            if (!find(f.location))
                m_table.push_back(std::move(f));
        const CFileInfoEx* made = find(p);
        if (!made || made->info.type != 1)
            LIBAPDU_RAISE(0x6A89);
        return;
    }

    const unsigned char user = PinExtractAccess(m_applet->pin()->pathUser());
    CFileInfoEx r;
    r.info.type = 1;
    r.info.size = size;
    r.info.writeAccess = user;
    r.location = p;
    try {
        r.handle = newFile();
        if (info.readAccess != 0)
            r.priv = newFile();
        if (r.priv) {
            setAtr(r.handle, kPrivateLink,
                   bytes{static_cast<unsigned char>(r.priv), static_cast<unsigned char>(r.priv >> 8)});
            setAtr(r.priv, kPrivateAttribute, bytes{0x01});
        }
        setAtr(r.priv ? r.priv : r.handle, kValueAttribute, bytes(size, 0));
        setAtr(r.handle, kSizeAttribute,
               bytes{static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)});
        // The path goes last: until it is written, the object is no file.
        setAtr(r.handle, kPathAttribute, pathValue(p));
    } catch (...) {
        // Take back what was made, as far as the card still answers.
        for (unsigned short h : {r.handle, r.priv}) {
            if (h == 0)
                continue;
            try {
                removeFile(h);
            } catch (...) {
            }
        }
        m_table.clear();
        throw;
    }
    r.info.readAccess = r.priv ? user : 0;
    m_table.push_back(r);
    // The folders above it, which the objects read again may not hold.
    for (path up(p.begin(), p.end() - 1); !up.empty() && !find(up); up.pop_back())
        m_table.push_back(folderRecord(up));
}

bool CFSGost::holdsFile(const path& p)
{
    // The path attribute alone: its answers are small and carry no
    // content.
    for (unsigned short handle : listFile()) {
        try {
            const bytes value = getAtr(handle, kPathAttribute);
            if (value.size() / 2 <= kMaxPathIds && pathOf(value) == p)
                return true;
        } catch (const IException& e) {
            // No such attribute: no file; no such object: gone meanwhile.
            if (e.code() != 0x6A82)
                throw;
        }
    }
    return false;
}

bool CFSGost::carries(const CFileInfoEx& r, bytes* content, bool& listed)
{
    std::vector<CAtribute> attributes;
    try {
        attributes = listAtr(r.handle);
    } catch (const IException& e) {
        if (e.code() != 0x6A82)
            throw;
        return false;
    }
    // Read as the load reads them: empty values do not count.
    const bytes want = pathValue(r.location);
    bool named = false;
    bool shortLink = false;
    unsigned short priv = 0;
    listed = false;
    for (CAtribute& a : attributes) {
        if (a.number == kValueAttribute && content) {
            content->swap(a.value);
            listed = true;
        }
        if (a.value.empty())
            continue;
        if (a.number == kPathAttribute)
            named = a.value == want;
        else if (a.number == kPrivateLink) {
            shortLink = a.value.size() < 2;
            if (!shortLink)
                priv = privateHandle(a.value);
        }
    }
    for (CAtribute& a : attributes)
        Wipe(a.value);
    if (named && shortLink)
        LIBAPDU_RAISE(0x6281);
    return named && priv == r.priv;
}

void CFSGost::checkCurrent(bytes* content, bool& listed)
{
    if (carries(m_current, content, listed))
        return;
    // Another program removed the file and the card may have given its
    // handles to another one: nothing goes to them, and the next select
    // reads the objects again.
    m_table.clear();
    LIBAPDU_RAISE(0x6A82);
}

void CFSGost::checkCurrent()
{
    bool listed = false;
    checkCurrent(nullptr, listed);
}

bool CFSGost::sharedLink(const CFileInfoEx& r) const
{
    if (r.priv == 0)
        return false;
    if (r.doubtful)
        return true;
    for (const CFileInfoEx& q : m_table)
        if (q.info.type == 1 && q.handle != r.handle && (q.priv == r.priv || q.handle == r.priv))
            return true;
    return false;
}

bool CFSGost::isPrivateObject(unsigned short handle)
{
    try {
        return getAtr(handle, kPrivateAttribute) == bytes{0x01};
    } catch (const IException& e) {
        if (e.code() != 0x6A82)
            throw;
        return false;
    }
}

void CFSGost::remove()
{
    hosttree::CheckRemovable(m_table, m_current);
    if (m_current.info.type == 1) {
        try {
            checkCurrent();
            if (m_current.priv) {
                // The content goes first, as a value of another length than
                // the size: a file cut off here refuses every read and write
                // until it is removed again. The private object goes last,
                // so no link outlives it to reach a reused handle. A private
                // object that may be another file's is left to that file.
                bool linked = !sharedLink(m_current) && isPrivateObject(m_current.priv);
                try {
                    if (linked)
                        setAtr(m_current.priv, kValueAttribute, bytes(m_current.info.size == 1 ? 2 : 0, 0));
                } catch (const IException& e) {
                    // No private object: nothing to destroy or delete.
                    if (e.code() != 0x6A82)
                        throw;
                    linked = false;
                }
                removeFile(m_current.handle);
                if (linked)
                    removeFile(m_current.priv);
            } else {
                removeFile(m_current.handle);
            }
        } catch (...) {
            m_table.clear();
            throw;
        }
    }
    hosttree::DropFirst(m_table, m_current.location);
}

CFileInfo CFSGost::info()
{
    // A file's size is the card's only while its object is still that file.
    if (m_current.info.type == 1 && m_current.handle != 0)
        checkCurrent();
    return m_current.info;
}

std::vector<unsigned short> CFSGost::list(unsigned char kind)
{
    return hosttree::List(m_table, m_current, kind);
}

unsigned short CFSGost::contentObject() const
{
    return m_current.priv ? m_current.priv : m_current.handle;
}

void CFSGost::currentContent(bytes& value, unsigned short sizeError)
{
    // A file anyone may read has its content among its attributes: the
    // check's own answer brings it.
    bool listed = false;
    checkCurrent(m_current.priv ? nullptr : &value, listed);
    // The file cannot be told from another one that links to the same
    // object: the content is neither's.
    if (sharedLink(m_current))
        LIBAPDU_RAISE(0x6281);
    hosttree::RefusedIfProtected(m_current.info, [&] {
        if (m_current.priv) {
            // One list shows the object is private and brings its content.
            std::vector<CAtribute> attributes = listAtr(m_current.priv);
            bool isPrivate = false;
            for (CAtribute& a : attributes) {
                if (a.number == kPrivateAttribute)
                    isPrivate = a.value == bytes{0x01};
                else if (a.number == kValueAttribute && a.value.size() == m_current.info.size) {
                    value.swap(a.value);
                    listed = true;
                }
            }
            for (CAtribute& a : attributes)
                Wipe(a.value);
            if (!isPrivate) {
                Wipe(value);
                LIBAPDU_RAISE(0x6281);
            }
        }
        // Content not listed (not shown without the PIN, or destroyed): the
        // read of it gives the card's answer.
        if (!listed)
            value = getAtr(contentObject(), kValueAttribute);
        if (value.size() != m_current.info.size)
            LIBAPDU_RAISE(sizeError);
    });
}

void CFSGost::read(bytes& buffer, unsigned short offset)
{
    const std::size_t n = buffer.size();
    if (n == 0)
        return;
    if (m_current.info.type != 1 || m_current.handle == 0)
        LIBAPDU_RAISE(0x6283);
    fsutil::CheckPiece(m_current.info, offset, n, 0xFFFF, 0x6282);
    // One check and one content per call, before anything is returned.
    SecretBytes value;
    currentContent(value.get(), 0x6282);
    std::copy_n(value.get().begin() + offset, n, buffer.begin());
}

void CFSGost::read_bit(bytes& piece, unsigned short offset)
{
    if (m_current.info.type != 1 || m_current.handle == 0)
        LIBAPDU_RAISE(0x6283);
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_current.info, offset, n, 0xFFFF, 0x6282);
    if (n == 0)
        return;
    hosttree::RefusedIfProtected(m_current.info, [&] {
        SecretBytes value(getAtr(contentObject(), kValueAttribute));
        // Content of another length than the size is destroyed: a remove
        // was cut off.
        if (value.get().size() != m_current.info.size)
            LIBAPDU_RAISE(0x6282);
        std::copy_n(value.get().begin() + offset, n, piece.begin());
    });
}

void CFSGost::write_bit(const bytes& piece, unsigned short offset)
{
    if (m_current.info.type != 1 || m_current.handle == 0)
        LIBAPDU_RAISE(0x6283);
    const std::size_t n = piece.size();
    fsutil::CheckPiece(m_current.info, offset, n, 0xFFFF, 0x6A84);
    if (n == 0)
        return;
    SecretBytes value;
    currentContent(value.get(), 0x6A84);
    std::copy(piece.begin(), piece.end(), value.get().begin() + offset);
    hosttree::RefusedIfProtected(m_current.info, [&] { setAtr(contentObject(), kValueAttribute, value.get()); });
}

unsigned short CFSGost::bit_size()
{
    return 0xFFFF;
}

}  // namespace libapdu
