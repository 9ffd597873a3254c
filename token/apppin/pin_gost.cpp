/*
 * PIN facet of the Gost applet, with admin path {1}, user path {2} and no global PIN. select reads
 * a 24-byte status record holding one verified flag, one allowed count and a used count per PIN,
 * with lengths fixed at 6 to 32. login clears the packaging key store, sends the plain PIN and
 * stores it as key 0 only after the card accepts. change reads that key back to send the old and
 * new PIN together, then stores the new one. logout clears the keys and takes 0101 as success.
 */
#include "apppin/pin_gost.h"

#include "facet_common.h"

namespace libapdu {

namespace {

constexpr std::size_t kRecord = 24;
constexpr std::size_t kVerified = 0, kAllowed = 11, kUserUsed = 12, kAdminUsed = 13;
constexpr unsigned short kMinLength = 6, kMaxLength = 32;
constexpr unsigned int kPinKey = 0;
// Logout answers this when no PIN was verified.
constexpr unsigned short kNotLoggedIn = 0x0101;

}  // namespace

CPinGost::CPinGost(IApplet* applet) : CPinCommon(applet) {}
CPinGost::~CPinGost() = default;

void CPinGost::NamesInitProc()
{
    m_user.push_back(2);
    m_admin.push_back(1);
}

bytes CPinGost::get_status()
{
    // Raw: the PIN fields are single bytes.
    return StatusRecord(*m_applet, bytes{0x80, 0x15, 0x10, 0x00, 0x00}, kRecord, {});
}

void CPinGost::select(const path& p)
{
    // The global PIN has no object on this applet.
    if (p.empty())
        LIBAPDU_RAISE(0x6B00);
    // User {2} gives reference 1 and admin {1} gives reference 0.
    m_reference = static_cast<unsigned short>(p.back() - 1);
    m_info = PinInfo();
    const bytes r = get_status();
    m_info.triesMax = r[kAllowed];
    const bool admin = p == pathAdmin();
    // Comparing with the admin path picks used byte 13 over 12: 10 allowed and 3 used leave 7
    // tries.
    m_info.triesLeft = static_cast<unsigned char>(r[kAllowed] - r[admin ? kAdminUsed : kUserUsed]);
    m_info.minLength = kMinLength;
    m_info.maxLength = kMaxLength;
    // One verified byte serves whichever PIN is selected.
    m_info.state = r[kVerified] != 0 ? PinInfo::Verified : PinInfo::NotVerified;
}

void CPinGost::checkLength(const bytes& pin) const
{
    if (pin.size() > m_info.maxLength)
        LIBAPDU_RAISE(0x6B00);
}

void CPinGost::login(const bytes& pin)
{
    checkLength(pin);
    IAppPack* keys = m_applet->pack();
    // Cleared before sending, so a refused login leaves no PIN in the store.
    keys->keyClear();
    SecretBytes command(PlainPinCommand(0x20, m_reference, pin, false));
    SendLogin(*m_applet, command.get(), m_info);
    keys->keySet(kPinKey, pin);
}

void CPinGost::change(const bytes& newPin)
{
    checkLength(newPin);
    IAppPack* keys = m_applet->pack();
    SecretBytes old(keys->keyGet(kPinKey));
    const std::size_t m = old.get().size(), n = newPin.size();
    // One length byte covers both PINs and three more bytes.
    if (m + n + 3 > 255)
        LIBAPDU_RAISE(0x6B00);
    // An 8-byte old PIN and a 6-byte new one give Lc 17 and a 22-byte command; the exact reserve
    // keeps the buffer from reallocating with PINs inside.
    SecretBytes command;
    command.get().reserve(m + n + 8);
    command.get().assign({0x80, 0x10, 0x10, 0x00, static_cast<unsigned char>(m + n + 3),
                          static_cast<unsigned char>(m_reference), static_cast<unsigned char>(m),
                          static_cast<unsigned char>(n)});
    command.get().insert(command.get().end(), old.get().begin(), old.get().end());
    command.get().insert(command.get().end(), newPin.begin(), newPin.end());
    Transmit(*m_applet, command.get(), 0);
    // The card now knows the new PIN: a second change must send it as the old.
    keys->keySet(kPinKey, newPin);
}

void CPinGost::logout()
{
    m_info.state = PinInfo::NotVerified;
    m_applet->pack()->keyClear();
    // SendCommand leaves the status word unraised, so the not-logged-in answer can be let through.
    const bytes answer = SendCommand(*m_applet, bytes{0x80, 0x15, 0x20, 0x00, 0x00}, 0);
    IAppError* mapper = m_applet->error();
    const unsigned short sw = mapper->extractSW(answer);
    if (sw != kNotLoggedIn)
        mapper->raiseSW(sw);
}

PinInfo CPinGost::info()
{
    return m_info;
}

unsigned char CPinGost::encoding()
{
    return 2;
}

}  // namespace libapdu
