// File system of the Idprotect applet. Logical folders below the base folder
// 3F00/3000/3002/5000 are virtual: each is a folder directly under the base
// with a free file id from 1 to 255 and a 16-byte folder name holding its
// logical path. Paths outside the base folder go to the card as they are.
#ifndef LIBAPDU_FS_IDPROTECT_H
#define LIBAPDU_FS_IDPROTECT_H

#include "appfs/fs_common.h"

namespace libapdu {

class LIBAPDU_EXPORT CFSIdprotect : public CFSCommon {
public:
    explicit CFSIdprotect(IApplet* applet);
    ~CFSIdprotect() override;

    void select(path p) override;
    void create(unsigned short id, CFileInfo info) override;
    void remove() override;
    CFileInfo info() override;
    std::vector<unsigned short> list(unsigned char kind) override;
    void read_bit(bytes& piece, unsigned short offset) override;
    void write_bit(const bytes& piece, unsigned short offset) override;
    unsigned short bit_size() override;
    // Deletes the object currently selected on the card.
    virtual void removeSimple();

    // Selects a card path; returns whether its answer carried a folder name.
    bool selectSimple(const path& cardPath);
    // Selects a virtual folder by the name of a relative path; its file id.
    unsigned short selectName(const path& relative);
    // A plain file or folder in the folder currently selected on the card.
    void createSimple(unsigned short id, CFileInfo info);
    // Files (1) or folders (2) of the folder currently selected on the card.
    std::vector<unsigned short> listSimple(unsigned char kind);

    const path& requestedPath() const { return m_requested; }
    const path& cardPath() const { return m_card; }
    const path& namedPath() const { return m_named; }

private:
    // Selects each folder directly under the base and hands the name of
    // those whose own answer carries one to `f`.
    template <class F>
    void forEachNamedFolder(F f);
    bool existsBelow(unsigned short id);

    IApplet* m_applet;
    path m_requested;
    path m_card;
    path m_base;
    CFileInfo m_info;
    path m_named;
};

}  // namespace libapdu

#endif
