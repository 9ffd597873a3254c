/*
 * Wraps a plain command APDU in the Zul secure messaging and unwraps the card's answer. sm parses
 * the command, sets the secure-messaging bits in its class byte, encrypts the data into object 87,
 * adds 97 FF and a MAC over the padded header and objects, and sends the result. The answer's
 * object 87 is MAC-checked under the same key before its contents are decrypted and handed to
 * DeliverAnswer. Command chaining is refused.
 */
#include "apppack/pack_zul.h"

#include "facet_common.h"
#include "libapdu_crypto.h"

namespace libapdu {

namespace {

constexpr std::size_t kBlock = 8;
constexpr unsigned kMacKey = 1, kEncKey = 3;

// Zeros up to the next block boundary, a whole block when already on one.
void pad(bytes& b)
{
    // A 13-byte input gets 3 zeros and a 16-byte one gets 8.
    b.insert(b.end(), kBlock - b.size() % kBlock, 0x00);
}

bool equalMacs(const bytes& a, const tlv::Element& b)
{
    // Every byte is folded into diff, with no early return at the first byte that differs.
    if (a.size() != b.length)
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b.value[i]);
    return diff == 0;
}

}  // namespace

CPackZul::CPackZul(IApplet* applet) : CPackCommon(applet) {}
CPackZul::~CPackZul() = default;

void CPackZul::chain(const bytes&, bytes&)
{
    // Chained commands have no wrapping on this applet, so this always raises.
    LIBAPDU_RAISE(0xFACE);
}

void CPackZul::sm(const bytes& command, bytes& response)
{
    // The command data may be a key: wiped on every way out, a missing
    // session key included.
    bytes head;
    SecretBytes data;
    unsigned short le = 0;
    parse_capdu(command, head, data.get(), le);
    // ISO 7816 class bits for secure messaging; this changed header is also what the MAC covers.
    head[0] |= 0x0C;
    SecretBytes macKey(keyGet(kMacKey)), encKey(keyGet(kEncKey));

    bytes encrypted;
    crypto_sm_enc(encKey.get(), data.get(), encrypted, bytes());
    // Lc is one byte.
    if (encrypted.size() + 1 > 0xFF - 13 - 2)
        LIBAPDU_RAISE(0x6B00);
    bytes do87{0x87, static_cast<unsigned char>(encrypted.size() + 1), 0x01};
    do87.insert(do87.end(), encrypted.begin(), encrypted.end());

    bytes wrapped = head;
    // The 13 counts 97 01 FF and 8E 08 with its eight MAC bytes: 239 encrypted bytes give a
    // 242-byte object 87 and an Lc of 255.
    wrapped.push_back(static_cast<unsigned char>(do87.size() + 13));
    wrapped.insert(wrapped.end(), do87.begin(), do87.end());
    wrapped.insert(wrapped.end(), {0x97, 0x01, 0xFF});

    bytes macInput = head;
    macInput.insert(macInput.end(), {0x00, 0x00, 0x00, 0x00});
    macInput.insert(macInput.end(), do87.begin(), do87.end());
    pad(macInput);
    macInput.insert(macInput.end(), {0x97, 0x01, 0xFF});
    pad(macInput);
    bytes mac;
    crypto_sm_mac_zul(macKey.get(), macInput, mac);
    wrapped.insert(wrapped.end(), {0x8E, 0x08});
    wrapped.insert(wrapped.end(), mac.begin(), mac.end());
    wrapped.push_back(0xFF);

    const bytes answer = SendCommand(*m_applet, wrapped, 255);
    const std::size_t n = answer.size();
    if (n < 2)
        LIBAPDU_RAISE(0x6281);
    const unsigned char sw1 = answer[n - 2], sw2 = answer[n - 1];
    // A bare status word carries nothing to check, so it is passed on without a MAC check.
    if (n == 2) {
        DeliverAnswer(bytes(), sw1, sw2, response);
        return;
    }
    const bytes body(answer.begin(), answer.end() - 2);
    tlv::Element v87, v8e;
    // Both objects must be present; 87's length must fit the single length byte written into the
    // check input.
    if (!tlv::Find(body, 0x87, v87) || !tlv::Find(body, 0x8E, v8e) || v87.length == 0 || v87.length > 0xFF)
        LIBAPDU_RAISE(0x6281);

    bytes check = head;
    check.insert(check.end(), {0x00, 0x00, 0x00, 0x00, 0x87, static_cast<unsigned char>(v87.length)});
    check.insert(check.end(), v87.value, v87.value + v87.length);
    bytes expected;
    crypto_sm_mac_zul(macKey.get(), check, expected);
    if (!equalMacs(expected, v8e))
        LIBAPDU_RAISE(0x6281);

    SecretBytes plain;
    // The first value byte of 87 is skipped, as the command's 87 also starts with 01 before the
    // cryptogram.
    crypto_sm_dec(encKey.get(), bytes(v87.value + 1, v87.value + v87.length), plain.get(), bytes());
    DeliverAnswer(plain.get(), sw1, sw2, response);
}


}  // namespace libapdu
