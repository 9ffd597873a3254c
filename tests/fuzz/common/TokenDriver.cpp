/*
 * Runs one fuzz input as a host session over a libapdu token. fuzzTokenFamily takes the input's
 * first chunk as the script and the rest as the card's answers, builds a ReplaySender from those
 * answers, the ATR atrOf picks and a forger for the applet's scheme, then selects the applet.
 * runTokenScript then runs at most kMaxOps operations, each an Op byte taken modulo OpCount and
 * its arguments. A library CAException ends only that operation; any other exception goes to
 * foreignException. PINs that login and change send reach the forger before the call.
 */
#include "TokenDriver.h"

#include "ReplaySender.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

namespace {

// Long enough for every family's deepest path, short enough to stay fast.
constexpr unsigned kMaxOps = 48;
// pathOf takes its count byte modulo kMaxPath + 1, so a path holds 0 to 8 identifiers.
constexpr unsigned kMaxPath = 8;

// MORVELA_FUZZ_TRACE=1 prints every operation and how it ended.
bool tracing()
{
    // The environment is read once; later calls return the cached flag.
    static const bool on = std::getenv("MORVELA_FUZZ_TRACE") != nullptr;
    return on;
}

// atrOf indexes this table by its choice byte: 12 entries, so choices 0 to 11 give a model ATR and
// the header's order must match.
const libapdu::TTokenType* const kModels[] = {
    &libapdu::TTokenType::TQuorrinT5,          &libapdu::TTokenType::TQuorrinZul16,
    &libapdu::TTokenType::TQuorrinZul32,       &libapdu::TTokenType::TQuorrinZul46,
    &libapdu::TTokenType::TQuorrinZul46b,      &libapdu::TTokenType::TQuorrinJava10,
    &libapdu::TTokenType::TQuorrinJava10b,     &libapdu::TTokenType::TAthenaIDProtect,
    &libapdu::TTokenType::TAthenaMorvela,      &libapdu::TTokenType::TAthenaMorvelaEMVT0,
    &libapdu::TTokenType::TAthenaMorvelaEMVT1, &libapdu::TTokenType::TAthenaMorvelaMX,
};

libapdu::path pathOf(Input& script)
{
    libapdu::path p;
    // Example: byte 20 gives 20 % 9 = 2, so two words follow as identifiers.
    const unsigned n = script.byte() % (kMaxPath + 1);
    for (unsigned i = 0; i < n; ++i)
        p.push_back(script.word());
    return p;
}

void runOp(libapdu::IToken& token, unsigned short applet, Input& script, AnswerForger* forger)
{
    // Any byte selects some operation: with the 26 entries of Op, byte 30 gives 30 % 26 = 4,
    // OpMemoryTotal.
    const std::uint8_t op = script.byte() % OpCount;
    switch (op) {
    case OpVersion:
        (void)token.info()->version(script.byte());
        break;
    case OpId:
        (void)token.info()->id(script.byte());
        break;
    case OpColor:
        (void)token.info()->color();
        break;
    case OpMemoryFree:
        (void)token.info()->memoryFree();
        break;
    case OpMemoryTotal:
        (void)token.info()->memoryTotal();
        break;
    case OpRandom:
        (void)token.info()->rnd(script.word());
        break;
    case OpIsFips:
        (void)token.info()->isFips();
        break;
    case OpFsSelect:
        token.fs()->select(pathOf(script));
        break;
    case OpFsList:
        (void)token.fs()->list(script.byte());
        break;
    case OpFsRead: {
        // The first word sizes the buffer and the second is the offset, read in that order.
        libapdu::bytes buffer(script.word());
        token.fs()->read(buffer, script.word());
        break;
    }
    case OpFsInfo:
        (void)token.fs()->info();
        break;
    case OpFileRead:
        (void)libapdu::FileRead(libapdu::TokenToAdapter(&token));
        break;
    case OpPinSelectUser: {
        libapdu::IAppPin* pin = token.pin();
        pin->select(pin->pathUser());
        break;
    }
    case OpPinSelect:
        token.pin()->select(pathOf(script));
        break;
    case OpPinInfo:
        (void)token.pin()->info();
        break;
    case OpPinLogin: {
        // The forger learns the PIN before login runs, since the exchanges it answers happen
        // inside that call.
        const Bytes pin = script.chunk();
        if (forger)
            forger->pin(pin);
        token.pin()->login(libapdu::bytes(pin.begin(), pin.end()));
        break;
    }
    case OpPinLogout:
        token.pin()->logout();
        break;
    case OpPinPaths: {
        libapdu::IAppPin* pin = token.pin();
        (void)pin->pathUser();
        (void)pin->pathAdmin();
        (void)pin->pathGlobal();
        (void)pin->encoding();
        break;
    }
    case OpReselect:
        // Reselect uses the family's own applet, not a script value, and takes no argument bytes.
        token.selectApplet(applet);
        break;
    case OpPinChange: {
        const Bytes pin = script.chunk();
        if (forger)
            forger->pin(pin);
        token.pin()->change(libapdu::bytes(pin.begin(), pin.end()));
        break;
    }
    case OpLabelRead:
        (void)token.label()->read();
        break;
    case OpLabelEncoding:
        (void)token.label()->encoding();
        break;
    case OpCrySelect:
        token.crypto()->select(pathOf(script));
        break;
    case OpCryList:
        (void)token.crypto()->list(script.word());
        break;
    case OpCryInfo:
        (void)token.crypto()->info();
        break;
    case OpCryDecrypt: {
        const Bytes data = script.chunk();
        (void)token.crypto()->decrypt(libapdu::bytes(data.begin(), data.end()));
        break;
    }
    default:
        break;
    }
}

}  // namespace

Bytes atrOf(Input& script, const std::uint8_t* models, std::size_t count)
{
    // Example: models {3, 7} and choice 9, which is not listed, give models[9 % 2] = 7; choice 3
    // stays 3.
    std::uint8_t choice = script.byte();
    if (models && count > 0) {
        const std::uint8_t* end = models + count;
        if (std::find(models, end, choice) == end)
            choice = models[choice % count];
    }
    // Without models, a choice of 12 or more makes the ATR a chunk of the script instead.
    if (choice < sizeof kModels / sizeof kModels[0]) {
        const libapdu::TTokenType* t = kModels[choice];
        return Bytes(t->atr, t->atr + t->atrLength);
    }
    return script.chunk();
}

void runTokenScript(libapdu::IToken& token, unsigned short applet, Input& script, AnswerForger* forger)
{
    // The run stops after kMaxOps operations or once the script is used up, whichever comes first.
    for (unsigned i = 0; i < kMaxOps && !script.empty(); ++i) {
        try {
            runOp(token, applet, script, forger);
            if (tracing())
                std::fprintf(stderr, "operation %u done\n", i);
        } catch (const CAException& e) {
            // A clean refusal; the host goes on with the next call.
            if (tracing())
                std::fprintf(stderr, "operation %u raised %X\n", i, e.errorCode());
        } catch (...) {
            foreignException("a token operation");
        }
    }
}

int fuzzTokenFamily(unsigned short applet, const std::uint8_t* data, std::size_t size,
                    const std::uint8_t* models, std::size_t count)
{
    Input in(data, size);
    // Everything after this first chunk is left for the sender as card answers.
    const Bytes scriptBytes = in.chunk();
    Input script(scriptBytes);
    Input answers = in.rest();
    AnswerForger forger(AnswerForger::schemeOf(applet));
    // atrOf is called here, before runTokenScript, so it consumes the script's leading bytes ahead
    // of the operations.
    std::unique_ptr<libapdu::ISender> sender(new ReplaySender(answers, atrOf(script, models, count), &forger));
    std::unique_ptr<libapdu::IToken> token = libapdu::IToken::create(sender);
    try {
        token->selectApplet(applet);
    } catch (const CAException&) {
        // When the applet cannot be selected, the input ends here and no script operation runs.
        return 0;   // the card does not carry the family
    } catch (...) {
        foreignException("selectApplet");
    }
    runTokenScript(*token, applet, script, &forger);
    return 0;
}

}  // namespace fuzz
