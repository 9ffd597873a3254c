// Library core: exceptions, command parsing, facet defaults, the base
// status-word table, the applet base and the token session.
#include "libapdu.internal"

#include "appcry/cry_common.h"
#include "applabel/label_common.h"

#include <algorithm>
#include <utility>

// ---------------------------------------------------------------- exceptions

CAException::CAException(unsigned int code, std::string sourceFile, std::string buildDate, int line)
    : m_code(code), m_file(std::move(sourceFile)), m_date(std::move(buildDate)), m_line(line)
{
}

CAException::~CAException() = default;

namespace libapdu {

namespace {
// The compiler's date stamp: "Mmm dd yyyy", the day padded with a blank.
const char kBuildDate[] = __DATE__;
}  // namespace

IException::~IException() = default;

CSCardException::CSCardException(unsigned int code, std::string sourceFile, std::string buildDate,
                                 int line)
    : CAException(code, std::move(sourceFile), std::move(buildDate), line)
{
}

CSCardException::~CSCardException() = default;

// Only the low 16 bits of the stored code are returned.
unsigned short CSCardException::code() const
{
    return static_cast<unsigned short>(errorCode() & 0xFFFF);
}

void ExternalRaise(unsigned short code, std::wstring file, unsigned int line)
{
    std::string narrow;
    narrow.reserve(file.size());
    // Keeps the low byte of each wide character: 0xE9 stays 0xE9, and characters above 0xFF lose
    // their high bits.
    for (wchar_t w : file)
        narrow.push_back(static_cast<char>(static_cast<unsigned char>(w & 0xFF)));
    throw CSCardException(code, std::move(narrow), kBuildDate, static_cast<int>(line));
}

// Traces are dropped: every argument is ignored.
void ExternalTrace(std::wstring, unsigned int, std::wstring) {}

const std::wstring CTraceScope::enter_msg = L"Scope enter: ";
const std::wstring CTraceScope::exit_msg = L"Scope exit: ";

// ------------------------------------------------------------------ transport

ISender::~ISender() = default;

// Splits a command APDU into its four header bytes, data and Le. An extended length is marked by a
// zero byte at offset 4 with at least seven bytes present; otherwise a nonzero byte there is a
// short Lc or Le.
void IAPDUDefinitions::parse_capdu(const bytes& apdu, bytes& header, bytes& data, unsigned short& le)
{
    const std::size_t n = apdu.size();
    if (n < 4)
        LIBAPDU_RAISE(0x6B00);
    header.assign(apdu.begin(), apdu.begin() + 4);

    std::size_t lc = 0;
    std::size_t f = 0;
    // 00 B0 00 00 00 01 00 takes the extended form: lc 0x0100, f 3, nothing after, so le becomes
    // 256 and data is empty.
    if (n >= 7 && apdu[4] == 0) {
        lc = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
        f = 3;
    } else if (n >= 5 && apdu[4] != 0) {
        // 00 B0 00 00 10 has nothing after its length byte, so 0x10 ends up as le and data stays
        // empty.
        lc = apdu[4];
        f = 1;
    }

    // Nothing after the length field: it was Le.
    if (n <= 4 + f) {
        data.clear();
        le = static_cast<unsigned short>(lc);
        return;
    }
    // For 00 A4 04 00 02 3F 00 this gives lc 2, data 3F 00, no trailing bytes and le 0; an lc
    // longer than the bytes present raises 0x6B00.
    if (n < 4 + f + lc)
        LIBAPDU_RAISE(0x6B00);
    data.assign(apdu.begin() + 4 + f, apdu.begin() + 4 + f + lc);

    const std::size_t k = 4 + f + lc;
    // Bytes after the data: one is a short Le, two a big-endian Le, three an extended Le that must
    // start with zero, more is malformed. A five-byte 00 B0 00 00 00 takes neither length branch
    // and lands here with le 0.
    switch (n - k) {
    case 0:
        le = 0;
        break;
    case 1:
        le = apdu[k];
        break;
    case 2:
        le = static_cast<unsigned short>(apdu[k] << 8 | apdu[k + 1]);
        break;
    case 3:
        if (apdu[k] != 0)
            LIBAPDU_RAISE(0x6B00);
        le = static_cast<unsigned short>(apdu[k + 1] << 8 | apdu[k + 2]);
        break;
    default:
        LIBAPDU_RAISE(0x6B00);
    }
}

// --------------------------------------------------------------------- facets

IAppFS::~IAppFS() = default;
IAppPin::~IAppPin() = default;
IAppInfo::~IAppInfo() = default;
IAppLabel::~IAppLabel() = default;
IAppCrypto::~IAppCrypto() = default;
IAppPack::~IAppPack() = default;

// Shared default facet instances, one per facet type.
IAppFS IAppFS::stub;
IAppPin IAppPin::stub;
IAppInfo IAppInfo::stub;
IAppLabel IAppLabel::stub;
IAppCrypto IAppCrypto::stub;
const path IAppPin::EmptyPath;

// --------------------------------------------------------- base status words

IAppError::~IAppError() = default;

// The last two bytes, big-endian; an answer under two bytes yields 0, which the base table below
// turns into 0xFFFF.
unsigned short IAppError::extractSW(const bytes& response)
{
    const std::size_t n = response.size();
    if (n < 2)
        return 0;
    return static_cast<unsigned short>(response[n - 2] << 8 | response[n - 1]);
}

namespace {

// The canonical code of a status word, 0 for success.
unsigned short canonical(unsigned short sw)
{
    const unsigned hi = sw >> 8;
    // Any 61xx or 90xx counts as success, so 0x6110 and 0x9000 both give 0.
    if (hi == 0x61 || hi == 0x90)
        return 0;
    // Exact words first: 0x6A84 becomes 0x6400 and 0x6A88 becomes 0x6A82; only words not listed
    // fall through to the class byte.
    switch (sw) {
    case 0x6281:
    case 0x6284:
        return 0x6281;
    case 0x6282:
        return 0x6282;
    case 0x6283:
    case 0x6285:
    case 0x6981:
        return 0x6283;
    case 0x6286:
        return 0x6286;
    case 0x6381:
    case 0x6A84:
        return 0x6400;
    case 0x6983:
        return 0x6983;
    case 0x6986:
    case 0x6A82:
    case 0x6A83:
    case 0x6A88:
        return 0x6A82;
    case 0x6A89:
    case 0x6A8A:
        return 0x6A89;
    case 0x6B00:
        return 0x6B00;
    default:
        break;
    }
    // Then by class: 0x6A80 and 0x6C10 both become 0x6B00; a class byte not listed, such as 0x98,
    // gives 0xFFFF.
    switch (hi) {
    case 0x62:
        return 0x6200;
    case 0x63:
        return 0x6300;
    case 0x64:
    case 0x65:
        return 0x6400;
    case 0x66:
    case 0x69:
        return 0x6900;
    case 0x67:
    case 0x68:
    case 0x6A:
    case 0x6C:
    case 0x6D:
    case 0x6E:
        return 0x6B00;
    case 0x6F:
        return 0x6F00;
    default:
        return 0xFFFF;
    }
}

}  // namespace

void IAppError::raiseSW(unsigned short sw)
{
    const unsigned short code = canonical(sw);
    if (code != 0)
        LIBAPDU_RAISE(code);
}

// 0x9850 would otherwise map to 0xFFFF in the base table; turned into 0x6F00 it keeps that code.
// 0x6F86 becomes 0x6A82, and every other word passes through.
unsigned short VikartStatus(unsigned short sw)
{
    if (sw == 0x6F86)
        return 0x6A82;
    if (sw == 0x9850)
        return 0x6F00;
    return sw;
}

// --------------------------------------------------------------------- applet

IApplet::IApplet()
    : m_error(new IAppError),
      m_pack(new IAppPack),
      m_fs(new IAppFS),
      m_pin(new IAppPin),
      m_info(new IAppInfo),
      m_label(new IAppLabel),
      m_crypto(new IAppCrypto)
{
}

IApplet::~IApplet() = default;

// The adapter is a snapshot of the applet's facets at this call, copied into the label and crypto
// facets only when they are of those common types; a later change of facets is not seen until this
// runs again.
void AdaptFacets(IApplet& applet)
{
    const CAdapter now = AppletToAdapter(&applet);
    if (auto* label = dynamic_cast<CLabelCommon*>(applet.label()))
        label->m_adapter = now;
    if (auto* crypto = dynamic_cast<CCrySelecting*>(applet.crypto()))
        crypto->m_adapter = now;
}

void SelectByAid(IApplet& applet, const bytes& aid)
{
    // SELECT by name: CLA 00, INS A4, P1 04, P2 00, Lc, the AID and a zero Le byte; a 2-byte AID
    // makes an 8-byte command.
    bytes command(5 + aid.size() + 1, 0);
    command[1] = 0xA4;
    command[2] = 0x04;
    command[4] = static_cast<unsigned char>(aid.size());
    std::copy(aid.begin(), aid.end(), command.begin() + 5);
    bytes response(256 + 2, 0);
    // The answer is only checked for its status word: it is neither returned nor wiped.
    applet.sender->send(command, response);
    IAppError* mapper = applet.error();
    mapper->raiseSW(mapper->extractSW(response));
}

// ---------------------------------------------------------------------- token

IToken::~IToken() = default;

std::unique_ptr<IToken> IToken::create(std::unique_ptr<ISender>& sender)
{
    // Moves out of the caller's pointer, which is left empty; the token owns the sender from here
    // on.
    return std::unique_ptr<IToken>(new CToken(std::move(sender)));
}

// Starts with a base applet, so facet calls reach the default facets until selectApplet runs.
CToken::CToken(std::unique_ptr<ISender> sender) : m_applet(new IApplet), m_sender(std::move(sender)) {}

CToken::~CToken() = default;

namespace {

IApplet* buildApplet(unsigned short id, ISender* sender)
{
    // Each applet gets the raw sender while the token keeps ownership; an id not listed raises
    // 0xFACE.
    switch (id) {
    case AppletT5:
        return new CAppletT5(sender);
    case AppletZul:
        return new CAppletZul(sender);
    case AppletJava:
        return new CAppletJava(sender);
    case AppletJavaManager:
        return new CAppletJavaManager(sender);
    case AppletIdprotect:
        return new CAppletIdprotect(sender);
    case AppletGost:
        return new CAppletGost(sender);
    case AppletCryptoPro:
        return new CAppletCryptoPro(sender);
    case AppletJoker:
        return new CAppletJoker(sender);
    case AppletDataStore:
        return new CAppletDataStore(sender);
    default:
        LIBAPDU_RAISE(0xFACE);
    }
}

}  // namespace

void CToken::selectApplet(unsigned short id)
{
    if (!m_sender)
        LIBAPDU_RAISE(0xFACE);
    // The previous applet goes only once the new one is built.
    std::unique_ptr<IApplet> next(buildApplet(id, m_sender.get()));
    m_applet = std::move(next);
}

IAppFS* CToken::fs()
{
    return m_applet->fs();
}

IAppPin* CToken::pin()
{
    return m_applet->pin();
}

IAppInfo* CToken::info()
{
    return m_applet->info();
}

IAppLabel* CToken::label()
{
    return m_applet->label();
}

IAppCrypto* CToken::crypto()
{
    return m_applet->crypto();
}

unsigned short CToken::answerCode(const bytes& answer) const
{
    // Returns 0x9000 when the mapper accepts and the raised code otherwise: with the base table an
    // answer ending 6A 88 gives 0x6A82, and one ending 61 10 gives 0x9000.
    try {
        IAppError* mapper = m_applet->error();
        mapper->raiseSW(mapper->extractSW(answer));
    } catch (const IException& e) {
        return e.code();
    }
    return 0x9000;
}

}  // namespace libapdu
