// Key containers of the Idprotect applet. Nothing is cached: the list comes
// from the key folder 3F00/3000/3002 (key objects 02xx) and the certificate
// folder 3F00/3000/3001 (standalone certificates 84xx with bit 0x40) each
// time, and a select reads the files of the container it names. Decipher
// runs on the card as PERFORM SECURITY OPERATION, through command chaining.
#ifndef LIBAPDU_CRY_IDPROTECT_H
#define LIBAPDU_CRY_IDPROTECT_H

#include "appcry/cry_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CCryIdprotect : public CCrySelecting {
public:
    explicit CCryIdprotect(IApplet* applet);
    ~CCryIdprotect() override;

    // Only the last element decides: 02NN a key object, 84xx a certificate
    // file; anything else raises 0x6A82. A failing select keeps the
    // previous selection.
    void select(path p) override;
    std::vector<path> list(unsigned short provider) override;
    bytes decrypt(const bytes& in) override;

    // The DER certificate of a certificate file: its length in bytes 125
    // and 126, the certificate from byte 127. A file too short for the
    // length it gives raises 0x6281.
    static bytes certificateOf(const bytes& file);
};

}  // namespace libapdu

#endif
