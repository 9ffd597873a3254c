// Key containers and certificates written onto a simulated Java or Joker
// token in the applet's layout below 6666/5000/0220.
#ifndef TESTS_LIB_JAVAJOKER_CONTAINERS_H
#define TESTS_LIB_JAVAJOKER_CONTAINERS_H

#include "sim/CardRsa.h"
#include "sim/ZulApplet.h"

namespace simtoken {

using sim::operator+;
using sim::operator+=;

inline const sim::Path kContainerRoot{0x6666, 0x5000, 0x0220};

inline sim::Path containerFolder(std::uint16_t id)
{
    sim::Path p = kContainerRoot;
    p.push_back(id);
    return p;
}

inline sim::Path inFolder(std::uint16_t folder, std::uint16_t file)
{
    sim::Path p = containerFolder(folder);
    p.push_back(file);
    return p;
}

inline sim::Bytes field(const sim::Bytes& v)
{
    return sim::Bytes{std::uint8_t(v.size())} + v;
}

// Certificate attribute record: two fields, then the object id.
inline sim::Bytes certRecord(const sim::Bytes& objectId)
{
    return field(sim::fromString("cert")) + field(sim::hex("01")) + field(objectId);
}

// Key attribute record: six leading bytes, two fields, then the object id.
inline sim::Bytes keyRecord(const sim::Bytes& objectId)
{
    return sim::hex("01 02 03 04 05 06") + field(sim::fromString("key")) + field(sim::hex("02")) + field(objectId);
}

inline const sim::Bytes kFileAccess = sim::hex("00 FF 11 11");

inline void addCertificate(sim::ZulApplet& a, std::uint16_t folder, const sim::Bytes& der,
                           const std::optional<sim::Bytes>& record)
{
    a.makeFolder(containerFolder(folder), sim::hex("11 11 11 11 11"));
    a.makeFile(inFolder(folder, 0x0002), der, kFileAccess);
    if (record)
        a.makeFile(inFolder(folder, 0x0001), *record, kFileAccess);
}

// A key folder with its record and the private-key object 31, guarded by the
// user PIN (object 11).
inline void addKey(sim::ZulApplet& a, std::uint16_t folder, const sim::RsaTestKey& key, const sim::Bytes& record)
{
    a.makeFolder(containerFolder(folder), sim::hex("11 11 11 11 11"));
    a.makeFile(inFolder(folder, 0x0001), record, kFileAccess);
    sim::ZulObject o;
    o.kind = sim::ZulObject::Kind::rsaKey;
    o.id = 0x31;
    o.kindValue = sim::Bytes{0x05, std::uint8_t(key.modulus.size() > 128 ? 0x04 : 0x03), 0x00};
    o.access = sim::hex("11");
    o.value = key.privateKey;
    a.addObject(containerFolder(folder), o);
}

}  // namespace simtoken

#endif
