/*
 * Reads and writes the token label through the file-system facet, picking files by the FIPS state
 * the information facet reports. In FIPS mode one file serves both directions. Otherwise a read
 * tries the UTF-8 file and falls back to the legacy file, and a write fills both. Each write ends
 * by refreshing the Zul file system's change stamp.
 */
#include "applabel/label_zul.h"

#include "appfs/fs_zul.h"

namespace libapdu {

namespace {

const path kUtf8File = {0x3F00, 0x6666, 0x1000, 0x0005};
const path kLegacyFile = {0x3F00, 0x6666, 0x1000, 0x0002};
const path kFipsFile = {0x3F00, 0x6666, 0x5000, 0x0002};
constexpr std::size_t kLongest = 32;
constexpr unsigned char kUtf8 = 3;

}  // namespace

CLabelZul::CLabelZul(IApplet* applet) : CLabelCommon(applet) {}

CLabelZul::~CLabelZul() = default;

bytes CLabelZul::read()
{
    if (m_adapter.info->isFips()) {
        m_adapter.fs->select(kFipsFile);
        return FileRead(m_adapter);
    }
    // Any IException from selecting or reading the UTF-8 file falls through to the legacy file;
    // other exception types propagate.
    try {
        m_adapter.fs->select(kUtf8File);
        return FileRead(m_adapter);
    } catch (const IException&) {
    }
    m_adapter.fs->select(kLegacyFile);
    const bytes legacy = FileRead(m_adapter);
    // The legacy bytes are taken as narrow characters, widened, then encoded as UTF-8, so the
    // caller gets UTF-8 either way.
    return IConv::str2bytes(IConv::wchar2utf8(IConv::char2wchar(IConv::bytes2str(legacy))));
}

void CLabelZul::write(const bytes& label)
{
    // The limit applies to raw UTF-8 bytes. For example, 20 two-byte characters make 40 bytes and
    // are refused even if the code-page form would fit.
    if (label.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    bytes legacy = IConv::str2bytes(IConv::wchar2char(IConv::utf82wchar(IConv::bytes2str(label))));
    // Both checks come before any select, so a refused label leaves the card untouched.
    if (legacy.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    bytes utf8 = label;
    utf8.resize(kLongest, 0x00);
    // The legacy file always ends in a NUL.
    legacy.resize(kLongest - 1, 0x00);
    legacy.push_back(0x00);

    if (m_adapter.info->isFips()) {
        m_adapter.fs->select(kFipsFile);
        m_adapter.fs->write(utf8, 0);
    } else {
        m_adapter.fs->select(kUtf8File);
        m_adapter.fs->write(utf8, 0);
        m_adapter.fs->select(kLegacyFile);
        m_adapter.fs->write(legacy, 0);
    }
    volatile_update();
}

unsigned char CLabelZul::encoding()
{
    return kUtf8;
}

void CLabelZul::volatile_update()
{
    // The cast yields null for any facet other than the Zul file system, and then nothing happens.
    if (auto* fs = dynamic_cast<CFSZul*>(m_adapter.fs))
        fs->volatile_update();
}

}  // namespace libapdu
