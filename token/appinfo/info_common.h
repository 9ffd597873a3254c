// Information facets: the common base and the families that read their
// items from a status record or a GET DATA list.
#ifndef LIBAPDU_INFO_COMMON_H
#define LIBAPDU_INFO_COMMON_H

#include "libapdu.internal"

namespace libapdu {

class LIBAPDU_EXPORT CInfoCommon : public IAppInfo, public IAPDUDefinitions {
public:
    ~CInfoCommon() override;
};

// `n` random bytes of the card, asked for with `cla ins 00 00 Le` at most
// `chunk` at a time; a short answer is malformed (0x6281).
bytes CardRandom(IApplet& applet, unsigned char cla, unsigned char ins, unsigned int chunk, unsigned int n);

// The DataStore applet's 30-byte status record, its 16-bit numbers in host
// order; the PIN facet reads its PIN states from the same record.
bytes ReadDataStoreStatus(IApplet& applet);

// Everything from the 30-byte status record of the DataStore applet.
class LIBAPDU_EXPORT CInfoDataStore : public CInfoCommon {
public:
    explicit CInfoDataStore(IApplet* applet);
    ~CInfoDataStore() override;
    bytes rnd(unsigned int n) override;
    bool isFips() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;
    unsigned char color() override;
    int memoryFree() override;
    int memoryTotal() override;

    // The record, its 16-bit numbers in host order.
    bytes get_status();

private:
    IApplet* m_applet;
};

// Everything from the 24-byte status record of the Gost applet.
class LIBAPDU_EXPORT CInfoGost : public CInfoCommon {
public:
    explicit CInfoGost(IApplet* applet);
    ~CInfoGost() override;
    bytes rnd(unsigned int n) override;
    bool isFips() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;
    unsigned char color() override;
    int memoryFree() override;
    int memoryTotal() override;

    // The record, its 16-bit numbers in host order.
    bytes get_status();

private:
    IApplet* m_applet;
};

// One GET DATA per item; random bytes from GET CHALLENGE.
class LIBAPDU_EXPORT CInfoIdprotect : public CInfoCommon {
public:
    explicit CInfoIdprotect(IApplet* applet);
    ~CInfoIdprotect() override;
    bytes rnd(unsigned int n) override;
    bool isFips() override;
    bytes version(unsigned char selector) override;
    bytes id(unsigned char selector) override;
    unsigned char color() override;
    int memoryFree() override;
    int memoryTotal() override;

private:
    int memoryItem(unsigned char item);

    IApplet* m_applet;
};

}  // namespace libapdu

#endif
