/*
 * PIN facet of the Idprotect applet, whose PIN paths run from the master file 3F00 to the PIN
 * object's id, that id serving as the reference. select selects the object by path, reads its
 * tries from tag 85 inside the FCP's tag 62 and looks the reference up in the verified list, with
 * lengths fixed at 4 to 16. login proves the PIN by challenge-response: 8 host-random bytes and 8
 * card bytes are turned with the PIN into a 16-byte response. change sends the new PIN through the
 * packaging facet's sm and reports rejects as 6300. logout sends the reference in plain.
 */
#include "apppin/pin_idprotect.h"

#include "appinfo/info_common.h"
#include "facet_common.h"
#include "libapdu_crypto.h"

#include <algorithm>

namespace libapdu {

namespace {

constexpr std::size_t kChallenge = 8;
constexpr std::size_t kResponse = 16;
constexpr std::size_t kControlMin = 5;
constexpr unsigned short kCardAnswer6B00 = 0x6B00;
// The change command's template carries the PIN with one-byte lengths.
constexpr std::size_t kPinMax = 0xFF - 5;
// The verified-PIN list comes in a 256-byte buffer, its status word included.
constexpr std::size_t kVerifiedList = 254;

}  // namespace

// A default PinInfo is the undetermined record: lengths 0, tries 255, state 16.
CPinIdprotect::CPinIdprotect(IApplet* applet) : CPinCommon(applet) {}
CPinIdprotect::~CPinIdprotect() = default;

void CPinIdprotect::NamesInitProc()
{
    m_user = {0x3F00, 0x0020};
    m_admin = {0x3F00, 0x0010};
    m_global = {0x3F00, 0x0001};
}

void CPinIdprotect::select(const path& p)
{
    // Refused before its last element is read.
    if (p.empty())
        LIBAPDU_RAISE(0x6B00);
    m_current = p;
    m_reference = p.back();
    m_info = PinInfo();
    // Lc is twice the element count in one byte: 127 elements give 254.
    if (p.size() > 127)
        LIBAPDU_RAISE(0x6A82);

    // Path {3F00, 0020} gives Lc 4, data 3F 00 00 20, then Le 00.
    bytes command{0x80, 0xA4, 0x08, 0x0C, static_cast<unsigned char>(2 * p.size())};
    for (unsigned short id : p) {
        command.push_back(static_cast<unsigned char>(id >> 8));
        command.push_back(static_cast<unsigned char>(id));
    }
    command.push_back(0x00);
    const bytes fcp = Transmit(*m_applet, command, 256);

    tlv::Element control, counters;
    if (!tlv::Find(fcp, 0x62, control) || !tlv::Find(control, 0x85, counters) || counters.length < kControlMin)
        LIBAPDU_RAISE(0x6281);
    // The fifth byte holds tries left in its high nibble and the maximum in its low one: 0x35
    // reads as 3 left of 5.
    m_info.triesLeft = static_cast<unsigned char>(counters.value[4] >> 4);
    m_info.triesMax = static_cast<unsigned char>(counters.value[4] & 0x0F);

    const bytes verified = Transmit(*m_applet, bytes{0x80, 0xCE, 0x00, 0x00, 0x00}, kVerifiedList);
    m_info.state = PinInfo::NotVerified;
    if (verified.size() > 2) {
        // Bytes 2, 5, 8 and onward are compared with the reference; since each is one byte, a
        // reference above 0xFF never matches.
        for (std::size_t i = 2; i < verified.size(); i += 3)
            if (verified[i] == m_reference)
                m_info.state = PinInfo::Verified;
    }
    m_info.minLength = 4;
    m_info.maxLength = 16;
}

bytes CPinIdprotect::challengeGet()
{
    return CardRandom(*m_applet, 0x00, 0x84, kChallenge, kChallenge);
}

void CPinIdprotect::login(const bytes& pin)
{
    // The global PIN cannot log in on this facet; it always raises.
    if (m_current == pathGlobal())
        LIBAPDU_RAISE(0xFACE);
    const bytes card = challengeGet();
    SecretBytes data(bytes(kResponse, 0));
    // The host's 8 random bytes fill the first half and the card's challenge the second.
    crypto_random(data.get().data(), static_cast<unsigned int>(kChallenge));
    std::copy(card.begin(), card.end(), data.get().begin() + kChallenge);

    SecretBytes command(bytes{0x80, 0x20, 0x00, 0x00, static_cast<unsigned char>(kResponse)});
    // The 16 zero bytes past the header are the space the response function writes into.
    command.get().resize(5 + kResponse, 0);
    // An empty PIN leaves the response zero.
    crypto_athena_response(pin.data(), static_cast<unsigned int>(pin.size()), data.get().data(),
                           static_cast<unsigned int>(data.get().size()), command.get().data() + 5,
                           static_cast<unsigned int>(kResponse));
    SendLogin(*m_applet, command.get(), m_info);
}

void CPinIdprotect::change(const bytes& newPin)
{
    // The new PIN must be 1 to 250 bytes, each from 01 to 7F; anything else raises 6300 before
    // sending.
    if (newPin.empty() || newPin.size() > kPinMax)
        LIBAPDU_RAISE(0x6300);
    for (unsigned char b : newPin)
        if (b == 0x00 || b > 0x7F)
            LIBAPDU_RAISE(0x6300);

    const std::size_t n = newPin.size();
    // Tag 62 with long-form length 81 wraps tag 81 and the PIN: a 6-byte PIN gives Lc 11, 62 81 08
    // 81 06, and a 16-byte command.
    SecretBytes command(bytes{0x80, 0x24, 0x00, 0x00, static_cast<unsigned char>(n + 5), 0x62, 0x81,
                              static_cast<unsigned char>(n + 2), 0x81, static_cast<unsigned char>(n)});
    command.get().resize(10 + n);
    std::copy(newPin.begin(), newPin.end(), command.get().begin() + 10);
    bytes response(2, 0);
    unsigned short code = 0;
    try {
        m_applet->pack()->sm(command.get(), response);
        IAppError* mapper = m_applet->error();
        const unsigned short sw = mapper->extractSW(response);
        // The card's own 6B00 to the change, before the family mapper
        // rewrites it.
        if (sw == kCardAnswer6B00)
            LIBAPDU_RAISE(0x6300);
        mapper->raiseSW(sw);
        return;
    } catch (const IException& e) {
        code = e.code();
    }
    // Exceptions from sm or the mapper are raised again with their code, with 6B00 reported as
    // 6300.
    LIBAPDU_RAISE(code == 0x6B00 ? 0x6300 : code);
}

void CPinIdprotect::logout()
{
    m_info.state = PinInfo::NotVerified;
    // The four data bytes end with the reference's low byte.
    Transmit(*m_applet,
             bytes{0x80, 0x28, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, static_cast<unsigned char>(m_reference & 0xFF)}, 0);
}

PinInfo CPinIdprotect::info()
{
    return m_info;
}

unsigned char CPinIdprotect::encoding()
{
    return 2;
}

}  // namespace libapdu
