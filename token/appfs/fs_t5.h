// File system of the T5 token: its own command set with ids, offsets and
// lengths low byte first, an 8-byte descriptor for a select, paths always
// from the master file.
#ifndef LIBAPDU_FS_T5_H
#define LIBAPDU_FS_T5_H

#include "appfs/fs_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CFST5 : public CFSCommon {
public:
    explicit CFST5(IApplet* applet);
    ~CFST5() override;

    void select(path p) override;
    void create(unsigned short id, CFileInfo info) override;
    void remove() override;
    CFileInfo info() override;
    std::vector<unsigned short> list(unsigned char kind) override;
    // The write command's Lc counts the offset and length too: pieces of a
    // write are shorter than those of a read.
    void write(const bytes& data, unsigned short offset) override;
    void read_bit(bytes& piece, unsigned short offset) override;
    void write_bit(const bytes& piece, unsigned short offset) override;
    unsigned short bit_size() override;

private:
    unsigned char userAccess();

    IApplet* m_applet;
    CFileInfo m_info;
};

}  // namespace libapdu

#endif
