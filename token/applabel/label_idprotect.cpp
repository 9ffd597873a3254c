/*
 * Reads and writes the Idprotect label in a fixed-length file, through the file-system facet taken
 * when the facet is built.
 */
#include "applabel/label_idprotect.h"

namespace libapdu {

namespace {

const path kLabelFile = {0x3F00, 0x3000, 0xC000};
constexpr std::size_t kLength = 32;
constexpr unsigned char kCodePage = 2;

}  // namespace

CLabelIdprotect::CLabelIdprotect(IApplet* applet) : CLabelCommon(applet) {}

CLabelIdprotect::~CLabelIdprotect() = default;

bytes CLabelIdprotect::read()
{
    m_adapter.fs->select(kLabelFile);
    bytes label(kLength, 0);
    m_adapter.fs->read(label, 0);
    // Trailing spaces and NULs both count as padding, so a label that ends in either loses those
    // bytes on the next read.
    while (!label.empty() && (label.back() == 0x20 || label.back() == 0x00))
        label.pop_back();
    return label;
}

void CLabelIdprotect::write(const bytes& label)
{
    if (label.size() > kLength)
        LIBAPDU_RAISE(0x6B00);
    bytes padded = label;
    // Padding happens before the byte check, so the added spaces pass it. Any NUL or any byte of
    // 80 or above raises 0x6B00 before the file is selected.
    padded.resize(kLength, 0x20);
    for (unsigned char b : padded)
        if (b == 0x00 || b >= 0x80)
            LIBAPDU_RAISE(0x6B00);
    m_adapter.fs->select(kLabelFile);
    m_adapter.fs->write(padded, 0);
}

unsigned char CLabelIdprotect::encoding()
{
    return kCodePage;
}

}  // namespace libapdu
