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

// Helpers of the file systems that keep their tree on the host: records
// with `info` (CFileInfo) and `location` (absolute path).
namespace hosttree {

// File ids of the children of `here` whose type is `kind`, in table order,
// each once.
template <class Record>
std::vector<unsigned short> Children(const std::vector<Record>& table, const path& here, unsigned char kind)
{
    std::vector<unsigned short> ids;
    for (const Record& r : table) {
        if (r.location.size() != here.size() + 1 || r.info.type != kind)
            continue;
        bool below = true;
        for (std::size_t i = 0; i < here.size() && below; ++i)
            below = r.location[i] == here[i];
        if (!below)
            continue;
        bool seen = false;
        for (unsigned short id : ids)
            seen = seen || id == r.location.back();
        if (!seen)
            ids.push_back(r.location.back());
    }
    return ids;
}

// The first record at `p`, or null.
template <class Record>
const Record* Find(const std::vector<Record>& table, const path& p)
{
    for (const Record& r : table)
        if (r.location == p)
            return &r;
    return nullptr;
}

// Removal refuses nothing selected (0x6283), the master file and a folder
// with children (0x6900).
template <class Record>
void CheckRemovable(const std::vector<Record>& table, const Record& current)
{
    if (current.location.empty())
        LIBAPDU_RAISE(0x6283);
    if (current.location.size() == 1)
        LIBAPDU_RAISE(0x6900);
    if (current.info.type == 2 &&
        (!Children(table, current.location, 1).empty() || !Children(table, current.location, 2).empty()))
        LIBAPDU_RAISE(0x6900);
}

// Drops the first record at `p`.
template <class Record>
void DropFirst(std::vector<Record>& table, const path& p)
{
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->location == p) {
            table.erase(it);
            return;
        }
    }
}

// Runs `f`; a read-protected file that the card reports as not found is
// one the PIN does not open: 0x6900.
template <class F>
void RefusedIfProtected(const CFileInfo& info, F&& f)
{
    try {
        f();
    } catch (const IException& e) {
        if (e.code() == 0x6A82 && info.readAccess != 0)
            LIBAPDU_RAISE(0x6900);
        throw;
    }
}

}  // namespace hosttree

}  // namespace libapdu

#endif
