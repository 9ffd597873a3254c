#include "apppin/pin_common.h"

#include "appinfo/info_common.h"
#include "facet_common.h"

namespace libapdu {

CPinCommon::CPinCommon(IApplet* applet) : m_applet(applet) {}
CPinCommon::~CPinCommon() = default;

void CPinCommon::NamesInit()
{
    if (m_namesInit)
        return;
    m_namesInit = true;
    NamesInitProc();
}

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

namespace {

// Offsets of the per-PIN triples in the status record.
constexpr std::size_t kState = 7, kUsed = 10, kAllowed = 13, kMin = 16, kMax = 19;

PinInfo undetermined()
{
    PinInfo i;
    i.minLength = 0;
    i.maxLength = 0;
    i.triesLeft = 255;
    i.triesMax = 255;
    i.state = PinInfo::Undetermined;
    return i;
}

}  // namespace

CPinDataStore::CPinDataStore(IApplet* applet) : CPinCommon(applet), m_info(undetermined()) {}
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
    m_info = undetermined();
    m_reference = static_cast<unsigned short>(p.back() - 1);
    const bytes r = get_status();
    if (p.back() < 1 || p.back() > 3)
        LIBAPDU_RAISE(0x6B00);
    const std::size_t k = p.back() - 1u;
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
    SecretBytes command(bytes{0x80, 0x10, 0x10, 0x00, static_cast<unsigned char>(pin.size() + 2),
                              static_cast<unsigned char>(m_reference), static_cast<unsigned char>(pin.size())});
    command.get().insert(command.get().end(), pin.begin(), pin.end());
    const bytes answer = SendCommand(*m_applet, command.get(), 0);
    if (m_info.triesLeft != 0)
        --m_info.triesLeft;
    IAppError* mapper = m_applet->error();
    mapper->raiseSW(mapper->extractSW(answer));
    m_info.state = PinInfo::Verified;
    m_info.triesLeft = m_info.triesMax;
}

void CPinDataStore::change(const bytes& newPin)
{
    checkLength(newPin);
    SecretBytes command(bytes{0x80, 0x10, 0x20, 0x00, static_cast<unsigned char>(newPin.size() + 2),
                              static_cast<unsigned char>(m_reference), static_cast<unsigned char>(newPin.size())});
    command.get().insert(command.get().end(), newPin.begin(), newPin.end());
    command.get().push_back(0x00);
    Transmit(*m_applet, command.get(), 0);
}

void CPinDataStore::logout()
{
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
