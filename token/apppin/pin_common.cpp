/*
 * Shared PIN-facet machinery and the DataStore PIN. CPinCommon fills its user, admin and global
 * paths lazily: each path getter runs NamesInit, which calls the overridable NamesInitProc once.
 * Free helpers build the plain PIN command, send a login and update its PinInfo, and end a key
 * session. CPinDataStore addresses PINs as paths {1}, {2}, {3}; select reads the status record and
 * takes each field from a triple at the PIN's index, while login, change and logout send 80 10
 * with P1 10, 20 and 30.
 */
#include "apppin/pin_common.h"

#include "appinfo/info_common.h"
#include "facet_common.h"

#include <algorithm>

namespace libapdu {

CPinCommon::CPinCommon(IApplet* applet) : m_applet(applet) {}
CPinCommon::~CPinCommon() = default;

void CPinCommon::NamesInit()
{
    // The flag is set before the call, so a NamesInitProc that throws is not run again.
    if (m_namesInit)
        return;
    m_namesInit = true;
    NamesInitProc();
}

// The base fills nothing, so all three paths stay empty.
void CPinCommon::NamesInitProc() {}

const path& CPinCommon::pathUser()
{
    NamesInit();
    return m_user;
}

const path& CPinCommon::pathAdmin()
{
    NamesInit();
    return m_admin;
}

const path& CPinCommon::pathGlobal()
{
    NamesInit();
    return m_global;
}

void SendLogin(IApplet& applet, const bytes& command, PinInfo& info)
{
    const bytes answer = SendCommand(applet, command, 0);
    if (info.triesLeft != 0)
        --info.triesLeft;
    IAppError* mapper = applet.error();
    mapper->raiseSW(mapper->extractSW(answer));
    info.state = PinInfo::Verified;
    info.triesLeft = info.triesMax;
}

bytes PlainPinCommand(unsigned char p1, unsigned short reference, const bytes& pin, bool withLe)
{
    // A 4-byte PIN without Le gives an 11-byte command with Lc 6; byte 3 stays zero.
    bytes command(7 + pin.size() + (withLe ? 1 : 0), 0x00);
    command[0] = 0x80;
    command[1] = 0x10;
    command[2] = p1;
    command[4] = static_cast<unsigned char>(pin.size() + 2);
    command[5] = static_cast<unsigned char>(reference);
    command[6] = static_cast<unsigned char>(pin.size());
    std::copy(pin.begin(), pin.end(), command.begin() + 7);
    return command;
}

void EndKeySession(IApplet& applet)
{
    IAppPack* pack = applet.pack();
    try {
        applet.fs()->select(path{0x3F00});
    } catch (...) {
        // The keys must not outlive the session even when the card is gone.
        pack->keyClear();
        throw;
    }
    pack->keyClear();
}

namespace {

// Offsets of the per-PIN triples in the status record.
constexpr std::size_t kState = 7, kUsed = 10, kAllowed = 13, kMin = 16, kMax = 19;

}  // namespace

CPinDataStore::CPinDataStore(IApplet* applet) : CPinCommon(applet) {}
CPinDataStore::~CPinDataStore() = default;

void CPinDataStore::NamesInitProc()
{
    m_user.push_back(1);
    m_admin.push_back(2);
    m_global.push_back(3);
}

bytes CPinDataStore::get_status()
{
    return ReadDataStoreStatus(*m_applet);
}

void CPinDataStore::select(const path& p)
{
    if (p.empty())
        LIBAPDU_RAISE(0x6B00);
    m_info = PinInfo();
    // Path {2} gives reference 1 and index 1.
    m_reference = static_cast<unsigned short>(p.back() - 1);
    const bytes r = get_status();
    if (p.back() < 1 || p.back() > 3)
        LIBAPDU_RAISE(0x6B00);
    const std::size_t k = p.back() - 1u;
    // For PIN 2 the allowed count is byte 14 and the used count byte 11; tries left are their
    // difference, so 10 allowed and 3 used leave 7.
    m_info.triesMax = r[kAllowed + k];
    m_info.triesLeft = static_cast<unsigned char>(r[kAllowed + k] - r[kUsed + k]);
    m_info.state = r[kState + k];
    m_info.minLength = r[kMin + k];
    m_info.maxLength = r[kMax + k];
}

void CPinDataStore::checkLength(const bytes& pin) const
{
    // The command's length bytes count the PIN and two more bytes.
    if (pin.size() > m_info.maxLength || pin.size() > 253)
        LIBAPDU_RAISE(0x6B00);
}

void CPinDataStore::login(const bytes& pin)
{
    checkLength(pin);
    SecretBytes command(PlainPinCommand(0x10, m_reference, pin, false));
    SendLogin(*m_applet, command.get(), m_info);
}

void CPinDataStore::change(const bytes& newPin)
{
    checkLength(newPin);
    SecretBytes command(PlainPinCommand(0x20, m_reference, newPin, true));
    Transmit(*m_applet, command.get(), 0);
}

void CPinDataStore::logout()
{
    // Marked not verified before sending, so the state reads not verified even when the card
    // refuses.
    m_info.state = PinInfo::NotVerified;
    Transmit(*m_applet, bytes{0x80, 0x10, 0x30, 0x00, 0x00, 0x00}, 0);
}

PinInfo CPinDataStore::info()
{
    return m_info;
}

unsigned char CPinDataStore::encoding()
{
    return 2;
}

}  // namespace libapdu
