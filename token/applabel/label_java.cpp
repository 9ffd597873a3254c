#include "applabel/label_java.h"

#include "facet_common.h"
#include "appfs/fs_java.h"

namespace libapdu {

namespace {

// Relative to the application root 3F00/6666/5000.
const path kLabelFile = {0x0002};
constexpr std::size_t kLongest = 32;
constexpr unsigned char kUtf8 = 3;

const JavaLabelCodes kJavaCodes = {0x1A};
const JavaLabelCodes kJokerCodes = {0x17};

}  // namespace

CLabelJavaFamily::CLabelJavaFamily(IApplet* applet, const JavaLabelCodes& codes)
    : CLabelCommon(applet), m_codes(codes)
{
}

CLabelJavaFamily::~CLabelJavaFamily() = default;

bytes CLabelJavaFamily::read()
{
    m_adapter.fs->select(kLabelFile);
    return FileRead(m_adapter);
}

void CLabelJavaFamily::write(const bytes& label)
{
    if (label.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    m_adapter.fs->select(kLabelFile);
    const unsigned char n = static_cast<unsigned char>(label.size());
    Transmit(*m_applet, bytes{0x80, m_codes.resize, 0x00, 0x00, 0x04, 0x03, 0x02, 0x00, n, 0x00}, 254);
    // The new size reaches the file-system facet with this select.
    m_adapter.fs->select(kLabelFile);
    m_adapter.fs->write(label, 0);
    volatile_update();
}

unsigned char CLabelJavaFamily::encoding()
{
    return kUtf8;
}

void CLabelJavaFamily::volatile_update()
{
    // The same stamp the file system sends after a change of its tree.
    auto* fs = dynamic_cast<CFSJavaFamily*>(m_adapter.fs);
    if (!fs)
        LIBAPDU_RAISE(0xFACE);
    fs->volatile_update();
}

CLabelJava::CLabelJava(IApplet* applet) : CLabelJavaFamily(applet, kJavaCodes) {}
CLabelJava::~CLabelJava() = default;

CLabelJoker::CLabelJoker(IApplet* applet) : CLabelJavaFamily(applet, kJokerCodes) {}
CLabelJoker::~CLabelJoker() = default;

}  // namespace libapdu
