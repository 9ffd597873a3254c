// The library as a host reaches it after binding: a token session over a
// sender, one applet family selected, then a script of the operations a
// host calls (information items, file-system select/list/read/size, PIN
// status, login and change, the label, key containers). A family's harness
// is its applet identifier and one line (FUZZ_TOKEN_FAMILY, or
// FUZZ_TOKEN_MODELS where the family's facets follow the token model); a new
// operation is one more entry in Op and in the driver's switch.
//
// Input of a family harness: a chunk holding the script, then the card's
// answers, one chunk per exchange (a flag byte and the chunk under secure
// messaging, see ReplaySender). Script: the ATR choice (see atrOf), then
// operations, each an Op byte and its arguments.
#ifndef TESTS_FUZZ_TOKENDRIVER_H
#define TESTS_FUZZ_TOKENDRIVER_H

#include "AnswerForger.h"
#include "FuzzInput.h"

#include <libapdu>

namespace fuzz {

enum Op : std::uint8_t {
    OpVersion,        // item byte
    OpId,             // item byte
    OpColor,
    OpMemoryFree,
    OpMemoryTotal,
    OpRandom,         // count word
    OpIsFips,
    OpFsSelect,       // path: count byte, identifiers (words)
    OpFsList,         // kind byte
    OpFsRead,         // length word, offset word
    OpFsInfo,
    OpFileRead,       // the whole selected file, by its size
    OpPinSelectUser,
    OpPinSelect,      // path
    OpPinInfo,
    OpPinLogin,       // PIN chunk
    OpPinLogout,
    OpPinPaths,
    OpReselect,       // the family's applet again
    OpPinChange,      // PIN chunk
    OpLabelRead,
    OpLabelEncoding,
    OpCrySelect,      // path
    OpCryList,        // provider word
    OpCryInfo,
    OpCryDecrypt,     // data chunk
    OpCount
};

// The ATR the sender reports: a model record's ATR for choices 0-11 (in the
// lookup order of TTokenType::fromAtr), else a chunk of the script. With
// `models` the choice is one of those model indexes: itself when listed,
// else the listed one it falls on modulo their count.
Bytes atrOf(Input& script, const std::uint8_t* models = nullptr, std::size_t count = 0);

// Runs the operations of `script` on `token`; the system's own exceptions
// end an operation, the script goes on. The PINs it tries go to `forger`.
void runTokenScript(libapdu::IToken& token, unsigned short applet, Input& script, AnswerForger* forger = nullptr);

// The body of a family harness; `models` as in atrOf.
int fuzzTokenFamily(unsigned short applet, const std::uint8_t* data, std::size_t size,
                    const std::uint8_t* models = nullptr, std::size_t count = 0);

}  // namespace fuzz

#define FUZZ_TOKEN_FAMILY(applet)                                                                   \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)               \
    {                                                                                               \
        return ::fuzz::fuzzTokenFamily(applet, data, size);                                         \
    }

// A family whose facets depend on the model: the ATR is one of the listed
// model indexes (see atrOf).
#define FUZZ_TOKEN_MODELS(applet, ...)                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)               \
    {                                                                                               \
        static const std::uint8_t models[] = {__VA_ARGS__};                                         \
        return ::fuzz::fuzzTokenFamily(applet, data, size, models, sizeof models);                  \
    }

#endif
