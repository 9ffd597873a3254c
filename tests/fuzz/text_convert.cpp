// The text conversions between host text, wide text and card bytes, in a
// UTF-8 locale. First byte: the conversion (high nibble) and the encoding
// code (low bits; 2 and 3 are the real ones); the rest is the text.
#include "common/FuzzInput.h"

#include "libapdu.internal"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned char encoding = static_cast<unsigned char>(data[0] % 4 + 1);
    const unsigned conversion = (data[0] >> 4) % 4;
    const std::string text(data + 1, data + size);
    std::wstring wide;
    for (std::size_t i = 1; i + 1 < size; i += 2)
        wide.push_back(static_cast<wchar_t>(data[i] << 8 | data[i + 1]));
    const libapdu::bytes b(data + 1, data + size);
    try {
        switch (conversion) {
        case 0:
            (void)libapdu::IConvert::string_to_bytes(text, encoding);
            break;
        case 1:
            (void)libapdu::IConvert::wstring_to_bytes(wide, encoding);
            break;
        case 2:
            (void)libapdu::IConvert::bytes_to_string(b, encoding);
            break;
        default:
            (void)libapdu::IConvert::bytes_to_wstring(b, encoding);
            break;
        }
    } catch (const CAException&) {
    } catch (...) {
        fuzz::foreignException("a text conversion");
    }
    return 0;
}
