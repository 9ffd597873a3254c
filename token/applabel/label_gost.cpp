#include "applabel/label_gost.h"

#include "facet_common.h"

namespace libapdu {

namespace {

constexpr std::size_t kLongest = 255;   // one-byte Lc
constexpr unsigned char kCodePage = 2;

}  // namespace

CLabelGost::CLabelGost(IApplet* applet) : CLabelCommon(applet) {}

CLabelGost::~CLabelGost() = default;

bytes CLabelGost::read()
{
    const bytes answer = Transmit(*m_applet, bytes{0x80, 0x17, 0x10, 0x00, 0x00}, 256);
    if (answer.empty())
        return {};
    std::size_t end = answer.size();
    while (end > 1 && answer[end - 1] == 0x20)
        --end;
    return bytes(answer.begin() + 1, answer.begin() + static_cast<long>(end));
}

void CLabelGost::write(const bytes& label)
{
    // A longer label would wrap the one-byte Lc into another command.
    if (label.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    bytes command = {0x80, 0x17, 0x20, 0x00, static_cast<unsigned char>(label.size())};
    command.insert(command.end(), label.begin(), label.end());
    command.push_back(0x02);   // in the place of Le
    Transmit(*m_applet, command, 0);
}

unsigned char CLabelGost::encoding()
{
    return kCodePage;
}

}  // namespace libapdu
