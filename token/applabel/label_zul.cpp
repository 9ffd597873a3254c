#include "applabel/label_zul.h"

#include "appfs/fs_zul.h"

namespace libapdu {

namespace {

const path kUtf8File = {0x3F00, 0x6666, 0x1000, 0x0005};
const path kLegacyFile = {0x3F00, 0x6666, 0x1000, 0x0002};
const path kFipsFile = {0x3F00, 0x6666, 0x5000, 0x0002};
const path kT5File = {0x8000, 0xAAAA};
const path kT5Folder = {0x8000};
constexpr std::size_t kLongest = 32;
constexpr unsigned char kCodePage = 2;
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
    try {
        m_adapter.fs->select(kUtf8File);
        return FileRead(m_adapter);
    } catch (const IException&) {
    }
    m_adapter.fs->select(kLegacyFile);
    const bytes legacy = FileRead(m_adapter);
    return IConv::str2bytes(IConv::wchar2utf8(IConv::char2wchar(IConv::bytes2str(legacy))));
}

void CLabelZul::write(const bytes& label)
{
    if (label.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    bytes legacy = IConv::str2bytes(IConv::wchar2char(IConv::utf82wchar(IConv::bytes2str(label))));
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
    if (auto* fs = dynamic_cast<CFSZul*>(m_adapter.fs))
        fs->volatile_update();
}

CLabelT5::CLabelT5(IApplet* applet) : CLabelCommon(applet) {}

CLabelT5::~CLabelT5() = default;

bytes CLabelT5::read()
{
    m_adapter.fs->select(kT5File);
    return FileRead(m_adapter);
}

void CLabelT5::write(const bytes& label)
{
    if (label.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    for (unsigned char b : label)
        if (b == 0x00)
            LIBAPDU_RAISE(0x6B00);
    try {
        m_adapter.fs->select(kT5File);
        m_adapter.fs->remove();
    } catch (const IException& e) {
        if (e.code() != 0x6A82)
            throw;
    }
    try {
        FileCreatePath(m_adapter, kT5Folder, FileMakeDirInfo(m_adapter));
    } catch (const IException&) {
        // the folder is there already
    }
    FileCreateAndWrite(m_adapter, kT5File,
                       FileMakeFileInfo(m_adapter, static_cast<unsigned short>(label.size()), false), label);
}

unsigned char CLabelT5::encoding()
{
    return kCodePage;
}

}  // namespace libapdu
