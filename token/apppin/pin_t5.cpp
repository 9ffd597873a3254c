/*
 * Handles the T5 token's single PIN. Login and change send the PIN in plain, behind a one-byte
 * length, in a command built by pinCommand. A few card status words are folded into 0x6300 before
 * the applet's error mapper raises them. select accepts only the user path, which NamesInitProc
 * sets to object 1, and info reports fixed length limits only.
 */
#include "apppin/pin_t5.h"

#include "facet_common.h"

#include <algorithm>

namespace libapdu {

namespace {

// Lc counts the length byte and the PIN.
constexpr std::size_t kLongestPin = 254;

bytes pinCommand(unsigned char ins, const bytes& pin)
{
    // Lc is pin.size() + 1 and must fit one byte, so a longer PIN raises 0x6B00 before anything is
    // sent.
    if (pin.size() > kLongestPin)
        LIBAPDU_RAISE(0x6B00);
    bytes command(6 + pin.size(), 0x00);
    command[1] = ins;
    // For a 4-byte PIN the command is 00 ins 00 00 05 04 followed by the four PIN bytes, because
    // Lc counts the length byte too.
    command[4] = static_cast<unsigned char>(pin.size() + 1);
    command[5] = static_cast<unsigned char>(pin.size());
    std::copy(pin.begin(), pin.end(), command.begin() + 6);
    return command;
}

}  // namespace

CPinT5::CPinT5(IApplet* applet) : CPinCommon(applet) {}
CPinT5::~CPinT5() = default;

void CPinT5::NamesInitProc()
{
    m_user.push_back(1);
}

void CPinT5::select(const path& p)
{
    if (p != pathUser())
        LIBAPDU_RAISE(0x6A82);
}

void CPinT5::login(const bytes& pin)
{
    SecretBytes command(pinCommand(0x20, pin));
    const bytes answer = SendCommand(*m_applet, command.get(), 0);
    IAppError* mapper = m_applet->error();
    unsigned short sw = mapper->extractSW(answer);
    if (sw == 0x6982 || sw == 0x6416)
        sw = 0x6300;
    mapper->raiseSW(sw);
}

void CPinT5::change(const bytes& newPin)
{
    SecretBytes command(pinCommand(0xD4, newPin));
    const bytes answer = SendCommand(*m_applet, command.get(), 0);
    IAppError* mapper = m_applet->error();
    unsigned short sw = mapper->extractSW(answer);
    // The change's own result is what the caller must learn.
    CloseAfterAccepted([this] { logout(); });
    if (sw == 0x6416)
        sw = 0x6300;
    mapper->raiseSW(sw);
}

void CPinT5::logout()
{
    Transmit(*m_applet, bytes{0x00, 0xDC, 0x00, 0x00, 0x01, 0x00}, 0);
}

PinInfo CPinT5::info()
{
    // Tries and state stay undetermined: the card does not tell them.
    PinInfo i;
    i.minLength = 4;
    i.maxLength = 16;
    return i;
}

unsigned char CPinT5::encoding()
{
    return 2;
}

}  // namespace libapdu
