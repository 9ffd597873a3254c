// Certificates, key files and private keys written onto a simulated Zul or
// Zul4 token in the applet's layouts: outside FIPS mode the certificate
// folder 6666/1002, the container index 6666/6000/ECEC, the key-size table
// 6666/1001/1001 and the key folders 6666/6000 and 6666/5000/0201; in FIPS
// mode per-container folders below 6666/5000/0220.
#ifndef TESTS_LIB_ZUL_CONTAINERS_H
#define TESTS_LIB_ZUL_CONTAINERS_H

#include "sim/CardRsa.h"
#include "sim/VikartZulApplet.h"

#include <string>

namespace simtoken {

using sim::operator+;
using sim::operator+=;

inline const sim::Bytes kZulFileAccess = sim::hex("00 01");

inline sim::VikartZulNode& folderAt(sim::VikartZulApplet& z, const std::vector<std::uint16_t>& p)
{
    for (std::size_t i = 1; i <= p.size(); ++i) {
        const std::vector<std::uint16_t> q(p.begin(), p.begin() + long(i));
        if (!z.find(q))
            z.makeFolder(q, sim::hex("00"));
    }
    return *z.find(p);
}

inline void putFile(sim::VikartZulApplet& z, std::vector<std::uint16_t> p, const sim::Bytes& content,
                    const sim::Bytes& access = kZulFileAccess)
{
    const std::uint16_t id = p.back();
    p.pop_back();
    folderAt(z, p);
    p.push_back(id);
    if (sim::VikartZulNode* n = z.find(p)) {
        n->content = content;
        return;
    }
    z.makeFile(p, content, access);
}

// A certificate file: two bytes, the length + 4 little-endian, the
// certificate, six bytes, then two strings ended by 00 (the second names the
// container).
inline sim::Bytes zulCertFile(const sim::Bytes& der, const std::string& objectId)
{
    const std::size_t l = der.size() + 4;
    sim::Bytes f = sim::hex("00 00") + sim::Bytes{std::uint8_t(l), std::uint8_t(l >> 8)} + der;
    f += sim::hex("01 02 03 04 05 06") + sim::fromString("cert") + sim::hex("00") + sim::fromString(objectId) +
         sim::hex("00");
    return f;
}

inline void addZulCertificate(sim::VikartZulApplet& z, std::uint16_t id, const sim::Bytes& file)
{
    putFile(z, {0x6666, 0x1002, id}, file);
}

inline void setKeySizes(sim::VikartZulApplet& z, const std::vector<std::uint16_t>& entries)
{
    sim::Bytes t;
    for (std::uint16_t e : entries)
        t += sim::Bytes{std::uint8_t(e), std::uint8_t(e >> 8)};
    putFile(z, {0x6666, 0x1001, 0x1001}, t);
}

inline void setIndex(sim::VikartZulApplet& z, const std::string& text)
{
    putFile(z, {0x6666, 0x6000, 0xECEC}, sim::fromString(text));
}

inline std::uint8_t keyReference(unsigned keyIndex)
{
    return std::uint8_t(2 * keyIndex + 3);
}

// A key file of the first key folder naming key index k, and the private key
// at that index's reference, guarded by the user PIN (object 01).
inline void addZulKey(sim::VikartZulApplet& z, std::uint16_t id, std::uint8_t k, const sim::RsaTestKey* key)
{
    putFile(z, {0x6666, 0x6000, id}, sim::Bytes{k, 0x00, 0x00, 0x00});
    if (key)
        z.rsaKeys[keyReference(k)] = {key->privateKey, 0x01};
}

// A key file 05xx of the second key folder (key index xx - 1) whose byte 11
// gives the object id minus one.
inline void addSecondKey(sim::VikartZulApplet& z, std::uint16_t id, std::uint8_t byte11, const sim::RsaTestKey* key)
{
    sim::Bytes f(12, 0x00);
    f[11] = byte11;
    putFile(z, {0x6666, 0x5000, 0x0201, id}, f);
    if (key)
        z.rsaKeys[keyReference(std::uint8_t((id & 0xFF) - 1))] = {key->privateKey, 0x01};
}

// FIPS layout: attribute records of tag-length-value fields.
inline sim::Bytes tlvField(std::uint8_t tag, const sim::Bytes& v)
{
    return sim::Bytes{tag, std::uint8_t(v.size())} + v;
}

// One leading byte, a field, then the object id.
inline sim::Bytes fipsCertRecord(const sim::Bytes& objectId)
{
    return sim::hex("00") + tlvField(0x01, sim::fromString("cert")) + tlvField(0x02, objectId);
}

// Six leading bytes, four fields, then the object id.
inline sim::Bytes fipsKeyRecord(const sim::Bytes& objectId)
{
    return sim::hex("01 02 03 04 05 06") + tlvField(0x01, sim::hex("01")) + tlvField(0x02, sim::hex("02 02")) +
           tlvField(0x03, sim::Bytes{}) + tlvField(0x04, sim::hex("04")) + tlvField(0x05, objectId);
}

inline const std::vector<std::uint16_t> kFipsRoot{0x6666, 0x5000, 0x0220};

inline std::vector<std::uint16_t> fipsFolder(std::uint16_t id)
{
    auto p = kFipsRoot;
    p.push_back(id);
    return p;
}

inline void addFipsCertificate(sim::VikartZulApplet& z, std::uint16_t folder, const sim::Bytes& der,
                               const std::optional<sim::Bytes>& record)
{
    folderAt(z, fipsFolder(folder));
    auto p = fipsFolder(folder);
    p.push_back(0x0002);
    putFile(z, p, der);
    if (record) {
        p.back() = 0x0001;
        putFile(z, p, *record);
    }
}

// A key folder with its record and its private key, guarded by the user
// PIN (object 11).
inline void addFipsKey(sim::VikartZulApplet& z, std::uint16_t folder, const sim::RsaTestKey& key,
                       const sim::Bytes& record)
{
    sim::VikartZulNode& f = folderAt(z, fipsFolder(folder));
    f.rsaKey = sim::VikartZulRsaKey{key.privateKey, 0x11};
    auto p = fipsFolder(folder);
    p.push_back(0x0001);
    putFile(z, p, record);
}

}  // namespace simtoken

#endif
