/*
 * Answers the information facet for the Zul applet from three sources: GET DATA items, files of
 * the application tree, and control requests passed to the reader through the applet's sender. The
 * FIPS answer depends on whether one file under 3F00/6666/5000 can be selected, and it is cached
 * in m_fips; color picks its file from that answer. The memory answers first select an empty path,
 * so they change the file system's selection.
 */
#include "appinfo/info_zul.h"

#include "facet_common.h"

namespace libapdu {

namespace {

constexpr unsigned int kControlCode = 0x9C41264C;
constexpr unsigned int kRandomChunk = 240;

}  // namespace

CInfoZul::CInfoZul(IApplet* applet) : m_applet(applet) {}
CInfoZul::~CInfoZul() = default;

bytes CInfoZul::getData(unsigned char item)
{
    return Transmit(*m_applet, bytes{0x00, 0xCA, 0x01, item, 0x00}, 256);
}

bytes CInfoZul::control(const bytes& in, unsigned int outSize)
{
    // With no sender there is no way to send a control request, so 0xFACE is raised. Callers check
    // the size of the output after the request.
    if (!m_applet->sender)
        LIBAPDU_RAISE(0xFACE);
    bytes out(outSize, 0);
    m_applet->sender->control(kControlCode, in, out);
    return out;
}

bytes CInfoZul::readBasicInfo()
{
    const bytes out = control(bytes{0x02, 0x00, 0x00, 0x00}, 8);
    if (out.size() != 8)
        LIBAPDU_RAISE(0x6281);
    return out;
}

bytes CInfoZul::readCfg()
{
    // The first request returns the content's length high byte first, followed by 00. For 01 00 00
    // the length is 256, so 257 bytes are asked for, with the count sent low byte first as 01 01.
    // The last byte must be 00 and is dropped.
    const bytes head = control(bytes{0x01, 0x00, 0x00, 0x00, 0xC0, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00}, 3);
    if (head.size() != 3 || head[2] != 0x00)
        LIBAPDU_RAISE(0x6281);
    const std::size_t length = static_cast<std::size_t>(head[0]) << 8 | head[1];
    const std::size_t n = length + 1;
    bytes content = control(bytes{0x01, 0x00, 0x00, 0x00, 0xC0, 0xAA, 0x00, 0x00, 0x01, 0x00,
                                  static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)},
                            static_cast<unsigned int>(n));
    if (content.size() != n || content.back() != 0x00)
        LIBAPDU_RAISE(0x6281);
    content.pop_back();
    return content;
}

bytes CInfoZul::vikartID()
{
    bytes basic;
    try {
        // Any library error from the read becomes 0xFACE. Bytes 4 to 7 of the basic info are
        // returned in reverse order.
        basic = readBasicInfo();
    } catch (const IException&) {
        LIBAPDU_RAISE(0xFACE);
    }
    return bytes{basic[7], basic[6], basic[5], basic[4]};
}

bytes CInfoZul::id(unsigned char selector)
{
    // Selector 1 takes vikartID; any other value returns bytes 10 to 15 of item 81, which must be
    // at least 16 bytes long.
    if (selector == 1)
        return vikartID();
    const bytes data = getData(0x81);
    if (data.size() < 16)
        LIBAPDU_RAISE(0x6281);
    return bytes(data.begin() + 10, data.begin() + 16);
}

bytes CInfoZul::version(unsigned char)
{
    const bytes data = getData(0x82);
    if (data.size() < 2)
        LIBAPDU_RAISE(0x6281);
    return bytes(data.begin(), data.begin() + 2);
}

int CInfoZul::memoryTotal()
{
    m_applet->fs()->select(path());
    const bytes data = getData(0x89);
    if (data.size() < 4)
        LIBAPDU_RAISE(0x6281);
    // Bytes 2 and 3 of item 89 count kilobytes, high byte first: 00 40 gives 64 * 1024 = 65536.
    return (data[2] << 8 | data[3]) * 1024;
}

int CInfoZul::memoryFree()
{
    m_applet->fs()->select(path());
    const bytes data = getData(0x8A);
    if (data.size() != 2)
        LIBAPDU_RAISE(0x6281);
    // Item 8A must be exactly two bytes, high byte first, and its value is returned unscaled.
    return data[0] << 8 | data[1];
}

bool CInfoZul::isFips()
{
    if (m_fips == 255 || m_fips == 0)
        return m_fips == 255;
    IAppFS* fs = m_applet->fs();
    try {
        // Only whether the select succeeds matters, and any library error means not FIPS. Either
        // result is cached, and the file system is left on this file when it exists.
        fs->select(path{0x3F00, 0x6666, 0x5000, 0x0002});
        m_fips = 255;
    } catch (const IException&) {
        m_fips = 0;
    }
    return m_fips == 255;
}

unsigned char CInfoZul::color()
{
    // In FIPS mode the color is the byte at offset 2 of a file under 5000, otherwise the byte at
    // offset 0 of a file under 1000. Any library error inside this block gives 255.
    try {
        IAppFS* fs = m_applet->fs();
        bytes b(1, 0);
        if (isFips()) {
            fs->select(path{0x3F00, 0x6666, 0x5000, 0x000A});
            fs->read(b, 2);
        } else {
            fs->select(path{0x3F00, 0x6666, 0x1000, 0x0006});
            fs->read(b, 0);
        }
        return b[0];
    } catch (const IException&) {
        return 255;
    }
}

bytes CInfoZul::rnd(unsigned int n)
{
    // At most 240 bytes are asked for per GET CHALLENGE.
    return CardRandom(*m_applet, 0x00, 0x84, kRandomChunk, n);
}

}  // namespace libapdu
