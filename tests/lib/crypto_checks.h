// Checks the key-container tests of every family share: plain blocks for a
// test key, a decipher compared with OpenSSL's public operation, and what a
// facet offers before any container is selected.
#ifndef TESTS_LIB_CRYPTO_CHECKS_H
#define TESTS_LIB_CRYPTO_CHECKS_H

#include "sim_sender.h"

#include "sim/CardRsa.h"
#include "sim/CardCrypto.h"

#include <gtest/gtest.h>

#include <vector>

namespace simtoken {

using sim::plainBlock;

// Deciphers through the facet what OpenSSL enciphered with the public key of
// `k` and expects the plain block back; returns the cryptogram sent.
inline sim::Bytes expectRoundTrip(libapdu::IAppCrypto& crypto, const sim::RsaTestKey& k)
{
    const sim::Bytes m = plainBlock(k);
    const sim::Bytes c = sim::rsaPublicRaw(k.certificate, m);
    const libapdu::bytes out = crypto.decrypt(c);
    EXPECT_EQ(sim::Bytes(out.begin(), out.end()), m);
    return c;
}

// A facet with no container selected: an empty description, provider 1001
// with its key sizes, and neither another provider nor encrypt, create or
// remove. None of it needs the card.
inline void expectUnselectedFacet(libapdu::IAppCrypto& crypto, const std::vector<unsigned short>& keySizes)
{
    const libapdu::CCryptoInfo i = crypto.info();
    EXPECT_EQ(i.provider, 0);
    EXPECT_EQ(i.keyLength, 0);
    EXPECT_EQ(i.pinRef, 0xFF);
    EXPECT_TRUE(i.objectId.empty() && i.certificate.empty() && i.modulus.empty() && i.privateKey.empty());
    EXPECT_EQ(i.usage, 0);
    EXPECT_TRUE(i.location.empty());
    const libapdu::CProviderInfo p = crypto.provider(0x1001);
    EXPECT_EQ(p.id, 0x1001);
    EXPECT_EQ(p.keySizes, keySizes);
    EXPECT_EQ(p.usage, 3);
    EXPECT_EQ(codeOf([&] { crypto.provider(0x1002); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { crypto.encrypt({1, 2}); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { crypto.create(libapdu::CCryptoInfo()); }), 0xFACEu);
    EXPECT_EQ(codeOf([&] { crypto.remove(); }), 0xFACEu);
}

// A decipher answer (before its 90 00) and what the facet makes of it: the
// library's code, or 0 and the result handed back.
struct DecipherAnswer {
    const char* what;
    sim::Bytes data;
    unsigned int code;
    sim::Bytes result;
};

// Lets the card answer `decipher` with each of `answers` in turn and deciphers
// `cryptogram`; leaves the card without faults.
inline void expectDecipherAnswers(sim::Card& card, libapdu::IAppCrypto& crypto, const sim::CommandMatch& decipher,
                                  const sim::Bytes& cryptogram, const std::vector<DecipherAnswer>& answers)
{
    for (const DecipherAnswer& t : answers) {
        SCOPED_TRACE(t.what);
        card.clearFaults();
        card.answerWith(decipher, sim::cat(t.data, sim::hex("90 00")));
        try {
            const libapdu::bytes out = crypto.decrypt(cryptogram);
            EXPECT_EQ(t.code, 0u);
            EXPECT_EQ(sim::Bytes(out.begin(), out.end()), t.result);
        } catch (const libapdu::IException& e) {
            EXPECT_EQ(e.code(), t.code);
        }
    }
    card.clearFaults();
}

}  // namespace simtoken

#endif
