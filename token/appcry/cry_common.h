// What the key-container facets share: the collector that pairs the keys and
// certificates a family finds, the cached container list with its lookup,
// two helpers over RSA data, and the pieces the families' finders share.
#ifndef LIBAPDU_CRY_COMMON_H
#define LIBAPDU_CRY_COMMON_H

#include "libapdu.internal"

#include <memory>
#include <vector>

namespace libapdu {

// True when both have the same length and the data, as a big-endian number,
// is below the modulus.
LIBAPDU_EXPORT bool isValidDataForRSA(const bytes& modulus, const bytes& data);

// The modulus of a DER certificate's RSA key, the INTEGER's first byte (the
// sign byte) dropped. A certificate that cannot be walked raises 0x6281.
LIBAPDU_EXPORT bytes extractPublicKeyFromCert(const bytes& certificate);

class LIBAPDU_EXPORT CCryCommon : public IAppCrypto, public IAPDUDefinitions {
public:
    ~CCryCommon() override;
};

// Lives only while a facet loads its containers.
class LIBAPDU_EXPORT CCryFinder {
public:
    virtual void getcerts() = 0;
    virtual void getkeys() = 0;
    virtual ~CCryFinder();

    // Matched pairs first (every key against every certificate, by object
    // id), then keys without certificate, then certificates without key.
    void unite();
    std::vector<CCryptoInfo> containers() const;

protected:
    std::vector<CCryptoInfo> certificates;
    std::vector<CCryptoInfo> keys;
    std::vector<CCryptoInfo> result;
};

// What every family's facet holds: the applet and its facets, the provider
// record and the selected container, with the operations that do not depend
// on how the family finds its containers.
class LIBAPDU_EXPORT CCrySelecting : public CCryCommon {
public:
    CCrySelecting(IApplet* applet, CProviderInfo provider);
    ~CCrySelecting() override;

    CCryptoInfo info() override;
    bytes encrypt(const bytes& in) override;
    CProviderInfo provider(unsigned short id) override;

    const CAdapter& adapter() const { return m_adapter; }

protected:
    friend void AdaptFacets(IApplet& applet);

    // 0x6281 for data not valid for the selected modulus, 0x6A82 without a
    // private key.
    void checkDecrypt(const bytes& data) const;

    IApplet* m_applet;
    CAdapter m_adapter;
    CProviderInfo m_provider;
    CCryptoInfo m_selected;
};

// A facet that reads its containers from the card once, at the first select
// or list, and answers from that list afterwards.
class LIBAPDU_EXPORT CCryCached : public CCrySelecting {
public:
    CCryCached(IApplet* applet, CProviderInfo provider);
    ~CCryCached() override;

    std::vector<path> list(unsigned short provider) override;

protected:
    // Runs a finder from `make` once for the life of the facet. A load that
    // the transport breaks off is tried again by the next select or list.
    void load(std::unique_ptr<CCryFinder> (*make)(CAdapter adapter));
    // Copies the container with path `p` into the selection (the last equal
    // one wins); 0x6A82 for an empty path or none.
    void lookup(const path& p);

    std::vector<CCryptoInfo> m_containers;
    bool m_loaded = false;
};

// Helpers of the families' key-container facets.
namespace cryutil {

// `p` with `id` appended.
path Below(path p, unsigned short id);

// The RSA provider 0x1001, for exchange and signature, with `keySizes`.
CProviderInfo RsaProvider(std::vector<unsigned short> keySizes);

// A container of that provider at `location`, nothing else known yet.
CCryptoInfo ContainerRecord(const path& location);

// Fields of an attribute record: `head` bytes, the last of them the
// value's length, then the value. A record shorter than its first field
// raises 0x6281.
unsigned FieldSize(const bytes& record, std::size_t head);
void SkipField(bytes& record, std::size_t head);
void TakeField(bytes& record, std::size_t head);

// Containers kept one to a folder below `root`: certificate folders 1xxx
// with the certificate in file 0002, key folders 3xxx; the attribute file
// 0001 of each names the container.
//
// The folders below `root`; none when it cannot be listed.
std::vector<unsigned short> ContainerFolders(CAdapter& adapter, const path& root);
// A certificate folder whose certificate cannot be read is left out; a
// name that `name` cannot take from the attribute record stays empty.
void FolderCertificates(CAdapter& adapter, const path& root, const std::vector<unsigned short>& folders,
                        bytes (*name)(bytes record), std::vector<CCryptoInfo>& out);
// A key folder without the user PIN's reference is left out; `name` gets
// the attribute record behind its 6-byte head.
void FolderKeys(CAdapter& adapter, const path& root, const std::vector<unsigned short>& folders,
                unsigned short keyLength, bytes (*name)(bytes record), std::vector<CCryptoInfo>& out);

// What CCryCached::load() runs: a new `Finder` over `adapter`.
template <class Finder>
std::unique_ptr<CCryFinder> MakeFinder(CAdapter adapter)
{
    return std::unique_ptr<CCryFinder>(new Finder(adapter));
}

}  // namespace cryutil

}  // namespace libapdu

#endif
