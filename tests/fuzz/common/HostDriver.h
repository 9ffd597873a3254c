// The plug-in as the key-carrier host drives it: a model's function table,
// a registered carrier, then a script of handler calls with host records
// whose fields come from the script. Records are real and complete in
// memory; a call may shorten their size field or pass no record or no
// context, as a faulty host would. Buffers a record points to are exactly
// as long as the record says (the unique name's one byte more, for the
// terminator the host makes room for).
//
// Script: the model (0-9, the order of the media-handle functions), the
// registry value every lookup answers, then calls, each a Call byte, a shape
// byte (see HostDriver.cpp) and the call's fields.
#ifndef TESTS_FUZZ_HOSTDRIVER_H
#define TESTS_FUZZ_HOSTDRIVER_H

#include "FuzzInput.h"

#include "host_records.h"

namespace fuzz {

enum Call : std::uint8_t {
    CallConnect,
    CallUniqueGet,     // length word, buffer flag
    CallFolderOpen,    // name-given byte, name chunk, flag bits byte, flags byte
    CallFolderClose,
    CallOpen,          // number byte, flag bits byte, flags byte
    CallClose,
    CallRead,          // offset dword, length dword
    CallWrite,         // offset dword, data chunk
    CallLength,
    CallChsize,        // length dword
    CallUnlink,        // number byte
    CallLogin,         // PIN-given byte, PIN chunk
    CallPrime,         // as CallLogin
    CallLogout,
    CallPasswdChange,  // PIN-given byte, PIN chunk
    CallRestore,
    CallSameMedia,
    CallDuplicate,     // the copy is freed again at once
    CallVersion,
    CallPasswdLength,  // kind byte
    CallIds,
    CallInstance,
    CallFunCall,       // code dword, argument dword
    CallFolderClear,
    CallPrimeLogin,
    CallCount
};

// The registry value support_registry_get_long answers while a script runs.
extern long registryValue;

// Registers a carrier of the script's model, runs the calls with `transmit`
// and `host` in the connect record, and unregisters it.
void runHostScript(Input& script, TSCardTransmitFun transmit, TSupSysEContext_* host);

// Registers and connects a carrier of the script's model and asks for its
// unique name: the binding probe alone.
void runBindScript(Input& script, TSCardTransmitFun transmit, TSupSysEContext_* host);

// Reads every byte of the command in an APDU record, so a length that runs
// past the plug-in's command shows up at once.
void touchCommand(const TSCardInfoAPDU_& apdu);

}  // namespace fuzz

#endif
