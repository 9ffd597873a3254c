/*
 * Writes the T5 label by removing its file and creating it again at the label's exact length,
 * making folder 8000 first if needed. Reading returns the whole file.
 */
#include "applabel/label_t5.h"

namespace libapdu {

namespace {

const path kLabelFile = {0x8000, 0xAAAA};
const path kLabelFolder = {0x8000};
constexpr std::size_t kLongest = 32;
constexpr unsigned char kCodePage = 2;

}  // namespace

CLabelT5::CLabelT5(IApplet* applet) : CLabelCommon(applet) {}

CLabelT5::~CLabelT5() = default;

bytes CLabelT5::read()
{
    m_adapter.fs->select(kLabelFile);
    return FileRead(m_adapter);
}

void CLabelT5::write(const bytes& label)
{
    if (label.size() > kLongest)
        LIBAPDU_RAISE(0x6B00);
    for (unsigned char b : label)
        if (b == 0x00)
            LIBAPDU_RAISE(0x6B00);
    try {
        // A missing file (0x6A82) is accepted here; any other failure propagates before anything
        // is created.
        m_adapter.fs->select(kLabelFile);
        m_adapter.fs->remove();
    } catch (const IException& e) {
        if (e.code() != 0x6A82)
            throw;
    }
    try {
        // Every library error from making the folder is ignored, not only the one for an existing
        // folder.
        FileCreatePath(m_adapter, kLabelFolder, FileMakeDirInfo(m_adapter));
    } catch (const IException&) {
        // the folder is there already
    }
    // The new file is sized to exactly label.size() and then filled with the label.
    FileCreateAndWrite(m_adapter, kLabelFile,
                       FileMakeFileInfo(m_adapter, static_cast<unsigned short>(label.size()), false), label);
}

unsigned char CLabelT5::encoding()
{
    return kCodePage;
}

}  // namespace libapdu
