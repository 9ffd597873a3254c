// Base of every file-system facet: reads and writes of any length cut into
// the family's pieces, and the identifiers no family may create.
#ifndef LIBAPDU_FS_COMMON_H
#define LIBAPDU_FS_COMMON_H

#include "libapdu.internal"

namespace libapdu {

class LIBAPDU_EXPORT CFSCommon : public IAppFS, public IAPDUDefinitions {
public:
    ~CFSCommon() override;
    void read(bytes& buffer, unsigned short offset) override;
    void write(const bytes& data, unsigned short offset) override;

    // One piece of the current file: fill the pre-sized piece, or write it.
    virtual void read_bit(bytes& piece, unsigned short offset) = 0;
    virtual void write_bit(const bytes& piece, unsigned short offset) = 0;
    virtual unsigned short bit_size() = 0;

    // Raises 0x6900 for 0000, 3F00, 3FFF and FFFF.
    static void checkCreateId(unsigned short id);

protected:
    // The write loop with a piece size of the family's choosing, for a family
    // whose write command carries more than the piece in its one-byte Lc.
    void writeInPieces(const bytes& data, unsigned short offset, unsigned short pieceSize);
};

}  // namespace libapdu

#endif
