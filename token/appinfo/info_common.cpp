/*
 * Holds the common destructor of the information facets and the chunked random-byte helper that
 * the Idprotect, Java-family and Zul facets call.
 */
#include "appinfo/info_common.h"

#include "facet_common.h"

#include <algorithm>

namespace libapdu {

CInfoCommon::~CInfoCommon() = default;

bytes CardRandom(IApplet& applet, unsigned char cla, unsigned char ins, unsigned int chunk, unsigned int n)
{
    bytes out;
    // Each round asks for the smaller of chunk and what is still missing: n 20 with chunk 8 asks
    // for 8, 8, then 4; n 0 sends nothing and returns an empty result.
    while (out.size() < n) {
        const unsigned int ask = std::min<unsigned int>(chunk, n - static_cast<unsigned int>(out.size()));
        const bytes data = Transmit(applet, bytes{cla, ins, 0x00, 0x00, static_cast<unsigned char>(ask)}, ask);
        if (data.size() != ask)
            LIBAPDU_RAISE(0x6281);
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

}  // namespace libapdu
