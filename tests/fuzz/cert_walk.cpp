// The certificate walk of the key-container facets: the input is a DER
// certificate. Its modulus comes out, or the walk refuses with the
// library's own exception; the modulus lies inside the certificate.
#include "common/FuzzInput.h"

#include "appcry/cry_common.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const libapdu::bytes certificate(data, data + size);
    libapdu::bytes modulus;
    try {
        modulus = libapdu::extractPublicKeyFromCert(certificate);
    } catch (const CAException&) {
        return 0;
    } catch (...) {
        fuzz::foreignException("extractPublicKeyFromCert");
    }
    if (modulus.size() > size ||
        std::search(certificate.begin(), certificate.end(), modulus.begin(), modulus.end()) == certificate.end())
        std::abort();
    // The container facets check the data to decipher against it.
    (void)libapdu::isValidDataForRSA(modulus, libapdu::bytes(modulus.rbegin(), modulus.rend()));
    return 0;
}
