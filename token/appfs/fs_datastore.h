// File system of the DataStore applet, emulated on its numbered objects: a
// tree of folders and files kept on the host, read once from the object
// directory. An object's tag names its parent object and a one-byte code of
// its file id; only the file ids of the code table can exist.
#ifndef LIBAPDU_FS_DATASTORE_H
#define LIBAPDU_FS_DATASTORE_H

#include "appfs/fs_common.h"

#include <map>
#include <vector>

namespace libapdu {

class LIBAPDU_EXPORT CFSDataStore : public CFSCommon {
public:
    struct CFileInfoEx {
        CFileInfo info;
        path location;
        unsigned short id = 0;
        unsigned short object = 0xFFFF;   // 0xFFFF: not on the card yet
        unsigned short tag = 0;           // parent object id, code of the file id
        // Read from the card by a create and not in the table before.
        bool foundByCreate = false;
    };

    explicit CFSDataStore(IApplet* applet);
    ~CFSDataStore() override;

    void select(path p) override;
    void create(unsigned short id, CFileInfo info) override;
    void remove() override;
    CFileInfo info() override;
    std::vector<unsigned short> list(unsigned char kind) override;
    void read(bytes& buffer, unsigned short offset) override;
    void write(const bytes& data, unsigned short offset) override;
    void read_bit(bytes& piece, unsigned short offset) override;
    void write_bit(const bytes& piece, unsigned short offset) override;
    unsigned short bit_size() override;

    // Reads the object directory into the file table.
    void init();
    // Allocates and commits an empty object for `record` below `parent`.
    void newFile(CFileInfoEx& record, unsigned short parent);

private:
    unsigned short codeOf(unsigned short id) const;
    const CFileInfoEx* find(const path& p) const;
    CFileInfoEx* tableRecord(const CFileInfoEx& r);
    // The records of the directory from `start` on, as one answer gives
    // them.
    bytes directoryFrom(unsigned start);
    // Whether the card holds each of `objects` (object id -> tag) with that
    // tag. One read directory covers the ids up to its answer's last
    // record; another is sent only for ids beyond it.
    bool holds(const std::map<unsigned short, unsigned short>& objects);
    // The object ids and tags of `r` and of every folder above it, up to
    // the master object, as the table knows them; false when the table
    // cannot name that path.
    bool pathObjects(const CFileInfoEx& r, std::map<unsigned short, unsigned short>& objects) const;
    // 0x6A82, and the directory read again at the next select, when an
    // object of `r`'s path is gone or now another file's or folder's.
    void checkPath(const CFileInfoEx& r);
    // checkPath of the selected record, once after each select.
    void checkSelected();
    // Deletes the objects that share the current path behind the first one
    // (left by a rewrite that was cut off); they only shadow the file.
    void dropShadows();
    unsigned char userAccess() const;

    IApplet* m_applet;
    bool m_loaded = false;
    std::map<unsigned short, unsigned short> m_codes;
    std::vector<CFileInfoEx> m_table;
    CFileInfoEx m_current;
    bool m_checked = false;   // the selected record was checked on the card
};

}  // namespace libapdu

#endif
